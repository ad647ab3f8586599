#include "utils/runtime.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <system_error>

#include "utils/async_mutex.hpp"

using namespace std::chrono_literals;

namespace talu7 {
namespace {

asio::awaitable<int> sleep_then(std::chrono::milliseconds d, int value) {
    co_await sleep_for(d);
    co_return value;
}

TEST(Runtime, CollectorThreadCountParsesOnlyPlainDecimalNumbers) {
    struct Case {
        const char* value;
        unsigned expected;
    };
    const Case cases[] = {
        {nullptr, 4}, {"", 4},    {"abc", 4}, {"-3", 4}, {" 6", 4}, {"6 ", 4},
        {"+", 4},     {"-", 4},   {"+6", 6},  {"6", 6},  {"0", 4},  {"99999999999999999999", 4},
        {"1", 1},     {"12", 12}, {"++6", 4},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(collector_thread_count(c.value), c.expected) << (c.value ? c.value : "(unset)");
    }
}

TEST(Runtime, AFailedProcessWideBuildIsNotRetriedAndEveryUseFails) {
    int builds = 0;
    const auto built = detail::build_once([&]() -> Runtime* {
        ++builds;
        throw std::system_error(EAGAIN, std::generic_category(), "thread refused");
    });
    EXPECT_THROW(built.get(), std::system_error);
    EXPECT_THROW(built.get(), std::system_error);
    EXPECT_EQ(builds, 1);
}

#if !defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator cannot run under an address-space limit.
TEST(RuntimeDeathTest, ARefusedWorkerThreadFailsTheBuildWithoutEndingTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // Room for a few worker stacks, not for a hundred.
            rlimit limit{};
            getrlimit(RLIMIT_AS, &limit);
            std::ifstream statm("/proc/self/statm");
            size_t pages = 0;
            statm >> pages;
            limit.rlim_cur = pages * static_cast<size_t>(sysconf(_SC_PAGESIZE)) + (64u << 20);
            setrlimit(RLIMIT_AS, &limit);
            try {
                Runtime rt("too-many", 100);
            } catch (const std::system_error&) {
                std::_Exit(3);
            }
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(3), "");
}
#endif

TEST(Runtime, WorkersCarryTheRuntimeNameCutToFifteenCharacters) {
    Runtime rt("collector-worker", 2);
    auto name = block_on(rt, []() -> asio::awaitable<std::string> {
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        co_return std::string(buf);
    }());
    EXPECT_EQ(name, "collector-worke");
    EXPECT_EQ(rt.thread_count(), 2u);
}

TEST(Runtime, SpawnTaskFromAWorkerStaysOnThatRuntime) {
    Runtime rt("test-rt", 2);
    Runtime* seen = block_on(rt, [&]() -> asio::awaitable<Runtime*> {
        auto inner =
            spawn_task([]() -> asio::awaitable<Runtime*> { co_return Runtime::current(); }());
        co_return co_await inner.join();
    }());
    EXPECT_EQ(seen, &rt);
}

asio::awaitable<int> join_task(JoinHandle<int> task) {
    co_return co_await task.join();
}

TEST(Runtime, CancellingAJoinerEndsItsWaitWithoutAResultAndLeavesTheTaskRunning) {
    Runtime rt("test-rt", 2);
    auto task = spawn_on(rt, sleep_then(1h, 1));
    auto joiner = spawn_on(rt, join_task(task));
    std::this_thread::sleep_for(20ms);  // let the joiner start waiting
    joiner.cancel();
    EXPECT_THROW(joiner.wait(), asio::system_error);
    EXPECT_FALSE(task.is_finished());
    task.cancel();
    EXPECT_THROW(task.wait(), asio::system_error);
}

TEST(Runtime, WithTimeoutYieldsTheResultWhenTheOperationWins) {
    Runtime rt("test-rt", 2);
    auto r = block_on(rt, with_timeout(200ms, sleep_then(1ms, 7)));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 7);
}

// Finishes after its deadline has fired: the strand is held past the deadline,
// so the timer's handler is queued before the operation's last step.
asio::awaitable<int> finish_after_the_deadline_fired(std::chrono::milliseconds deadline) {
    std::this_thread::sleep_for(deadline + 50ms);
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return 7;
}

TEST(Runtime, WithTimeoutKeepsAResultThatCameInWhenTheDeadlineFired) {
    Runtime rt("test-rt", 2);
    auto r = block_on(rt, with_timeout(10ms, finish_after_the_deadline_fired(10ms)));
    ASSERT_TRUE(r.has_value()) << "a finished operation's result was taken for a timeout";
    EXPECT_EQ(*r, 7);
}

TEST(Runtime, WithTimeoutCancelsTheOperationWhenTheDeadlinePasses) {
    Runtime rt("test-rt", 2);
    const auto start = std::chrono::steady_clock::now();
    auto r = block_on(rt, with_timeout(20ms, sleep_then(5s, 7)));
    EXPECT_FALSE(r.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(Runtime, AnUnrepresentableDeadlineNeverExpires) {
    Runtime rt("test-rt", 1);
    auto r = block_on(rt, with_timeout(std::chrono::hours::max(), sleep_then(1ms, 3)));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 3);
}

// Holds `deadlines` still for `held`, then works for `work`.
asio::awaitable<int> hold_then_work(std::shared_ptr<PausableDeadlines> deadlines,
                                    std::chrono::milliseconds held,
                                    std::chrono::milliseconds work) {
    {
        auto pause = deadlines->pause(co_await asio::this_coro::executor);
        co_await sleep_for(held);
    }
    co_await sleep_for(work);
    co_return 7;
}

TEST(Runtime, ADeadlineStandsStillWhileItsDeadlinesArePausedAndRunsOnAfterwards) {
    struct Case {
        const char* what;
        bool joined;  // the deadline is one of the paused deadlines
        std::chrono::milliseconds held, work;
        bool finishes;
    };
    // A 400 ms deadline; margins of 100 ms or more either way.
    const Case cases[] = {
        {"paused past the deadline", true, 600ms, 1ms, true},
        {"paused, then working past the deadline's first time", true, 300ms, 200ms, true},
        {"paused, then working past the deadline pushed back", true, 100ms, 5s, false},
        {"not one of the paused deadlines", false, 600ms, 1ms, false},
    };
    Runtime rt("test-rt", 2);
    for (const auto& c : cases) {
        auto deadlines = std::make_shared<PausableDeadlines>();
        const auto start = std::chrono::steady_clock::now();
        auto r = block_on(rt, with_timeout(400ms, hold_then_work(deadlines, c.held, c.work),
                                           c.joined ? deadlines : nullptr));
        EXPECT_EQ(r.has_value(), c.finishes) << c.what;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << c.what;
    }
}

TEST(Runtime, PausableDeadlinesServeOneTaskAtATime) {
    // While one task's deadline is joined and paused, another task's deadline
    // on the same deadlines runs on its own: the pause does not reach it.
    Runtime rt("test-rt", 2);
    auto deadlines = std::make_shared<PausableDeadlines>();
    auto first =
        spawn_on(rt, with_timeout(400ms, hold_then_work(deadlines, 600ms, 1ms), deadlines));
    std::this_thread::sleep_for(50ms);  // the first task's pause has begun
    auto second = spawn_on(rt, with_timeout(200ms, sleep_then(5s, 4), deadlines));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(second.wait().has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    EXPECT_EQ(first.wait(), 7);
    // Once the first task is done, another may use them.
    EXPECT_EQ(block_on(rt, with_timeout(400ms, hold_then_work(deadlines, 600ms, 1ms), deadlines)),
              7);
}

// A deadline withdrawn before it passes (its operation wins), then a later
// one whose operation never ends: `nullopt` when the later one expired.
asio::awaitable<std::optional<int>> a_deadline_after_a_withdrawn_one() {
    auto won = co_await with_timeout(100ms, sleep_then(1ms, 3));
    if (won != 3) co_return 0;
    co_return co_await with_timeout(300ms, sleep_then(5s, 4));
}

// The deadlines of a runtime share one timer, armed for the earliest one.
TEST(Runtime, EveryDeadlineExpiresInTimeWhateverDeadlinesWereSetAroundIt) {
    Runtime rt("test-rt", 2);
    auto far = spawn_on(rt, with_timeout(1h, sleep_then(1h, 1)));
    std::this_thread::sleep_for(20ms);  // the timer waits for the far deadline

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(block_on(rt, with_timeout(30ms, sleep_then(5s, 2))), std::nullopt)
        << "a deadline set after a later one waited for it";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

    // The timer then waits for the withdrawn deadline; when it fires it takes
    // up the one set meanwhile.
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(block_on(rt, a_deadline_after_a_withdrawn_one()), std::nullopt)
        << "a deadline set while the timer waited for an earlier one never expired";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

    EXPECT_FALSE(far.is_finished());
    far.cancel();
    EXPECT_THROW(far.wait(), asio::system_error);
    rt.shutdown();
}

asio::awaitable<int> throw_after(std::chrono::milliseconds d) {
    co_await sleep_for(d);
    throw std::logic_error("broken invariant");
}

TEST(Runtime, WithTimeoutPassesOnAnExceptionOfTheOperation) {
    Runtime rt("test-rt", 2);
    EXPECT_THROW(block_on(rt, with_timeout(10s, throw_after(1ms))), std::logic_error);
}

// An operation that carries its deadline to its waits: it waits `first`, then
// works for `busy` without waiting on anything the deadline reaches, then
// waits `second`; each wait is bound to the stop. With `paused`, the first
// wait holds the deadlines still.
struct CarriedWaits {
    std::chrono::milliseconds first, busy, second;
    std::shared_ptr<PausableDeadlines> paused = nullptr;

    asio::awaitable<int> operator()(WaitStop& stop) const {
        auto wait = [&](std::chrono::milliseconds d) -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor, d);
            const auto next = stop.next_wait();
            co_await timer.async_wait(
                asio::bind_cancellation_slot(next.slot(), asio::use_awaitable));
        };
        {
            std::optional<PausableDeadlines::Pause> pause;
            if (paused) pause.emplace(*paused, co_await asio::this_coro::executor);
            co_await wait(first);
        }
        std::this_thread::sleep_for(busy);
        // A turn of the strand: an expiry queued while the task worked runs here.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        if (second > 0ms) co_await wait(second);
        co_return 7;
    }
};

TEST(Runtime, ADeadlineCarriedByTheOperationsWaitsEndsItWhereverItPasses) {
    struct Case {
        const char* what;
        std::chrono::milliseconds deadline;
        CarriedWaits op;
        bool finishes;
    };
    // Margins of 40 ms or more either way.
    const Case cases[] = {
        {"finishing in time", 200ms, {1ms, 0ms, 1ms}, true},
        {"passing during a wait", 40ms, {1ms, 0ms, 5s}, false},
        {"passing while the operation works between two waits", 20ms, {1ms, 60ms, 5s}, false},
        {"passing as the operation ends without another wait", 20ms, {1ms, 60ms, 0ms}, true},
        {"standing still while the deadlines are paused",
         100ms,
         {200ms, 0ms, 1ms, std::make_shared<PausableDeadlines>()},
         true},
        {"running on once the pause ends",
         100ms,
         {50ms, 0ms, 5s, std::make_shared<PausableDeadlines>()},
         false},
    };
    Runtime rt("test-rt", 2);
    for (const auto& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        auto r = block_on(rt, with_deadline(c.deadline, c.op, c.op.paused));
        EXPECT_EQ(r.has_value(), c.finishes) << c.what;
        if (r) {
            EXPECT_EQ(*r, 7) << c.what;
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << c.what;
    }
}

// A task spawned without a way to cancel it (a detached one) has a
// cancellation state with no slot: the deadline still ends its operation.
TEST(Runtime, ADeadlineCarriedByTheOperationsWaitsEndsItInATaskThatCannotBeCancelled) {
    Runtime rt("test-rt", 2);
    auto strand = asio::make_strand(rt.executor());
    auto outcome =
        asio::co_spawn(strand, with_deadline(20ms, CarriedWaits{1ms, 0ms, 5s}), asio::use_future);
    ASSERT_EQ(outcome.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(outcome.get(), std::nullopt);
}

TEST(Runtime, TheTasksCancellationEndsAnOperationCarryingItsDeadlineWithAnError) {
    Runtime rt("test-rt", 2);
    auto task = spawn_on(rt, with_deadline(1h, CarriedWaits{1h, 0ms, 0ms}));
    std::this_thread::sleep_for(20ms);  // let the operation start waiting
    task.cancel();
    EXPECT_THROW(task.wait(), asio::system_error);

    // Cancelled while it works between two waits: its next wait does not start.
    const auto start = std::chrono::steady_clock::now();
    task = spawn_on(rt, with_deadline(1h, CarriedWaits{1ms, 100ms, 1h}));
    std::this_thread::sleep_for(50ms);
    task.cancel();
    EXPECT_THROW(task.wait(), asio::system_error);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(Runtime, TheTasksCancellationReachesEveryWaitOfAnOperationCarryingItsDeadline) {
    // A wait of the operation, then (in one case) a wait under a short
    // deadline of its own, which passes (a quiet-line wait), then another
    // wait of the operation: the task's cancellation ends that one at once,
    // not at the operation's deadline.
    struct Case {
        const char* what;
        bool nested;
    };
    const Case cases[] = {
        {"after a wait of the operation", false},
        {"after a nested deadline", true},
    };
    Runtime rt("test-rt", 2);
    for (const auto& c : cases) {
        auto op = [nested = c.nested](WaitStop& stop) -> asio::awaitable<int> {
            auto wait = [&](std::chrono::milliseconds d) -> asio::awaitable<void> {
                asio::steady_timer timer(co_await asio::this_coro::executor, d);
                const auto next = stop.next_wait();
                co_await timer.async_wait(
                    asio::bind_cancellation_slot(next.slot(), asio::use_awaitable));
            };
            co_await wait(1ms);
            if (nested && co_await with_deadline(5ms, CarriedWaits{1h, 0ms, 0ms})) co_return 0;
            co_await wait(1h);
            co_return 7;
        };
        const auto start = std::chrono::steady_clock::now();
        auto task = spawn_on(rt, with_deadline(3s, op));
        std::this_thread::sleep_for(50ms);
        task.cancel();
        EXPECT_THROW(task.wait(), asio::system_error) << c.what;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << c.what;
    }
}

TEST(Runtime, CancellingTheTaskReachesAnOperationUnderADeadline) {
    Runtime rt("test-rt", 2);
    // Neither the operation nor its deadline ends by itself within the test.
    auto h = spawn_on(rt, with_timeout(1h, sleep_then(1h, 1)));
    std::this_thread::sleep_for(20ms);  // let the operation start waiting
    h.cancel();
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!h.is_finished() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(h.is_finished()) << "the cancellation did not reach the operation";
    EXPECT_THROW(h.wait(), asio::system_error);
    rt.shutdown();
}

asio::awaitable<int> deadline_after_cancellation() {
    try {
        co_await sleep_for(1h);
    } catch (const asio::system_error&) {
        // Taken in; the task goes on, still cancelled.
    }
    auto r = co_await with_timeout(1h, sleep_then(1h, 1));
    co_return r.value_or(0);
}

TEST(Runtime, AnAlreadyCancelledTaskDoesNotStartAnOperationUnderADeadline) {
    Runtime rt("test-rt", 2);
    auto h = spawn_on(rt, deadline_after_cancellation());
    std::this_thread::sleep_for(20ms);
    h.cancel();
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!h.is_finished() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(h.is_finished());
    EXPECT_THROW(h.wait(), asio::system_error);
    rt.shutdown();
}

TEST(Runtime, CancellingAJoinHandleAbortsThePendingOperation) {
    Runtime rt("test-rt", 2);
    auto h = spawn_on(rt, sleep_then(10s, 1));
    h.cancel();
    EXPECT_THROW(h.wait(), asio::system_error);
}

TEST(Runtime, AJoinHandlesBoundedWaitTellsWhetherTheTaskEnded) {
    Runtime rt("test-rt", 2);
    auto slow = spawn_on(rt, sleep_then(10s, 1));
    EXPECT_FALSE(slow.wait_for(20ms));
    slow.cancel();
    auto quick = spawn_on(rt, sleep_then(1ms, 2));
    EXPECT_TRUE(quick.wait_for(10s));
    EXPECT_EQ(quick.wait(), 2);
    // A lock that a task took goes back once its handle and the task are
    // gone, unclaimed (the task's frame may end just after its handle).
    AsyncMutex mutex;
    {
        auto taken = spawn_on(rt, mutex.lock());
        ASSERT_TRUE(taken.wait_for(10s));
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!mutex.try_lock() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_FALSE(mutex.is_locked());
}

TEST(Runtime, AnExceptionInATaskReachesTheJoiner) {
    Runtime rt("test-rt", 1);
    auto h = spawn_on(rt, []() -> asio::awaitable<int> {
        throw std::logic_error("broken invariant");
        co_return 0;
    }());
    EXPECT_THROW(h.wait(), std::logic_error);
}

TEST(Runtime, EveryTaskCarriesItsOwnIncreasingId) {
    Runtime rt("test-rt", 1);
    auto a = spawn_on(rt, sleep_then(1ms, 1));
    auto b = spawn_on(rt, sleep_then(1ms, 2));
    EXPECT_NE(a.id(), 0u);
    EXPECT_GT(b.id(), a.id());
    a.wait();
    b.wait();
}

asio::awaitable<Result<int>> result_after(std::chrono::milliseconds d, Result<int> r) {
    co_await sleep_for(d);
    co_return r;
}

asio::awaitable<Result<int>> result_throwing() {
    co_await sleep_for(1ms);
    throw std::logic_error("broken invariant");
}

TEST(Runtime, AJoinedTaskThatDidNotEndNormallyGivesAnErrorNamingIt) {
    Runtime rt("test-rt", 2);
    auto cancelled = spawn_on(rt, result_after(1h, 1));
    cancelled.cancel();
    const auto cancelled_result = block_on(rt, join_result(cancelled));
    EXPECT_EQ(cancelled_result.error().message(),
              fmt::format("task {} was cancelled", cancelled.id()));

    auto thrown = spawn_on(rt, result_throwing());
    const auto thrown_result = block_on(rt, join_result(thrown));
    EXPECT_EQ(thrown_result.error().message(),
              fmt::format("task {} failed: broken invariant", thrown.id()));

    auto failed = spawn_on(rt, result_after(1ms, fail("refused")));
    EXPECT_EQ(block_on(rt, join_result(failed)).error().message(), "refused");
}

TEST(Runtime, CancellingAResultJoinerDropsOnlyTheWait) {
    Runtime rt("test-rt", 2);
    auto task = spawn_on(rt, result_after(300ms, 5));
    auto joiner = spawn_on(rt, join_result(task));
    std::this_thread::sleep_for(20ms);  // let the joiner start waiting
    joiner.cancel();
    EXPECT_THROW((void)joiner.wait(), asio::system_error);
    EXPECT_EQ(*task.wait(), 5);  // the task ran on to its own end
}

TEST(Runtime, ADetachedReportingTaskReportsItsFailureOnceAndSuccessNever) {
    Runtime rt("test-rt", 2);
    struct Report {
        uint64_t id;
        std::string message;
    };
    std::mutex m;
    std::vector<Report> reports;
    const TaskErrorReport report = [&](uint64_t id, const Error& e) {
        std::lock_guard lock(m);
        reports.push_back({id, e.message()});
    };
    const auto spawn_here = [&](asio::awaitable<Result<int>> task) {
        return block_on(rt, [&]() -> asio::awaitable<JoinHandle<Result<int>>> {
            co_return spawn_detached_reporting(std::move(task), report);
        }());
    };
    auto succeeded = spawn_here(result_after(1ms, 1));
    auto refused = spawn_here(result_after(1ms, fail("refused")));
    auto thrown = spawn_here(result_throwing());
    auto cancelled = spawn_here(result_after(1h, 1));
    cancelled.cancel();
    for (auto* h : {&succeeded, &refused, &thrown, &cancelled}) {
        try {
            (void)h->wait();
        } catch (const std::exception&) {
        }
    }
    std::lock_guard lock(m);
    ASSERT_EQ(reports.size(), 3u);
    std::map<uint64_t, std::string> by_id;
    for (const auto& r : reports) by_id[r.id] = r.message;
    EXPECT_EQ(by_id[refused.id()], "refused");
    EXPECT_EQ(by_id[thrown.id()], fmt::format("task {} failed: broken invariant", thrown.id()));
    EXPECT_EQ(by_id[cancelled.id()], fmt::format("task {} was cancelled", cancelled.id()));
}

// The data collector's shape: a thread of a multi-thread runtime's scope
// drives an io_context of its own, and the strand-bound helpers are awaited
// on that context's bare executor, where nothing runs beside the task.
TEST(Runtime, StrandBoundHelpersWorkOnAContextItsOwnThreadDrives) {
    Runtime rt("test-rt", 2);
    RuntimeScope scope(&rt);
    asio::io_context io(1);
    AsyncMutex m;
    auto held = m.try_lock();
    std::vector<std::string> seen;
    bool ended = false;
    // Named: the coroutine refers to the lambda's captures until it ends.
    auto steps = [&]() -> asio::awaitable<void> {
        auto won = co_await with_timeout(1s, sleep_then(1ms, 1));
        seen.push_back(won ? fmt::format("won {}", *won) : "timed out");
        auto lost = co_await with_timeout(5ms, sleep_then(1h, 2));
        seen.push_back(lost ? fmt::format("won {}", *lost) : "timed out");
        auto release = spawn_task([](std::optional<AsyncMutex::Guard>& g) -> asio::awaitable<int> {
            co_await sleep_for(5ms);
            g->release();
            co_return 3;
        }(held));
        auto guard = co_await m.lock();
        seen.push_back(fmt::format("locked, joined {}", co_await release.join()));
    };
    asio::co_spawn(io, steps(), [&](std::exception_ptr e) { ended = !e; });
    io.run();
    EXPECT_TRUE(ended);
    EXPECT_EQ(seen, (std::vector<std::string>{"won 1", "timed out", "locked, joined 3"}));
}

// A strand type the library does not know until its owner adds it, as the
// Python bridge adds its call strands.
class TaggedStrand : public asio::strand<asio::io_context::executor_type> {
  public:
    explicit TaggedStrand(asio::io_context& io) : strand(asio::make_strand(io)) {}
};

TEST(Runtime, StrandBoundHelpersWorkOnAnAddedStrandTypeOfAMultiThreadRuntime) {
    detail::add_strand_type<TaggedStrand>();
    Runtime rt("test-rt", 2);
    std::promise<std::optional<int>> result;
    asio::co_spawn(TaggedStrand(rt.io()), with_timeout(1s, sleep_then(1ms, 4)),
                   [&](std::exception_ptr, std::optional<int> r) { result.set_value(r); });
    EXPECT_EQ(result.get_future().get(), std::optional<int>(4));
}

#ifndef NDEBUG
// Awaited on a bare executor of a runtime with two workers, where wake-ups
// could run alongside the waiting task.
template <class T>
void await_off_strand(asio::awaitable<T> op) {
    Runtime rt("test-rt", 2);
    asio::co_spawn(rt.executor(), std::move(op), asio::detached);
    std::this_thread::sleep_for(10s);
}

TEST(RuntimeDeathTest, StrandBoundHelpersRefuseToRunOffAStrandInDebugBuilds) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each executor is recognised for what it is, not taken for a strand.
    const char* bare = "not on a multi-thread runtime's io_context";
    EXPECT_DEATH(await_off_strand(with_timeout(1s, sleep_then(1ms, 1))), bare);
    EXPECT_DEATH(
        {
            AsyncMutex m;
            await_off_strand(m.lock());
        },
        bare);
    EXPECT_DEATH(
        {
            Runtime other("test-rt", 1);
            await_off_strand(spawn_on(other, sleep_then(1ms, 1)).join());
        },
        bare);
    // A strand, of the library's own type or an added one, that the calling
    // thread is not running in.
    const char* off = "must be awaited on its strand";
    EXPECT_DEATH(
        {
            Runtime rt("test-rt", 2);
            detail::assert_on_strand(asio::make_strand(rt.io()));
        },
        off);
    EXPECT_DEATH(
        {
            Runtime rt("test-rt", 2);
            detail::add_strand_type<TaggedStrand>();
            detail::assert_on_strand(TaggedStrand(rt.io()));
        },
        off);
}
#endif

TEST(AsyncMutex, TryLockFailsWhileHeldAndSucceedsAfterRelease) {
    AsyncMutex m;
    auto g = m.try_lock();
    ASSERT_TRUE(g);
    EXPECT_FALSE(m.try_lock());
    g->release();
    EXPECT_TRUE(m.try_lock());
}

asio::awaitable<int> lock_and_record(AsyncMutex& m, std::vector<int>& order, int i) {
    auto g = co_await m.lock();
    order.push_back(i);  // serialised by the mutex under test
    co_return i;
}

TEST(AsyncMutex, WaitersAreServedInArrivalOrder) {
    Runtime rt("test-rt", 4);
    AsyncMutex m;
    auto held = m.try_lock();
    std::vector<int> order;
    std::vector<JoinHandle<int>> handles;
    for (int i = 0; i < 5; ++i) {
        handles.push_back(spawn_on(rt, lock_and_record(m, order, i)));
        // Each waiter is queued before the next one is started.
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        while (m.waiting() < static_cast<size_t>(i + 1) &&
               std::chrono::steady_clock::now() < give_up) {
            std::this_thread::yield();
        }
        ASSERT_EQ(m.waiting(), static_cast<size_t>(i + 1));
    }
    held->release();
    for (auto& h : handles) h.wait();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, LockForGivesUpAtItsDeadlineAndLeavesTheQueue) {
    Runtime rt("test-rt", 2);
    AsyncMutex m;
    auto held = m.try_lock();
    auto got = block_on(rt, [&]() -> asio::awaitable<bool> {
        auto g = co_await m.lock_for(30ms);
        co_return g.has_value();
    }());
    EXPECT_FALSE(got);
    held->release();
    EXPECT_FALSE(m.is_locked());  // the timed-out waiter was not handed the lock
}

TEST(AsyncMutex, LockForSucceedsWhenReleasedInTime) {
    Runtime rt("test-rt", 2);
    AsyncMutex m;
    auto held = std::make_shared<std::optional<AsyncMutex::Guard>>(m.try_lock());
    std::thread releaser([held] {
        std::this_thread::sleep_for(20ms);
        (*held)->release();
    });
    auto got = block_on(rt, [&]() -> asio::awaitable<bool> {
        auto g = co_await m.lock_for(2s);
        co_return g.has_value();
    }());
    releaser.join();
    EXPECT_TRUE(got);
    EXPECT_FALSE(m.is_locked());
}

asio::awaitable<bool> lock_for_hours_max(AsyncMutex& m) {
    auto g = co_await m.lock_for(std::chrono::hours::max());
    co_return g.has_value();
}

TEST(AsyncMutex, LockForAWaitBeyondTheClocksRangeWaitsWithoutLimit) {
    Runtime rt("test-rt", 2);
    AsyncMutex m;
    auto held = std::make_shared<std::optional<AsyncMutex::Guard>>(m.try_lock());
    std::thread releaser([held] {
        std::this_thread::sleep_for(20ms);
        (*held)->release();
    });
    const bool got = block_on(rt, lock_for_hours_max(m));
    releaser.join();
    EXPECT_TRUE(got);
}

TEST(SteadyDeadline, IsNowPlusTheDurationOrNothingWhenTheSumCannotBeRepresented) {
    const auto before = std::chrono::steady_clock::now();
    const auto soon = steady_deadline(100ms);
    ASSERT_TRUE(soon);
    EXPECT_GE(*soon, before + 100ms);
    const auto past = steady_deadline(-5s);  // counts as no time at all
    ASSERT_TRUE(past);
    EXPECT_GE(*past, before);
    EXPECT_FALSE(steady_deadline(std::chrono::hours::max()));
    EXPECT_FALSE(steady_deadline(std::chrono::steady_clock::duration::max()));
}

TEST(AsyncMutex, ACancelledWaiterDoesNotKeepTheLock) {
    Runtime rt("test-rt", 2);
    AsyncMutex m;
    auto held = m.try_lock();
    std::vector<int> order;
    auto h = spawn_on(rt, lock_and_record(m, order, 1));
    std::this_thread::sleep_for(20ms);
    h.cancel();
    EXPECT_THROW(h.wait(), asio::system_error);
    held->release();
    EXPECT_FALSE(m.is_locked());
}

}  // namespace
}  // namespace talu7
