/*
 * Connects Python's DeviceContext to the engine calls that read a hand's identity and run or abort
 * its firmware update. The identity methods are coroutines that take the context lock, await one
 * engine call and hand its result on. The start methods all end in run_update, which holds that
 * same lock for the whole transfer and passes the engine two observers that print each event and
 * then call into Python. The abort stays outside the lock so that it can reach a transfer in
 * progress. system_methods ties these functions to their Python names, parameter names and docs.
 */
#include "python/api/system.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "orvik/api/device_info.hpp"
#include "orvik/config.hpp"
#include "orvik/device.hpp"
#include "orvik/device_ota.hpp"
#include "python/bridge.hpp"
#include "python/callback.hpp"
#include "python/data_classes_py.hpp"
#include "python/enums_py.hpp"
#include "python/py_device.hpp"
#include "python/signed_doc.hpp"

namespace talu7::py {

namespace {

// ---------------------------------------------------------------------------
// Identity.

asio::awaitable<Result<std::string>> talu7_get_device_sn(CtxArg self, uint8_t slave_id) {
    // The guard is a local of the coroutine, so the lock stays held across the awaits below. The
    // serial read and the type write that depends on it are thus one step for other users of the
    // lock.
    auto guard = co_await self.lock();
    DeviceContext& ctx = self.ctx->value;
    auto serial = co_await get_device_sn(ctx, slave_id);
    // A failed read returns before the write below, so the stored hardware type stays as it was.
    if (!serial) co_return serial;
    // Unlike the full identity read, an empty or unknown number resets the type.
    const OrvikHardwareType type = hardware_type_from_sn(*serial);
    // The id selects the slot written on the next line, so it must pass this check first. An id
    // that fails it gives the caller the error, even though a serial was read.
    if (auto valid = DeviceContext::check_slave_id(slave_id); !valid) co_return fail(valid.error());
    ctx.set_slave_hardware_type(slave_id, static_cast<uint8_t>(type));
    co_return serial;
}

asio::awaitable<Result<DeviceInfo>> talu7_get_device_info(CtxArg self, uint8_t slave_id) {
    auto guard = co_await self.lock();
    // No hardware type is stored here, in contrast to talu7_get_device_sn; by the doc registered
    // below, that happens inside get_device_info.
    co_return co_await get_device_info(self.ctx->value, slave_id);
}

// Two names for one behaviour; they differ only in their documentation.
asio::awaitable<Result<TouchVendor>> get_touch_vendor(CtxArg self, uint8_t slave_id) {
    // A caller waits here while another locked method runs, and that includes a whole firmware
    // update.
    auto guard = co_await self.lock();
    co_return co_await detect_touch_vendor(self.ctx->value, slave_id);
}

asio::awaitable<Result<std::string>> talu7_get_device_fw_version(CtxArg self, uint8_t slave_id) {
    auto guard = co_await self.lock();
    // The version goes out as the engine's text, with no parsing or comparison on this side.
    co_return co_await get_device_fw_version(self.ctx->value, slave_id);
}

// The result is a bare number and not an enum object, so Python sees an int whose meaning stands
// only in the registered doc.
asio::awaitable<Result<uint8_t>> talu7_get_hand_type(CtxArg self, uint8_t slave_id) {
    auto guard = co_await self.lock();
    co_return co_await get_hand_type(self.ctx->value, slave_id);
}

// ---------------------------------------------------------------------------
// Firmware update.

constexpr uint64_t kDefaultWaitSecs = 5;

// Written with C stdio on fd 1 and flushed at once: the lines belong to the
// process's output, next to whatever the program prints itself.
void write_stdout(const std::string& text) {
    // The length is passed explicitly, so the text needs no terminator. The flush that follows
    // matters for progress lines: they end without a newline, and a line-buffered stdout would
    // hold them back.
    std::fwrite(text.data(), 1, text.size(), stdout);
    (void)std::fflush(stdout);  // nothing sensible to do when the terminal is gone
}

// Runs `call` on the caller's callable, if one was given, with the
// interpreter lock taken; whatever it returns or raises is dropped, so a
// failing callback never disturbs the update.
template <class Call>
void notify(const std::optional<SharedObject>& callable, Call call) {
    // Without a callable the interpreter lock is not requested at all, so an update with no
    // observers never waits for Python threads here.
    if (!callable) return;
    // Skipped once the interpreter is shutting down.
    (void)with_gil([&] {
        // The callable is used only inside this section, where the interpreter lock is held.
        call(callable->get());
        // Must run under the same hold of the interpreter lock as the call. An exception left set
        // on this thread would surface later in some unrelated Python call.
        PyErr_Clear();
    });
}

// The engine's observers for one update of `slave_id`: each writes its line
// to the process's standard output, then calls the caller's callable, if any.
DfuStateObserver dfu_state_adapter(uint8_t slave_id, std::optional<SharedObject> on_state) {
    // Both captures are by value because the observer outlives this function: the engine keeps
    // calling it during the transfer. The mutable-looking move only shifts the reference into the
    // closure.
    return [slave_id, on_state = std::move(on_state)](uint8_t state) {
        // The leading newline steps off the progress line, which is rewritten in place and has no
        // newline of its own.
        write_stdout(
            fmt::format("\n[DFU] slave_id={} state={}\n", slave_id, dfu_state_name(state)));
        // Python gets the raw state number; the readable name from dfu_state_name goes to standard
        // output only.
        notify(on_state, [&](PyObject* callable) {
            (void)call_python_slave_state_callback(callable, slave_id, state);
        });
    };
}

DfuProgressObserver dfu_progress_adapter(uint8_t slave_id,
                                         std::optional<SharedObject> on_progress) {
    return [slave_id, on_progress = std::move(on_progress)](float fraction) {
        // Only the printed line uses percent. A fraction of 0.5 prints as 50.0%, while the
        // callable below receives 0.5.
        const float percent = fraction * 100.0f;
        // The carriage return makes each step overwrite the last one, and the trailing spaces
        // blank out leftovers of a longer line.
        write_stdout(fmt::format("\r[DFU] slave_id={} progress={:.1f}%      ", slave_id, percent));
        notify(on_progress, [&](PyObject* callable) {
            // The format reads a C int and a C double from the variable arguments, so the casts
            // must stay in step with it. The result is a two-item tuple.
            Ref args = Ref::steal(
                Py_BuildValue("(id)", static_cast<int>(slave_id), static_cast<double>(fraction)));
            // The call's result is owned by a temporary Ref and released at once. If the tuple
            // could not be built the call is skipped, and notify clears the pending error in
            // either case.
            if (args) (void)Ref::steal(PyObject_CallObject(callable, args.get()));
        });
    };
}

// The parameters every start method shares; the target comes from the method.
asio::awaitable<Result<void>> run_update(CtxArg self, uint8_t slave_id, std::string file_path,
                                         OtaTarget target, std::optional<uint64_t> wait_secs,
                                         std::optional<SharedObject> on_state,
                                         std::optional<SharedObject> on_progress) {
    // A hand left mid-update waits for data that never comes: the exit stops
    // an update as a cancel does, with the abort, whoever holds its future.
    if (!co_await stop_at_interpreter_exit()) co_return fail(kShutdownMessage);
    // Taken after the exit handling above, so an update still queued for the lock is covered too.
    // It is then held until the transfer ends, which keeps other locked methods off the context
    // meanwhile.
    auto guard = co_await self.lock();
    // An absent wait_secs becomes 5, but an explicit 0 stays 0, since value_or replaces only a
    // missing value.
    co_return co_await start_dfu_talu7(self.ctx->value, slave_id, std::move(file_path), target,
                                       wait_secs.value_or(kDefaultWaitSecs),
                                       dfu_state_adapter(slave_id, std::move(on_state)),
                                       dfu_progress_adapter(slave_id, std::move(on_progress)));
}

using Callback = Required<std::optional<SharedObject>>;
using WaitSecs = Required<std::optional<uint64_t>>;

// The target is a template argument, so each Python start method is its own instantiation with the
// same parameter list and needs no target from the caller.
template <OtaTarget Target>
asio::awaitable<Result<void>> start_update(CtxArg self, uint8_t slave_id, std::string file_path,
                                           WaitSecs wait_secs, Callback on_dfu_state,
                                           Callback on_dfu_progress) {
    // Not a coroutine itself: it hands on the awaitable of run_update. That works because
    // run_update takes its parameters by value, so its own frame owns them after this function has
    // returned.
    return run_update(std::move(self), slave_id, std::move(file_path), Target, wait_secs.value,
                      std::move(on_dfu_state.value), std::move(on_dfu_progress.value));
}

// The update target as `talu7_start_dfu_with_target` takes it: an integer
// 0..255, or an object whose `int_value` is one (OtaTarget and the other
// enum classes). No range check: the hand decides what it accepts. It is
// converted after the other parameters, so their errors come first.
struct TargetArg {
    // Overwritten by the converter below; it becomes an OtaTarget only through the cast in
    // start_update_with_target.
    uint8_t value = 0;
};

asio::awaitable<Result<void>> start_update_with_target(CtxArg self, uint8_t slave_id,
                                                       std::string file_path,
                                                       Last<TargetArg> target, WaitSecs wait_secs,
                                                       Callback on_dfu_state,
                                                       Callback on_dfu_progress) {
    // The cast does not check for a named enumerator, so a number such as 200 still goes on to the
    // engine.
    return run_update(std::move(self), slave_id, std::move(file_path),
                      static_cast<OtaTarget>(target.value.value), wait_secs.value,
                      std::move(on_dfu_state.value), std::move(on_dfu_progress.value));
}

// The abort needs no link: it holds no reference to the device context.
struct NoContext {
    // Tells the binding layer that this self argument keeps no Python object alive.
    static constexpr bool holds_python = false;
    // Ignores the object and cannot come back empty, so no state of the context can refuse an
    // abort at this point.
    static std::optional<NoContext> from_self(PyObject* /*self*/) { return NoContext{}; }
};

// run_update holds the context lock until the transfer is over. An abort that waited for that lock
// would arrive only when there was nothing left to stop, so the update is found by slave_id alone.
asio::awaitable<Result<void>> talu7_abort_dfu(NoContext /*self*/, uint8_t slave_id) {
    // Success is reported once this returns, with no word on whether an update was running.
    co_await abort_dfu(slave_id);
    co_return ok();
}

}  // namespace

// Sits outside the unnamed namespace because a specialisation belongs in the namespace of its
// template. It must also come before system_methods, where binding the target parameter first uses
// it.
template <>
struct Convert<TargetArg> {
    // Returns true with `out` filled, or false with a Python error set.
    static bool from_py(PyObject* obj, TargetArg& out) {
        // Plain integers are settled here. For 300 this fails, the lookup below finds no int_value
        // on an int, and the caller gets the ValueError about the target type.
        if (Convert<uint8_t>::from_py(obj, out.value)) return true;
        // The failed attempt left an error set, and Python code must not be entered with one
        // pending.
        PyErr_Clear();
        Ref number = Ref::steal(PyObject_GetAttrString(obj, "int_value"));
        if (!number) {
            // Drops the lookup's own error so that the clearer ValueError takes its place.
            PyErr_Clear();
            raise(PyExc_ValueError, "Invalid target type, must be OtaTarget or integer");
            return false;
        }
        // An int_value that does not fit in a byte fails here with the integer converter's error,
        // not with the message above.
        return Convert<uint8_t>::from_py(number.get(), out.value);
    }
    // Names OtaTarget alone for the signature, though from_py takes any object with a fitting
    // int_value.
    static std::string param_type() { return "typing.Union[OtaTarget, builtins.int]"; }
};

// A reader's doc: summary, its one argument and its result.
#define T7_READER_DOC(summary, returns) \
    summary "\n\nArgs:\n    slave_id: The slave ID of the device\n\nReturns:\n    " returns
// Shared by both touch vendor entries, whose docs differ only in the Args section. Adjacent string
// literals join into one, which is what lets these pieces be combined inside signed_doc.
#define T7_VENDOR_SUMMARY                                                                       \
    "Get Talu7 tactile register vendor type.\n\n"                                               \
    "SeerisTouch is identified by hardware type (`OrvikHardwareType.Talu7QoralSeerisTouch`),\n" \
    "not by TouchVendor."
#define T7_VENDOR_RETURNS "TouchVendor enum (Unknown = 0, Pressure = 1, Matrix = 2)"

// Appends to `out` and leaves earlier entries alone. The names after the Python name follow the
// C++ parameters after self, so a changed signature needs its list changed as well.
void system_methods(std::vector<CallableDef>& out) {
    out.push_back(method<talu7_get_device_info, "DeviceContext.talu7_get_device_info", "slave_id">(
        signed_doc<T7_READER_DOC(
            "Get device information (serial number, firmware version, hardware type)\n\n"
            "IMPORTANT: This method should be called after connecting to the device.\n"
            "It automatically sets the hardware type (hw_type) internally based on the\n"
            "device's serial number. This is required for touch-related APIs to work\n"
            "correctly, especially for CAN/CANFD protocols.\n\n"
            "NOTE: If the SN is not recognized, manually set a Talu7 hardware type with\n"
            "`set_hardware_type()`.\n"
            "Use `set_hardware_type()` to manually override if needed.",
            "DeviceInfo object containing serial_number, firmware_version, "
            "hardware_type")>));
    out.push_back(method<get_touch_vendor, "DeviceContext.get_touch_vendor", "slave_id">(
        signed_doc<T7_VENDOR_SUMMARY "\n\nReturns:\n    " T7_VENDOR_RETURNS>));
    out.push_back(method<get_touch_vendor, "DeviceContext.talu7_get_touch_vendor", "slave_id">(
        signed_doc<T7_READER_DOC(T7_VENDOR_SUMMARY, T7_VENDOR_RETURNS)>));
    out.push_back(method<talu7_get_device_sn, "DeviceContext.talu7_get_device_sn", "slave_id">(
        signed_doc<T7_READER_DOC("Get device serial number.", "str: Device serial number")>));
    out.push_back(method<talu7_get_device_fw_version, "DeviceContext.talu7_get_device_fw_version",
                         "slave_id">(
        signed_doc<T7_READER_DOC("Get device firmware version.", "str: Firmware version string")>));
    out.push_back(method<talu7_get_hand_type, "DeviceContext.talu7_get_hand_type", "slave_id">(
        signed_doc<T7_READER_DOC("Get device hand type (Left/Right).",
                                 "int: Hand type mapped to SkuType (1: Right, 2: Left)")>));
#undef T7_VENDOR_RETURNS
#undef T7_VENDOR_SUMMARY
#undef T7_READER_DOC

// Must keep the order of start_update's parameters after self; each start method without a target
// argument uses it.
#define T7_START_PARAMS "slave_id", "file_path", "wait_secs", "on_dfu_state", "on_dfu_progress"
// Every argument is required; the observers and wait_secs may be None.
#define T7_OBSERVER_ARGS                                                                    \
    "    on_dfu_state: None, or called as on_dfu_state(slave_id, state) at each state\n"    \
    "        change, state an int numbered as DfuState\n"                                   \
    "    on_dfu_progress: None, or called as on_dfu_progress(slave_id, fraction) at each\n" \
    "        progress step, fraction the share sent (0.0 to 1.0)\n\n"                       \
    "Every argument is required (wait_secs and the observers may be None). Each state\n"    \
    "change and progress step is also written to standard output as a \"[DFU]\" line.\n\n"
    out.push_back(method<start_update<OtaTarget::MainFw>, "DeviceContext.talu7_start_dfu",
                         T7_START_PARAMS>(
        signed_doc<
            "Start Talu7 firmware upgrade over Modbus RTU or CANFD.\n"
            "Note: Modbus OTA is only supported on Talu7 firmware >= 0.0.4.\n\n"
            "Cancelled once the start command went out, or still running at "
            "interpreter exit, it sends the hand the abort command, then reports "
            "Aborted; the exit waits up to 5 s for that.\n\n"
            "Args:\n"
            "    slave_id: Device slave ID\n"
            "    file_path: Firmware file path (read whole before the update starts; "
            "at most 64 MiB)\n"
            "    wait_secs: Reserved wait seconds parameter for compatibility\n" T7_OBSERVER_ARGS
            "Returns:\n"
            "    None when the transfer completes successfully">));
    // The same instantiation as talu7_start_dfu, so the two names cannot drift apart in behaviour.
    out.push_back(
        method<start_update<OtaTarget::MainFw>, "DeviceContext.start_dfu", T7_START_PARAMS>(
            signed_doc<"Compatibility alias for older examples.">));
    // Spells out its names because target sits third, between file_path and wait_secs, where the
    // shared list has no place for it.
    out.push_back(method<start_update_with_target, "DeviceContext.talu7_start_dfu_with_target",
                         "slave_id", "file_path", "target", "wait_secs", "on_dfu_state",
                         "on_dfu_progress">(
        signed_doc<
            "Start Talu7 firmware or resource upgrade with target type (V1.1+).\n\n"
            "Cancelled once the start command went out, or still running at "
            "interpreter exit, it sends the hand the abort command, then reports "
            "Aborted; the exit waits up to 5 s for that.\n\n"
            "Args:\n"
            "    slave_id: Device slave ID\n"
            "    file_path: Firmware or resource file path (read whole before the "
            "update starts; at most 64 MiB)\n"
            "    target: OtaTarget enum or integer (0=MainFw, 1=Image, 2=MotorFw)\n"
            "    wait_secs: Reserved wait seconds parameter for compatibility\n" T7_OBSERVER_ARGS
            "Returns:\n"
            "    None when the transfer completes successfully">));
    // Also the MainFw instantiation: it behaves exactly like talu7_start_dfu, and only the name
    // and doc differ.
    out.push_back(method<start_update<OtaTarget::MainFw>, "DeviceContext.talu7_start_mcu_dfu",
                         T7_START_PARAMS>(
        signed_doc<"Start Talu7 Main Board MCU firmware upgrade (V1.1+).">));
    out.push_back(
        method<start_update<OtaTarget::Image>, "DeviceContext.talu7_start_image_dfu",
               T7_START_PARAMS>(signed_doc<"Start Talu7 Image resource pack upgrade (V1.1+).">));
    out.push_back(
        method<start_update<OtaTarget::MotorFw>, "DeviceContext.talu7_start_motor_dfu",
               T7_START_PARAMS>(signed_doc<"Start Talu7 Motor board firmware upgrade (V1.1+).">));
#undef T7_OBSERVER_ARGS
#undef T7_START_PARAMS
    // Takes just the slave id, and its NoContext self is what frees it from the context lock.
    out.push_back(method<talu7_abort_dfu, "DeviceContext.talu7_abort_dfu", "slave_id">(
        signed_doc<"Abort the current Talu7 DFU transfer.">));
}

}  // namespace talu7::py
