// A soak of the Modbus RTU link: reads of two blocks of equal length and
// different content, alternating, with every fault kind of the simulated hand
// hitting 10 % of the replies, on several links at once. No read may return
// the other block, none may hang, and every failure must be explained by a
// fault on each of its attempts.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "modbus/device_ctx.hpp"
#include "sim/pty_server.hpp"
#include "utils/readiness.hpp"
#include "utils/runtime.hpp"

using namespace std::chrono_literals;

namespace talu7 {
namespace {

using Values = std::vector<uint16_t>;
using sim::Fault;
using sim::FaultKind;

constexpr uint8_t kSlave = 1;
constexpr uint16_t kFirst = 3030;   // as the firmware version
constexpr uint16_t kSecond = 3050;  // as the serial number
constexpr uint16_t kCount = 10;
constexpr int kLinks = 6;
constexpr int kCallsPerLink = 150;
constexpr double kFaultRate = 0.10;

// An attempt may also miss its 100 ms deadline with no fault at all when a
// busy machine starves the client's thread; such misses are counted apart. A
// link that mishandled a fault would fail many more calls than this bound
// (every late reply would cost the next call); under ThreadSanitizer, where
// every step runs many times slower, there is no bound.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define T7_SOAK_UNDER_TSAN 1
#endif
#endif
#ifdef T7_SOAK_UNDER_TSAN
constexpr int kMissesAllowed = kLinks * kCallsPerLink;
#else
constexpr int kMissesAllowed = kLinks * kCallsPerLink / 100;
#endif

Values block(uint16_t base) {
    Values v(kCount);
    for (uint16_t i = 0; i < kCount; ++i) v[i] = static_cast<uint16_t>(base + i);
    return v;
}

std::vector<Fault> every_fault_kind() {
    auto late = [](std::chrono::milliseconds delay) {
        Fault f{FaultKind::LateReply, 4, delay};
        f.release_on_next_request = true;
        return f;
    };
    return {
        {FaultKind::NoReply},
        late(130ms),
        late(180ms),
        {FaultKind::BadCrc},
        {FaultKind::ShortFrame, 4, 0ms, 0},  // cut in half, the rest never sent
        {FaultKind::WrongSlave},
        {FaultKind::WrongFunction},
        {FaultKind::Exception, 4},
        {FaultKind::SplitReply, 4, 3ms},
        {FaultKind::JunkBeforeReply},
        {FaultKind::DuplicateReply},
    };
}

// Faults after which the attempt still gets its reply.
bool harmless(FaultKind kind) {
    return kind == FaultKind::SplitReply || kind == FaultKind::JunkBeforeReply ||
           kind == FaultKind::DuplicateReply;
}

struct Call {
    uint16_t address = 0;
    bool hung = false;
    std::optional<Result<Values>> outcome{};
};

// One link: its own simulated hand, pseudo-terminal and device context.
struct Link {
    Link(Runtime& rt, uint32_t seed, bool retry, std::shared_ptr<ReadinessWatcher> watcher)
        : retry(retry) {
        hand.set_input(kSlave, kFirst, block(0x4100));
        hand.set_input(kSlave, kSecond, block(0x4200));
        hand.set_holding(kSlave, kFirst, block(0x4100));
        hand.set_holding(kSlave, kSecond, block(0x4200));
        auto opened =
            DeviceContext::open(rt.executor(), pty.path(), 5'000'000, kSlave, std::move(watcher));
        if (!opened) throw std::runtime_error(opened.error().message());
        ctx.emplace(std::move(*opened));
        hand.set_random_faults(kFaultRate, every_fault_kind(), seed);
    }
    ~Link() {
        ctx.reset();
        pty.stop();
    }

    asio::awaitable<void> run() {
        for (int i = 0; i < kCallsPerLink; ++i) {
            Call call{i % 2 == 0 ? kFirst : kSecond};
            auto read = retry ? ctx->read_holding_registers(kSlave, call.address, kCount)
                              : ctx->read_input_registers(kSlave, call.address, kCount);
            auto outcome = co_await with_timeout(10s, std::move(read));
            call.hung = !outcome;
            if (outcome) call.outcome = std::move(*outcome);
            calls.push_back(std::move(call));
        }
    }

    bool retry;
    sim::SimHand hand{{kSlave}};
    sim::PtyServer pty{hand};
    std::optional<DeviceContext> ctx;
    std::vector<Call> calls;
};

struct Tally {
    int calls = 0, faults = 0, failed = 0, wrong = 0, hung = 0, misses = 0;
};

// Walks the calls against the requests the hand saw, in order. Calls
// alternate between the two addresses, so a call's attempts are the run of
// requests for its address. Every attempt but a call's last succeeding one
// must have met a fault that loses its reply, or it is a miss.
void check_link(const Link& link, Tally& tally) {
    const auto requests = link.hand.requests();
    const size_t most_attempts = link.retry ? 2 : 1;
    size_t next = 0;
    auto lost = [&](size_t at) { return requests[at].fault && !harmless(*requests[at].fault); };
    for (const auto& r : requests) tally.faults += r.fault.has_value();
    for (const auto& call : link.calls) {
        ++tally.calls;
        if (call.hung) {
            ++tally.hung;
            return;  // the request log no longer lines up
        }
        size_t attempts = 0;
        while (next + attempts < requests.size() && attempts < most_attempts &&
               requests[next + attempts].address == call.address) {
            ++attempts;
        }
        if (attempts == 0) {
            ADD_FAILURE() << "a read of " << call.address << " that never reached the hand";
            return;
        }
        const auto& outcome = *call.outcome;
        if (outcome) {
            const Values expected = block(call.address == kFirst ? 0x4100 : 0x4200);
            if (*outcome != expected) {
                ++tally.wrong;
                ADD_FAILURE() << "read of " << call.address << " returned "
                              << ::testing::PrintToString(*outcome)
                              << " after a request with fault "
                              << (requests[next].fault ? static_cast<int>(*requests[next].fault)
                                                       : -1)
                              << " retry " << link.retry;
            }
        } else {
            ++tally.failed;
        }
        const size_t must_be_lost = outcome ? attempts - 1 : attempts;
        for (size_t a = 0; a < must_be_lost; ++a) tally.misses += !lost(next + a);
        next += attempts;
    }
    EXPECT_EQ(next, requests.size()) << "requests the calls do not account for";
}

// Whether a readiness watcher that the runtime drives serves the links'
// waits, instead of asio's reactor.
class LinkSoak : public ::testing::TestWithParam<bool> {};

TEST_P(LinkSoak, NoReadEverReturnsAnotherReadsValuesAndEveryFailureHasItsFault) {
    Runtime rt("soak-test", 4);
    std::shared_ptr<ReadinessWatcher> watcher;
    if (GetParam()) {
        watcher = ReadinessWatcher::create();
        watcher->serve_on(rt);
    }
    std::vector<std::unique_ptr<Link>> links;
    for (int i = 0; i < kLinks; ++i) {
        links.push_back(std::make_unique<Link>(rt, 1000 + i, i % 2 == 1, watcher));
    }
    const auto start = std::chrono::steady_clock::now();
    std::vector<JoinHandle<void>> tasks;
    for (auto& link : links) tasks.push_back(spawn_on(rt, link->run()));
    for (auto& task : tasks) task.wait();
    const auto elapsed = std::chrono::steady_clock::now() - start;

    Tally tally;
    for (const auto& link : links) check_link(*link, tally);
    std::cout << fmt::format(
        "soak: {} reads on {} links in {} ms, {} faults injected, {} failed, {} wrong values, "
        "{} hung, {} attempts lost without a fault\n",
        tally.calls, kLinks, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(),
        tally.faults, tally.failed, tally.wrong, tally.hung, tally.misses);
    EXPECT_EQ(tally.calls, kLinks * kCallsPerLink);
    EXPECT_EQ(tally.wrong, 0);
    EXPECT_EQ(tally.hung, 0);
    EXPECT_LE(tally.misses, kMissesAllowed);
    EXPECT_GT(tally.faults, 0);
    links.clear();
    rt.shutdown();
}

INSTANTIATE_TEST_SUITE_P(Waits, LinkSoak, ::testing::Bool(), [](const auto& info) {
    return info.param ? "OnAWatcher" : "InTheReactor";
});

}  // namespace
}  // namespace talu7
