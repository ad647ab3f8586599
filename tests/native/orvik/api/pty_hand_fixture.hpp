// A shared device context on the simulated hand over a pseudo-terminal (the
// Modbus RTU link a real port gives), with joint dynamics and the command
// log, for the background tasks: moves, collision protection, servo drag.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "callback/callback_rs.hpp"
#include "modbus/device_ctx.hpp"
#include "sim/hand_model.hpp"
#include "sim/joint_dynamics.hpp"
#include "sim/pty_server.hpp"
#include "sim/sim_hand.hpp"
#include "utils/runtime.hpp"

namespace talu7::test {

class PtyHandFixture : public ::testing::Test {
  protected:
    static constexpr uint8_t kSlave = 1;
    static constexpr uint8_t kOtherSlave = 2;

    PtyHandFixture() {
        auto opened = DeviceContext::open(rt.executor(), pty.path(), 5'000'000, kSlave);
        if (!opened) throw std::runtime_error(opened.error().message());
        shared = make_shared_context(std::move(*opened));
    }
    ~PtyHandFixture() override {
        shared.reset();
        pty.stop();
        rt.shutdown();
    }

    DeviceContext& ctx() { return shared->value; }

    template <class T>
    T run(asio::awaitable<T> op) {
        return block_on(rt, std::move(op));
    }
    // Calls `start` on the test runtime, so that what it spawns runs there.
    template <class F>
    auto on_runtime(F start) {
        using R = decltype(start());
        return block_on(rt, [&]() -> asio::awaitable<R> { co_return start(); }());
    }

    // Holds the context lock on the test thread (the lock is free otherwise).
    AsyncMutex::Guard hold_context_lock() {
        auto guard = shared->mutex.try_lock();
        if (!guard) throw std::runtime_error("context lock taken");
        return std::move(*guard);
    }

    // Until a read of the hand's status gets its reply (a loaded machine may
    // let a few go unanswered in time): the hand has then taken in every
    // request sent before it, however late it came to read the line.
    void settle() {
        for (int i = 0; i < 20; ++i) {
            if (run(ctx().read_input_registers(kSlave, 2030, 1))) return;
        }
        throw std::runtime_error("the simulated hand never answered");
    }

    size_t requests_to(uint16_t address) const {
        size_t n = 0;
        for (const auto& r : hand.requests()) n += r.address == address;
        return n;
    }
    size_t status_reads() const { return requests_to(2030); }
    size_t writes() const {
        size_t n = 0;
        for (const auto& r : hand.requests()) n += r.function == 6 || r.function == 16;
        return n;
    }

    Runtime rt{"pty-hand-test", 2};
    sim::SimHand hand{{kSlave, kOtherSlave}};
    sim::HandModel model{hand};
    sim::JointDynamics dynamics{hand};
    sim::PtyServer pty{hand};
    SharedDeviceContext shared;
};

}  // namespace talu7::test
