// The asyncio bridge: runs a native coroutine on the bridge runtime and hands
// its result to the caller's event loop.
//
// At call time (lock held): the caller's running loop makes a future, the
// current contextvars context is copied, a done callback on the future cancels
// the native task when the future is cancelled, and the coroutine is spawned
// on a strand of its own. Device methods take their first steps on the
// calling thread, with the lock released, up to their first wait (see
// FirstSteps): a register read writes its request there. A serial wait that
// starts there is watched by the loop itself (the loop's watcher, see
// readiness.hpp): the loop wakes for the reply and goes on with the call, the
// lock released again, up to its next wait. Other serial waits are served by
// one thread (link_runtime, link_watcher), which likewise goes on with the
// call, and which takes over a loop's wait that the loop leaves unserved for
// a while (a stopped or busy loop). A call that is about to block (a host
// callable, a CAN FD exchange) leaves those threads for the runtime's
// workers for good; host callables and CAN FD exchanges themselves run on the
// blocking threads (run_blocking), so the workers never all wait for them.
//
// Delivery: each loop gets a queue of finished calls and a descriptor that
// the loop watches (add_reader), made on the loop's first call; the loop
// itself keeps what its pending calls need (their futures and contexts), so
// nothing native keeps a loop alive, and the queue goes when the loop closes. The task that
// ends (on a runtime worker, without the lock) queues its outcome and wakes
// the descriptor if the queue was empty; the loop then converts each outcome
// and completes its future on its own thread, in the caller's context, unless
// it was cancelled meanwhile. No other thread ever takes the interpreter lock
// for a result, so there are no lock hand-overs, and an awaited register
// read wakes no native thread at all. A loop that cannot watch a
// descriptor takes the fallback path: a small delivery pool (never a runtime worker) takes the
// lock, converts the result and schedules the completion with call_soon_threadsafe in the caller's
// context; the completion checks once more, on the loop, that the future is still pending.
//
// Cancelling the future never waits for the native task: the done callback
// records it and posts the cancellation to the task (see awaitable_cancelled).
// Until the cancellation reaches the task, blocking work the task queued is
// dropped unrun (caller_gave_up); a task that takes the cancellation and goes
// on does its own clean-up (an update's abort command), which is never dropped,
// and which the exit waits for, within a bound (wait_for_winding_down_calls).
// An update still running at exit is cancelled there in the same way
// (stop_at_interpreter_exit), whoever holds its future.
// A closed loop drops the result (a Debug record says so). A KeyboardInterrupt
// or SystemExit raised while the loop completes a result reaches whoever
// runs the loop, as from any of its handles. Once interpreter shutdown has
// begun the fallback path delivers nothing: it refuses new calls and fails
// those still pending with RuntimeError. The direct path needs no
// other thread and keeps working for exit handlers that still run a loop.
//
// Nothing here runs at import: the runtime and the pool are built on the
// first awaitable call.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include "utils/readiness.hpp"
#include "utils/runtime.hpp"

namespace talu7::py {

// The outcome of a finished native task, turned into Python on the delivery
// thread with the lock held: a new reference, or nullptr with the exception
// that the future receives.
class Completion {
  public:
    virtual ~Completion() = default;
    virtual PyObject* to_python() = 0;
};
using CompletionPtr = std::unique_ptr<Completion>;

template <class F>
CompletionPtr make_completion(F fn) {
    struct Impl final : Completion {
        explicit Impl(F f) : fn(std::move(f)) {}
        PyObject* to_python() override { return fn(); }
        F fn;
    };
    return std::make_unique<Impl>(std::move(fn));
}

// Where a body takes its first steps. On the caller: on the calling thread,
// up to its first wait (a register read writes its request there and waits
// for the reply on the runtime), which spares the wake-up of a worker. Only
// for bodies whose first steps are quick and never block: anything that
// blocks calls leave_spawning_thread() first. Callers on a runtime worker and
// loops on the fallback path always start on a worker.
enum class FirstSteps { OnWorker, OnCaller };

// Spawns `task` on the bridge runtime and returns the asyncio future (new
// reference), or nullptr with the exception set (no running loop: nothing is
// started). The lock must be held.
PyObject* start_awaitable(asio::awaitable<CompletionPtr> task,
                          FirstSteps first_steps = FirstSteps::OnWorker);

// The runtime that runs awaitable bodies (built on first use).
Runtime& bridge_runtime();
// The runtime that serves the serial ports the module opens: one thread that
// waits for the replies and goes on with the call that receives one, up to
// its next wait (built on first use).
Runtime& link_runtime();
// Serves the waits of the serial ports the module opens on link_runtime(),
// unless the call runs on its loop's thread, whose own watcher serves them
// (nullptr where the system has no such watcher).
std::shared_ptr<ReadinessWatcher> link_watcher();
// Whether the bridge runtime has been built (tests: import starts nothing).
bool bridge_runtime_started();
// How many results took the fallback path so far (tests).
uint64_t bridge_pool_deliveries();
// How many calls took their first steps on the caller's thread so far (tests).
uint64_t bridge_inline_starts();
// How many serial waits a loop served on its own thread so far (tests).
uint64_t bridge_loop_replies();
// How many outcomes a thread that ran the call's steps queued itself so far,
// instead of posting them to a worker (tests).
uint64_t bridge_outcomes_queued_in_place();

// The bound of the whole exit hook: its wait for cancelled calls to end (an
// update cancelled by Ctrl-C, or stopped by the exit, still sends the hand
// its abort command) and its wait for native threads to leave Python. Above
// the longest abort (a CAN FD exchange in flight at the cancel, with the
// update's long receive wait, then the abort's own exchange: about 3.5 s).
inline constexpr std::chrono::seconds kExitCleanupBound{5};

// Called by a body, before its first wait, whose cancellation tells the hand
// something (an update's abort): at interpreter exit its task is cancelled
// as a cancelled future cancels it, whoever holds the future (a plain future
// that asyncio.run does not cancel, a loop left by Ctrl-C, a script that
// stopped waiting). False once the exit has done so: the body must not start.
asio::awaitable<bool> stop_at_interpreter_exit();

// The exit hook, first: cancels the calls of stop_at_interpreter_exit that
// still run; they then count as winding down.
void stop_calls_at_exit();

// The exit hook, before native threads may no longer enter Python (lock
// released meanwhile): waits until every call whose future was cancelled
// while its task ran has ended, for at most `bound`. False when some had not.
bool wait_for_winding_down_calls(std::chrono::milliseconds bound);

// The exit hook, after native threads may no longer enter Python (lock
// held): fails the futures of calls on the fallback path that are still
// waiting for their outcome, with RuntimeError, on their loops.
void fail_fallback_calls_at_exit();

// Whether the calling task should stop: its future was cancelled, or a
// cancellation has reached it. The future's done callback records the
// cancellation at once, on the loop's thread, while the cancellation itself
// reaches the task's strand only later; a body that asks right after taking a
// lock therefore never starts an exchange that its caller has given up.
asio::awaitable<bool> awaitable_cancelled();

}  // namespace talu7::py
