// The asyncio bridge: runs a native coroutine on the bridge runtime and hands
// its result to the caller's event loop.
//
// At call time (lock held): the caller's running loop makes a future, the
// current contextvars context is copied, a done callback on the future cancels
// the native task when the future is cancelled, and the coroutine is spawned.
// When it ends, a small delivery pool (never a runtime worker) takes the lock,
// converts the result and schedules the completion on the loop with
// call_soon_threadsafe in the caller's context; the completion checks once
// more, on the loop, that the future is still pending. Cancelling the future
// never waits for the native task: the done callback records it and posts the
// cancellation to the task (see awaitable_cancelled). A closed loop drops
// the result; after interpreter shutdown has begun nothing touches Python.
//
// Nothing here runs at import: the runtime and the pool are built on the
// first awaitable call.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <asio.hpp>
#include <memory>
#include <utility>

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

// Spawns `task` on the bridge runtime and returns the asyncio future (new
// reference), or nullptr with the exception set (no running loop: nothing is
// started). The lock must be held.
PyObject* start_awaitable(asio::awaitable<CompletionPtr> task);

// The runtime that runs awaitable bodies (built on first use).
Runtime& bridge_runtime();
// Whether the bridge runtime has been built (tests: import starts nothing).
bool bridge_runtime_started();

// Whether the calling task should stop: its future was cancelled, or a
// cancellation has reached it. The future's done callback records the
// cancellation at once, on the loop's thread, while the cancellation itself
// reaches the task's strand only later; a body that asks right after taking a
// lock therefore never starts an exchange that its caller has given up.
asio::awaitable<bool> awaitable_cancelled();

}  // namespace talu7::py
