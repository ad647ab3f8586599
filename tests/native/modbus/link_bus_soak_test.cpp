// A soak of three hands on one bus, on each framed route (RS-485, the USB
// adapter, the ZQWL adapter, the host's CAN functions): a seeded random
// sequence of reads of both functions (of counts that differ and that
// coincide), single and block writes, and probes of slave 0 answered under
// the hands' own ids or under 0, while the hands answer late (past the
// request's deadline, into the next request), lose replies and send copies,
// each at random. Every register's value names its hand, its function and its
// address, so every value returned is checked: none may be another
// request's, no write reported as success may be missing from the hand, and
// no operation may hang. Failures (lost replies) are allowed, counted and
// printed per route with the seed.
//
// T7_SOAK_SEED picks the seed (repeat a run that found something, or look
// elsewhere); T7_BUS_SOAK_OPS the number of operations per route (longer runs).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "native/support/link_routes.hpp"
#include "native/support/soak_seed.hpp"
#include "sim/sim_hand.hpp"
#include "utils/runtime.hpp"

namespace talu7 {
namespace {

using namespace std::chrono_literals;
using namespace link_routes;

constexpr std::array<uint8_t, 3> kHands = {0x7E, 0x7F, 3};
// Registers read: each holds its hand's tag, its function and its address.
constexpr uint16_t kReadFrom = 200;
constexpr uint16_t kReadTo = 264;
// Registers written, a block of each hand's own.
constexpr uint16_t kWriteFrom = 1000;
constexpr uint16_t kWriteSpan = 16;
// Counts of reads: equal shapes of other registers, and other shapes.
constexpr std::array<uint16_t, 4> kCounts = {2, 4, 4, 10};
constexpr double kEachFault = 0.10;  // late, lost, copied: each this often
constexpr auto kHung = 5s;
constexpr uint32_t kDefaultSeed = 52;

#if defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define T7_BUS_SOAK_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define T7_BUS_SOAK_SANITIZED 1
#endif
#ifdef T7_BUS_SOAK_SANITIZED
constexpr int kDefaultOps = 50;
#else
constexpr int kDefaultOps = 120;
#endif

int ops_per_route() {
    const char* text = std::getenv("T7_BUS_SOAK_OPS");
    if (text == nullptr || *text == '\0') return kDefaultOps;
    return std::max(1, std::atoi(text));
}

uint16_t tag(uint8_t hand) {
    return static_cast<uint16_t>(std::find(kHands.begin(), kHands.end(), hand) - kHands.begin() +
                                 1);
}

// What hand `hand` holds at `address`: its tag (1-3 holding, 5-7 input) in
// the top nibble, the address below.
uint16_t value_at(uint8_t hand, bool holding, uint16_t address) {
    return static_cast<uint16_t>((tag(hand) + (holding ? 0 : 4)) << 12 | (address & 0x0FFF));
}

Regs values_at(uint8_t hand, bool holding, uint16_t address, uint16_t count) {
    Regs v(count);
    for (uint16_t i = 0; i < count; ++i) v[i] = value_at(hand, holding, address + i);
    return v;
}

// How late a late reply comes on each route: past the point where the
// request's receive gives up, within the window the link keeps for it (a
// later reply is one no link can tell from the next request's).
std::vector<sim::Fault> faults_for(RouteKind kind) {
    std::vector<std::chrono::milliseconds> late;
    switch (kind) {
        case RouteKind::Rs485:  // the attempt's deadline is 100 ms
            late = {130ms, 180ms};
            break;
        case RouteKind::Usb:           // eight reads of 10 ms
        case RouteKind::CanCallables:  // the receive's own 100 ms
            late = {150ms, 220ms};
            break;
        case RouteKind::Zqwl:  // the adapter's receive gives up after about 250 ms
            late = {300ms, 350ms};
            break;
        case RouteKind::RegisterCallables:
            break;
    }
    std::vector<sim::Fault> faults;
    // Lost and copied as often as late.
    for (size_t i = 0; i < late.size(); ++i) {
        sim::Fault f{sim::FaultKind::LateReply, 4, late[i]};
        f.release_on_next_request = true;  // the next request finds it on its way
        faults.push_back(f);
        faults.push_back({sim::FaultKind::NoReply});
        faults.push_back({sim::FaultKind::DuplicateReply});
    }
    return faults;
}

struct Tally {
    int ops = 0, failed = 0, wrong = 0, hung = 0;
    int reads = 0, writes = 0, probes = 0;
};

class LinkBusSoak : public ::testing::TestWithParam<RouteKind> {
  protected:
    LinkBusSoak() {
        clear_all_transport_slots();
        for (uint8_t h : kHands) {
            hand.set_holding(h, kReadFrom, values_at(h, true, kReadFrom, kReadTo - kReadFrom));
            hand.set_input(h, kReadFrom, values_at(h, false, kReadFrom, kReadTo - kReadFrom));
        }
        route = make_route(GetParam(), rt, hand);
    }
    ~LinkBusSoak() override {
        route.reset();
        clear_all_transport_slots();
    }

    // `op` within kHung, or nullopt (hung).
    template <class T>
    std::optional<T> bounded(asio::awaitable<T> op, Tally& tally) {
        const auto start = Clock::now();
        auto outcome = block_on(rt, with_timeout(kHung, std::move(op)));
        if (!outcome || Clock::now() - start > kHung) {
            ++tally.hung;
            return std::nullopt;
        }
        return outcome;
    }

    void check_read(const char* what, uint8_t slave, bool holding, uint16_t address,
                    const Result<Regs>& got, Tally& tally, int op) {
        if (!got) {
            ++tally.failed;
            return;
        }
        // A probe's answer is any one hand's; a read's its own hand's.
        const bool right = std::any_of(kHands.begin(), kHands.end(), [&](uint8_t h) {
            return (slave == 0 || slave == h) &&
                   *got == values_at(h, holding, address, expected_count);
        });
        if (!right) {
            ++tally.wrong;
            ADD_FAILURE() << fmt::format("op {}: {} of slave 0x{:02X} at {} x{} returned {}", op,
                                         what, slave, address, expected_count,
                                         ::testing::PrintToString(*got));
        }
    }

    // Writes: the hand holds what a write reported as success.
    void check_write(uint8_t slave, uint16_t address, const Regs& values, const Result<void>& got,
                     Tally& tally, int op) {
        if (!got) {
            ++tally.failed;
            return;
        }
        Regs held;
        for (size_t i = 0; i < values.size(); ++i) {
            held.push_back(hand.holding(slave, static_cast<uint16_t>(address + i)));
        }
        if (held != values) {
            ++tally.wrong;
            ADD_FAILURE() << fmt::format(
                "op {}: a write of {} to slave 0x{:02X} at {} reported success, the hand holds {}",
                op, ::testing::PrintToString(values), slave, address,
                ::testing::PrintToString(held));
        }
    }

    Tally soak(uint32_t seed, int ops) {
        Tally tally;
        std::mt19937 random(seed);
        hand.set_random_faults(3 * kEachFault, faults_for(GetParam()), seed);
        const auto pick = [&](auto& from) {
            return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(random)];
        };
        uint16_t written = 0;
        for (int op = 0; op < ops; ++op) {
            ++tally.ops;
            const double kind = std::uniform_real_distribution<>(0, 1)(random);
            const uint8_t slave = pick(kHands);
            expected_count = pick(kCounts);
            const auto address = std::uniform_int_distribution<uint16_t>(
                kReadFrom, static_cast<uint16_t>(kReadTo - expected_count))(random);
            DeviceContext& ctx = route->ctx();
            if (kind < 0.60) {
                ++tally.reads;
                const bool holding = kind < 0.35;
                auto got =
                    bounded(holding ? ctx.read_holding_registers(slave, address, expected_count)
                                    : ctx.read_input_registers(slave, address, expected_count),
                            tally);
                if (got) check_read("a read", slave, holding, address, *got, tally, op);
            } else if (kind < 0.85) {
                ++tally.writes;
                // Values naming the hand and the write, so that another
                // write's never passes for this one's.
                const bool single = kind < 0.72;
                const uint16_t count = single ? 1 : pick(kCounts);
                const auto at = static_cast<uint16_t>(
                    kWriteFrom + std::uniform_int_distribution<uint16_t>(
                                     0, static_cast<uint16_t>(kWriteSpan - count))(random));
                Regs values(count);
                for (auto& v : values) {
                    v = static_cast<uint16_t>(tag(slave) << 12 | (++written & 0x0FFF));
                }
                auto got = bounded(single ? ctx.write_single_register(slave, at, values[0])
                                          : ctx.write_multiple_registers_without_retry(
                                                slave, at, values, LostReply::Fails),
                                   tally);
                if (got) check_write(slave, at, values, *got, tally, op);
            } else {
                ++tally.probes;
                // The hands answer in a random order, under their own ids or 0.
                hand.set_broadcast_policy(kind < 0.93 ? sim::BroadcastPolicy::OwnId
                                                      : sim::BroadcastPolicy::Zero);
                std::vector<uint8_t> order(kHands.begin(), kHands.end());
                std::shuffle(order.begin(), order.end(), random);
                hand.set_broadcast_answers({{order[0], 0ms}, {order[1], 10ms}, {order[2], 20ms}});
                auto got = bounded(ctx.read_holding_registers(0, address, expected_count), tally);
                if (got) check_read("a probe", 0, true, address, *got, tally, op);
            }
            if (tally.hung > 0) break;  // the link's state is no longer known
        }
        hand.set_random_faults(0, {}, seed);
        return tally;
    }

    static inline Runtime& rt = *new Runtime("link-bus-soak-test", 2);
    sim::SimHand hand{{kHands.begin(), kHands.end()}};
    std::unique_ptr<Route> route;
    uint16_t expected_count = 0;
};

TEST_P(LinkBusSoak, ThreeHandsLateLostAndCopiedRepliesNeverGiveAWrongValueNorHang) {
    const uint32_t seed = soak_seed(kDefaultSeed);
    const int ops = ops_per_route();
    const auto start = Clock::now();
    const Tally t = soak(seed, ops);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    std::cout << fmt::format(
        "bus soak {} seed {}: {} ops ({} reads, {} writes, {} probes) in {} ms, {} failed, {} "
        "wrong, {} hung\n",
        route_name(GetParam()), seed, t.ops, t.reads, t.writes, t.probes, ms.count(), t.failed,
        t.wrong, t.hung);
    EXPECT_EQ(t.wrong, 0) << "seed " << seed;
    EXPECT_EQ(t.hung, 0) << "seed " << seed;
    EXPECT_EQ(t.ops, ops);
    // The whole run within its budget: every operation well under kHung.
    EXPECT_LT(ms, ops * 1s) << "seed " << seed;
}

INSTANTIATE_TEST_SUITE_P(Routes, LinkBusSoak,
                         ::testing::Values(RouteKind::Rs485, RouteKind::Usb, RouteKind::Zqwl,
                                           RouteKind::CanCallables),
                         [](const auto& info) { return route_name(info.param); });

}  // namespace
}  // namespace talu7
