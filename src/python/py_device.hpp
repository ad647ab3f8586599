// The Python class `DeviceContext`: the handle a program holds for one open
// link. It owns a shared reference to the link's device context (behind its
// asynchronous mutex), the three parts of that context that synchronous
// methods use without its lock, and a cached touch vendor.
//
// Method bodies of every file receive the context through `CtxArg`:
//
//     asio::awaitable<Result<std::string>> talu7_read_thing(CtxArg self, uint8_t slave_id) {
//         auto guard = co_await self.lock();   // held for the whole exchange
//         co_return co_await read_thing(self.ctx->value, slave_id);
//     }
//
// and contribute their table lines through a method provider
// `void <file>_methods(std::vector<CallableDef>&)` listed in `kMethodProviders`
// (py_device.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "modbus/device_ctx.hpp"
#include "python/binding.hpp"

namespace talu7::py {

inline constexpr const char* kPyDeviceTarget = "dn_talu7_sdk::python::py_device";

// Ends its context's drag streams once the Python DeviceContext object goes.
// The DataCollectors built on it hold the context, not this: they need the
// link, not the drag, and nobody could stop the drag any more. Background
// tasks hold the context too, and its port closes when the
// last of them ends: a move or a call runs to its end, but a drag stream ends
// only by stop or cancel, and would otherwise go on commanding the joint and
// keep the port open for good. The end queues for the context lock on a task
// runtime behind the bodies already queued: the dropping thread never waits
// for it.
class LinkRelease {
  public:
    explicit LinkRelease(const SharedDeviceContext& context) : context_(context) {}
    ~LinkRelease();
    LinkRelease(const LinkRelease&) = delete;
    LinkRelease& operator=(const LinkRelease&) = delete;

  private:
    std::weak_ptr<Locked<DeviceContext>> context_;
};

// The native value of a DeviceContext object.
struct PyDeviceContext {
    // Declared before `context`, so destroyed after it: when nothing else
    // holds the context, it is gone by then and has closed its port itself.
    std::shared_ptr<LinkRelease> link_release;
    SharedDeviceContext context;
    std::shared_ptr<CollisionSnapshot> collision_snapshot;
    std::shared_ptr<AutoClearTable> auto_clear_times;
    std::shared_ptr<ServoDragTargetCache> servo_drag_targets;
    // The current slave id as last written under the context lock.
    std::shared_ptr<std::atomic<uint8_t>> current_slave;
    uint8_t touch_vendor = 0;  // the `touch_vendor` property's own copy

    // Takes over `ctx` (moved, never copied) and caches the touch vendor of
    // its current slave.
    static PyDeviceContext from_context(DeviceContext ctx);
};

// The class object (borrowed, lives as long as the process), created on first
// use; nullptr with the exception set.
PyObject* device_context_type();

// A new DeviceContext object (of `type`, the class or a subclass) holding
// `value`; on failure the value is dropped and nullptr returned with the
// exception set.
PyObject* create_device_object(PyTypeObject* type, PyDeviceContext value);

// Waits for the context lock on behalf of a method body. A body whose
// awaitable was cancelled while it waited gives the lock back at once
// (operation_aborted) instead of starting its exchange after all.
asio::awaitable<AsyncMutex::Guard> lock_context(Locked<DeviceContext>& ctx);

// What a method body sees of its DeviceContext: new shared references, no
// Python object, so coroutine bodies may carry it.
struct CtxArg {
    SharedDeviceContext ctx;
    std::shared_ptr<CollisionSnapshot> collision_snapshot;
    std::shared_ptr<AutoClearTable> auto_clear_times;
    std::shared_ptr<ServoDragTargetCache> servo_drag_targets;

    asio::awaitable<AsyncMutex::Guard> lock() const { return lock_context(*ctx); }

    // A method's first steps (taking the lock, writing a request) are quick
    // and never block: the link's blocking transports leave the caller's
    // thread before they run.
    static constexpr FirstSteps kFirstSteps = FirstSteps::OnCaller;
    // Every float argument of its methods refuses NaN at the call (binding.hpp).
    static constexpr bool kRefusesNaN = true;
    static constexpr bool holds_python = false;
    static std::optional<CtxArg> from_self(PyObject* self);
};

// A parameter that must be a DeviceContext (module functions such as
// modbus_close(client)); holds the same references as CtxArg.
struct ContextParam {
    CtxArg value;
};

template <>
struct Convert<ContextParam> {
    static bool from_py(PyObject* obj, ContextParam& out);
    static std::string param_type() { return "DeviceContext"; }
};

// Bodies that build a new link return the native value; it becomes a new
// DeviceContext object.
template <>
struct Convert<PyDeviceContext> {
    static PyObject* to_py(const PyDeviceContext& value);
    static std::string result_type() { return "DeviceContext"; }
};

}  // namespace talu7::py
