// The link's reply rules, each held on every route: one TEST_P per rule
// (a column), one route per parameter (a row). Each cell creates the race it
// names: the late reply arrives after the next request went out, the copy
// after the request, the failing receive during the wait. A cell that does not
// apply to a route says why (an intended difference). A cell, or a case of
// one, listed in kFailingToday fails on the code this table was written
// against: it is skipped until the link's mend lands (T7_LINK_CONTRACT_ALL=1
// runs it anyway).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "modbus/late_replies.hpp"
#include "native/support/link_routes.hpp"
#include "native/support/quickest.hpp"
#include "sim/sim_hand.hpp"
#include "utils/runtime.hpp"

namespace talu7 {
namespace {

using namespace std::chrono_literals;
using namespace link_routes;

// Cells ("Rule/Route") and cases of cells ("Rule/Route/case") that fail on
// the code this table was written against, skipped until the mend lands.
const std::set<std::string> kFailingToday = {};

class LinkContract : public ::testing::TestWithParam<RouteKind> {
  protected:
    LinkContract() {
        clear_all_transport_slots();
        route = make_route(GetParam(), rt, hand, &bus);
    }
    ~LinkContract() override {
        route.reset();
        clear_all_transport_slots();
    }

    // Whether this cell (or its case `part`) is listed as failing today; a
    // listed case is named on the output when passed over.
    bool failing_today(const std::string& part = "") const {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string key = info->name();
        key = key.substr(0, key.find('/')) + "/" + route_name(GetParam());
        if (!part.empty()) key += "/" + part;
        if (const char* all = std::getenv("T7_LINK_CONTRACT_ALL"); all && *all == '1') {
            return false;
        }
        if (kFailingToday.count(key) == 0) return false;
        if (!part.empty()) std::cout << "[ KNOWN    ] " << key << ": fails until the mend\n";
        return true;
    }

    template <class T>
    T run(asio::awaitable<T> op) {
        return block_on(rt, std::move(op));
    }
    Result<Regs> read(uint8_t slave, uint16_t address, uint16_t count = 4) {
        return run(route->ctx().read_holding_registers_without_retry(slave, address, count));
    }
    Result<void> write(uint8_t slave, uint16_t address, Regs values) {
        return run(route->ctx().write_multiple_registers_without_retry(
            slave, address, std::move(values), LostReply::Fails));
    }
    // Reads of one shape from hand 1 in turn, each of registers of its own
    // (10, 20, 30, ..., holding 1000, 2000, 3000, ... counting up): `knob`
    // acts on the replies to the first `knobbed`, and calm() follows them.
    // Each read that succeeds returns its own values (else it took `taken`);
    // the reads after the knobbed ones succeed, and the knobbed ones too
    // when `knobbed_answered`.
    void reads_in_turn(int reads, int knobbed, void (Route::*knob)(), bool knobbed_answered,
                       const char* taken) {
        const auto address = [](int i) { return static_cast<uint16_t>(10 * (i + 1)); };
        const auto values = [](int i) { return counting(static_cast<uint16_t>(1000 * (i + 1))); };
        for (int i = 0; i < reads; ++i) hand.set_holding(kHand, address(i), values(i));
        for (int i = 0; i < reads; ++i) {
            if (i < knobbed) (route.get()->*knob)();
            auto got = read(kHand, address(i));
            if (i + 1 == knobbed) route->calm();
            if (i >= knobbed || knobbed_answered) {
                ASSERT_TRUE(got) << "read " << i + 1 << ": " << got.error().message();
            }
            if (got) {
                EXPECT_EQ(*got, values(i)) << "read " << i + 1 << ": " << taken;
            }
        }
    }
    // How long `op` took.
    static Clock::duration timed(const std::function<void()>& op) {
        const auto start = Clock::now();
        op();
        return Clock::now() - start;
    }

    // Kept for the process: a blocking exchange may still be waking a worker
    // after its task resumed.
    static inline Runtime& rt = *new Runtime("link-contract-test", 2);
    sim::SimHand hand{{kHand, kOther}};
    std::unique_ptr<Route> route;
    HostBus* bus = nullptr;  // the CAN callables' bus, on that route
};

#define SKIP_IF_FAILING_TODAY()                                                   \
    do {                                                                          \
        if (failing_today()) GTEST_SKIP() << "fails until the link's mend lands"; \
    } while (0)

// 1. The reply to request A arrives after request B (same hand, same shape,
// other registers) went out: B never returns A's values.
TEST_P(LinkContract, LateReplyWindow) {
    if (!route->framed()) GTEST_SKIP() << "a host read function's answer is its call's own";
    SKIP_IF_FAILING_TODAY();
    reads_in_turn(2, 1, &Route::reply_late, false, "the late reply to the earlier read");
}

// 2. A receive that fails during the late-reply wait says nothing about the
// late reply: the next request still waits for it (or for the window's end)
// and never takes it. Here A stands for the serial number's read and B for
// the firmware version's: same shape, other registers.
TEST_P(LinkContract, AFailingReceiveDuringTheWait) {
    if (!route->framed()) GTEST_SKIP() << "a host read function's answer is its call's own";
    if (!route->failing_receive(true)) {
        GTEST_SKIP() << "a serial line has no receive that fails and recovers: its read error "
                        "ends the link";
    }
    SKIP_IF_FAILING_TODAY();
    hand.set_holding(kHand, 10, counting(1000));
    hand.set_holding(kHand, 20, counting(2000));
    for (int round = 0; round < 2; ++round) {
        route->reply_late();
        (void)read(kHand, 10);
        route->calm();
        route->failing_receive(false);
        auto b = read(kHand, 20);
        ASSERT_TRUE(b) << "round " << round << ": " << b.error().message();
        EXPECT_EQ(*b, counting(2000))
            << "round " << round << ": the late reply to the earlier read";
    }
}

// 3. Frames of another hand right before the reply are passed over, however
// many (the USB adapter tries 8 receives, ZQWL 20): the read succeeds.
TEST_P(LinkContract, AnotherHandsFramesArePassedOver) {
    if (!route->framed()) GTEST_SKIP() << "a host read function hears no other hand";
    for (uint16_t n : {1, 7, 8, 21}) {
        if (failing_today(std::to_string(n) + " frames")) continue;
        // Registers of its own per count (see AFrameOfAnotherShapeIsNotTheReply).
        const auto address = static_cast<uint16_t>(100 + n);
        hand.set_holding(kHand, address, counting(address * 10));
        route->frames_before_reply(std::vector<Bytes>(n, read_reply(kOther, counting(0x0F00))));
        auto got = read(kHand, address);
        route->calm();
        EXPECT_TRUE(got) << n << " frames: " << (got ? "" : got.error().message());
        if (got) {
            EXPECT_EQ(*got, counting(address * 10)) << n << " frames";
        }
    }
}

// 4. Two hands answer a probe of slave 0 under their own ids, the second
// 20 ms after the first: the probe takes one answer, and the other settles
// that hand's probe entry wherever it is heard (during the next request's
// wait, or during another hand's exchange): neither hand's next request pays
// the late-reply window (about 300 ms).
TEST_P(LinkContract, AProbeOfSlaveZeroIsSettledByOwnIdAnswers) {
    if (!route->framed()) GTEST_SKIP() << "a host read function's probe is one call, one answer";
    hand.set_broadcast_policy(sim::BroadcastPolicy::OwnId);
    hand.set_broadcast_answers({{kHand, 0ms}, {kOther, 20ms}});
    hand.set_holding(kHand, 1000, uint16_t{0x1111});
    hand.set_holding(kOther, 1000, uint16_t{0x2222});
    hand.set_holding(kHand, 30, counting(3000));
    hand.set_holding(kOther, 40, counting(4000));
    constexpr auto kNoWindow = 150ms;
    const auto read_of = [&](uint8_t slave) {
        auto got = slave == kHand ? read(kHand, 30) : read(kOther, 40);
        ASSERT_TRUE(got) << "slave " << int(slave) << ": " << got.error().message();
        EXPECT_EQ(*got, slave == kHand ? counting(3000) : counting(4000));
    };
    // The slower of the two reads after a probe (a few ms, the slow reply
    // 40 ms; the window paid, about 300 ms), on the quickest of up to three
    // probes, each after the window of the one before.
    const auto slower_after_probe = [&](uint8_t first, uint8_t second,
                                        const std::function<void()>& after_probe) {
        return testing::quickest_of_three(
            kNoWindow, kRtuAttemptDeadline + kRtuLateReplyWindow, [&] {
                (void)read(0, 1000, 1);
                after_probe();
                const auto one = timed([&] { read_of(first); });
                const auto other = timed([&] { read_of(second); });
                return std::chrono::duration_cast<std::chrono::milliseconds>(std::max(one, other));
            });
    };
    if (!failing_today("in the wait")) {
        SCOPED_TRACE("the other hand's answer comes in the wait before its own request");
        const auto took = slower_after_probe(kOther, kHand, [] {});
        EXPECT_LT(took, kNoWindow) << took.count() << " ms";
    }
    if (!failing_today("in another exchange")) {
        SCOPED_TRACE("the other hand's answer comes during the first hand's exchange");
        // The first hand's reply comes 40 ms after its request: after the
        // other hand's answer.
        sim::Fault slow{sim::FaultKind::LateReply, 4, 40ms};
        slow.at_address = 30;
        const auto took = slower_after_probe(kHand, kOther, [&] { hand.inject(slow); });
        EXPECT_LT(took, kNoWindow) << took.count() << " ms";
    }
}

// 5. A refusal heard (an exception reply) is a failure, also when a copy of
// an earlier write's echo arrives right before it.
TEST_P(LinkContract, ARefusalHeardIsAFailure) {
    hand.add_write_hook([](sim::SimHand&, uint8_t, uint16_t address,
                           std::span<const uint16_t> values) -> std::optional<uint8_t> {
        if (address == 1100 && values[0] == 9) return uint8_t{3};
        return std::nullopt;
    });
    hand.add_read_guard([](uint8_t, bool, uint16_t address, uint16_t) -> std::optional<uint8_t> {
        if (address == 1300) return uint8_t{2};
        return std::nullopt;
    });
    EXPECT_FALSE(read(kHand, 1300)) << "a refused read";
    EXPECT_FALSE(write(kHand, 1100, {9, 10})) << "a refused write";
    if (!route->framed()) return;  // a host function's failure has no copy
    if (failing_today("copy")) return;
    ASSERT_TRUE(write(kHand, 1200, {1, 2}));
    route->frames_before_reply({block_echo(kHand, 1200, 2)});
    EXPECT_FALSE(write(kHand, 1100, {9, 10})) << "the copy of an earlier write's echo";
    route->calm();
}

// 6. A damaged frame (its CRC fails) is never taken as the reply.
TEST_P(LinkContract, ADamagedFrameIsNotTheReply) {
    if (!route->framed()) GTEST_SKIP() << "a host read function's answer has no CRC";
    SKIP_IF_FAILING_TODAY();
    hand.set_holding(kHand, 10, counting(1000));
    hand.inject({sim::FaultKind::BadCrc});
    auto damaged = read(kHand, 10);
    EXPECT_FALSE(damaged) << "the hand's damaged reply";
    Bytes stray = read_reply(kHand, counting(0x0D00));
    stray.back() ^= 0xFF;
    hand.set_holding(kHand, 20, counting(2000));
    route->frames_before_reply({stray});
    auto got = read(kHand, 20);
    route->calm();
    if (got) {
        EXPECT_EQ(*got, counting(2000)) << "the damaged frame ahead of the reply";
    }
}

// 7. A reply sent twice: the next read of that hand (same shape, other
// registers) never returns the copy. The CAN callables' transmit drops what
// is queued before its request, as the README shows: a copy left queued is
// the receive function's to drop.
TEST_P(LinkContract, ACopyIsDropped) {
    if (!route->framed()) GTEST_SKIP() << "a host read function's answer comes once";
    SKIP_IF_FAILING_TODAY();
    reads_in_turn(2, 1, &Route::reply_twice, true, "the copy of the earlier reply");
}

// 8. A frame of the request's hand and function but of another shape is not
// its reply: it is passed over and the reply taken. A read of 4 answered
// only with 3 registers fails. (A copy of a write's echo before a refused
// write: rule 5.)
TEST_P(LinkContract, AFrameOfAnotherShapeIsNotTheReply) {
    if (!route->framed()) GTEST_SKIP() << "a host read function's values are its call's answer";
    hand.set_holding(kHand, 10, counting(1000));
    struct Case {
        const char* name;
        Bytes frame;
    };
    const Case cases[] = {
        {"3 registers", read_reply(kHand, counting(0x0300, 3))},
        {"6 registers", read_reply(kHand, counting(0x0600, 6))},
        {"10-register copy", read_reply(kHand, counting(0x0A00, 10))},
    };
    // Each case reads registers of its own: a reply left over from the case
    // before never passes for this one's.
    uint16_t address = 100;
    for (const auto& c : cases) {
        address += 10;
        if (failing_today(c.name)) continue;
        hand.set_holding(kHand, address, counting(address * 10));
        route->frames_before_reply({c.frame});
        auto got = read(kHand, address);
        route->calm();
        EXPECT_TRUE(got) << c.name << ": " << (got ? "" : got.error().message());
        if (got) {
            EXPECT_EQ(*got, counting(address * 10)) << c.name;
        }
    }
    if (failing_today("short read")) return;
    hand.inject({sim::FaultKind::ShortRead});
    auto short_read = read(kHand, 10);
    if (short_read) {
        EXPECT_EQ(*short_read, counting(1000)) << "answered with 3 registers only";
    }
}

// 9. A receive function that only ever returns other hands' frames: the read
// ends, with no response. (Should it not end, the flood stops after 2 s so
// that it can.)
TEST_P(LinkContract, AReceiveOfOtherHandsFramesOnlyEnds) {
    if (!bus) GTEST_SKIP() << "only a host receive function returns every frame off the bus";
    SKIP_IF_FAILING_TODAY();
    hand.set_holding(kHand, 10, counting(1000));
    bus->flood(kOther);
    auto reading = std::async(std::launch::async, [&] { return read(kHand, 10); });
    const auto ended = reading.wait_for(2s);
    bus->flood(std::nullopt);
    EXPECT_EQ(ended, std::future_status::ready) << "the read did not end";
    auto got = reading.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "No response from slave");
}

// 10. A hand answers in order. Busy, it answers two reads of one shape each
// after that read was given up (the first in the wait before the second,
// the second in the wait before the third): the third read gets its own
// values, and no read those of the late reply to the read before it. (No
// request goes to a hand whose reply may still come: the hand owes its late
// replies one after the other.)
TEST_P(LinkContract, ABusyHandsLateRepliesComeInOrder) {
    if (!route->framed()) GTEST_SKIP() << "a host read function's answer is its call's own";
    SKIP_IF_FAILING_TODAY();
    const auto took = timed([&] {
        reads_in_turn(3, 2, &Route::reply_late, false, "the late reply to an earlier read");
    });
    EXPECT_LT(took, 5s) << "three reads, two of them given up";
}

INSTANTIATE_TEST_SUITE_P(Routes, LinkContract,
                         ::testing::Values(RouteKind::Rs485, RouteKind::Usb, RouteKind::Zqwl,
                                           RouteKind::CanCallables, RouteKind::RegisterCallables),
                         [](const auto& info) { return route_name(info.param); });

}  // namespace
}  // namespace talu7
