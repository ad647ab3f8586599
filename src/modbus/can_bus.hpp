// The receive side of a CAN FD route, and the one receive loop every route
// runs: each adapter and the host's CAN functions plug in what one receive
// attempt does and how a reply's CAN id names its hand; which frames are
// passed over, how long that may go on, when empty attempts end a receive,
// and what a failed attempt ends are the loop's, the same everywhere.
//
// Differences between routes that are intended, and stay data of the route:
// - One attempt: an adapter takes a frame it holds already or reads the bus
//   once (10 ms); a host receive function is one whole receive with a wait of
//   its own, so its first empty answer ends the receive.
// - The master byte: the USB adapter takes the request's master only; behind
//   the ZQWL adapter hands answer as master 1 or under their own id as well; a
//   host receive function has matched by itself, so any master is taken.
// - A probe of slave 0: an adapter takes only an answer under id 0 (a hand's
//   answer under its own id is seen, and settles what that hand owes, but is
//   not the probe's reply); a host receive function was asked for slave 0 and
//   its answer is taken whoever sent it.
// - Copies queued before a request: each adapter drops its own (the USB
//   adapter's echo of the request, the ZQWL adapter's frames of the hand read
//   before the request); a host transmit function drains its own queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "callback/callback_rs.hpp"
#include "utils/error.hpp"
#include "utils/function_ref.hpp"

namespace talu7 {

enum class MasterMatch {
    Any,        // a host function matched already
    Exact,      // the request's master byte
    HandOrOne,  // the request's master, 1, or the answering hand's own id
};

class CanBus {
  public:
    virtual ~CanBus() = default;

    // One attempt: a frame (nullopt when none came within the attempt), or
    // the route's failure. A frame of CAN id 0 or without data is none.
    virtual Result<std::optional<CanFrame>> attempt(uint8_t slave_id, uint32_t expected_can_id) = 0;
    // Empty attempts that end a receive, read once at its start (more during
    // a firmware update, when a hand may be busy erasing).
    virtual int attempts() const { return 1; }
    // How long one attempt may wait on the bus when nothing comes (an
    // adapter's read timeout); zero where an attempt's wait is not the bus's.
    virtual std::chrono::milliseconds read_timeout() const { return {}; }
    // How long frames that are no reply may be passed over before a receive
    // of `attempts` gives up: a bus busy with other hands' traffic ends it no
    // later.
    std::chrono::milliseconds patience(int attempts) const;
    // Forgets what the route holds once a receive gave up empty.
    virtual void forget() {}
    virtual MasterMatch master_match() const { return MasterMatch::Any; }
    // Whether a probe of slave 0 takes an answer whatever hand sent it.
    virtual bool probe_takes_any_hand() const { return true; }
    // Whether a failed attempt is reported as no reply (an adapter, whose
    // receive never fails) rather than as the failure (a host function).
    virtual bool failure_is_silence() const { return false; }

    // Each route names its own records of a receive.
    virtual void on_wait(uint8_t /*slave_id*/, uint32_t /*expected_can_id*/) const {}
    virtual void on_frame(uint8_t /*slave_id*/, uint32_t /*expected_can_id*/,
                          const CanFrame& /*frame*/, bool /*matched*/) const {}
    virtual void on_failure(const Error& /*error*/) const {}
    virtual void on_nothing(uint8_t /*slave_id*/, uint32_t /*expected_can_id*/,
                            int /*attempts*/) const {}
};

// Whether `frame` names the request's hand and master as `bus` matches them.
bool can_frame_matches(const CanBus& bus, uint8_t slave_id, uint32_t expected_can_id,
                       const CanFrame& frame);

// What one receive is for. `drain`: the wait for late replies before a
// request, which takes no frame, and which neither a failed nor an empty
// attempt ends (neither tells whether a late reply is still coming): only
// `until` does.
struct CanReceive {
    uint8_t slave_id = 0;
    uint32_t expected_can_id = 0;
    std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max();
    bool drain = false;
};

// Offered every frame off the bus with whether it matches the request;
// returns true to take it as the reply.
using CanJudge = FunctionRef<bool(const CanFrame& frame, bool matched)>;

// The receive loop: the frame taken, nullopt when none was (attempts used,
// `until` or the patience over), or the failure that ended an attempt
// (never when draining, nor on a bus whose failure is silence). Empty attempts pause 1, 2 then 3
// ms; frames passed over cost no attempt.
Result<std::optional<CanFrame>> receive_on(CanBus& bus, const CanReceive& receive, CanJudge judge);

// The receive handler of an adapter: the first frame that matches, CAN id 0
// and no data when none came.
CanFrame receive_matching(
    CanBus& bus, uint8_t slave_id, uint32_t expected_can_id,
    std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max());

// A receive function as a bus: the host's, or a native one installed alone.
std::shared_ptr<CanBus> bus_of_receive_function(CanRxHandler rx);

}  // namespace talu7
