// Host-callback front of the simulated hand: the five host transport functions
// a Python program would supply, backed by the hand. Register calls go to the
// register model (an exception code becomes an error); the CAN pair goes
// through a CanFdFront. Every register call is recorded.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "callback/callback_rs.hpp"
#include "sim/canfd_front.hpp"
#include "sim/sim_hand.hpp"

namespace talu7::sim {

struct HostCall {
    enum class Kind { Write, ReadInput, ReadHolding };
    Kind kind;
    uint8_t slave_id;
    uint16_t address;
    uint16_t count;                // asked-for count, or number of values written
    std::vector<uint16_t> values;  // written values
};

class CallbackFront {
  public:
    explicit CallbackFront(SimHand& hand) : hand_(hand), can_(hand) {}

    HostWriteFn write_fn();
    HostReadFn read_input_fn() { return read_fn(HostCall::Kind::ReadInput); }
    HostReadFn read_holding_fn() { return read_fn(HostCall::Kind::ReadHolding); }
    CanFdFront& can() { return can_; }

    // The next `times` register calls fail with `message`, as a raising callable would.
    void fail_next(std::string message, int times = 1);

    std::vector<HostCall> calls() const;
    void clear_calls();

  private:
    HostReadFn read_fn(HostCall::Kind kind);
    Result<void> fault_or_ok();

    SimHand& hand_;
    CanFdFront can_;
    mutable std::mutex m_;
    std::vector<HostCall> calls_;
    std::string fail_message_;
    int fail_times_ = 0;
};

// Installs all five host functions for its lifetime and empties every
// transport slot afterwards. `with_can` = false leaves the host CAN slots empty.
class CallbackFrontInstaller {
  public:
    explicit CallbackFrontInstaller(CallbackFront& front, bool with_can = true);
    ~CallbackFrontInstaller();
    CallbackFrontInstaller(const CallbackFrontInstaller&) = delete;
    CallbackFrontInstaller& operator=(const CallbackFrontInstaller&) = delete;
};

}  // namespace talu7::sim
