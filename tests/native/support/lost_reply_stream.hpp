// A control loop streaming commands to the simulated hand, one of whose
// replies is lost: what the hand sees of the stream's tick.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "modbus/late_replies.hpp"
#include "native/support/quickest.hpp"
#include "sim/sim_hand.hpp"

namespace talu7::testing {

// Calls `tick(i)` every `period` for `ticks` ticks (one request each), the
// reply to tick `lost` lost. Returns the longest time between two requests
// that the hand took in one after the other.
inline std::chrono::steady_clock::duration stream_losing_one_reply(
    sim::SimHand& hand, std::chrono::milliseconds period, int ticks, int lost,
    const std::function<void(int)>& tick) {
    hand.clear_requests();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < ticks; ++i) {
        std::this_thread::sleep_until(start + i * period);
        if (i == lost) hand.inject({sim::FaultKind::NoReply});
        tick(i);
    }
    const auto requests = hand.requests();
    EXPECT_EQ(requests.size(), static_cast<size_t>(ticks));
    std::chrono::steady_clock::duration longest{};
    for (size_t i = 1; i < requests.size(); ++i) {
        longest = std::max(longest, requests[i].at - requests[i - 1].at);
    }
    return longest;
}

// The same, as the quickest of up to three streams (testing::quickest_of_three),
// each after the late-reply window of the one before.
inline std::chrono::milliseconds quickest_stream_losing_one_reply(
    sim::SimHand& hand, std::chrono::milliseconds ceiling, std::chrono::milliseconds period,
    int ticks, int lost, const std::function<void(int)>& tick) {
    return quickest_of_three(ceiling, kRtuAttemptDeadline + kRtuLateReplyWindow, [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            stream_losing_one_reply(hand, period, ticks, lost, tick));
    });
}

}  // namespace talu7::testing
