// The executors a call's steps run on: the bridge runtime's, preferring
// continuations, wrapped with the call's tag so that a policy (`Here`) may
// run a step on the calling thread instead of waking a worker for it. The
// bridge (bridge.cpp) supplies the policies.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <memory>
#include <type_traits>
#include <utility>

namespace talu7::py {

// A call's steps run one after another on its strand. Each step that the
// task schedules from a worker thread (the strand passing to its next
// handler, an operation's completion) is a continuation: the worker runs it
// itself next instead of waking another worker for it, which is where a
// multi-thread runtime spends most of its futex calls otherwise.
using ContinuingExecutor = std::decay_t<decltype(asio::prefer(
    std::declval<asio::io_context::executor_type>(), asio::execution::relationship.continuation))>;

// What a call's executors need of the call: who it is (a thread that runs
// its steps in place of a worker names it) and whether it left such threads
// for good. Every executor owns it: a handler that outlives the call (on a
// work-tracked copy of its executor, say) still finds it.
struct CallTag {
    // Set when the body is about to block: from then on it runs on workers only.
    std::atomic<bool> left_inline{false};
};

// A call's executors wrap the runtime's, with its properties: `Here` runs a
// step on the calling thread where that spares a worker's wake-up (and says
// so), else the step goes to the runtime. Two kinds: StepsHere, under the
// call's strand, and OutcomeHere, for its completion handler.
template <class Inner, class Here>
class CallExecutor {
  public:
    CallExecutor(Inner inner, std::shared_ptr<CallTag> call) noexcept
        : inner_(std::move(inner)), call_(std::move(call)) {}

    template <class F>
    void execute(F&& f) const {
        // `f` is forwarded on only where it is not run here.
        if (!Here::template run_here<Inner, F>(inner_, call_.get(), f)) {
            asio::execution::execute(inner_, std::forward<F>(f));
        }
    }

    template <class P>
    auto query(const P& property) const
        -> decltype(asio::query(std::declval<const Inner&>(), property)) {
        return asio::query(inner_, property);
    }
    template <class P>
    auto require(const P& property) const -> CallExecutor<
        std::decay_t<decltype(asio::require(std::declval<const Inner&>(), property))>, Here> {
        return {asio::require(inner_, property), call_};
    }
    template <class P>
    auto prefer(const P& property) const -> CallExecutor<
        std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), property))>, Here> {
        return {asio::prefer(inner_, property), call_};
    }

    friend bool operator==(const CallExecutor& a, const CallExecutor& b) noexcept {
        return a.inner_ == b.inner_ && a.call_ == b.call_;
    }
    friend bool operator!=(const CallExecutor& a, const CallExecutor& b) noexcept {
        return !(a == b);
    }

  private:
    Inner inner_;
    std::shared_ptr<CallTag> call_;
};

}  // namespace talu7::py
