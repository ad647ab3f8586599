#include "python/context_lock.hpp"

#include <fmt/format.h>

#include "utils/runtime.hpp"

namespace talu7::py {

Result<AsyncMutex::Guard> lock_context_blocking(Locked<DeviceContext>& ctx,
                                                std::string_view method) {
    if (Runtime::current() != nullptr) {
        return fail(
            fmt::format("{} cannot wait for the device context on a task runtime thread", method));
    }
    auto wait = [&ctx] { return block_on(main_runtime(), ctx.mutex.lock()); };
    if (gil_held()) return allow_threads(wait);
    return wait();
}

}  // namespace talu7::py
