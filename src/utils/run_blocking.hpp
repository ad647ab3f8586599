// Work that blocks its thread (a synchronous adapter exchange, a driver's
// settle sleep, a host callable) runs on threads kept for it, so that the
// workers of the runtime that awaits it go on serving every other task
// meanwhile. A runtime of one or two workers would otherwise stall for as
// long as the work blocks. The hand-back's last step (asio's wake-up of an
// idle worker) may come just after the task resumed; a runtime's shutdown
// waits for it (ForeignPost), so the task's runtime may end at once.
#pragma once

#include <asio.hpp>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "utils/runtime.hpp"

namespace talu7 {

// The threads that may block ("blocking-worker"), built on first use and
// never shut down: as many as the machine has cores, and at least 4, to begin
// with. A thread that is about to block and would leave none free starts
// another, up to blocking_thread_bound(): work does not queue behind calls
// that do not return (host callables that hang, or that call back into the
// SDK however deep), so an adapter's exchange is not held up by them. Past
// the bound, work queues until a thread is free.
Runtime& blocking_runtime();
inline constexpr unsigned kMaxBlockingThreads = 256;
// The most blocking threads there may be: kMaxBlockingThreads, or the
// starting count where the machine has more cores.
unsigned blocking_thread_bound();
// How many blocking threads there are now (tests).
unsigned blocking_thread_count();

// Whether the caller of the task that runs on `executor` has given it up and
// the cancellation is still on its way to the task. A caller may know it
// before the cancellation reaches the task's strand (the Python bridge
// records it the moment the future is cancelled): queued work of such a task
// is dropped unrun even if a thread frees up first. Once the cancellation has
// reached the task, the task's own cancellation decides: work a task queues
// after taking its cancellation is its own clean-up (an update's abort) and
// is never dropped by this. False where no probe says so.
bool caller_gave_up(const asio::any_io_executor& executor);
// Installs that probe (once, by the owner of such executors).
void set_given_up_probe(bool (*probe)(const asio::any_io_executor&));

namespace detail {

// Held by a blocking thread for as long as it blocks (anywhere else it does
// nothing): the last free thread to block starts another first.
class BlockingScope {
  public:
    BlockingScope();
    ~BlockingScope();
    BlockingScope(const BlockingScope&) = delete;
    BlockingScope& operator=(const BlockingScope&) = delete;

  private:
    bool counted_;
};

// What the blocking thread hands back to the awaiting task.
template <class R>
struct BlockingOutcome {
    std::optional<Stored<R>> value;
    std::exception_ptr error;

    R take() {
        if (error) std::rethrow_exception(error);
        if constexpr (!std::is_void_v<R>) return std::move(*value);
    }
};

template <class F, class R = std::invoke_result_t<F&>>
BlockingOutcome<R> run_caught(F& fn) {
    BlockingOutcome<R> out;
    try {
        if constexpr (std::is_void_v<R>) {
            fn();
            out.value.emplace();
        } else {
            out.value.emplace(fn());
        }
    } catch (...) {
        out.error = std::current_exception();
    }
    return out;
}

// Resumes the awaiting task on its own executor with `outcome`. Nothing of
// the awaiting context may outlive the hand-back on a blocking thread: the
// context may be gone as soon as the task has ended. So the hand-back goes to
// the context's plain executor, whose copies hold nothing, and only there to
// the task's own executor (a strand, whose last copy would lock the context's
// strand service on its way out). The tracked executor `back`, which kept the
// context running meanwhile, ends there too, after the task resumed.
template <class Handler, class Back, class Outcome>
void hand_back(Handler handler, Back back, Outcome outcome) {
    auto& context = asio::query(back, asio::execution::context);
    ForeignPost posting;
    asio::post(static_cast<asio::io_context&>(context).get_executor(),
               [handler = std::move(handler), back = std::move(back),
                outcome = std::move(outcome)]() mutable {
                   auto executor = asio::get_associated_executor(handler);
                   asio::dispatch(executor, [handler = std::move(handler), back = std::move(back),
                                             outcome = std::move(outcome)]() mutable {
                       asio::get_associated_cancellation_slot(handler).clear();
                       std::move(handler)(std::move(outcome));
                   });
               });
}

template <class Handler>
auto tracked_executor(const Handler& handler) {
    return asio::prefer(asio::get_associated_executor(handler),
                        asio::execution::outstanding_work.tracked);
}

// Work on its way to a blocking thread: whichever comes first takes it, the
// blocking thread that begins it or the awaiting task's cancellation, which
// drops it unrun; the other finds nothing left.
template <class F, class Handler, class Back>
class QueuedWork {
  public:
    struct Parts {
        std::optional<F> fn;
        Handler handler;
        Back back;
    };

    QueuedWork(F fn, Handler handler, Back back)
        : parts_(Parts{std::optional<F>(std::move(fn)), std::move(handler), std::move(back)}) {}

    std::optional<Parts> take() {
        std::lock_guard lock(m_);
        return std::exchange(parts_, std::nullopt);
    }

  private:
    std::mutex m_;
    std::optional<Parts> parts_;
};

}  // namespace detail

// Runs `fn()` on a blocking thread and resumes the awaiting task on its own
// executor with fn's result, or rethrows what fn threw. Work that has begun
// is never cut short: a cancellation of the awaiting task takes effect once
// fn has returned, so fn may use what the task holds by reference. Work that
// has not begun when the task is cancelled (every blocking thread busy) never
// runs: a command its caller gave up on must not reach the hand later.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
    using R = std::invoke_result_t<F&>;
    using Outcome = detail::BlockingOutcome<R>;
    auto initiate = [](auto handler, F fn) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto back = detail::tracked_executor(handler);
        using Work = detail::QueuedWork<F, decltype(handler), decltype(back)>;
        auto work = std::make_shared<Work>(std::move(fn), std::move(handler), std::move(back));
        auto drop = [](typename Work::Parts& parts) {
            parts.fn.reset();
            Outcome dropped;
            dropped.error =
                std::make_exception_ptr(asio::system_error(asio::error::operation_aborted));
            detail::hand_back(std::move(parts.handler), std::move(parts.back), std::move(dropped));
        };
        if (slot.is_connected()) {
            slot.assign([work, drop](asio::cancellation_type) {
                // Unless it has begun: then it runs to its end.
                if (auto parts = work->take()) drop(*parts);
            });
        }
        asio::post(blocking_runtime().io(), [work = std::move(work), drop] {
            auto parts = work->take();
            if (!parts) return;  // dropped: its task was cancelled first
            if (caller_gave_up(asio::get_associated_executor(parts->handler))) {
                drop(*parts);  // the cancellation is still on its way
                return;
            }
            Outcome outcome = [&] {
                detail::BlockingScope blocking;
                return detail::run_caught(*parts->fn);
            }();
            parts->fn.reset();  // what it holds may be the task's: gone before the task resumes
            detail::hand_back(std::move(parts->handler), std::move(parts->back),
                              std::move(outcome));
        });
    };
    Outcome outcome = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(
        initiate, asio::use_awaitable, std::move(fn));
    co_return outcome.take();
}

// Runs the task on a strand of its own on the blocking threads and awaits its
// result (an exception that escapes it is rethrown here). The awaiting task's
// cancellation reaches it; it has ended when this returns. For coroutines
// whose steps block (exchanges through a CAN FD adapter): their timers and
// deadlines work as on any runtime.
template <class T>
asio::awaitable<T> run_blocking(asio::awaitable<T> task) {
    using Outcome = detail::BlockingOutcome<T>;
    auto initiate = [](auto handler, asio::awaitable<T> task) {
        auto strand = asio::make_strand(blocking_runtime().io());
        auto back = detail::tracked_executor(handler);
        // The awaiting task's cancellation, passed on to the task on its strand.
        auto cancel = std::make_shared<asio::cancellation_signal>();
        if (auto slot = asio::get_associated_cancellation_slot(handler); slot.is_connected()) {
            slot.assign([cancel, strand](asio::cancellation_type type) {
                asio::dispatch(strand, [cancel, type] { cancel->emit(type); });
            });
        }
        auto done = [handler = std::move(handler), back = std::move(back), cancel](
                        std::exception_ptr error, auto&&... value) mutable {
            Outcome outcome;
            outcome.error = error;
            if (!error) {
                if constexpr (std::is_void_v<T>) {
                    outcome.value.emplace();
                } else {
                    outcome.value.emplace(std::move(value)...);
                }
            }
            detail::hand_back(std::move(handler), std::move(back), std::move(outcome));
        };
        asio::co_spawn(strand, std::move(task),
                       asio::bind_cancellation_slot(cancel->slot(), std::move(done)));
    };
    Outcome outcome = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(
        initiate, asio::use_awaitable, std::move(task));
    co_return outcome.take();
}

// Calls `fn`, which blocks its thread (a CAN FD exchange, a host callable). A
// task on a runtime's workers runs it on the blocking threads, so that the
// workers go on serving every other task however many such calls block; a
// task on the blocking threads (a scan) and a loop on a thread of its own (the
// data collector's, which may rely on that thread being its own) call it
// themselves.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> block_off_workers(F fn) {
    // Never on a caller's thread that runs a call's first steps.
    co_await leave_spawning_thread();
    const auto executor = co_await asio::this_coro::executor;
    Runtime* rt = Runtime::current();
    if (rt != nullptr && rt != &blocking_runtime() &&
        &asio::query(executor, asio::execution::context) == &rt->io()) {
        co_return co_await run_blocking(std::move(fn));
    }
    // On a thread of its own, or a blocking thread already.
    detail::BlockingScope blocking;
    co_return fn();
}

}  // namespace talu7
