// A device context on the simulated hand through the host-callback front,
// with the hand's device model, for the device operation tests.
#pragma once

#include <gtest/gtest.h>

#include "modbus/device_ctx.hpp"
#include "sim/callback_front.hpp"
#include "sim/hand_model.hpp"
#include "sim/sim_hand.hpp"
#include "utils/runtime.hpp"

namespace talu7::test {

class DeviceFixture : public ::testing::Test {
  protected:
    static constexpr uint8_t kSlave = 1;

    sim::SimHand hand{{kSlave}};
    sim::HandModel model{hand};
    sim::CallbackFront front{hand};
    sim::CallbackFrontInstaller installer{front, false};
    DeviceContext ctx = DeviceContext::new_empty();

    // Runs one device operation to its end (the callback front never blocks).
    template <class T>
    T run(asio::awaitable<T> op) {
        return block_on(main_runtime(), std::move(op));
    }

    // The writes (function codes 6 and 16) that reached the hand.
    std::vector<sim::RequestRecord> writes() const {
        std::vector<sim::RequestRecord> out;
        for (auto& r : hand.requests()) {
            if (r.function == 6 || r.function == 16) out.push_back(r);
        }
        return out;
    }

    // Enables protection for the slave and marks `joint` collision-active now.
    void mark_collision(uint8_t slave, uint16_t joint) {
        ctx.collision_config[slave].enable = true;
        ctx.collision_state[slave].active[joint] = true;
        ctx.collision_state[slave].trigger_times[joint] = monotonic_now();
    }
};

inline std::string collision_message(int slave, int joint) {
    return "collision protection is active on slave " + std::to_string(slave) + " joint " +
           std::to_string(joint) +
           "; reset collision state before sending regular control commands";
}

}  // namespace talu7::test
