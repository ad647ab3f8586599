/*
 * Fills the table of Python methods that command and read the motors, singly or all at once. Each
 * entry binds one native operation through `locked`, which takes the context lock, runs the
 * operation on the context and lets the lock go when the coroutine ends, whether by result or by
 * exception. Nothing is kept here between calls: the shared state is the device context, and its
 * lock puts these methods in turn with the others bound the same way. List lengths aren't checked
 * in this layer, unlike those of the finger commands, so a short list reaches the operation.
 */
#include "python/api/motor_talu7.hpp"

#include "orvik/api/talu7_motor.hpp"
#include "orvik/api/talu7_motor_motors.hpp"
#include "python/api/method_shapes.hpp"
#include "python/data_classes_py.hpp"
#include "python/signed_doc.hpp"

namespace talu7::py {

// What the all-motor commands do with a list of another length than 21.
#define T7_ALL_MOTORS_LENGTHS                                                     \
    "\n\nThe first n values (n up to 21) command motors 0 to n-1 and leave the\n" \
    "others' registers as they are: three values command motors 0-2, an empty\n"  \
    "list writes only the mode. Values past the 21st are not sent (a NaN among\n" \
    "them is still refused)."

void motor_methods(std::vector<CallableDef>& out) {
    // --- commands -------------------------------------------------------------------------------
    out.push_back(method<locked<set_motor_position>, "DeviceContext.talu7_set_motor_position",
                         "slave_id", "motor_id", "position_deg">(
        signed_doc<"Set target position for a single Talu7 motor (degrees).\n\n"
                   "Args:\n"
                   "    slave_id: Slave device ID\n"
                   "    motor_id: Motor index (0~22)\n"
                   "    position_deg: Target position in degrees, clamped to the joint's position\n"
                   "        limits (until the context reads the hand's, the defaults: 0 to 85 for a\n"
                   "        finger's MCP); a motor id above 20 has no joint: its value goes out as\n"
                   "        given">));
    // The name strings follow the operation's parameters after the context, and only their order
    // ties them together: two swapped names would still compile and mislabel the arguments. Ids 21
    // and 22 can be given here, while the all-motor lists stop at motor 20.
    out.push_back(method<locked<set_motor_velocity>, "DeviceContext.talu7_set_motor_velocity",
                         "slave_id", "motor_id", "velocity">(
        signed_doc<"Set target velocity for a single Talu7 motor (RPM).\n\n"
                   "Args:\n"
                   "    slave_id: Slave device ID\n"
                   "    motor_id: Motor index (0~22)\n"
                   "    velocity: Target velocity in RPM">));
    // The value has the type the operation declares, so the binding refuses a NaN while converting
    // it, before the lock is asked for.
    out.push_back(method<locked<set_motor_current>, "DeviceContext.talu7_set_motor_current",
                         "slave_id", "motor_id", "current">(
        signed_doc<"Set target current for a single Talu7 motor (mA).\n\n"
                   "Args:\n"
                   "    slave_id: Slave device ID\n"
                   "    motor_id: Motor index (0~22)\n"
                   "    current: Target current in mA">));
    // The gains come last in the argument list although the formula starts with them. With kp 2, a
    // position error of 5, kd 1, a velocity error of 3 and a current of 10, the formula gives 2 *
    // 5 + 1 * 3 + 10 = 23. With both gains at 0 only the current remains.
    out.push_back(method<locked<set_motor_mit>, "DeviceContext.talu7_set_motor_mit", "slave_id",
                         "motor_id", "position_deg", "velocity", "current", "kp", "kd">(
        signed_doc<"Full MIT mode control for a single Talu7 motor.\n"
                   "τ = Kp * (P_des - P_actual) + Kd * (V_des - V_actual) + T_ff\n\n"
                   "Args:\n"
                   "    slave_id: Slave device ID\n"
                   "    motor_id: Motor index (0~22)\n"
                   "    position_deg: Target position (degrees)\n"
                   "    velocity: Target velocity\n"
                   "    current: Feedforward current (mA)\n"
                   "    kp: Position stiffness (0~10)\n"
                   "    kd: Velocity damping (0~10)">));
    // Don't add an `exactly` check of 21 here: it would refuse the partial lists that the help
    // text promises to accept. A list the operation takes by const reference is still held by
    // value in the coroutine, so it lives until the operation has finished.
    out.push_back(method<locked<set_all_motor_positions>,
                         "DeviceContext.talu7_set_all_motor_positions", "slave_id", "positions">(
        signed_doc<"Set all Talu7 motor positions at once (degrees).\n\n"
                   "Args:\n"
                   "    slave_id: Slave device ID\n"
                   "    positions: List of 21 float positions in degrees" T7_ALL_MOTORS_LENGTHS>));
    out.push_back(method<locked<set_all_motor_velocities>,
                         "DeviceContext.talu7_set_all_motor_velocities", "slave_id", "velocities">(
        signed_doc<"Set all Talu7 motor velocities at once (RPM).\n\n"
                   "Args:\n"
                   "    slave_id: Slave device ID\n"
                   "    velocities: List of 21 float velocities in RPM" T7_ALL_MOTORS_LENGTHS>));
    // The last entry that uses the shared length text, which is undefined right after it. A new
    // all-motor list command has to go above that point.
    out.push_back(method<locked<set_all_motor_currents>,
                         "DeviceContext.talu7_set_all_motor_currents", "slave_id", "currents">(
        signed_doc<"Set all Talu7 motor currents at once (mA).\n\n"
                   "Args:\n"
                   "    slave_id: Slave device ID\n"
                   "    currents: List of 21 float currents" T7_ALL_MOTORS_LENGTHS>));
#undef T7_ALL_MOTORS_LENGTHS
    // One value and no motor id. `locked` accepts only functions that take a DeviceContext& first
    // and return an asio::awaitable, so binding anything else fails to compile.
    out.push_back(
        method<locked<set_calibration_current>, "DeviceContext.talu7_set_calibration_current",
               "slave_id", "current">(signed_doc<"Set Talu7 calibration current.">));
    out.push_back(
        method<locked<set_max_continuous_current>, "DeviceContext.talu7_set_max_continuous_current",
               "slave_id", "current">(signed_doc<"Set Talu7 max continuous current.">));
    // Takes no motor id, so the errors of a single motor can't be cleared through this method.
    out.push_back(
        method<locked<clear_motor_errors>, "DeviceContext.talu7_clear_motor_errors", "slave_id">(
            signed_doc<"Clear all Talu7 motor error states.">));

    // --- status reads ---------------------------------------------------------------------------
    out.push_back(
        method<locked<get_all_motor_positions>, "DeviceContext.talu7_get_all_motor_positions",
               "slave_id">(signed_doc<"Read all Talu7 motor positions (degrees).\n\n"
                                      "Returns:\n"
                                      "    List of 21 float positions">));
    // The whole read runs under one hold of the lock, so no other method bound through `locked` on
    // this context can send a command partway through it.
    out.push_back(
        method<locked<get_all_motor_velocities>, "DeviceContext.talu7_get_all_motor_velocities",
               "slave_id">(signed_doc<"Read all Talu7 motor velocities.\n\n"
                                      "Returns:\n"
                                      "    List of 21 float velocities">));
    out.push_back(
        method<locked<get_all_motor_currents>, "DeviceContext.talu7_get_all_motor_currents",
               "slave_id">(signed_doc<"Read all Talu7 motor currents (mA).\n\n"
                                      "Returns:\n"
                                      "    List of 21 float currents">));
    // Status and error codes are separate reads, each with its own hold of the lock, so a command
    // from another task can run between the two.
    out.push_back(method<locked<get_all_motor_status>, "DeviceContext.talu7_get_all_motor_status",
                         "slave_id">(signed_doc<"Read all Talu7 motor status codes.\n\n"
                                                "Returns:\n"
                                                "    List of 21 u16 status codes">));
    out.push_back(method<locked<get_all_motor_errors>, "DeviceContext.talu7_get_all_motor_errors",
                         "slave_id">(signed_doc<"Get all Talu7 motor error codes.\n\n"
                                                "Returns:\n"
                                                "    List of 21 u16 error codes">));
    // Prefer this when the values must belong together. All five groups come from one operation
    // under one hold of the lock, whereas calling the five getters above takes and releases it
    // five times. The Python name differs from the native one, read_motor_status_bulk, so search
    // for both when changing either.
    out.push_back(method<locked<read_motor_status_bulk>,
                         "DeviceContext.talu7_get_motor_status_data", "slave_id">(
        signed_doc<
            "Read complete Talu7 motor status data.\n\n"
            "Returns:\n"
            "    Talu7MotorStatusData with statuses, positions, velocities, currents, errors">));
}

}  // namespace talu7::py
