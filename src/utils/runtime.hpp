// Asynchronous runtimes: each is an io_context run by a set of named threads.
// Tasks are C++20 coroutines (asio::awaitable); every spawned task gets its own
// strand, so a task and the operations it races against each other
// (with_timeout) never run concurrently with themselves.
//
// Strand rule: JoinHandle::join, with_timeout and AsyncMutex hand wake-ups and
// deadlines to handlers on the awaiting task's executor and rely on those never
// running while the task itself runs. They are correct only in a task that
// runs on a strand (spawn_on, spawn_task, block_on and the Python bridge give
// every task one) or on an io_context that a single thread runs. Debug builds
// assert it.
#pragma once

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <typeinfo>
#include <variant>
#include <vector>

#include "utils/clock.hpp"
#include "utils/deadline_watch.hpp"
#include "utils/error.hpp"

namespace talu7 {

class Runtime {
  public:
    // Starts `threads` (at least 1) worker threads named `thread_name`
    // (cut to the 15 characters Linux allows). Throws std::system_error when
    // the operating system refuses a thread, after joining those it started.
    // A runtime of one thread tells asio so: that thread then goes on with
    // the work it finds instead of interrupting its own event wait for it.
    Runtime(std::string thread_name, unsigned threads);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& io() { return io_; }
    asio::io_context::executor_type executor() { return io_.get_executor(); }
    const std::string& thread_name() const { return name_; }
    unsigned thread_count() const { return static_cast<unsigned>(threads_.size()); }

    // The runtime whose worker (or block_on caller) the calling thread is, or nullptr.
    static Runtime* current();

    // Stops the workers and joins them. Process-wide runtimes never call this.
    void shutdown();

  private:
    friend struct RuntimeScope;
    std::string name_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

// Held by a thread outside a runtime for the time it posts into it (a
// blocking thread handing a result back). The posted handler may run, and its
// task end, before asio has finished waking a worker for it; the runtime's
// owner may then destroy it. So a runtime's shutdown waits until no such post
// is under way.
class ForeignPost {
  public:
    ForeignPost();
    ~ForeignPost();
    ForeignPost(const ForeignPost&) = delete;
    ForeignPost& operator=(const ForeignPost&) = delete;
};

// Marks the calling thread as belonging to `rt` for its lifetime (used by
// block_on callers, so that tasks they spawn land on the same runtime).
struct RuntimeScope {
    explicit RuntimeScope(Runtime* rt);
    ~RuntimeScope();
    Runtime* previous;
};

// A task may run steps on a thread that is not one of its runtime's workers,
// instead of waking a worker for them: an event loop that starts a register
// read writes the request itself, and the thread that receives the reply goes
// on with the task up to its next wait. Such a thread must never block, so it
// marks itself for the time of those steps; `owner` tells which task may run
// there (the executor that runs it inline checks it), and `left` is set when
// the task leaves such threads for good (leave_spawning_thread).
class InlineStartScope {
  public:
    InlineStartScope(const void* owner, std::atomic<bool>* left);
    ~InlineStartScope();
    InlineStartScope(const InlineStartScope&) = delete;
    InlineStartScope& operator=(const InlineStartScope&) = delete;

  private:
    const void* previous_owner_;
    std::atomic<bool>* previous_left_;
};
// The task whose steps the calling thread runs in place of a worker, or nullptr.
const void* inline_start_owner();
// Where that task records that it left such threads for good, or nullptr.
std::atomic<bool>* inline_start_left();

// Before anything that blocks its thread (a synchronous exchange, a host
// callable, a file): a task that runs on such a thread moves to a worker of
// its executor and stays on the workers from then on; anywhere else this
// returns at once.
asio::awaitable<void> leave_spawning_thread();

// Thrown where a call cannot run at all, whatever its arguments; the Python
// layer raises it as RuntimeError with its text.
class RuntimeUnusable : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Whether this process is a child of fork() whose parent had built a
// runtime: the runtimes' threads do not survive fork(), so no task would
// ever run here.
bool forked_after_runtimes();
// Throws RuntimeUnusable in such a child; anywhere else returns at once.
void refuse_in_forked_child();

// The process-wide runtimes, built on first use and never shut down. A build
// the operating system refuses (threads, event queue) throws its
// std::system_error, and so does every later call: it is not tried again.
// In a child of fork() whose parent had built a runtime, they refuse
// (refuse_in_forked_child).
Runtime& main_runtime();       // workers "main-worker", default count
Runtime& collector_runtime();  // workers "collector-worker", COLLECTOR_THREADS (default 4)

// Worker count for a COLLECTOR_THREADS value (nullptr when unset): decimal
// digits with an optional leading '+'; anything else, overflow or 0 gives 4.
unsigned collector_thread_count(const char* value);

namespace detail {

// The executor that `executor` wraps when it is of type E exactly, else
// nullptr. Asio's own any_io_executor::target does not look at the type: it
// hands out any target as an E.
template <class E>
const E* executor_target(const asio::any_io_executor& executor) {
    return executor.target_type() == typeid(E) ? executor.target<E>() : nullptr;
}

// Debug builds: aborts unless `executor` is a strand the calling thread is
// running in, or an io_context that is not run by a multi-thread Runtime.
// Executors of other types pass unchecked.
void assert_on_strand(const asio::any_io_executor& executor);

// Lets assert_on_strand check executors of type S, a strand type defined
// outside this library (the Python bridge's call strands), like its own.
void add_strand_type(const std::type_info& type,
                     bool (*running_in_this_thread)(const asio::any_io_executor&));
template <class S>
void add_strand_type() {
    add_strand_type(typeid(S), [](const asio::any_io_executor& executor) {
        return executor_target<S>(executor)->running_in_this_thread();
    });
}

// The outcome of a one-time build: the runtime, or the failure that every
// later use rethrows.
struct BuiltOnce {
    Runtime* runtime;
    std::exception_ptr failure;
    Runtime& get() const;
};
BuiltOnce build_once(const std::function<Runtime*()>& build) noexcept;

// A process-wide runtime's getter: the runtime `build` makes on first use
// (each lambda has its own), refused first in a forked child.
template <class Build>
Runtime& built_once(Build build) {
    refuse_in_forked_child();
    static const BuiltOnce built = build_once(build);
    return built.get();
}

template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// A process-wide task number, never 0, so that errors can name the task.
uint64_t next_task_id();

// Shared state between a spawned task and its join handle.
template <class T>
struct TaskState {
    const uint64_t id = next_task_id();
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::optional<Stored<T>> value;
    std::exception_ptr error;
    std::shared_ptr<asio::steady_timer> waker;  // set by an awaiting joiner
    asio::cancellation_signal cancel_signal;
    std::optional<asio::strand<asio::io_context::executor_type>> strand;

    void complete(std::exception_ptr e, std::optional<Stored<T>>&& v) {
        std::shared_ptr<asio::steady_timer> w;
        {
            std::lock_guard lock(m);
            done = true;
            error = std::move(e);
            value = std::move(v);
            w = std::move(waker);
        }
        cv.notify_all();
        if (!w) return;
        // This thread keeps no reference: once the joiner wakes, its context
        // may end and be destroyed, and the timer must go before it does.
        auto executor = w->get_executor();
        asio::post(executor, [w = std::move(w)] { w->cancel(); });
    }
};

}  // namespace detail

// Result of spawn_task. Dropping it leaves the task running.
template <class T>
class JoinHandle {
  public:
    explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

    // The task's process-wide number.
    uint64_t id() const { return state_->id; }

    // Awaits the task's result; rethrows an exception that escaped the task
    // (asio::error::operation_aborted when the task was cancelled). Throws
    // operation_aborted when the awaiting task is cancelled first; the task
    // keeps running. The awaiting task must run on a strand (see above).
    asio::awaitable<T> join() {
        auto state = state_;
        // Fetched before the lock: no co_await runs while a thread mutex is held.
        const auto executor = co_await asio::this_coro::executor;
        detail::assert_on_strand(executor);
        std::shared_ptr<asio::steady_timer> timer;
        {
            std::unique_lock lock(state->m);
            if (!state->done) {
                timer = std::make_shared<asio::steady_timer>(executor,
                                                             asio::steady_timer::time_point::max());
                state->waker = timer;
            }
        }
        if (timer) {
            asio::error_code ec;
            co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
            // Woken by the awaiting task's own cancellation rather than by the
            // task's end: there is no result to take yet.
            if (!is_finished()) throw asio::system_error(asio::error::operation_aborted);
        }
        co_return take(*state);
    }

    // Blocks the calling thread (which must not be a worker of the task's
    // runtime) until the task ends.
    T wait() {
        std::unique_lock lock(state_->m);
        state_->cv.wait(lock, [&] { return state_->done; });
        lock.unlock();
        return take(*state_);
    }

    // Blocks as wait() does, at most `limit`; whether the task has ended.
    template <class Rep, class Period>
    bool wait_for(std::chrono::duration<Rep, Period> limit) {
        std::unique_lock lock(state_->m);
        return state_->cv.wait_for(lock, limit, [&] { return state_->done; });
    }

    bool is_finished() const {
        std::lock_guard lock(state_->m);
        return state_->done;
    }

    // Requests cancellation: the task's pending operation completes with
    // operation_aborted, which ends the coroutine unless it handles it.
    void cancel() {
        auto state = state_;
        asio::post(*state->strand,
                   [state] { state->cancel_signal.emit(asio::cancellation_type::terminal); });
    }

  private:
    static T take(detail::TaskState<T>& s) {
        std::lock_guard lock(s.m);
        if (s.error) std::rethrow_exception(s.error);
        if constexpr (!std::is_void_v<T>) return std::move(*s.value);
    }
    std::shared_ptr<detail::TaskState<T>> state_;
};

namespace detail {
template <class T>
asio::awaitable<void> run_task(std::shared_ptr<TaskState<T>> state, asio::awaitable<T> task) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            state->complete(nullptr, std::monostate{});
        } else {
            state->complete(nullptr, co_await std::move(task));
        }
    } catch (...) {
        state->complete(std::current_exception(), std::nullopt);
    }
}
}  // namespace detail

namespace detail {
template <class T>
JoinHandle<T> start_on(Runtime& rt, std::shared_ptr<TaskState<T>> state, asio::awaitable<T> task) {
    state->strand.emplace(asio::make_strand(rt.io()));
    asio::co_spawn(*state->strand, run_task(state, std::move(task)),
                   asio::bind_cancellation_slot(state->cancel_signal.slot(), asio::detached));
    return JoinHandle<T>(std::move(state));
}

// The calling thread's runtime, else the main runtime.
inline Runtime& placement_runtime() {
    Runtime* rt = Runtime::current();
    return rt != nullptr ? *rt : main_runtime();
}
}  // namespace detail

// Spawns `task` on its own strand of `rt`.
template <class T>
JoinHandle<T> spawn_on(Runtime& rt, asio::awaitable<T> task) {
    return detail::start_on(rt, std::make_shared<detail::TaskState<T>>(), std::move(task));
}

// Places the task on the calling thread's runtime, else on the main runtime.
template <class T>
JoinHandle<T> spawn_task(asio::awaitable<T> task) {
    return spawn_on(detail::placement_runtime(), std::move(task));
}

template <class T>
void spawn_detached(asio::awaitable<T> task) {
    (void)spawn_task(std::move(task));
}

// The error a task that did not end normally leaves to its joiner:
// "task {} was cancelled" for a cancelled task, "task {} failed: {}" with the
// escaped exception's text otherwise.
Error join_error(uint64_t task_id, const std::exception_ptr& failure);

// Called once with the task id and the error of a task that nobody waits for.
using TaskErrorReport = std::function<void(uint64_t task_id, const Error& error)>;

// Places the task like spawn_task, for callers that do not wait for it: when
// the task ends with an error result, is cancelled or lets an exception
// escape, `report` gets the error (join_error for the last two). The handle
// may be dropped at once.
template <class T>
JoinHandle<Result<T>> spawn_detached_reporting(asio::awaitable<Result<T>> task,
                                               TaskErrorReport report) {
    auto state = std::make_shared<detail::TaskState<Result<T>>>();
    auto watched = [](uint64_t id, asio::awaitable<Result<T>> task,
                      TaskErrorReport report) -> asio::awaitable<Result<T>> {
        std::exception_ptr failure;
        try {
            auto result = co_await std::move(task);
            if (!result) report(id, result.error());
            co_return result;
        } catch (...) {
            failure = std::current_exception();
        }
        report(id, join_error(id, failure));
        std::rethrow_exception(failure);
    };
    const uint64_t id = state->id;
    return detail::start_on(detail::placement_runtime(), std::move(state),
                            watched(id, std::move(task), std::move(report)));
}

// Awaits a task's result; a task that did not end normally gives join_error.
// When the awaiting task itself is cancelled first, operation_aborted
// propagates and the task keeps running.
template <class T>
asio::awaitable<Result<T>> join_result(JoinHandle<Result<T>> handle) {
    std::exception_ptr failure;
    try {
        co_return co_await handle.join();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!handle.is_finished()) std::rethrow_exception(failure);
    co_return fail(join_error(handle.id(), failure));
}

// Runs `task` on `rt` and blocks the calling thread until it ends.
template <class T>
T block_on(Runtime& rt, asio::awaitable<T> task) {
    return spawn_on(rt, std::move(task)).wait();
}

// Suspends the calling task for `d` on its executor's timer; the worker
// thread serves other tasks meanwhile.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

namespace detail {
struct DeadlineRace;
}

// The deadlines of the operations that run on one shared resource, which
// the resource can stop while it does work that belongs to none of them: a
// serial link that waits out the late reply of an earlier, abandoned request
// before the next request goes out stops the deadline of whoever asked for
// that request, which then runs on, later by the time stopped. A deadline
// joins with with_timeout(d, op, deadlines) for as long as `op` runs.
// The resource serves one task at a time, and so do its deadlines: while
// one task's deadlines are joined or paused, another task's deadline does not
// join (it runs on its own) and its pause stops nothing, instead of reaching
// into the first task's deadlines from another thread.
class PausableDeadlines {
  public:
    // Stops every deadline that runs or starts before it ends. Pauses nest.
    // `by` is the executor of the pausing task.
    class [[nodiscard]] Pause {
      public:
        Pause(PausableDeadlines& owner, const asio::any_io_executor& by);
        ~Pause();
        Pause(const Pause&) = delete;
        Pause& operator=(const Pause&) = delete;

      private:
        PausableDeadlines& owner_;
        bool held_ = false;  // false: refused, another task's deadlines are joined
    };
    Pause pause(const asio::any_io_executor& by) { return Pause(*this, by); }
    bool paused() const;

  private:
    friend struct detail::DeadlineRace;
    friend class Pause;
    // Whether a task on `executor` may join or pause now (m_ held).
    bool admits(const asio::any_io_executor& executor) const;
    // Forgets the user once nothing of it is joined or paused (m_ held).
    void let_go();
    void resume();

    mutable std::mutex m_;
    std::optional<asio::any_io_executor> user_;  // the task whose deadlines these are now
    std::vector<detail::DeadlineRace*> races_;
    unsigned depth_ = 0;
    std::chrono::steady_clock::time_point since_{};
};

namespace detail {

// The deadline side of with_timeout: the signal that cancels the operation,
// and the deadline as the io_context's watch holds it. Shared with the expiry,
// which may run after with_timeout has returned. Used only on the task's strand.
struct DeadlineRace : std::enable_shared_from_this<DeadlineRace> {
    DeadlineRace(const asio::any_io_executor& executor, asio::steady_timer::time_point at)
        : executor(executor), watch(DeadlineWatch::of(executor)), at(at) {}
    // A race for the deadline `at`, joined to `deadlines` (if any), armed,
    // and hearing the task's own cancellation through `task_slot` (if the
    // task has one). end() lets go of it.
    static std::shared_ptr<DeadlineRace> start(const asio::any_io_executor& executor,
                                               asio::steady_timer::time_point at,
                                               std::shared_ptr<PausableDeadlines> deadlines,
                                               asio::cancellation_slot task_slot);
    // The task's cancellation (through `task_slot`) cancels the operation.
    void hear(asio::cancellation_slot task_slot);
    // The race is over: the task's cancellation goes back to the task, the
    // deadline leaves its deadlines and no expiry comes any more.
    void end(asio::cancellation_slot task_slot);
    // Has the watch post on_due() at `at`; the deadline then cancels the
    // operation, unless it was pushed back meanwhile or is stopped.
    void arm();
    void on_due(uint64_t armed);
    // Joins `deadlines`; leave() before the race goes away.
    void join(std::shared_ptr<PausableDeadlines> deadlines);
    void leave();
    // Lets go of the deadline: no expiry comes any more.
    void disarm();
    // Whether the deadline ended the operation: it expired while the operation
    // ran, and the task was not cancelled too (the task's own cancellation
    // wins over a deadline that passed with it).
    bool decided(const asio::cancellation_state& task) const {
        return expired && task.cancelled() == asio::cancellation_type::none;
    }

    asio::any_io_executor executor;
    DeadlineWatch& watch;
    std::optional<DeadlineWatch::Ticket> ticket;  // the deadline the watch holds
    uint64_t arms = 0;                            // tells a stale expiry from the current one
    asio::cancellation_signal cancel;
    asio::steady_timer::time_point at;  // later by the time its deadlines stood still
    std::shared_ptr<PausableDeadlines> deadlines;
    asio::steady_timer::time_point joined{};
    bool stopped = false;   // came due during a pause: armed again when it ends
    bool finished = false;  // the operation has ended, whatever its outcome
    bool expired = false;   // the deadline cancelled the operation while it ran
};

// Lets go of the deadline however with_timeout ends (an already cancelled
// task throws before the operation starts): the deadline is withdrawn and the
// task's cancellation no longer leads to the race.
struct DeadlineHooks {
    DeadlineRace& race;
    asio::cancellation_slot task_slot;
    ~DeadlineHooks() { race.end(task_slot); }
};

// Runs the operation and marks the race finished the moment it ends, before
// its outcome travels back to with_timeout: an expiry that runs in between
// finds the race decided.
template <class T>
asio::awaitable<std::optional<T>> optional_result(std::shared_ptr<DeadlineRace> race,
                                                  asio::awaitable<T> op) {
    struct MarkFinished {
        DeadlineRace& race;
        ~MarkFinished() { race.finished = true; }
    } mark{*race};
    co_return co_await std::move(op);
}

bool is_operation_aborted(const std::exception_ptr& error);

template <class T, class Rep, class Period>
asio::awaitable<std::optional<T>> timed(std::chrono::duration<Rep, Period> d, asio::awaitable<T> op,
                                        std::shared_ptr<PausableDeadlines> deadlines) {
    static_assert(!std::is_void_v<T>, "with_timeout needs an operation with a result");
    const auto deadline = steady_deadline(d);
    if (!deadline) co_return co_await std::move(op);
    // This runs once per register attempt, so it stays light: the operation runs
    // as one child coroutine, and the io_context's deadline watch posts the
    // expiry to the task's strand (see DeadlineWatch): both run there, never at
    // the same time.
    const auto executor = co_await asio::this_coro::executor;
    assert_on_strand(executor);
    auto task_cancellation = co_await asio::this_coro::cancellation_state;
    auto race =
        DeadlineRace::start(executor, *deadline, std::move(deadlines), task_cancellation.slot());
    DeadlineHooks hooks{*race, task_cancellation.slot()};
    auto token = asio::bind_cancellation_slot(race->cancel.slot(),
                                              asio::experimental::as_tuple(asio::use_awaitable));
    auto run = asio::co_spawn(executor, optional_result(race, std::move(op)), token);
    auto [error, result] = co_await std::move(run);
    if (!error) co_return std::move(*result);
    if (race->decided(task_cancellation) && is_operation_aborted(error)) {
        co_return std::nullopt;
    }
    std::rethrow_exception(error);
}

}  // namespace detail

// Races `op` against a deadline `d` from the moment the result is awaited.
// Yields the operation's result, or nullopt when the deadline passed first;
// the operation is then cancelled (its pending I/O completes with
// operation_aborted and is abandoned) and has ended when this returns. The
// deadline decides only while the operation runs: a result the operation
// produced is returned even when the timer fired before that result was
// picked up. A cancellation of the awaiting task reaches the operation too
// and ends with the operation's exception (operation_aborted), never with
// nullopt. A deadline that cannot be represented never expires. The awaiting
// task must run on a strand (see above).
template <class T, class Rep, class Period>
asio::awaitable<std::optional<T>> with_timeout(std::chrono::duration<Rep, Period> d,
                                               asio::awaitable<T> op) {
    return detail::timed(d, std::move(op), nullptr);
}

// The same, with a deadline that stands still while `deadlines` is paused.
template <class T, class Rep, class Period>
asio::awaitable<std::optional<T>> with_timeout(std::chrono::duration<Rep, Period> d,
                                               asio::awaitable<T> op,
                                               std::shared_ptr<PausableDeadlines> deadlines) {
    return detail::timed(d, std::move(op), std::move(deadlines));
}

// The stop of an operation that carries its own deadline (with_deadline):
// each wait of the operation starts with next_wait() and binds to that wait's
// slot, so that a deadline that passed, or a cancellation that reached the
// task, while the operation was not waiting still ends it at its next wait.
// Without a deadline only the task's cancellation stops it. Used only on the
// task's strand.
class WaitStop {
  public:
    WaitStop(asio::any_io_executor executor, asio::cancellation_state task,
             std::optional<std::chrono::steady_clock::time_point> at = std::nullopt,
             std::shared_ptr<PausableDeadlines> deadlines = nullptr);
    ~WaitStop();
    WaitStop(const WaitStop&) = delete;
    WaitStop& operator=(const WaitStop&) = delete;

    // One wait: the operation binds it to slot(). The wait's cancellation
    // handler goes with the Wait, once the wait is over: a stop that comes
    // later must not reach a finished wait.
    class [[nodiscard]] Wait {
      public:
        explicit Wait(asio::cancellation_slot slot) : slot_(slot) {}
        ~Wait() { slot_.clear(); }
        Wait(const Wait&) = delete;
        Wait& operator=(const Wait&) = delete;
        asio::cancellation_slot slot() const { return slot_; }

      private:
        asio::cancellation_slot slot_;
    };

    // Throws operation_aborted when the deadline has passed or the task was
    // cancelled.
    void throw_if_stopped() const;
    // The same, then the next wait. The deadline is armed at the first wait:
    // an operation that writes before it first waits (a register attempt) has
    // its request on the line before the deadline's bookkeeping.
    Wait next_wait();
    // Whether the deadline, not the task's cancellation, stopped the operation.
    bool expired() const;

  private:
    asio::any_io_executor executor_;
    asio::cancellation_state task_;
    std::optional<std::chrono::steady_clock::time_point> at_;
    std::shared_ptr<PausableDeadlines> deadlines_;
    std::shared_ptr<detail::DeadlineRace> race_;  // made at the first wait
    std::optional<asio::cancellation_state> stop_;
};

// Runs `op(stop)` against a deadline `d` like with_timeout, for an operation
// that carries the deadline to its own waits (see WaitStop) instead of running
// as a child task: the operation runs in the calling task, which spares a
// task per call where that call is a register attempt. The outcome is
// with_timeout's: the result, or nullopt when the deadline passed first (the
// operation then ended with operation_aborted); the task's own cancellation
// ends it with operation_aborted.
template <class Op, class Rep, class Period>
auto with_deadline(std::chrono::duration<Rep, Period> d, Op op,
                   std::shared_ptr<PausableDeadlines> deadlines = nullptr)
    -> asio::awaitable<std::optional<typename std::invoke_result_t<Op&, WaitStop&>::value_type>> {
    WaitStop stop(co_await asio::this_coro::executor, co_await asio::this_coro::cancellation_state,
                  steady_deadline(d), std::move(deadlines));
    std::exception_ptr error;
    try {
        co_return co_await op(stop);
    } catch (...) {
        error = std::current_exception();
    }
    if (stop.expired() && detail::is_operation_aborted(error)) co_return std::nullopt;
    std::rethrow_exception(error);
}

}  // namespace talu7
