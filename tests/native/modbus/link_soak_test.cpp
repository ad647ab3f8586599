// Soaks of the Modbus RTU link, on several links at once. Reads of two blocks
// of equal length and different content, alternating, with every fault kind
// of the simulated hand hitting 10 % of the replies: no read may return the
// other block, none may hang, and every failure must be explained by a fault
// on each of its attempts. And a busy hand among a mix of operations (below).
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>

#include "modbus/device_ctx.hpp"
#include "native/support/soak_seed.hpp"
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
// The links take the seeds from T7_SOAK_SEED on (this default when unset), so
// that repeated runs explore.
constexpr uint32_t kDefaultSeed = 1000;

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

// A simulated hand on a pseudo-terminal and the device context on it. The
// context opens once the hand's registers are set; the faults start then.
struct SimLink {
    void open(Runtime& rt, std::shared_ptr<ReadinessWatcher> watcher, double fault_rate,
              std::vector<Fault> faults, uint32_t seed) {
        auto opened =
            DeviceContext::open(rt.executor(), pty.path(), 5'000'000, kSlave, std::move(watcher));
        if (!opened) throw std::runtime_error(opened.error().message());
        ctx.emplace(std::move(*opened));
        hand.set_random_faults(fault_rate, std::move(faults), seed);
    }
    ~SimLink() {
        ctx.reset();
        pty.stop();
    }

    sim::SimHand hand{{kSlave}};
    sim::PtyServer pty{hand};
    std::optional<DeviceContext> ctx;
};

// One link: its own simulated hand, pseudo-terminal and device context.
struct Link : SimLink {
    Link(Runtime& rt, uint32_t seed, bool retry, std::shared_ptr<ReadinessWatcher> watcher)
        : retry(retry) {
        hand.set_input(kSlave, kFirst, block(0x4100));
        hand.set_input(kSlave, kSecond, block(0x4200));
        hand.set_holding(kSlave, kFirst, block(0x4100));
        hand.set_holding(kSlave, kSecond, block(0x4200));
        open(rt, std::move(watcher), kFaultRate, every_fault_kind(), seed);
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
    const uint32_t seed = soak_seed(kDefaultSeed);
    std::vector<std::unique_ptr<Link>> links;
    for (int i = 0; i < kLinks; ++i) {
        links.push_back(std::make_unique<Link>(rt, seed + i, i % 2 == 1, watcher));
    }
    const auto start = std::chrono::steady_clock::now();
    std::vector<JoinHandle<void>> tasks;
    for (auto& link : links) tasks.push_back(spawn_on(rt, link->run()));
    for (auto& task : tasks) task.wait();
    const auto elapsed = std::chrono::steady_clock::now() - start;

    Tally tally;
    for (const auto& link : links) check_link(*link, tally);
    std::cout << fmt::format(
        "soak, seeds {}..{}: {} reads on {} links in {} ms, {} faults injected, {} failed, {} "
        "wrong values, {} hung, {} attempts lost without a fault\n",
        seed, seed + kLinks - 1, tally.calls, kLinks,
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), tally.faults,
        tally.failed, tally.wrong, tally.hung, tally.misses);
    EXPECT_EQ(tally.calls, kLinks * kCallsPerLink);
    EXPECT_EQ(tally.wrong, 0);
    EXPECT_EQ(tally.hung, 0);
    EXPECT_LE(tally.misses, kMissesAllowed);
    EXPECT_GT(tally.faults, 0);
    links.clear();
    rt.shutdown();
}

// --- a busy hand -------------------------------------------------------------------------

// A hand that keeps what it receives while busy: a spell of late replies, the
// later ones queued behind the earlier ones and released by nothing but time,
// among every other fault (a request lost on its way too); a mix of reads of
// both functions whose replies have one shape and different contents, probes
// of slave 0, writes with and without retry, and streams of blocks to the
// registers those writes write (which go out past late echoes of their
// shape). No read may return values other than its registers', no write may
// report success for a frame the hand never received, none may hang. The
// seed comes from T7_SOAK_SEED (a fixed default), so that repeated runs
// explore; the links take the seeds after it. Beside them, links on the
// regression seeds run on every run.
namespace busy {

constexpr int kLinks = 6;
// Seeds of links that once found a fault: 200 and 6061 let a stream put a
// busy hand's echoes further behind than one window, and a read took the
// reply of the read before it.
constexpr uint32_t kRegressionSeeds[] = {200, 6061};
constexpr int kOpsPerLink = 120;
constexpr double kFaultRate = 0.10;
constexpr uint32_t kDefaultSeed = 23000;
constexpr uint16_t kSingle = 200;  // written by the single-register writes
constexpr uint16_t kBlock = 1100;  // written by the block writes
// Read blocks of one shape per function (10 registers), and two one-register
// reads, each with its own content.
constexpr uint16_t kInputBlocks[] = {3030, 3050, 3060};
constexpr uint16_t kHoldingBlock = 120;
constexpr uint16_t kSlaveIdRegister = 108;
constexpr uint16_t kOtherRegister = 109;

std::vector<Fault> faults() {
    auto spell = [](std::chrono::milliseconds delay, int times) {
        Fault f{FaultKind::LateReply, 4, delay};
        f.times = times;
        return f;
    };
    // Busy spells are the fault that lets replies queue: a third of the draws.
    return {
        spell(130ms, 1),
        spell(160ms, 3),
        spell(180ms, 2),
        spell(150ms, 2),
        spell(160ms, 4),
        spell(120ms, 3),
        {FaultKind::NoReply},
        {FaultKind::LostRequest},
        {FaultKind::BadCrc},
        {FaultKind::ShortFrame, 4, 0ms, 0},
        {FaultKind::WrongSlave},
        {FaultKind::WrongFunction},
        {FaultKind::Exception, 6},
        {FaultKind::SplitReply, 4, 3ms},
        {FaultKind::JunkBeforeReply},
        {FaultKind::DuplicateReply},
        {FaultKind::StrayAfterReply},
    };
}

enum class Op {
    InputBlock,     // one attempt
    HoldingBlock,   // with retry
    SlaveId,        // one register, with retry
    OtherRegister,  // one register, one attempt
    Probe,          // the slave-id register through slave 0, with retry
    Single,         // write single, with retry
    SingleOnce,     // write single, one attempt
    Block,          // write multiple, with retry
    BlockOnce,      // write multiple, one attempt, a lost reply fails
    Stream,         // streamed blocks of the same registers, a lost reply tolerated
};
constexpr int kStreamedBlocks = 5;
// Reads of the three input blocks, one shape with three contents, most often.
constexpr Op kMix[] = {Op::InputBlock,   Op::InputBlock, Op::InputBlock, Op::InputBlock,
                       Op::HoldingBlock, Op::SlaveId,    Op::Probe,      Op::OtherRegister,
                       Op::Single,       Op::SingleOnce, Op::Block,      Op::BlockOnce,
                       Op::Stream,       Op::Stream};

struct Done {
    Op op;
    uint16_t address;
    Values expected;  // a read's values, a write's values
    bool hung = false;
    std::optional<Result<Values>> outcome{};
};

struct BusyLink : SimLink {
    BusyLink(Runtime& rt, uint32_t seed, std::shared_ptr<ReadinessWatcher> watcher) : random(seed) {
        hand.set_broadcast_policy(sim::BroadcastPolicy::OwnId);
        for (size_t i = 0; i < std::size(kInputBlocks); ++i) {
            hand.set_input(kSlave, kInputBlocks[i],
                           block(static_cast<uint16_t>(0x4100 + i * 0x100)));
        }
        hand.set_holding(kSlave, kHoldingBlock, block(0x4400));
        hand.set_holding(kSlave, kSlaveIdRegister, uint16_t{0x7001});
        hand.set_holding(kSlave, kOtherRegister, uint16_t{0x7002});
        open(rt, std::move(watcher), kFaultRate, faults(), seed);
    }

    // Each write carries values no other write of the run carries.
    uint16_t next_value() { return ++written; }

    asio::awaitable<Result<Values>> perform(Done& d) {
        auto done = [](Result<void> r) -> Result<Values> {
            if (!r) return fail(std::move(r).error());
            return Values{};
        };
        switch (d.op) {
            case Op::InputBlock: {
                const size_t i = random() % std::size(kInputBlocks);
                d.address = kInputBlocks[i];
                d.expected = block(static_cast<uint16_t>(0x4100 + i * 0x100));
                co_return co_await ctx->read_input_registers(kSlave, d.address, kCount);
            }
            case Op::HoldingBlock:
                d.address = kHoldingBlock;
                d.expected = block(0x4400);
                co_return co_await ctx->read_holding_registers(kSlave, d.address, kCount);
            case Op::SlaveId:
            case Op::Probe: {
                d.address = kSlaveIdRegister;
                d.expected = {0x7001};
                const uint8_t slave = d.op == Op::Probe ? 0 : kSlave;
                co_return co_await ctx->read_holding_registers(slave, d.address, 1);
            }
            case Op::OtherRegister:
                d.address = kOtherRegister;
                d.expected = {0x7002};
                co_return co_await ctx->read_holding_registers_without_retry(kSlave, d.address, 1);
            case Op::Single:
            case Op::SingleOnce: {
                d.address = kSingle;
                d.expected = {next_value()};
                auto w = d.op == Op::Single
                             ? ctx->write_single_register(kSlave, d.address, d.expected[0])
                             : ctx->write_single_register_without_retry(kSlave, d.address,
                                                                        d.expected[0]);
                co_return done(co_await std::move(w));
            }
            case Op::Block:
            case Op::BlockOnce: {
                d.address = kBlock;
                d.expected = {next_value(), next_value()};
                auto w = d.op == Op::Block
                             ? ctx->write_multiple_registers(kSlave, d.address, d.expected)
                             : ctx->write_multiple_registers_without_retry(
                                   kSlave, d.address, d.expected, LostReply::Fails);
                co_return done(co_await std::move(w));
            }
            case Op::Stream: {
                // Back to back, as a control loop that has fallen behind.
                d.address = kBlock;
                for (int i = 0; i < kStreamedBlocks; ++i) {
                    d.expected = {next_value(), next_value()};
                    auto r = co_await ctx->write_multiple_registers_without_retry(kSlave, d.address,
                                                                                  d.expected);
                    if (!r) co_return fail(std::move(r).error());
                }
                co_return Values{};
            }
        }
        co_return fail("unknown operation");
    }

    asio::awaitable<void> run() {
        for (int i = 0; i < kOpsPerLink; ++i) {
            Done d{kMix[random() % std::size(kMix)], 0, {}};
            auto outcome = co_await with_timeout(10s, perform(d));
            d.hung = !outcome;
            if (outcome) d.outcome = std::move(*outcome);
            done.push_back(std::move(d));
        }
    }

    std::mt19937 random;
    uint16_t written = 0;
    std::vector<Done> done;
};

struct Tally {
    int reads = 0, writes = 0, faults = 0, failed = 0, wrong = 0, hung = 0;
};

void check(const BusyLink& link, uint32_t seed, Tally& tally) {
    const auto requests = link.hand.requests();
    for (const auto& r : requests) tally.faults += r.fault.has_value();
    auto received = [&](const Done& d) {
        return std::any_of(requests.begin(), requests.end(), [&](const sim::RequestRecord& r) {
            return r.address == d.address && r.values == d.expected;
        });
    };
    for (const auto& d : link.done) {
        const bool read = d.op <= Op::Probe;
        ++(read ? tally.reads : tally.writes);
        if (d.hung) {
            ++tally.hung;
            ADD_FAILURE() << "seed " << seed << ": operation " << static_cast<int>(d.op) << " hung";
            continue;
        }
        if (!*d.outcome) {
            ++tally.failed;
            continue;
        }
        // A streamed block's success says nothing of the hand: a lost echo is
        // no error there.
        const bool right = read ? **d.outcome == d.expected : d.op == Op::Stream || received(d);
        if (!right) {
            ++tally.wrong;
            ADD_FAILURE() << "seed " << seed << ": operation " << static_cast<int>(d.op) << " at "
                          << d.address << " expected " << ::testing::PrintToString(d.expected)
                          << (read ? ", returned " + ::testing::PrintToString(**d.outcome)
                                   : std::string(", which the hand never received"));
        }
    }
}

}  // namespace busy

TEST_P(LinkSoak, ABusyHandsQueuedRepliesNeverAnswerAnotherRequest) {
    Runtime rt("busy-soak", 4);
    std::shared_ptr<ReadinessWatcher> watcher;
    if (GetParam()) {
        watcher = ReadinessWatcher::create();
        watcher->serve_on(rt);
    }
    const uint32_t seed = soak_seed(busy::kDefaultSeed) + (GetParam() ? busy::kLinks : 0);
    const auto seeds = soak_seeds(seed, busy::kLinks, busy::kRegressionSeeds);
    std::vector<std::unique_ptr<busy::BusyLink>> links;
    for (const uint32_t s : seeds)
        links.push_back(std::make_unique<busy::BusyLink>(rt, s, watcher));
    const auto start = std::chrono::steady_clock::now();
    std::vector<JoinHandle<void>> tasks;
    for (auto& link : links) tasks.push_back(spawn_on(rt, link->run()));
    for (auto& task : tasks) task.wait();
    const auto elapsed = std::chrono::steady_clock::now() - start;

    busy::Tally tally;
    for (size_t i = 0; i < links.size(); ++i) busy::check(*links[i], seeds[i], tally);
    std::cout << fmt::format(
        "busy-hand soak, seeds {}: {} reads and {} writes in {} ms, {} faults injected, {} "
        "failed, {} wrong values, {} hung\n",
        fmt::join(seeds, ","), tally.reads, tally.writes,
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), tally.faults,
        tally.failed, tally.wrong, tally.hung);
    EXPECT_EQ(tally.reads + tally.writes, static_cast<int>(links.size()) * busy::kOpsPerLink);
    EXPECT_EQ(tally.wrong, 0);
    EXPECT_EQ(tally.hung, 0);
    EXPECT_GT(tally.faults, 0);
    links.clear();
    rt.shutdown();
}

INSTANTIATE_TEST_SUITE_P(Waits, LinkSoak, ::testing::Bool(), [](const auto& info) {
    return info.param ? "OnAWatcher" : "InTheReactor";
});

}  // namespace
}  // namespace talu7
