#include "python/py_device.hpp"

#include <fmt/format.h>

#include <chrono>
#include <new>
#include <utility>

#include "orvik/api/link_close.hpp"
#include "orvik/api/talu7_motor.hpp"
#include "python/api/finger_ext.hpp"
#include "python/api/motor_talu7.hpp"
#include "python/api/system.hpp"
#include "python/api/talu7_control.hpp"
#include "python/api/touch_talu7.hpp"
#include "python/api/trajectory.hpp"
#include "python/class_util.hpp"
#include "python/context_lock.hpp"
#include "python/enums_py.hpp"
#include "python/py_mod.hpp"
#include "python/stubs.hpp"
#include "utils/logging.hpp"
#include "utils/runtime.hpp"

namespace talu7::py {

namespace {

PyDeviceContext& native(PyObject* self) {
    return cell<PyDeviceContext>(self);
}

// How long a property setter waits for a busy context before it gives up.
constexpr std::chrono::milliseconds kSetterLockWait{500};

// The context lock for a property setter: at once when free, else waited for
// with the interpreter lock released, at most kSetterLockWait, or until a
// signal's handler raises (its exception then replaces the busy error).
std::optional<AsyncMutex::Guard> lock_for_setter(Locked<DeviceContext>& ctx) {
    if (auto guard = ctx.mutex.try_lock()) return guard;
    // A callback may set a property from a runtime worker: the wait then runs
    // on another runtime, which cannot be held up by this very thread.
    Runtime& rt = Runtime::current() == &main_runtime() ? bridge_runtime() : main_runtime();
    return allow_threads([&] {
        return acquire_unless_signalled(rt, ctx.mutex.lock_for(kSetterLockWait))
            .value_or(std::nullopt);
    });
}

PyError busy_error(const char* property) {
    return PyError(ErrorKind::Runtime,
                   fmt::format("cannot set {}: the device context is still in use after {}ms",
                               property, kSetterLockWait.count()));
}

// What properties see of their object (they run with the interpreter lock held).
struct DeviceSelf {
    PyDeviceContext* dev;
    static constexpr bool holds_python = true;
    static std::optional<DeviceSelf> from_self(PyObject* self) { return DeviceSelf{&native(self)}; }
};

// The setters' one shape: refused inside a wait of this thread for the same
// context (a signal's handler), else `fn` under the context lock, taken
// within kSetterLockWait.
template <class F>
PyResult<void> with_setter_lock(DeviceSelf self, const char* property, F&& fn) {
    Locked<DeviceContext>& locked = *self.dev->context;
    if (auto refused = ContextWaitScope::refusal(locked, fmt::format("the {} setter", property))) {
        return fail(PyError(ErrorKind::Runtime, std::move(*refused)));
    }
    ContextWaitScope waiting(locked);
    auto guard = lock_for_setter(locked);
    if (!guard) return fail(busy_error(property));
    return std::forward<F>(fn)(locked.value);
}

// ---------------------------------------------------------------------------
// Construction, properties, close.

Ref device_new(TypeArg type) {
    return Ref::steal(
        create_device_object(type.type, PyDeviceContext::from_context(DeviceContext::new_empty())));
}

bool is_mock(DeviceSelf /*self*/) {
    return false;
}

// Never waits: the view is written together with the current slave id.
uint8_t get_slave_id(DeviceSelf self) {
    return self.dev->current_slave->load(std::memory_order_acquire);
}

PyResult<void> set_slave_id(DeviceSelf self, uint8_t slave_id) {
    return with_setter_lock(self, "slave_id", [&](DeviceContext& ctx) -> PyResult<void> {
        if (slave_id == ctx.current_slave) return {};
        if (!ctx.modbus_client) return fail("Modbus RTU context is not initialized");
        ctx.select_modbus_slave(slave_id);
        return {};
    });
}

// Only the object's own copy: reading the hand's vendor updates the context,
// not this cache.
TouchVendor get_touch_vendor(DeviceSelf self) {
    switch (self.dev->touch_vendor) {
        case static_cast<uint8_t>(TouchVendor::Pressure):
            return TouchVendor::Pressure;
        case static_cast<uint8_t>(TouchVendor::Matrix):
            return TouchVendor::Matrix;
        default:
            return TouchVendor::Unknown;
    }
}

PyResult<void> set_touch_vendor(DeviceSelf self, TouchVendor vendor) {
    return with_setter_lock(self, "touch_vendor", [&](DeviceContext& ctx) -> PyResult<void> {
        self.dev->touch_vendor = static_cast<uint8_t>(vendor);
        ctx.set_slave_touch_vendor(ctx.current_slave, static_cast<uint8_t>(vendor));
        return {};
    });
}

asio::awaitable<Result<void>> close(CtxArg self) {
    auto guard = co_await self.lock();
    auto closed = co_await close_link(self.ctx->value);
    if (!closed) co_return fail(fmt::format("Error closing device: {}", closed.error().chain()));
    co_return ok();
}

// ---------------------------------------------------------------------------
// Host-side overrides of a slave's identity; nothing is sent to the hand.

// Stores one identity byte of a slave's entry, then logs "Set {what} for
// slave {}: {}" with the variant's name.
template <class Enum>
asio::awaitable<Result<void>> store_identity(CtxArg self, uint8_t slave_id, Enum value,
                                             void (DeviceContext::*store)(uint8_t, uint8_t),
                                             const char* what) {
    auto guard = co_await self.lock();
    if (auto valid = DeviceContext::check_slave_id(slave_id); !valid) co_return valid;
    (self.ctx->value.*store)(slave_id, static_cast<uint8_t>(value));
    T7_INFO(kPyDeviceTarget, "Set {} for slave {}: {}", what, slave_id, enum_name(value));
    co_return ok();
}

asio::awaitable<Result<void>> set_hardware_type(CtxArg self, uint8_t slave_id,
                                                OrvikHardwareType hw_type) {
    return store_identity(std::move(self), slave_id, hw_type,
                          &DeviceContext::set_slave_hardware_type, "hardware type");
}

asio::awaitable<Result<void>> talu7_set_touch_vendor(CtxArg self, uint8_t slave_id,
                                                     TouchVendor vendor) {
    return store_identity(std::move(self), slave_id, vendor, &DeviceContext::set_slave_touch_vendor,
                          "touch vendor");
}

// ---------------------------------------------------------------------------
// The class.

constexpr const char* kClassDoc =
    "DeviceContext()\n--\n\n"
    "Device context for Python API.\n\n"
    "This class wraps the internal device context and provides async methods\n"
    "for communicating with Orvik devices. Create instances using:\n"
    "- `modbus_open()` for Modbus/RS485 connections\n"
    "- `init_device_handler()` for CAN/CANFD connections\n"
    "- `init_from_detected()` after auto-detection\n\n"
    "All methods are async and should be awaited.";

constexpr const char* kSlaveIdDoc =
    "Get active slave ID.\n\n"
    "Setting it waits at most 500 ms for a context in use by another call, then\n"
    "raises RuntimeError; on the main thread a signal (Ctrl-C) ends the wait.";
constexpr const char* kTouchVendorDoc =
    "Get Talu7 tactile register vendor type of the active slave.\n\n"
    "SeerisTouch is identified by hardware type (`OrvikHardwareType.Talu7QoralSeerisTouch`),\n"
    "not by TouchVendor.\n\n"
    "Returns:\n"
    "    TouchVendor enum (Unknown = 0, Pressure = 1, Matrix = 2)\n\n"
    "A copy of its own: taken from the active slave's vendor when the context was made,\n"
    "changed only by assigning it (which also sets the active slave's vendor). The\n"
    "vendor the touch methods use is the slave's: `talu7_set_touch_vendor`,\n"
    "`talu7_get_device_info` and `talu7_get_touch_vendor` change that one, not this\n"
    "copy; `await ctx.talu7_get_touch_vendor(slave_id)` tells it.\n\n"
    "Setting it waits at most 500 ms for a context in use by another call, then\n"
    "raises RuntimeError; on the main thread a signal (Ctrl-C) ends the wait.";
constexpr const char* kIsMockDoc = "Check if the device is a mock device handler.";

void device_own_methods(std::vector<CallableDef>& out) {
    out.push_back(
        method<set_hardware_type, "DeviceContext.set_hardware_type", "slave_id", "hw_type">(
            "set_hardware_type($self, slave_id, hw_type)\n--\n\n"
            "Set hardware type for a specific slave.\n\n"
            "Use this to manually override the hardware type when SN-based auto-detection\n"
            "in `talu7_get_device_info()` fails or returns an incorrect result.\n\n"
            "Call this after `talu7_get_device_info()` if the detected `hardware_type` is wrong.\n"
            "This is also needed for CAN protocol where hardware type may not be auto-detected.\n\n"
            "Args:\n"
            "    slave_id: The slave ID\n"
            "    hw_type: OrvikHardwareType enum value\n\n"
            "Example:\n"
            "    # Override hardware type after get_device_info\n"
            "    info = await ctx.talu7_get_device_info(slave_id)\n"
            "    if info.hardware_type != expected_type:\n"
            "        await ctx.set_hardware_type(slave_id, OrvikHardwareType.Talu7Qoral)"));
    out.push_back(method<talu7_set_touch_vendor, "DeviceContext.talu7_set_touch_vendor", "slave_id",
                         "vendor">(
        "talu7_set_touch_vendor($self, slave_id, vendor)\n--\n\n"
        "Set tactile register vendor for a specific slave manually.\n\n"
        "Use this to manually override the Pressure or Matrix tactile register mapping\n"
        "when auto-detection fails or returns an incorrect result. SeerisTouch is\n"
        "identified by hardware type, not by TouchVendor.\n\n"
        "Args:\n"
        "    slave_id: The slave ID\n"
        "    vendor: TouchVendor enum value\n\n"
        "It sets the vendor the touch methods use for that slave; the `touch_vendor`\n"
        "property keeps a copy of its own and does not change."));
    out.push_back(method<close, "DeviceContext.close">(
        "close($self)\n--\n\n"
        "Close the device connection and release resources.\n\n"
        "For Modbus: closes the serial port.\n"
        "For CAN/CANFD: use `close_device_handler()` instead which also closes ZQWL."));
}

// Every file that adds methods to the class.
// clang-format off
constexpr void (*kMethodProviders[])(std::vector<CallableDef>&) = {
    &device_own_methods,
    &system_methods,
    &control_methods,
    &trajectory_methods,
    &motor_methods,
    &finger_methods,
    &touch_methods,
};
// clang-format on

// Everything the class is made of, built once; the interpreter keeps
// pointers into these arrays for the life of the process.
struct ClassParts {
    std::vector<CallableDef> methods;
    std::vector<PropertyDef> properties;
    CallableDef constructor;
    std::vector<PyMethodDef> method_defs;
    std::vector<PyGetSetDef> getset;
    std::vector<PyType_Slot> slots;
    PyType_Spec spec{};
};

const ClassParts& class_parts() {
    static ClassParts* parts = [] {
        auto* p = new ClassParts{};
        for (auto provide : kMethodProviders) provide(p->methods);
        p->properties = {
            read_write_property<get_touch_vendor, set_touch_vendor, "touch_vendor", "vendor">(
                kTouchVendorDoc),
            read_only_property<is_mock, "is_mock">(kIsMockDoc),
            read_write_property<get_slave_id, set_slave_id, "slave_id">(kSlaveIdDoc),
        };
        p->constructor = constructor_stub<device_new, "DeviceContext.__new__">();
        return p;
    }();
    return *parts;
}

PyObject* build_class() {
    auto& parts = const_cast<ClassParts&>(class_parts());
    for (const CallableDef& m : parts.methods) parts.method_defs.push_back(m.def);
    parts.method_defs.push_back({nullptr, nullptr, 0, nullptr});
    for (const PropertyDef& p : parts.properties) parts.getset.push_back(p.def);
    parts.getset.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
    parts.slots = {
        {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_cell<PyDeviceContext>)},
        {Py_tp_doc, const_cast<char*>(kClassDoc)},
        {Py_tp_methods, parts.method_defs.data()},
        {Py_tp_getset, parts.getset.data()},
        {Py_tp_new,
         reinterpret_cast<void*>(constructor_slot<device_new, "DeviceContext.__new__">())},
        {0, nullptr},
    };
    parts.spec = PyType_Spec{"dn_talu7_sdk.main_mod.DeviceContext",
                             static_cast<int>(sizeof(PyCell<PyDeviceContext>)), 0,
                             Py_TPFLAGS_DEFAULT, parts.slots.data()};
    return PyType_FromSpec(&parts.spec);
}

std::string device_context_stub() {
    const ClassParts& parts = class_parts();
    ClassStub stub{};
    stub.name = "DeviceContext";
    stub.doc = kClassDoc;
    stub.constructor = parts.constructor;
    stub.methods = parts.methods;
    for (const PropertyDef& p : parts.properties) stub.properties.push_back(p.stub);
    return class_stub(stub);
}

}  // namespace

asio::awaitable<AsyncMutex::Guard> lock_context(Locked<DeviceContext>& ctx) {
    AsyncMutex::Guard guard = co_await ctx.mutex.lock();
    // The lock may be handed over just as the caller cancels: the guard goes
    // (and with it the lock) instead of the exchange starting late.
    if (co_await awaitable_cancelled()) throw asio::system_error(asio::error::operation_aborted);
    co_return guard;
}

PyDeviceContext PyDeviceContext::from_context(DeviceContext ctx) {
    PyDeviceContext out;
    out.collision_snapshot = ctx.collision_snapshot;
    out.auto_clear_times = ctx.auto_clear_table;
    out.servo_drag_targets = ctx.servo_drag_target_cache;
    out.current_slave = ctx.current_slave_view;
    out.touch_vendor = ctx.slave_touch_vendor(ctx.current_slave);
    out.context = make_shared_context(std::move(ctx));
    out.link_release = std::make_shared<LinkRelease>(out.context);
    return out;
}

namespace {
asio::awaitable<void> release_dropped(SharedDeviceContext ctx) {
    auto guard = co_await ctx->mutex.lock();
    end_servo_drag_streams(ctx->value);
}
}  // namespace

LinkRelease::~LinkRelease() {
    SharedDeviceContext held = context_.lock();
    if (!held) return;  // nothing else held it: destroyed, its port closed
    try {
        (void)spawn_on(main_runtime(), release_dropped(std::move(held)));
    } catch (...) {
        // No runtime (a forked child): no task runs here, and none holds the context.
    }
}

PyObject* device_context_type() {
    static PyObject* type = nullptr;  // the interpreter lock serialises the first use
    if (type == nullptr) type = build_class();
    return type;
}

PyObject* create_device_object(PyTypeObject* type, PyDeviceContext value) {
    return alloc_cell(type, std::move(value));
}

std::optional<CtxArg> CtxArg::from_self(PyObject* self) {
    // The interpreter has checked the receiver's class before calling a method.
    const PyDeviceContext& dev = native(self);
    return CtxArg{dev.context, dev.collision_snapshot, dev.auto_clear_times,
                  dev.servo_drag_targets};
}

bool Convert<ContextParam>::from_py(PyObject* obj, ContextParam& out) {
    PyObject* type = device_context_type();
    if (type == nullptr) return false;
    if (!require_instance(obj, type, "DeviceContext")) return false;
    out.value = *CtxArg::from_self(obj);
    return true;
}

PyObject* Convert<PyDeviceContext>::to_py(const PyDeviceContext& value) {
    PyObject* type = device_context_type();
    if (type == nullptr) return nullptr;
    return create_device_object(reinterpret_cast<PyTypeObject*>(type), value);
}

void device_entries(EntrySink& sink) {
    sink.add(ClassEntry{"DeviceContext", &device_context_type, &device_context_stub});
}

}  // namespace talu7::py
