// The device context lock for synchronous DeviceContext methods.
//
// Such a method runs on the calling Python thread and waits there for the
// context lock, without a time limit. It waits WITHOUT the interpreter lock:
// whoever holds the context may need the interpreter to log or to call a
// Python transport callable, and would never let go otherwise. The lock is an
// asynchronous one, so the acquisition runs as a task on the main runtime
// while the calling thread waits for its outcome.
//
// A thread that drives a task runtime (a transport callable running inside a
// method body, a runtime worker) is refused instead: blocking it could stall
// the very task that holds the context.
//
//     Result<bool> talu7_thing(CtxArg self, uint8_t slave_id) {
//         return with_context_blocking(self, "talu7_thing", [&](DeviceContext& ctx) {
//             return read_cached_thing(ctx, slave_id);   // Result<bool>
//         });
//     }
#pragma once

#include <string_view>
#include <type_traits>
#include <utility>

#include "modbus/device_ctx.hpp"
#include "python/py_device.hpp"
#include "utils/async_mutex.hpp"
#include "utils/error.hpp"

namespace talu7::py {

// Takes the context lock for the calling thread, waiting as long as it takes;
// the interpreter lock, when this thread holds it, is released for the wait
// and taken back afterwards. On a thread that drives a task runtime: the
// error "{method} cannot wait for the device context on a task runtime thread".
Result<AsyncMutex::Guard> lock_context_blocking(Locked<DeviceContext>& ctx,
                                                std::string_view method);

// Runs `fn(DeviceContext&)` (which returns a Result) under the context lock
// taken by lock_context_blocking, and gives back what it returns.
template <class F>
auto with_context_blocking(const CtxArg& self, std::string_view method, F&& fn)
    -> std::invoke_result_t<F, DeviceContext&> {
    auto guard = lock_context_blocking(*self.ctx, method);
    if (!guard) return fail(std::move(guard).error());
    return std::forward<F>(fn)(self.ctx->value);
}

}  // namespace talu7::py
