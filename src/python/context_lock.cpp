#include "python/context_lock.hpp"

#include <fmt/format.h>

namespace talu7::py {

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
    if (gil_held()) return allow_threads(wait);
    return wait();
}

}  // namespace talu7::py
