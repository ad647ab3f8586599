#include "utils/run_blocking.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace talu7 {
namespace {

// Runtimes that await run_blocking outlive its hand-back: kept for the process.
Runtime& kept_runtime(const char* name, unsigned threads) {
    return *new Runtime(name, threads);
}

TEST(RunBlocking, RunsOnABlockingThreadAndResumesOnTheAwaitingRuntime) {
    static Runtime& rt = kept_runtime("test-rt", 1);
    Runtime* ran_on = nullptr;
    const auto [value, resumed_on] =
        block_on(rt, [&]() -> asio::awaitable<std::pair<int, Runtime*>> {
            const int v = co_await run_blocking([&] {
                ran_on = Runtime::current();
                return 7;
            });
            co_return std::pair{v, Runtime::current()};
        }());
    EXPECT_EQ(value, 7);
    EXPECT_EQ(ran_on, &blocking_runtime());
    EXPECT_EQ(resumed_on, &rt);
}

TEST(RunBlocking, PassesOnWhatTheWorkThrowsAndRunsWorkWithoutAResult) {
    static Runtime& rt = kept_runtime("test-rt", 1);
    bool ran = false;
    block_on(rt, run_blocking([&] { ran = true; }));
    EXPECT_TRUE(ran);
    try {
        block_on(rt, run_blocking([]() -> int { throw std::runtime_error("adapter gone"); }));
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "adapter gone");
    }
}

// The work waits for a task on the same one-worker runtime: had the work
// taken that worker, the task could never run and the work would time out.
TEST(RunBlocking, TheOnlyWorkerServesOtherTasksWhileTheWorkBlocks) {
    static Runtime& rt = kept_runtime("test-rt", 1);
    std::promise<void> released;
    auto work = spawn_on(rt, run_blocking([f = released.get_future()]() mutable {
                             return f.wait_for(10s) == std::future_status::ready;
                         }));
    // Named: the coroutine refers to the lambda's captures until it ends.
    auto release = [&]() -> asio::awaitable<void> {
        co_await sleep_for(1ms);
        released.set_value();
    };
    auto other = spawn_on(rt, release());
    other.wait();
    EXPECT_TRUE(work.wait());
}

// Cancelling the awaiting task does not cut the work short: the task ends
// only once the work has returned.
TEST(RunBlocking, ACancelledTaskEndsOnlyAfterTheWorkReturned) {
    static Runtime& rt = kept_runtime("test-rt", 2);
    std::promise<void> started, released;
    std::atomic<bool> returned{false};
    auto body = [&]() -> asio::awaitable<void> {
        co_await run_blocking([&] {
            started.set_value();
            released.get_future().wait();
            returned = true;
        });
        co_await sleep_for(1h);
    };
    auto task = spawn_on(rt, body());
    started.get_future().wait();
    task.cancel();
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(task.is_finished());
    released.set_value();
    EXPECT_THROW(task.wait(), asio::system_error);
    EXPECT_TRUE(returned);
}

TEST(RunBlocking, ATaskRunsOnTheBlockingThreadsAndHearsTheAwaitingTasksCancellation) {
    static Runtime& rt = kept_runtime("test-rt", 1);
    const Runtime* ran_on = block_on(rt, run_blocking([]() -> asio::awaitable<const Runtime*> {
                                         co_await sleep_for(1ms);
                                         co_return Runtime::current();
                                     }()));
    EXPECT_EQ(ran_on, &blocking_runtime());

    std::promise<void> started;
    auto task = spawn_on(rt, run_blocking([](std::promise<void>& s) -> asio::awaitable<int> {
                             s.set_value();
                             co_await sleep_for(1h);
                             co_return 1;
                         }(started)));
    started.get_future().wait();
    task.cancel();
    EXPECT_THROW(task.wait(), asio::system_error);
}

// Work that blocks until released, on the blocking threads; `started`
// counts those that began.
struct HeldWork {
    std::promise<void> released;
    std::shared_future<void> release = released.get_future().share();
    std::atomic<unsigned> started{0};
    std::vector<JoinHandle<void>> tasks;

    void hold(Runtime& rt, unsigned count) {
        for (unsigned i = 0; i < count; ++i) {
            tasks.push_back(spawn_on(rt, run_blocking([this] {
                                         ++started;
                                         release.wait();
                                     })));
        }
    }
    bool wait_started(unsigned count) {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (started < count && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(1ms);
        }
        return started >= count;
    }
    ~HeldWork() {
        released.set_value();
        for (auto& task : tasks) task.wait();
    }
};

// Calls that never return (hung host callables) take every thread there
// was: more threads take over, and other work (an adapter's exchange) runs
// at once instead of queuing behind them.
TEST(RunBlocking, WorkNeverQueuesBehindWorkThatBlocks) {
    static Runtime& rt = kept_runtime("test-rt", 2);
    const unsigned threads = (blocking_runtime(), blocking_thread_count());
    HeldWork held;
    held.hold(rt, threads + 2);
    EXPECT_TRUE(held.wait_started(threads + 2));
    auto other = spawn_on(rt, run_blocking([] { return 5; }));
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!other.is_finished() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(other.is_finished());
    EXPECT_EQ(other.wait(), 5);
    EXPECT_GE(blocking_thread_count(), threads + 3);
}

// Blocking work that waits for further blocking work (a host callable that
// calls back into the SDK), nested deeper than there were threads: each
// level takes a thread of its own, and every level returns.
TEST(RunBlocking, WorkNestedDeeperThanThereWereThreadsReturns) {
    static Runtime& rt = kept_runtime("test-rt", 1);
    const unsigned depth = (blocking_runtime(), blocking_thread_count()) + 3;
    std::function<unsigned(unsigned)> nest = [&](unsigned level) {
        if (level == depth) return level;
        return block_on(rt, run_blocking([&nest, level] { return nest(level + 1); }));
    };
    EXPECT_EQ(nest(0), depth);
}

template <class T>
bool finished_within(const JoinHandle<T>& task, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!task.is_finished() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
    }
    return task.is_finished();
}

// Once every thread there may be is held, work queues instead of being
// refused, and runs when a thread is free. A task whose work has not begun
// ends at once when it is cancelled, and its work never runs: a command its
// caller gave up on must not reach the hand later.
TEST(RunBlocking, PastTheBoundWorkQueuesAndACancelledTaskDropsItsWorkUnrun) {
    static Runtime& rt = kept_runtime("test-rt", 2);
    const unsigned bound = (blocking_runtime(), blocking_thread_bound());
    EXPECT_GE(bound, kMaxBlockingThreads);
    EXPECT_GE(bound, std::thread::hardware_concurrency());
    std::atomic<unsigned> ran{0};
    std::optional<JoinHandle<int>> queued;
    {
        HeldWork held;
        held.hold(rt, bound);
        ASSERT_TRUE(held.wait_started(bound));
        EXPECT_EQ(blocking_thread_count(), bound);
        queued.emplace(spawn_on(rt, run_blocking([] { return 1; })));
        std::vector<JoinHandle<void>> given_up;
        for (int i = 0; i < 40; ++i) given_up.push_back(spawn_on(rt, run_blocking([&] { ++ran; })));
        for (auto& task : given_up) task.cancel();
        // Ended while every thread is still held.
        for (auto& task : given_up) {
            ASSERT_TRUE(finished_within(task, 10s));
            EXPECT_THROW(task.wait(), asio::system_error);
        }
        EXPECT_FALSE(queued->is_finished());
    }
    EXPECT_EQ(queued->wait(), 1);
    // Work queued after the dropped work holds every thread: each thread has
    // been past the dropped work by then.
    HeldWork after;
    after.hold(rt, bound);
    ASSERT_TRUE(after.wait_started(bound));
    EXPECT_EQ(ran, 0u);
}

}  // namespace
}  // namespace talu7
