/*
 * Adds the finger and thumb commands, and the reads of motor serial numbers, firmware versions and
 * temperatures, to the table of Python methods. The commands that take a list go through small
 * wrappers that turn it into a fixed-size array, then pass it to the device operation through
 * `locked`. The reads have no list to check and bind `locked` directly. A wrong list length thus
 * fails at the call itself, while a device failure shows up only when the awaitable is awaited.
 */
#include "python/api/finger_ext.hpp"

#include <utility>

#include "orvik/api/talu7_motor.hpp"
#include "orvik/api/talu7_motor_fingers.hpp"
#include "python/api/method_shapes.hpp"
#include "python/signed_doc.hpp"

namespace talu7::py {

namespace {

// The lists' lengths are checked at the call, before the awaitable exists.
template <class T>
using Checked = Result<asio::awaitable<Result<T>>>;

// A plain function, not a coroutine, so its check runs during the call. The outer Result carries a
// refused list, the inner one the outcome of the operation.
Checked<void> talu7_finger_control(CtxArg self, uint8_t slave_id, uint16_t finger_index,
                                   uint16_t mode, std::vector<float> params) {
    // Three values, five values or an empty list all give "params must have exactly 4 elements".
    auto four = exactly<4>("params", params);
    if (!four) return fail(std::move(four).error());
    // The array is copied into the coroutine's own parameters, since `four` is gone once this
    // function returns. The lock is taken only when the awaitable runs, so a refused list never
    // waits for it. The finger index and mode are passed on without a check here.
    return locked<finger_control>(std::move(self), slave_id, finger_index, mode, *four);
}

// The thumb is a single target, so there is no finger index, and its list has one value more than
// a finger's.
Checked<void> talu7_thumb_control(CtxArg self, uint8_t slave_id, uint16_t mode,
                                  std::vector<float> params) {
    auto five = exactly<5>("params", params);
    if (!five) return fail(std::move(five).error());
    return locked<thumb_control>(std::move(self), slave_id, mode, *five);
}

Checked<void> talu7_finger_mit_control(CtxArg self, uint8_t slave_id, uint16_t finger_index,
                                       std::vector<float> params) {
    // Only the total is checked, 4 joints of 5 values each. The order inside the list is passed on
    // as given.
    auto twenty = exactly<20>("params", params);
    if (!twenty) return fail(std::move(twenty).error());
    return locked<guarded_finger_mit>(std::move(self), slave_id, finger_index, *twenty);
}

Checked<void> talu7_thumb_mit_control(CtxArg self, uint8_t slave_id, std::vector<float> params) {
    // Here the total is 5 joints of 5 values, so a finger's list of 20 is refused.
    auto twenty_five = exactly<25>("params", params);
    if (!twenty_five) return fail(std::move(twenty_five).error());
    return locked<guarded_thumb_mit>(std::move(self), slave_id, *twenty_five);
}

}  // namespace

// A macro and not a constant, because the text must join the neighbouring literals inside a
// template argument. The leading blank line separates it from the Args section.
#define T7_MIT_USAGE                                                            \
    "\n\nRecommended usage per joint:\n"                                        \
    "    Speed control: set kp=0, use kd with target vel, and keep tau_ff=0.\n" \
    "    Position control: use kp and kd, set vel=0, and keep tau_ff=0.\n"      \
    "    Current control: set kp=0 and kd=0, then use tau_ff as target current."

void finger_methods(std::vector<CallableDef>& out) {
    // The strings after the method name label the wrapper's parameters after `self`, in order.
    // Change both together.
    out.push_back(method<talu7_finger_control, "DeviceContext.talu7_finger_control", "slave_id",
                         "finger_index", "mode", "params">(
        signed_doc<" Four-finger control (index/middle/ring/pinky).\n\n"
                   "Args:\n"
                   "    finger_index: 1=index, 2=middle, 3=ring, 4=pinky\n"
                   "    mode: ControlMode (0=Position, 1=Speed, 2=Current)\n"
                   "    params: [Abd_MCP, MCP, PIP, DIP] — 4 float values (degrees/rpm/mA)">));
    out.push_back(method<talu7_thumb_control, "DeviceContext.talu7_thumb_control", "slave_id",
                         "mode", "params">(
        signed_doc<" Thumb control.\n\n"
                   "Args:\n"
                   "    mode: ControlMode (0=Position, 1=Speed, 2=Current)\n"
                   "    params: [CMC_rotation, MCP, IP, CMC_abd, CMC_flex] — 5 float values "
                   "(degrees/rpm/mA)">));
    out.push_back(method<talu7_finger_mit_control, "DeviceContext.talu7_finger_mit_control",
                         "slave_id", "finger_index", "params">(
        signed_doc<" Four-finger MIT control.\n\n"
                   "Args:\n"
                   "    finger_index: 1=index, 2=middle, 3=ring, 4=pinky\n"
                   "    params: 4 joints × 5 MIT params = 20 float "
                   "values" T7_MIT_USAGE>));
    out.push_back(method<talu7_thumb_mit_control, "DeviceContext.talu7_thumb_mit_control",
                         "slave_id", "params">(
        signed_doc<" Thumb MIT control.\n\n"
                   "Args:\n"
                   "    params: 5 joints × 5 MIT params = 25 float values" T7_MIT_USAGE>));

    // From here on the device operation itself is bound, and its parameters after the context
    // become the method's.
    out.push_back(
        method<locked<get_motor_sn>, "DeviceContext.talu7_get_motor_sn", "slave_id", "motor_id">(
            signed_doc<" Read a motor's serial number string.\n\nArgs:\n    motor_id: 0~20">));
    out.push_back(
        method<locked<get_all_motor_sns>, "DeviceContext.talu7_get_all_motor_sns", "slave_id">(
            signed_doc<" Read all 21 motor serial numbers.">));
    out.push_back(method<locked<get_motor_fw_versions>, "DeviceContext.talu7_get_motor_fw_versions",
                         "slave_id">(signed_doc<" Read all 21 motor firmware versions.">));
    out.push_back(
        method<locked<get_motor_temperature>, "DeviceContext.talu7_get_motor_temperature",
               "slave_id", "joint_id">(signed_doc<" Read a single motor's temperature (°C).">));
    out.push_back(
        method<locked<get_all_motor_temperatures>, "DeviceContext.talu7_get_all_motor_temperatures",
               "slave_id">(signed_doc<" Read all 21 motor temperatures (°C).">));
}

#undef T7_MIT_USAGE

}  // namespace talu7::py
