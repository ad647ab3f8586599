/*
 * Builds the part of the Python binding table that deals with touch sensing: touch_methods appends
 * one CallableDef per DeviceContext method to the caller's list. An awaited call lands in a
 * coroutine generated by OnContext, waits for the context lock, runs the library operation and
 * hands its Result back as it came. Two entries take another path: the output mode read of all
 * matrix modules passes through an adapter that turns a bool into an enum, and the motor API query
 * is a plain function bound as a blocking method. Nothing is stored here; the shared state is the
 * device context behind self.ctx.
 */
#include "python/api/touch_talu7.hpp"

#include "orvik/api/talu7_touch.hpp"
#include "python/context_lock.hpp"
#include "python/data_classes_py.hpp"
#include "python/enums_py.hpp"
#include "python/py_device.hpp"
#include "python/signed_doc.hpp"

namespace talu7::py {

namespace {

// The shape of every awaited touch method: the body takes the context lock and
// runs the touch operation of the same name, which makes the checks, routes
// the request and keeps the slave's caches.
template <auto Op>
struct OnContext;

// Takes the result type and the extra parameters from the operation's own signature, so a table
// line never spells out C++ types. The primary template is only declared: an operation that is not
// an awaitable taking (DeviceContext&, uint8_t, ...) matches nothing and fails to compile instead
// of being bound wrongly.
template <class T, class... Args,
          asio::awaitable<Result<T>> (*Op)(DeviceContext&, uint8_t, Args...)>
struct OnContext<Op> {
    // The parameters are taken by value because this is a coroutine: they live in its frame and
    // stay valid while it is suspended, first on the lock and then on the operation.
    static asio::awaitable<Result<T>> body(CtxArg self, uint8_t slave_id, Args... args) {
        // The guard is a local of the coroutine, so the lock is held until the operation has
        // finished, across all of its suspensions. Calling Op before this line would let two
        // awaited methods interleave on one context.
        auto guard = co_await self.lock();
        co_return co_await Op(self.ctx->value, slave_id, args...);
    }
};

// The operation answers "force output or not"; Python sees the enum.
TouchResult<MatrixTouchOutputMode> matrix_output_mode(DeviceContext& ctx, uint8_t slave_id) {
    // Only a successful answer is mapped to the enum; an error is moved out and returned
    // unchanged, so Python sees the same failure as from a directly bound operation.
    auto force = co_await get_matrix_touch_output_mode(ctx, slave_id);
    if (!force) co_return fail(std::move(force).error());
    co_return *force ? MatrixTouchOutputMode::Force : MatrixTouchOutputMode::AdcValue;
}

// Every hand model answers True. The method still waits its turn for the
// context like the others, and refuses slave ids without an entry first.
Result<bool> uses_motor_api(DeviceContext& /*ctx*/, uint8_t /*slave_id*/) {
    return true;
}

}  // namespace

// One table line: the method "talu7_<op>" over the operation <op>.
#define T7_TOUCH(op, ...) method<OnContext<op>::body, "DeviceContext.talu7_" #op, __VA_ARGS__>
// The text pieces are string literals that the compiler joins with their neighbours into one doc
// text. The argument pieces carry no newline at their end, so each use adds "\n" or "\n\n" itself;
// T7_PREFER does end with one.
#define T7_MODULE_ARG "    module_id: Touch module ID (0~10)"
#define T7_SHORT_MODULE_ARG "    module_id: 0~10"
#define T7_TARE_COMMAND_ARG \
    "    command: PressureTouchForceTareCommand (Clear = 2, RestoreFactory = 3)"
#define T7_PREFER "Prefer vendor-specific APIs for new code when the target sensor type is known:\n"

// A line such as T7_TOUCH(get_touch_summary, "slave_id") becomes
// method<OnContext<get_touch_summary>::body, "DeviceContext.talu7_get_touch_summary", "slave_id">.
// Renaming an operation therefore renames the Python method too. The quoted names stand for the
// operation's parameters after the context, in the same order.
void touch_methods(std::vector<CallableDef>& out) {
    // Enable and calibration.
    out.push_back(T7_TOUCH(set_all_touch_modules_enabled, "slave_id", "bits")(
        signed_doc<
            "Enable or disable all 11 touch modules at once.\n\n"
            "Args:\n"
            "    bits: A 16-bit mask where bits 0~10 map to modules 0~10. 1 = on, 0 = off.">));
    // The mask reads the same way as the one the setter takes: 0x0005 means that modules 0 and 2
    // are on, and 0x07FF means that all 11 are.
    out.push_back(T7_TOUCH(get_all_touch_modules_enabled, "slave_id")(
        signed_doc<"Read the enable state of all 11 touch modules.\n\n"
                   "Returns a 16-bit mask where bits 0~10 map to modules 0~10. 1 = enabled, 0 = "
                   "disabled.">));
    out.push_back(T7_TOUCH(set_touch_module_enabled, "slave_id", "module_id",
                           "enabled")(signed_doc<"Enable or disable a single touch module.\n\n"
                                                 "Args:\n" T7_MODULE_ARG "\n"
                                                 "    enabled: True to enable, False to disable">));
    out.push_back(T7_TOUCH(get_touch_module_enabled, "slave_id", "module_id")(
        signed_doc<"Read the enable state of a single touch module.\n\n"
                   "Args:\n" T7_MODULE_ARG "\n\n"
                   "Returns: True if enabled, False otherwise">));
    // The routing described in the text happens inside the operation; this entry only forwards
    // slave_id. The vendor-specific methods named there are bound further down.
    out.push_back(T7_TOUCH(calibrate_touch_zero, "slave_id")(
        signed_doc<
            "Calibrate touch zero for the current touch vendor.\n\n"
            "Routing:\n"
            "    Pressure Touch: writes 4011 = 1.\n"
            "    Matrix Touch: sends MatrixTouchTareCommand.Tare to all modules.\n\n" T7_PREFER
            "    talu7_calibrate_pressure_touch_zero\n"
            "    talu7_set_matrix_touch_tare">));
    // By the register rule in the text, module 0 uses 4012 and module 10 uses 4022, right after
    // 4011, which serves all modules together.
    out.push_back(T7_TOUCH(calibrate_touch_zero_single, "slave_id", "module_id")(
        signed_doc<
            "Calibrate one touch module zero for the current touch vendor.\n\n"
            "Args:\n" T7_SHORT_MODULE_ARG "\n\n"
            "Routing:\n"
            "    Pressure Touch: writes 4012 + module_id = 1.\n"
            "    Matrix Touch: sends MatrixTouchTareCommand.Tare to the module.\n\n" T7_PREFER
            "    talu7_calibrate_pressure_touch_module_zero\n"
            "    talu7_set_matrix_touch_module_tare">));
    out.push_back(T7_TOUCH(calibrate_pressure_touch_zero, "slave_id")(
        signed_doc<"Calibrate Pressure touch pressure zero for all modules.\n\n"
                   "Register: 4011, write 1">));
    out.push_back(T7_TOUCH(calibrate_pressure_touch_module_zero, "slave_id", "module_id")(
        signed_doc<"Calibrate Pressure touch pressure zero for one module.\n\n"
                   "Args:\n" T7_SHORT_MODULE_ARG "\n\n"
                   "Register: 4012 + module_id, write 1">));
    out.push_back(T7_TOUCH(set_pressure_touch_force_tare, "slave_id", "command")(
        signed_doc<"Send a Pressure touch regional force tare command to all modules.\n\n"
                   "Args:\n" T7_TARE_COMMAND_ARG "\n\n"
                   "Register: 4025">));
    // Here the offset starts one register after the all-modules command at 4025: module 3 is 4029
    // and module 10 is 4036.
    out.push_back(T7_TOUCH(
        set_pressure_touch_module_force_tare, "slave_id", "module_id",
        "command")(signed_doc<"Send a Pressure touch regional force tare command to one module.\n\n"
                              "Args:\n" T7_SHORT_MODULE_ARG "\n" T7_TARE_COMMAND_ARG "\n\n"
                              "Register: 4026 + module_id">));

    // Touch data and how the sensors report it.
    out.push_back(T7_TOUCH(get_touch_summary, "slave_id")(
        signed_doc<"Read Talu7 touch summary data.\n\n"
                   "Returns 42 u16 values:\n"
                   "    [0] palm, [1] thumb tip 1, [2] thumb tip 2...">));
    out.push_back(T7_TOUCH(get_touch_module_data, "slave_id", "module_id")(
        signed_doc<"Read tactile array data for a single Talu7 touch module.">));
    // Summary and arrays are fetched in one operation under one hold of the lock. Asking for them
    // with separate calls gives the lock up in between, so another method could run there.
    out.push_back(T7_TOUCH(get_all_touch_data, "slave_id")(
        signed_doc<"Read all Talu7 touch data (summary + all 11 module arrays).\n\n"
                   "Returns:\n"
                   "    Talu7TouchData struct containing summary (List[int]) and modules "
                   "(List[List[int]])">));
    out.push_back(T7_TOUCH(set_touch_data_type, "slave_id", "data_type")(
        signed_doc<"Set the data type for Talu7 touch sensor reading.\n\n"
                   "Args:\n"
                   "    data_type: `TouchDataMode` (TactileArray = 0, ForceSummary = 1)">));
    out.push_back(T7_TOUCH(get_touch_data_type, "slave_id")(
        signed_doc<"Read the Talu7 touch data type configuration.">));
    // The Python parameter is called data_type, as in talu7_set_touch_data_type, but it takes a
    // different enum. This one selects the kind of value the modules report, the other one chooses
    // between tactile arrays and force summary.
    out.push_back(T7_TOUCH(set_touch_module_value_type, "slave_id", "data_type")(
        signed_doc<
            "Set the module data value type for Talu7 touch sensor reading.\n\n"
            "Args:\n"
            "    data_type: `TouchModuleValueType` (AdcValue = 0, RawValue = 1, Force = 2)">));
    out.push_back(T7_TOUCH(get_touch_module_value_type, "slave_id")(
        signed_doc<"Read the Talu7 touch module data value type configuration.">));
    // Not a T7_TOUCH line because uses_motor_api is no coroutine and would not match OnContext.
    // BeforeWait::SlaveEntry asks for the slave id check ahead of the wait for the context.
    out.push_back(blocking_method<uses_motor_api, BeforeWait::SlaveEntry,
                                  "DeviceContext.talu7_uses_motor_api", "slave_id">(
        signed_doc<"Check if device uses Talu7 Motor API (Talu7 protocol, MIT control).\n\n"
                   "Returns:\n"
                   "    True if uses Talu7 Motor API.">));

    // The matrix module block, whatever the cached vendor.
    out.push_back(T7_TOUCH(get_matrix_touch_module_serial_number, "slave_id",
                           "module_id")(signed_doc<"Read a Matrix touch module serial number.">));
    out.push_back(T7_TOUCH(get_all_matrix_touch_module_serial_numbers,
                           "slave_id")(signed_doc<"Read all Matrix touch module serial numbers.">));
    out.push_back(T7_TOUCH(restart_matrix_touch_modules,
                           "slave_id")(signed_doc<"Restart all Matrix touch modules.">));
    out.push_back(T7_TOUCH(restart_matrix_touch_module, "slave_id",
                           "module_id")(signed_doc<"Restart one Matrix touch module.">));
    out.push_back(T7_TOUCH(get_matrix_touch_module_point_count, "slave_id",
                           "module_id")(signed_doc<"Read one Matrix touch module point count.">));
    out.push_back(T7_TOUCH(get_all_matrix_touch_module_point_counts,
                           "slave_id")(signed_doc<"Read all Matrix touch module point counts.">));
    out.push_back(T7_TOUCH(set_matrix_touch_output_mode, "slave_id",
                           "mode")(signed_doc<"Set all Matrix touch modules output mode.">));
    out.push_back(T7_TOUCH(set_matrix_touch_module_output_mode, "slave_id", "module_id",
                           "mode")(signed_doc<"Set one Matrix touch module output mode.">));
    // Written out in full because the body is the adapter and not an operation of the library:
    // T7_TOUCH would name the method after the adapter, "talu7_matrix_output_mode", and Python
    // callers would lose the expected name.
    out.push_back(method<OnContext<matrix_output_mode>::body,
                         "DeviceContext.talu7_get_matrix_touch_output_mode", "slave_id">(
        signed_doc<"Read all Matrix touch modules output mode.">));
    // The read of a single module needs no adapter: it is bound directly and returns what its
    // operation returns.
    out.push_back(T7_TOUCH(get_matrix_touch_module_output_mode, "slave_id",
                           "module_id")(signed_doc<"Read one Matrix touch module output mode.">));
    out.push_back(T7_TOUCH(set_matrix_touch_tare, "slave_id", "command")(
        signed_doc<"Send Matrix touch tare command to all modules.">));
    out.push_back(T7_TOUCH(set_matrix_touch_module_tare, "slave_id", "module_id",
                           "command")(signed_doc<"Send Matrix touch tare command to one module.">));
    out.push_back(T7_TOUCH(get_matrix_touch_tare_status,
                           "slave_id")(signed_doc<"Read Matrix touch global tare status.">));
    out.push_back(T7_TOUCH(get_matrix_touch_module_tare_status, "slave_id",
                           "module_id")(signed_doc<"Read one Matrix touch module tare status.">));
    out.push_back(T7_TOUCH(get_all_matrix_touch_module_tare_statuses,
                           "slave_id")(signed_doc<"Read all Matrix touch module tare statuses.">));
}

#undef T7_PREFER
#undef T7_TARE_COMMAND_ARG
#undef T7_SHORT_MODULE_ARG
#undef T7_MODULE_ARG
#undef T7_TOUCH

}  // namespace talu7::py
