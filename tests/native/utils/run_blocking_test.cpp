#include "utils/run_blocking.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>

using namespace std::chrono_literals;

namespace talu7 {
namespace {

TEST(RunBlocking, RunsOnABlockingThreadAndResumesOnTheAwaitingRuntime) {
    Runtime rt("test-rt", 1);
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
    Runtime rt("test-rt", 1);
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
    Runtime rt("test-rt", 1);
    std::promise<void> released;
    auto work = spawn_on(rt, run_blocking([f = released.get_future()]() mutable {
                             return f.wait_for(10s) == std::future_status::ready;
                         }));
    auto other = spawn_on(rt, [&]() -> asio::awaitable<void> {
        co_await sleep_for(1ms);
        released.set_value();
    }());
    other.wait();
    EXPECT_TRUE(work.wait());
}

// Cancelling the awaiting task does not cut the work short: the task ends
// only once the work has returned.
TEST(RunBlocking, ACancelledTaskEndsOnlyAfterTheWorkReturned) {
    Runtime rt("test-rt", 2);
    std::promise<void> started, released;
    std::atomic<bool> returned{false};
    auto task = spawn_on(rt, [&]() -> asio::awaitable<void> {
        co_await run_blocking([&] {
            started.set_value();
            released.get_future().wait();
            returned = true;
        });
        co_await sleep_for(1h);
    }());
    started.get_future().wait();
    task.cancel();
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(task.is_finished());
    released.set_value();
    EXPECT_THROW(task.wait(), asio::system_error);
    EXPECT_TRUE(returned);
}

TEST(RunBlocking, ATaskRunsOnTheBlockingThreadsAndHearsTheAwaitingTasksCancellation) {
    Runtime rt("test-rt", 1);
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

}  // namespace
}  // namespace talu7
