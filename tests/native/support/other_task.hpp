// For tests that a step which blocks its thread leaves the runtime's workers
// to other tasks: the step's hook waits, the first time, until another task of
// the same runtime has run. Were the step on the only worker, that task could
// not run and the hook would wait in vain.
//
//   OtherTask other;
//   adapter->set_read_hook(other.hook());
//   ... start the step on a one-worker runtime, wait until it is in the hook ...
//   EXPECT_TRUE(other.runs_on(one_worker));
#pragma once

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>

#include "utils/runtime.hpp"

namespace talu7::testing {

class OtherTask {
  public:
    // The step's hook: its first call waits up to 5 s for the other task.
    std::function<void()> hook() {
        return [ran = ran_, waited = waited_] {
            if (!waited->exchange(true)) (void)ran.wait_for(std::chrono::seconds(5));
        };
    }
    // Whether the step has come to its hook.
    bool reached() const { return waited_->load(); }
    // Runs the other task on `rt`; whether it ran while the step waited.
    bool runs_on(Runtime& rt) {
        auto other = spawn_on(rt, [](std::promise<void>& done) -> asio::awaitable<void> {
            co_await sleep_for(std::chrono::milliseconds(1));
            done.set_value();
        }(done_));
        const bool ran = ran_.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
        other.wait();
        return ran;
    }

  private:
    std::promise<void> done_;
    std::shared_future<void> ran_ = done_.get_future().share();
    std::shared_ptr<std::atomic<bool>> waited_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace talu7::testing
