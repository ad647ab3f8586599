#include "utils/run_blocking.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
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

// Past the bound the work is refused with a clear error, not queued.
TEST(RunBlocking, WorkIsRefusedOnceEveryThreadThereMayBeBlocks) {
    static Runtime& rt = kept_runtime("test-rt", 2);
    HeldWork held;
    held.hold(rt, kMaxBlockingThreads);
    ASSERT_TRUE(held.wait_started(kMaxBlockingThreads));
    EXPECT_EQ(blocking_thread_count(), kMaxBlockingThreads);
    // The error is read where it was thrown: the exception object stays on
    // one thread.
    auto refused = []() -> asio::awaitable<std::string> {
        try {
            co_await run_blocking([] { return 1; });
        } catch (const RuntimeUnusable& e) {
            co_return e.what();
        }
        co_return "no exception";
    };
    EXPECT_EQ(block_on(rt, refused()),
              "all 256 blocking threads are held by calls that have not returned (host "
              "callables that never return?)");
}

}  // namespace
}  // namespace talu7
