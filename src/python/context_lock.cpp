/*
 * Takes the device context's lock for a thread that blocks until it gets it, and records per
 * thread which contexts it is waiting for, so that a nested wait can be refused. The two parts are
 * separate: lock_context_blocking does not consult the record.
 */
#include "python/context_lock.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace talu7::py {

namespace {
// The contexts of the waits the calling thread is inside, innermost last.
thread_local std::vector<const Locked<DeviceContext>*> t_waited;
}  // namespace

ContextWaitScope::ContextWaitScope(const Locked<DeviceContext>& ctx) : ctx_(&ctx) {
    t_waited.push_back(ctx_);
}

ContextWaitScope::~ContextWaitScope() {
    // Removes the last entry without looking at it, so scopes must end in reverse order on the
    // thread that opened them.
    t_waited.pop_back();
}

std::optional<std::string> ContextWaitScope::refusal(const Locked<DeviceContext>& ctx,
                                                     std::string_view what) {
    // Contexts are compared by address; waiting for a different one is allowed.
    if (std::find(t_waited.begin(), t_waited.end(), &ctx) == t_waited.end()) return std::nullopt;
    return fmt::format(
        "{} cannot wait for the device context while this thread already waits for or holds it",
        what);
}

Result<AsyncMutex::Guard> lock_context_blocking(Locked<DeviceContext>& ctx,
                                                std::string_view method) {
    if (Runtime::current() != nullptr) {
        return fail(
            fmt::format("{} cannot wait for the device context on a task runtime thread", method));
    }
    auto wait = [&ctx]() -> Result<AsyncMutex::Guard> {
        std::optional<AsyncMutex::Guard> guard =
            acquire_unless_signalled(main_runtime(), ctx.mutex.lock());
        if (!guard) return fail("interrupted");  // the kept interrupt is raised instead
        return std::move(*guard);
    };
    // The interpreter lock is released for the wait, since the context's holder may need it before
    // it can let go.
    if (gil_held()) return allow_threads(wait);
    return wait();
}

}  // namespace talu7::py
