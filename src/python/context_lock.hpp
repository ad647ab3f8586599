// The device context lock for synchronous DeviceContext methods.
//
// Such a method runs on the calling Python thread and waits there for the
// context lock, without a time limit but for a signal: on the main thread,
// Ctrl-C ends the wait with KeyboardInterrupt (wait_unless_signalled). It
// waits WITHOUT the interpreter lock:
// whoever holds the context may need the interpreter to log or to call a
// Python transport callable, and would never let go otherwise. The lock is an
// asynchronous one, so the acquisition runs as a task on the main runtime
// while the calling thread waits for its outcome.
//
// A thread that drives a task runtime (a transport callable running inside a
// method body, a runtime worker) is refused instead: blocking it could stall
// the very task that holds the context.
//
// A method of this kind is a function of the locked context and one table line:
//
//     Result<bool> cached_thing(DeviceContext& ctx, uint8_t slave_id);
//     blocking_method<cached_thing, BeforeWait::Nothing, "DeviceContext.talu7_thing",
//                     "slave_id">(signed_doc<"Read the cached thing.">)
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "modbus/device_ctx.hpp"
#include "python/py_device.hpp"
#include "python/signed_doc.hpp"
#include "utils/async_mutex.hpp"
#include "utils/error.hpp"
#include "utils/runtime.hpp"

namespace talu7::py {

// Runs `acquire` (the context lock's lock() or lock_for()) as a task on `rt`
// and waits on the calling thread, without the interpreter lock, for the
// lock it yields; nullopt when a signal's handler raised first (kept for the
// caller, see wait_unless_signalled): the acquisition is then given up, and
// a lock granted meanwhile goes straight back.
template <class T>
std::optional<T> acquire_unless_signalled(Runtime& rt, asio::awaitable<T> acquire) {
    JoinHandle<T> task = spawn_on(rt, std::move(acquire));
    if (!wait_unless_signalled([&](auto period) { return task.wait_for(period); })) {
        task.cancel();
        return std::nullopt;
    }
    return task.wait();
}

// The device contexts the calling thread waits for, or holds, through one of
// these waits. A signal's handler runs inside such a wait on the same thread
// (so does a finalizer that a collection in the handler runs): a call there
// that waited for the same context would queue behind the thread's own wait,
// which cannot go on until the handler returns. Such a nested wait is refused
// at once ("{what} cannot wait for the device context while this thread
// already waits for or holds it").
class ContextWaitScope {
  public:
    explicit ContextWaitScope(const Locked<DeviceContext>& ctx);
    ~ContextWaitScope();
    ContextWaitScope(const ContextWaitScope&) = delete;
    ContextWaitScope& operator=(const ContextWaitScope&) = delete;

    // The refusal of a nested wait for `ctx` by `what` (the method), if any.
    static std::optional<std::string> refusal(const Locked<DeviceContext>& ctx,
                                              std::string_view what);

  private:
    const Locked<DeviceContext>* ctx_;
};

// Takes the context lock for the calling thread, waiting as long as it takes
// or until a signal's handler raises (its exception then replaces the
// method's outcome); the interpreter lock, when this thread holds it, is
// released for the wait and taken back afterwards. On a thread that drives a
// task runtime: the error "{method} cannot wait for the device context on a
// task runtime thread".
Result<AsyncMutex::Guard> lock_context_blocking(Locked<DeviceContext>& ctx,
                                                std::string_view method);

// Runs `fn(DeviceContext&)` (which returns a Result) under the context lock
// taken by lock_context_blocking, and gives back what it returns.
template <class F>
auto with_context_blocking(const CtxArg& self, std::string_view method, F&& fn)
    -> std::invoke_result_t<F, DeviceContext&> {
    if (auto refused = ContextWaitScope::refusal(*self.ctx, method)) {
        return fail(std::move(*refused));
    }
    ContextWaitScope waiting(*self.ctx);
    auto guard = lock_context_blocking(*self.ctx, method);
    if (!guard) return fail(std::move(guard).error());
    return std::forward<F>(fn)(self.ctx->value);
}

// What a blocking method checks before it waits: nothing, or that the slave
// id has an entry in the per-slave tables ("slave_id must be 0..247, got {}").
enum class BeforeWait { Nothing, SlaveEntry };

// The body of a blocking method: `Fn(context, slave_id, args...)` under the
// context lock; a refusal on a runtime thread names the method by the leaf of
// `Qual`, the name of its table line.
template <Name Qual, auto Fn, BeforeWait Check>
struct Blocking;
template <Name Qual, class R, class... A, R (*Fn)(DeviceContext&, uint8_t, A...), BeforeWait Check>
struct Blocking<Qual, Fn, Check> {
    static R body(CtxArg self, uint8_t slave_id, A... args) {
        if constexpr (Check == BeforeWait::SlaveEntry) {
            if (auto valid = DeviceContext::check_slave_id(slave_id); !valid) {
                return fail(valid.error());
            }
        }
        return with_context_blocking(self, Qual.leaf(), [&](DeviceContext& ctx) -> R {
            return Fn(ctx, slave_id, std::move(args)...);
        });
    }
};

// The table line of a blocking method, which names it once.
template <auto Fn, BeforeWait Check, Name Qual, Name... Params, class Doc>
CallableDef blocking_method(Doc doc) {
    return method<Blocking<Qual, Fn, Check>::body, Qual, Params...>(doc);
}

}  // namespace talu7::py
