#include "modbus/can_bus.hpp"

#include <algorithm>
#include <limits>
#include <thread>

#include "can/backoff.hpp"
#include "modbus/late_replies.hpp"  // kRtuAttemptDeadline, kRtuLateReplyWindow

namespace talu7 {

namespace {

using Clock = std::chrono::steady_clock;

bool is_nothing(const CanFrame& frame) {
    return frame.first == 0 || frame.second.empty();
}

// The host's receive function (or a native one installed alone): one call is
// one whole receive, with a wait of its own.
class ReceiveFunctionBus final : public CanBus {
  public:
    explicit ReceiveFunctionBus(CanRxHandler rx) : rx_(std::move(rx)) {}
    Result<std::optional<CanFrame>> attempt(uint8_t slave_id, uint32_t expected_can_id) override {
        auto got = rx_(slave_id, expected_can_id, 1);
        if (!got) return fail(std::move(got).error());
        if (is_nothing(*got)) return std::optional<CanFrame>{};
        return std::optional<CanFrame>{std::move(*got)};
    }

  private:
    CanRxHandler rx_;
};

}  // namespace

std::chrono::milliseconds CanBus::patience(int attempts) const {
    // As long as a reply may still come after its request went out, and no
    // shorter than the attempts take when each runs into the read timeout and
    // the longest pause follows it.
    const auto longest_pause = can::receive_backoff(std::numeric_limits<int>::max());
    return std::max(std::chrono::milliseconds{kRtuAttemptDeadline + kRtuLateReplyWindow},
                    attempts * (read_timeout() + longest_pause));
}

bool can_frame_matches(const CanBus& bus, uint8_t slave_id, uint32_t expected_can_id,
                       const CanFrame& frame) {
    const uint8_t hand = static_cast<uint8_t>(frame.first >> 16);
    const uint8_t master = static_cast<uint8_t>(frame.first >> 8);
    const uint8_t expected_hand = static_cast<uint8_t>(expected_can_id >> 16);
    const uint8_t expected_master = static_cast<uint8_t>(expected_can_id >> 8);
    if (hand != expected_hand && !(slave_id == 0 && bus.probe_takes_any_hand())) return false;
    switch (bus.master_match()) {
        case MasterMatch::Any:
            return true;
        case MasterMatch::Exact:
            return master == expected_master;
        case MasterMatch::HandOrOne:
            return master == 1 || master == expected_master || master == hand;
    }
    return false;
}

Result<std::optional<CanFrame>> receive_on(CanBus& bus, const CanReceive& receive, CanJudge judge) {
    const int attempts = bus.attempts();
    bus.on_wait(receive.slave_id, receive.expected_can_id);
    // Read once a frame is passed over: the usual receive takes its first.
    std::optional<Clock::time_point> passing_over_until;
    int empty = 0;
    for (;;) {
        auto got = bus.attempt(receive.slave_id, receive.expected_can_id);
        if (!got) {
            bus.on_failure(got.error());
            if (!receive.drain) {
                if (!bus.failure_is_silence()) return fail(std::move(got).error());
                return std::optional<CanFrame>{};
            }
            // Whether a late reply still comes is not known: wait on, paced.
            if (Clock::now() >= receive.until) break;
            std::this_thread::sleep_for(can::receive_backoff(empty));
            continue;
        }
        if (!*got) {
            ++empty;
            if ((!receive.drain && empty >= attempts) || Clock::now() >= receive.until) break;
            std::this_thread::sleep_for(can::receive_backoff(empty - 1));
            continue;
        }
        const CanFrame& frame = **got;
        const bool matched =
            can_frame_matches(bus, receive.slave_id, receive.expected_can_id, frame);
        bus.on_frame(receive.slave_id, receive.expected_can_id, frame, matched);
        if (judge(frame, matched)) return got;
        const auto now = Clock::now();
        if (!passing_over_until) passing_over_until = now + bus.patience(attempts);
        if (now >= receive.until || (!receive.drain && now >= *passing_over_until)) break;
    }
    if (!receive.drain) {
        bus.forget();
        bus.on_nothing(receive.slave_id, receive.expected_can_id, empty);
    }
    return std::optional<CanFrame>{};
}

CanFrame receive_matching(CanBus& bus, uint8_t slave_id, uint32_t expected_can_id,
                          Clock::time_point until) {
    auto got = receive_on(bus, {slave_id, expected_can_id, until, false},
                          [](const CanFrame&, bool matched) { return matched; });
    if (!got || !*got) return {0, {}};
    return std::move(**got);
}

std::shared_ptr<CanBus> bus_of_receive_function(CanRxHandler rx) {
    return std::make_shared<ReceiveFunctionBus>(std::move(rx));
}

}  // namespace talu7
