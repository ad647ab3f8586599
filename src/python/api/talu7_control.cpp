/*
 * Exposes the Talu7 hand's motion commands, settings, status reads and servo drag to Python. Most
 * entries bind an engine function directly through the `locked` wrapper; the functions written
 * here add what that wrapper does not, such as default gains, list length checks, or a bounded
 * wait for the lock. Servo drag is a sequence: start opens a background stream, update changes its
 * target through a separate cache without the context lock, and stop or cancel removes the stream.
 * The filter settings are values on the DeviceContext and are not sent to a hand. control_methods
 * registers it all under Python names.
 */
#include "python/api/talu7_control.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "orvik/api/factory.hpp"
#include "orvik/api/talu7_motor.hpp"
#include "orvik/api/talu7_motor_control.hpp"
#include "orvik/api/talu7_motor_settings.hpp"
#include "orvik/api/talu7_trajectory.hpp"
#include "python/api/method_shapes.hpp"
#include "python/bridge.hpp"
#include "python/data_classes_py.hpp"
#include "python/enums_py.hpp"
#include "python/signed_doc.hpp"
#include "utils/logging.hpp"

namespace talu7::py {

// The position limits reach Python as (lower limits, upper limits).
template <>
struct Convert<JointPositionLimits> {
    using Pair = std::pair<std::vector<float>, std::vector<float>>;
    // Receives the limits by reference and copies both vectors into a temporary pair.
    static PyObject* to_py(const JointPositionLimits& limits) {
        // Going through the pair's converter keeps the object built here in step with the type
        // text from result_type, which asks the same converter.
        return Convert<Pair>::to_py(Pair(limits.minima, limits.maxima));
    }
    static std::string result_type() { return Convert<Pair>::result_type(); }
};

namespace {

// ---------------------------------------------------------------------------
// Servo filter settings: stored on the host only, clamped or mapped silently.

float limit_alpha(float alpha) {
    // Two comparisons in this order: NaN passes both and is stored as NaN.
    if (alpha < 0.0001f) alpha = 0.0001f;
    // For ordinary numbers the result lies in 0.0001 to 1.0: both -2 and 0 become 0.0001, 0.5 is
    // kept and 1.5 becomes 1.0.
    if (alpha > 1.0f) alpha = 1.0f;
    return alpha;
}

// Same shape as limit_alpha, so NaN passes through here as well. An omega of 0 becomes 0.0001, 20
// is kept and 5000 becomes 1000.
float limit_omega(float omega) {
    if (omega < 0.0001f) omega = 0.0001f;
    if (omega > 1000.0f) omega = 1000.0f;
    return omega;
}

// Modes 1 and 2 are kept and any other number becomes 0, so 3 or 255 switches the filter off
// instead of raising an error.
uint8_t map_filter_mode(uint8_t mode) {
    return mode == 1 || mode == 2 ? mode : 0;
}

// ---------------------------------------------------------------------------
// Servo commands: one servo step each, default gains kp 1.0 and kd 0.1.

constexpr float kDefaultKp = 1.0f;
// Besides the servo commands, the drag stop falls back on this pair when it finds no stream to
// take gains from.
constexpr float kDefaultKd = 0.1f;

// Shares locked<servo_joint> with talu7_servo_joint_with_gains, so the two Python methods differ
// only in where kp and kd come from.
asio::awaitable<Result<void>> talu7_servo_joint(CtxArg self, uint8_t slave_id, uint16_t joint_id,
                                                float target_pos, float target_vel) {
    // Returns the awaitable without awaiting it; self is moved in so that it travels with the
    // work.
    return locked<servo_joint>(std::move(self), slave_id, joint_id, target_pos, target_vel,
                               kDefaultKp, kDefaultKd);
}

// One kp and one kd serve the whole hand here, while the finger and thumb variants take a gain for
// each joint.
asio::awaitable<Result<void>> talu7_servo_hand(CtxArg self, uint8_t slave_id,
                                               std::vector<float> target_positions,
                                               std::vector<float> target_velocities) {
    // List lengths are not tested in this wrapper: the vectors reach servo_hand as the caller gave
    // them.
    return locked<servo_hand>(std::move(self), slave_id, std::move(target_positions),
                              std::move(target_velocities), kDefaultKp, kDefaultKd);
}

// The finger and thumb lists are tested by the method itself, as ValueError,
// in parameter order, before the step (and its session advance) runs.
template <size_t N>
PyResult<std::array<float, N>> exact_list(const std::vector<float>& values, const char* name) {
    // The length must match exactly, so longer lists are refused as well as shorter ones. Three
    // gains for a finger give "kp must have 4 elements".
    if (values.size() != N) {
        return fail(PyError(ErrorKind::Value, fmt::format("{} must have {} elements", name, N)));
    }
    std::array<float, N> out{};
    // Copies the whole vector, which fits only because the size test above has passed. Without
    // that test a longer list would write past the array.
    std::copy(values.begin(), values.end(), out.begin());
    return out;
}

// Fixed-size arrays carry the checked length in their type, so code that receives them needs no
// further size test.
template <size_t N>
struct ServoLists {
    std::array<float, N> positions, velocities, kp, kd;
};

// Checks one list at a time and stops at the first bad one. If target_positions and kp both have
// the wrong length, the error names only target_positions.
template <size_t N>
PyResult<ServoLists<N>> servo_lists(const std::vector<float>& positions,
                                    const std::vector<float>& velocities,
                                    const std::vector<float>& kp, const std::vector<float>& kd) {
    auto p = exact_list<N>(positions, "target_positions");
    if (!p) return fail(std::move(p).error());
    auto v = exact_list<N>(velocities, "target_velocities");
    if (!v) return fail(std::move(v).error());
    auto g = exact_list<N>(kp, "kp");
    if (!g) return fail(std::move(g).error());
    auto d = exact_list<N>(kd, "kd");
    if (!d) return fail(std::move(d).error());
    // Filled by position in member order: positions, velocities, kp, kd. The four have the same
    // type, so a swap here would still compile.
    return ServoLists<N>{*p, *v, *g, *d};
}

// Uses PyResult and not the plain Result of its neighbours, because a wrong list length must carry
// its own Python error kind.
asio::awaitable<PyResult<void>> talu7_servo_finger_with_gains(
    CtxArg self, uint8_t slave_id, uint16_t finger_index, std::vector<float> target_positions,
    std::vector<float> target_velocities, std::vector<float> kp, std::vector<float> kd) {
    // The lock comes before the list check, so even a call with bad lists waits its turn before it
    // gets its error.
    auto guard = co_await self.lock();
    // A non-thumb finger has 4 joints, so each of the four lists must hold exactly 4 values.
    auto lists = servo_lists<4>(target_positions, target_velocities, kp, kd);
    // Leaves before servo_finger is called, so a bad list causes no motion.
    if (!lists) co_return fail(std::move(lists).error());
    // finger_index goes through as given; this method makes no test of its own on it.
    auto sent = co_await servo_finger(self.ctx->value, slave_id, finger_index, lists->positions,
                                      lists->velocities, lists->kp, lists->kd);
    // Wraps the engine's error in a PyError, the error type this method returns, so both kinds of
    // failure leave by the same route.
    if (!sent) co_return fail(PyError(sent.error()));
    co_return PyResult<void>{};
}

asio::awaitable<PyResult<void>> talu7_servo_finger(CtxArg self, uint8_t slave_id,
                                                   uint16_t finger_index,
                                                   std::vector<float> target_positions,
                                                   std::vector<float> target_velocities) {
    // The parentheses in the gain vectors matter: (4, kDefaultKp) makes four copies of 1.0, while
    // braces would make a two-element list of 4 and 1.0, which the length check would refuse.
    return talu7_servo_finger_with_gains(std::move(self), slave_id, finger_index,
                                         std::move(target_positions), std::move(target_velocities),
                                         std::vector<float>(4, kDefaultKp),
                                         std::vector<float>(4, kDefaultKd));
}

// The thumb's counterpart of the finger method. It has no finger index, and its lists hold 5
// values.
asio::awaitable<PyResult<void>> talu7_servo_thumb_with_gains(CtxArg self, uint8_t slave_id,
                                                             std::vector<float> target_positions,
                                                             std::vector<float> target_velocities,
                                                             std::vector<float> kp,
                                                             std::vector<float> kd) {
    auto guard = co_await self.lock();
    // Same check and order as for a finger, with 5 in the array type and in the error text.
    auto lists = servo_lists<5>(target_positions, target_velocities, kp, kd);
    if (!lists) co_return fail(std::move(lists).error());
    // The guard is still held here, so no other locked command can slip in between the check and
    // the send.
    auto sent = co_await servo_thumb(self.ctx->value, slave_id, lists->positions, lists->velocities,
                                     lists->kp, lists->kd);
    if (!sent) co_return fail(PyError(sent.error()));
    co_return PyResult<void>{};
}

// Fixes the gains at the defaults and leaves locking, checking and sending to the with_gains
// version.
asio::awaitable<PyResult<void>> talu7_servo_thumb(CtxArg self, uint8_t slave_id,
                                                  std::vector<float> target_positions,
                                                  std::vector<float> target_velocities) {
    // The gain lists have 5 entries to pass the thumb's length check. Only the two target lists
    // can still fail it.
    return talu7_servo_thumb_with_gains(
        std::move(self), slave_id, std::move(target_positions), std::move(target_velocities),
        std::vector<float>(5, kDefaultKp), std::vector<float>(5, kDefaultKd));
}

// ---------------------------------------------------------------------------
// Servo drag. Start, stop and cancel wait at most 500 ms for the context, so
// a slider's release never hangs behind a long command; update never waits
// for it at all.

constexpr const char* kControlTarget = "dn_talu7_sdk::python::api::talu7_control";
constexpr auto kDragLockWait = std::chrono::milliseconds(500);
// Waits from this length up to the limit above succeed but leave a warning in the log.
constexpr int64_t kSlowLockWaitMs = 50;

// The context lock, or "{label} timed out waiting for DeviceContext lock after
// 500ms". A wait that times out leaves the queue without ever owning the lock.
asio::awaitable<Result<AsyncMutex::Guard>> lock_device_context_with_timeout(
    Locked<DeviceContext>& ctx, std::string_view label) {
    // Taken before the wait begins, so the figure in the warning covers the full time in the
    // queue.
    const Instant start = monotonic_now();
    // Comes back empty when the time runs out, and otherwise holds the lock.
    std::optional<AsyncMutex::Guard> guard = co_await ctx.mutex.lock_for(kDragLockWait);
    if (!guard) {
        co_return fail(fmt::format("{} timed out waiting for DeviceContext lock after {}ms", label,
                                   kDragLockWait.count()));
    }
    // Handed over just as the caller cancels: give it back instead of acting late.
    if (co_await awaitable_cancelled()) throw asio::system_error(asio::error::operation_aborted);
    // The cast drops fractions: a wait of 49.9 ms counts as 49 and is not logged, while 50 ms is.
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(monotonic_now() - start).count();
    if (waited >= kSlowLockWaitMs) {
        T7_WARN(kControlTarget, "{} waited {}ms for DeviceContext lock", label, waited);
    }
    // Moves the guard out of the optional, so ownership passes to the caller and the lock stays
    // held across the return.
    co_return std::move(*guard);
}

asio::awaitable<Result<void>> talu7_start_servo_drag(CtxArg self, uint8_t slave_id,
                                                     uint16_t joint_id, float target_pos, float kp,
                                                     float kd, float vel_cap_rpm,
                                                     uint64_t interval_ms, uint64_t idle_timeout_ms,
                                                     uint8_t filter_mode, float omega) {
    // Takes no lock here, unlike stop and cancel: self.ctx goes in whole, so the engine call has
    // the mutex at hand along with the context. Awaiting instead of returning the awaitable keeps
    // self alive in this frame until the start has finished.
    co_return co_await start_servo_drag(self.ctx, slave_id, joint_id, target_pos, kp, kd,
                                        vel_cap_rpm, interval_ms, idle_timeout_ms, filter_mode,
                                        omega);
}

// Synchronous: only the target cache's own short lock.
Result<void> talu7_update_servo_drag(CtxArg self, uint8_t slave_id, uint16_t joint_id,
                                     float target_pos) {
    // Reaches the target cache through self and not through the DeviceContext, so a new target is
    // stored even while a long command holds the context lock.
    return update_servo_drag_target(*self.servo_drag_targets, slave_id, joint_id, target_pos);
}

asio::awaitable<Result<void>> talu7_stop_servo_drag(CtxArg self, uint8_t slave_id,
                                                    uint16_t joint_id, float final_pos) {
    // Held to the end of the function, so removing the stream and sending the final hold happen
    // under one lock.
    auto guard = co_await lock_device_context_with_timeout(*self.ctx, "talu7_stop_servo_drag");
    // On a timeout nothing has been removed yet. The stream is still active and the caller has to
    // stop it again.
    if (!guard) co_return fail(std::move(guard).error());
    DeviceContext& ctx = self.ctx->value;
    if (auto joint = check_joint_id(joint_id); !joint) co_return joint;
    // Refused as the start and update refuse it: a NaN would encode as 0 degrees.
    // The stream goes on, as if the stop had not been called.
    if (auto number = check_target_not_nan(joint_id, final_pos); !number) co_return number;
    // Removed before the hold is sent, so that the stream does not go on to replace final_pos with
    // an older target. The removed stream is kept because its gains are needed below; it is empty
    // if none was active.
    const std::optional<ServoDragStream> stream = remove_servo_drag_stream(ctx, slave_id, joint_id);
    // A joint held by collision protection keeps its state visible: no hold.
    if (DeviceContext::is_valid_slave(slave_id) && ctx.collision_config[slave_id].enable &&
        is_joint_collision_active(ctx, slave_id, joint_id)) {
        // The stream is already gone at this point and only the hold is skipped. In the condition
        // above, the slave test must come first because it guards the index into collision_config.
        co_return ok();
    }
    // Holds with the gains the joint was dragged with, so its stiffness does not jump on release.
    // A stream with kp 2.5 and kd 0.3 ends on those values; without a stream the hold uses 1.0 and
    // 0.1.
    const float kp = stream ? stream->kp : kDefaultKp;
    const float kd = stream ? stream->kd : kDefaultKd;
    // The 0.0 is the target velocity: the joint is asked to stay at final_pos. The result of this
    // send becomes the result of the stop.
    co_return co_await servo_joint(ctx, slave_id, joint_id, final_pos, 0.0f, kp, kd);
}

// Has no final position because it sends nothing to the joint; it only ends the stream.
asio::awaitable<Result<void>> talu7_cancel_servo_drag(CtxArg self, uint8_t slave_id,
                                                      uint16_t joint_id) {
    auto guard = co_await lock_device_context_with_timeout(*self.ctx, "talu7_cancel_servo_drag");
    // As with stop, a timeout leaves the stream running.
    if (!guard) co_return fail(std::move(guard).error());
    if (auto joint = check_joint_id(joint_id); !joint) co_return joint;
    (void)remove_servo_drag_stream(self.ctx->value, slave_id, joint_id);
    // The removal's result is dropped, so cancelling a joint that has no stream also succeeds.
    co_return ok();
}

}  // namespace

// Appends one entry for each Python method. The parameter names follow the order of the bound
// function's arguments after self, so reordering one side without the other would mislabel
// arguments.
void control_methods(std::vector<CallableDef>& out) {
    // --- joint control --------------------------------------------------------------------------
    out.push_back(method<locked<single_joint_control>, "DeviceContext.talu7_single_joint_control",
                         "slave_id", "joint_id", "mode", "param">(
        signed_doc<"Control one joint in one control mode (0 position, 1 speed, 2 current, "
                   "4 impedance, 5 damping).">));
    // One mode applies to the whole hand, and only the parameter differs from joint to joint.
    out.push_back(
        method<locked<multi_joint_control>, "DeviceContext.talu7_multi_joint_control", "slave_id",
               "mode", "params">(signed_doc<"Control all 21 joints in one control mode.">));
    out.push_back(method<locked<guarded_joint_mit>, "DeviceContext.talu7_joint_mit_control",
                         "slave_id", "joint_id", "kp", "kd", "pos", "vel", "torque_ff">(
        signed_doc<"MIT impedance control of one joint.">));

    // --- MIT parameters --------------------------------------------------------------------------
#define T7_FIVE_LISTS "slave_id", "kp_values", "kd_values", "positions", "velocities", "torques"
    // Takes the same arguments as talu7_joint_mit_control, but goes through a different engine
    // call that writes to the multi-joint block.
    out.push_back(method<locked<set_joint_mit_params>, "DeviceContext.talu7_set_joint_mit_params",
                         "slave_id", "joint_id", "kp", "kd", "pos", "vel", "torque_ff">(
        signed_doc<"Set the MIT parameters of one joint in the multi-joint MIT block.">));
    // The shared name list starts with the gains, then positions, velocities and torques. The
    // servo methods put positions first, so arguments cannot be carried over by position between
    // the two families.
    out.push_back(
        method<locked<hand_mit_control>, "DeviceContext.talu7_hand_mit_control", T7_FIVE_LISTS>(
            signed_doc<"MIT control of all 21 joints (interleaved block).">));
    // The single attempt is a separate engine function and not a flag, so the choice is made by
    // the Python method called.
    out.push_back(method<locked<hand_mit_control_without_retry>,
                         "DeviceContext.talu7_hand_mit_control_without_retry", T7_FIVE_LISTS>(
        signed_doc<"MIT control of all 21 joints (interleaved block), single attempt.">));
    // Takes the same five lists as talu7_hand_mit_control; the docs tell them apart by block
    // layout, grouped here and interleaved there.
    out.push_back(
        method<locked<set_all_mit_params>, "DeviceContext.talu7_set_all_mit_params", T7_FIVE_LISTS>(
            signed_doc<"Set all MIT parameters of all 21 joints (grouped block).">));
    out.push_back(method<locked<set_all_mit_params_without_retry>,
                         "DeviceContext.talu7_set_all_mit_params_without_retry", T7_FIVE_LISTS>(
        signed_doc<"Set all MIT parameters of all 21 joints (grouped block), single attempt.">));
#undef T7_FIVE_LISTS
    // The first of five setters that each take a single list, for callers that want to change one
    // quantity and leave the other four out of the call.
    out.push_back(method<locked<set_all_mit_kp>, "DeviceContext.talu7_set_all_mit_kp", "slave_id",
                         "kp_values">(signed_doc<"Set MIT kp of all 21 joints.">));
    out.push_back(method<locked<set_all_mit_kd>, "DeviceContext.talu7_set_all_mit_kd", "slave_id",
                         "kd_values">(signed_doc<"Set MIT kd of all 21 joints.">));
    out.push_back(method<locked<set_all_mit_positions>, "DeviceContext.talu7_set_all_mit_positions",
                         "slave_id", "positions">(
        signed_doc<"Set MIT target positions (degrees) of all 21 joints.">));
    out.push_back(method<locked<set_all_mit_velocities>,
                         "DeviceContext.talu7_set_all_mit_velocities", "slave_id", "velocities">(
        signed_doc<"Set MIT target velocities (rpm) of all 21 joints.">));
    out.push_back(
        method<locked<set_all_mit_torques>, "DeviceContext.talu7_set_all_mit_torques", "slave_id",
               "torques">(signed_doc<"Set MIT feed-forward torques (mA) of all 21 joints.">));

    // --- protection currents and joint limits ---------------------------------------------------
    out.push_back(
        method<locked<set_global_protect_current>, "DeviceContext.talu7_set_global_protect_current",
               "slave_id", "current">(signed_doc<"Set global motor protection current.">));
    // Differs from the global setter by its joint_id, and has no getter for one joint: the
    // matching read returns the values of the whole hand.
    out.push_back(
        method<locked<set_joint_protect_current>, "DeviceContext.talu7_set_joint_protect_current",
               "slave_id", "joint_id", "current">(signed_doc<"Set per-joint protection current.">));
    out.push_back(
        method<locked<get_global_protect_current>, "DeviceContext.talu7_get_global_protect_current",
               "slave_id">(signed_doc<"Get global motor protection current.">));
    out.push_back(method<locked<get_all_joint_protect_currents>,
                         "DeviceContext.talu7_get_all_joint_protect_currents", "slave_id">(
        signed_doc<"Get per-joint protection current for all 21 joints.">));
    // The result passes through the JointPositionLimits converter at the top, so Python receives
    // one tuple of two lists and not a list of pairs.
    out.push_back(method<locked<get_all_joint_position_limits>,
                         "DeviceContext.talu7_get_all_joint_position_limits", "slave_id">(
        signed_doc<"Get position limits for all 21 joints.">));
    out.push_back(
        method<locked<get_all_joint_speed_limits>, "DeviceContext.talu7_get_all_joint_speed_limits",
               "slave_id">(signed_doc<"Get speed limits for all 21 joints.">));
    // The lower bound comes first, as in the tuple that the matching getter returns.
    out.push_back(
        method<locked<set_joint_position_limits>, "DeviceContext.talu7_set_joint_position_limits",
               "slave_id", "joint_id", "min_pos", "max_pos">(
            signed_doc<"Set joint position limits (min, max).">));
    out.push_back(
        method<locked<set_joint_speed_limits>, "DeviceContext.talu7_set_joint_speed_limits",
               "slave_id", "joint_id", "min_speed", "max_speed">(
            signed_doc<"Set joint speed limits (min, max).">));
    out.push_back(
        method<locked<get_max_continuous_current>, "DeviceContext.talu7_get_max_continuous_current",
               "slave_id">(signed_doc<"Get max continuous current (mA).">));

    // --- device switches -------------------------------------------------------------------------
#define T7_SWITCH(name, set_doc, get_doc)                                                    \
    out.push_back(                                                                           \
        method<locked<set_##name>, "DeviceContext.talu7_set_" #name, "slave_id", "enabled">( \
            signed_doc<set_doc>));                                                           \
    out.push_back(method<locked<get_##name>, "DeviceContext.talu7_get_" #name, "slave_id">(  \
        signed_doc<get_doc>))
    // The first argument does double duty: pasted after set_ and get_ it picks the engine
    // functions, and as text it ends the Python names. Here it binds set_teaching_mode as
    // talu7_set_teaching_mode, so renaming it changes the Python API too.
    T7_SWITCH(teaching_mode, "Enter or exit teaching mode.", "Get teaching mode state.");
    T7_SWITCH(touch_screen, "Set touch screen switch.", "Get touch screen switch state.");
    T7_SWITCH(buzzer_switch, "Set buzzer switch.", "Get buzzer switch state.");
    T7_SWITCH(vibration_switch, "Set vibration switch.", "Get vibration switch state.");
    // The macro leaves off its last semicolon, so each use ends with one like an ordinary
    // statement.
    T7_SWITCH(software_e_stop, "Enable or disable software e-stop.", "Get software e-stop state.");
    T7_SWITCH(use_broadcast_id, " Enable or disable using broadcast ID.",
              "Get broadcast ID usage state.");
    // Both docs are passed in because the setter and getter are registered as separate entries.
    T7_SWITCH(auto_calibration, "Enable or disable auto calibration on power-up.",
              "Get auto calibration state on power-up.");
    T7_SWITCH(auto_clear_motor_error, "Enable or disable auto clear motor errors.",
              "Get auto clear motor errors state.");
#undef T7_SWITCH

    // --- device commands and zero positions ----------------------------------------------------
    out.push_back(method<locked<factory_reset>, "DeviceContext.talu7_factory_reset", "slave_id">(
        signed_doc<"Factory reset (restore all factory settings).">));
    out.push_back(method<locked<reboot>, "DeviceContext.talu7_reboot", "slave_id">(
        signed_doc<"Software reboot.">));
    out.push_back(
        method<locked<manual_calibration>, "DeviceContext.talu7_manual_calibration", "slave_id">(
            signed_doc<"Trigger manual zero calibration.">));
    out.push_back(method<locked<reset_finger_defaults>, "DeviceContext.talu7_reset_finger_defaults",
                         "slave_id">(signed_doc<" Reset finger parameters to defaults.">));
    // Needs only the slave id, since the zero comes from where the joints stand at the time of the
    // call. talu7_set_zero_position is the variant with explicit numbers.
    out.push_back(method<locked<set_current_position_as_zero>,
                         "DeviceContext.talu7_set_current_position_as_zero", "slave_id">(
        signed_doc<"Set the current position as zero calibration.\n\n"
                   "Recommended Calibration Workflow:\n"
                   "1. Disable the motors to allow free manual movements of the fingers.\n"
                   "2. Manually pose the hand into the desired zero-reference pose.\n"
                   "3. Enable the motors to lock the pose.\n"
                   "4. Call this API to register the current feedback positions as zero.">));
    // By its doc the list may be shorter than 21, one offset for each motor of the model, unlike
    // the lists documented for all 21 joints.
    out.push_back(method<locked<set_zero_position>, "DeviceContext.talu7_set_zero_position",
                         "slave_id", "offsets_deg">(
        signed_doc<"Set the zero position with explicit motor offsets (degrees).\n\n"
                   "`offsets_deg` must contain the degree offset values for each motor\n"
                   "up to 21 (matching the hand SKU DOF count, e.g. 13, 16, or 21).">));
    out.push_back(
        method<locked<get_zero_position>, "DeviceContext.talu7_get_zero_position", "slave_id">(
            signed_doc<"Get the zero position offsets (degrees) for all joints.">));

    // --- bus settings and slave id ---------------------------------------------------------------
    out.push_back(
        method<locked<get_rs485_baudrate>, "DeviceContext.talu7_get_rs485_baudrate", "slave_id">(
            signed_doc<"Get RS485 Baudrate (Baudrate enum values use Mbps-style bps values: "
                       "1/2/3/5)">));
    // The two buses take different enums: by these docs 3 exists only for RS485 and 4 only for
    // CANFD, so a value cannot simply be reused for the other bus.
    out.push_back(method<locked<set_rs485_baudrate>, "DeviceContext.talu7_set_rs485_baudrate",
                         "slave_id", "baudrate">(
        signed_doc<
            "Set RS485 Baudrate (Baudrate enum values use Mbps-style bps values: 1/2/3/5)">));
    out.push_back(
        method<locked<get_canfd_baudrate>, "DeviceContext.talu7_get_canfd_baudrate", "slave_id">(
            signed_doc<"Get CANFD Baudrate (BaudrateCAN enum values use Mbps-style bps values: "
                       "1/2/4/5)">));
    out.push_back(method<locked<set_canfd_baudrate>, "DeviceContext.talu7_set_canfd_baudrate",
                         "slave_id", "baudrate">(
        signed_doc<"Set CANFD Baudrate (BaudrateCAN enum values use Mbps-style bps values: "
                   "1/2/4/5)">));
    out.push_back(
        method<locked<get_device_slave_id>, "DeviceContext.talu7_get_slave_id", "slave_id">(
            signed_doc<"Get Slave ID">));
    // slave_id addresses the hand for this call, and new_slave_id is the value to be set.
    out.push_back(method<locked<set_device_slave_id>, "DeviceContext.talu7_set_slave_id",
                         "slave_id", "new_slave_id">(signed_doc<"Set Slave ID">));

    // --- factory programming ---------------------------------------------------------------------
    out.push_back(method<locked<factory_set_key>, "DeviceContext.factory_set_key", "slave_id",
                         "operation_key">(signed_doc<"Unlock factory-only write registers.">));
    // Like factory_set_key, it has no talu7_ in its Python name, unlike the other methods
    // registered here.
    out.push_back(method<locked<factory_set_device_sn>, "DeviceContext.factory_set_device_sn",
                         "slave_id", "sn">(
        signed_doc<"Program the device serial number (requires factory_set_key first).">));

    // --- status reads ----------------------------------------------------------------------------
    out.push_back(
        method<locked<get_system_status>, "DeviceContext.talu7_get_system_status", "slave_id">(
            signed_doc<"Read complete system status (state, error, current, voltage, power, "
                       "temperature).\n\n"
                       "Internal sampling rate: 5Hz. Host should poll at \u22645Hz.\n\n"
                       "Returns:\n    Talu7SystemStatus object">));
    // This and the next three read a single quantity. talu7_get_system_status returns these values
    // together in one object.
    out.push_back(
        method<locked<get_system_current>, "DeviceContext.talu7_get_system_current", "slave_id">(
            signed_doc<"Read system current (mA).">));
    out.push_back(
        method<locked<get_system_voltage>, "DeviceContext.talu7_get_system_voltage", "slave_id">(
            signed_doc<"Read system voltage (V).">));
    out.push_back(
        method<locked<get_system_power>, "DeviceContext.talu7_get_system_power", "slave_id">(
            signed_doc<"Read system power (W).">));
    // The escape stands for the degree sign and keeps the source in plain ASCII.
    out.push_back(
        method<locked<get_system_temperature>, "DeviceContext.talu7_get_system_temperature",
               "slave_id">(signed_doc<"Read system temperature (\u00b0C).">));
    out.push_back(method<locked<get_hardware_version>, "DeviceContext.talu7_get_hardware_version",
                         "slave_id">(signed_doc<" Read hardware version string.">));
    // The mask is returned as read, so picking out the bits is left to the caller.
    out.push_back(
        method<locked<get_motor_online_status>, "DeviceContext.talu7_get_motor_online_status",
               "slave_id">(signed_doc<" Read motor online status bitmask.">));

    // --- servo filter settings ------------------------------------------------------------------
    out.push_back(method<set_setting<&DeviceContext::servo_lpf_alpha, limit_alpha>,
                         "DeviceContext.talu7_set_servo_lpf_alpha", "alpha">(
        signed_doc<"Set the first-order Low-Pass Filter (LPF) coefficient for servo control.\n\n"
                   "Args:\n"
                   "    alpha: Filter coefficient in range (0.0, 1.0]. Default is 1.0 (no "
                   "filtering).">));
    // Returns the stored value, which can differ from the one passed in: after setting 5.0 it
    // gives 1.0. Like the other filter settings it takes no slave id, because there is one value
    // for the whole context.
    out.push_back(method<get_setting<&DeviceContext::servo_lpf_alpha>,
                         "DeviceContext.talu7_get_servo_lpf_alpha">(
        signed_doc<"Get the current first-order Low-Pass Filter (LPF) coefficient.">));
    // The mapping function is a template argument applied to the value on its way into the field.
    // Setting 7 therefore raises no error and reads back as 0.
    out.push_back(method<set_setting<&DeviceContext::servo_filter_mode, map_filter_mode>,
                         "DeviceContext.talu7_set_servo_filter_mode", "mode">(
        signed_doc<"Set the high-frequency real-time servo smoothing filter mode.\n\n"
                   "Args:\n"
                   "    mode: 0 = None, 1 = First-order LPF, 2 = Second-order Critically Damped "
                   "system.">));
    out.push_back(method<get_setting<&DeviceContext::servo_filter_mode>,
                         "DeviceContext.talu7_get_servo_filter_mode">(
        signed_doc<
            "Get the current high-frequency real-time servo smoothing filter mode.\n\n"
            "Returns:\n"
            "    0 = None, 1 = First-order LPF, 2 = Second-order Critically Damped system.">));
    // Stored through limit_omega, so 5000 reads back as 1000. By its doc it matters only to the
    // second-order filter, mode 2.
    out.push_back(method<set_setting<&DeviceContext::servo_damping_omega, limit_omega>,
                         "DeviceContext.talu7_set_servo_damping_omega", "omega">(
        signed_doc<"Set the natural frequency (omega) for the second-order critically damped servo "
                   "filter.\n\n"
                   "Args:\n"
                   "    omega: Higher values mean faster tracking but less smoothing. Default is "
                   "20.0.">));
    out.push_back(method<get_setting<&DeviceContext::servo_damping_omega>,
                         "DeviceContext.talu7_get_servo_damping_omega">(
        signed_doc<"Get the current natural frequency (omega) for the second-order filter.">));

    // --- servo commands --------------------------------------------------------------------------
#define T7_ARG_SLAVE "\n    slave_id: Slave device ID"
// Each of these doc pieces starts with a newline, so they can be chained after "Args:" in any
// order without extra separators.
#define T7_ARG_JOINT                                                       \
    "\n    joint_id: Joint index (0~20)\n    target_pos: Target position " \
    "(degrees)\n    target_vel: Target velocity (rpm)"
#define T7_ARG_GAINS "\n    kp: Position gain [0.0, 10.0]\n    kd: Velocity gain [0.0, 10.0]"
// The argument must be a string literal, "21" and not 21, because it is joined to its neighbours
// as adjacent text.
#define T7_ARG_LISTS(n)                  \
    "\n    target_positions: List of " n \
    " target positions (degrees)"        \
    "\n    target_velocities: List of " n " target velocities (rpm)"
#define T7_ARG_GAIN_LISTS(n) \
    "\n    kp: List of " n " Kp stiffness gains\n    kd: List of " n " Kd damping gains"
#define T7_ARG_FINGER "\n    finger_index: 1=Index, 2=Middle, 3=Ring, 4=Pinky"
    // Bound straight to the engine step, since the caller supplies the gains and nothing has to be
    // filled in.
    out.push_back(method<locked<servo_joint>, "DeviceContext.talu7_servo_joint_with_gains",
                         "slave_id", "joint_id", "target_pos", "target_vel", "kp", "kd">(
        signed_doc<
            "High-frequency real-time servo control for a single joint using custom gains.\n\n"
            "Args:" T7_ARG_SLAVE T7_ARG_JOINT T7_ARG_GAINS>));
    out.push_back(method<talu7_servo_joint, "DeviceContext.talu7_servo_joint", "slave_id",
                         "joint_id", "target_pos", "target_vel">(
        signed_doc<"High-frequency real-time servo control for a single joint using default "
                   "gains.\n\nArgs:" T7_ARG_SLAVE T7_ARG_JOINT>));
    // kp and kd are single numbers here although the targets are lists, which is why it uses the
    // scalar gain text.
    out.push_back(method<locked<servo_hand>, "DeviceContext.talu7_servo_hand_with_gains",
                         "slave_id", "target_positions", "target_velocities", "kp", "kd">(
        signed_doc<
            "High-frequency real-time servo control for all 21 joints using custom gains.\n\n"
            "Args:" T7_ARG_SLAVE T7_ARG_LISTS("21") T7_ARG_GAINS>));
    out.push_back(method<talu7_servo_hand, "DeviceContext.talu7_servo_hand", "slave_id",
                         "target_positions", "target_velocities">(
        signed_doc<"High-frequency real-time servo control for all 21 joints using default "
                   "gains.\n\nArgs:" T7_ARG_SLAVE T7_ARG_LISTS("21")>));
    // Goes through the function above and not `locked`, because the four lists need their length
    // check first.
    out.push_back(
        method<talu7_servo_finger_with_gains, "DeviceContext.talu7_servo_finger_with_gains",
               "slave_id", "finger_index", "target_positions", "target_velocities", "kp", "kd">(
            signed_doc<"High-frequency real-time servo control for a single non-thumb finger using "
                       "custom gains (4 joints).\n\nArgs:" T7_ARG_SLAVE T7_ARG_FINGER T7_ARG_LISTS(
                           "4") T7_ARG_GAIN_LISTS("4")>));
    // Only the two target lists are asked for; the doc therefore leaves out the gain lists that
    // the wrapper fills in.
    out.push_back(method<talu7_servo_finger, "DeviceContext.talu7_servo_finger", "slave_id",
                         "finger_index", "target_positions", "target_velocities">(
        signed_doc<"High-frequency real-time servo control for a single non-thumb finger using "
                   "default gains.\n\nArgs:" T7_ARG_SLAVE T7_ARG_FINGER T7_ARG_LISTS("4")>));
    // Asks for gain lists of 5, one value for each thumb joint, and has no finger_index to pass.
    out.push_back(method<talu7_servo_thumb_with_gains, "DeviceContext.talu7_servo_thumb_with_gains",
                         "slave_id", "target_positions", "target_velocities", "kp", "kd">(
        signed_doc<"High-frequency real-time servo control for the thumb using custom gains (5 "
                   "joints).\n\nArgs:" T7_ARG_SLAVE T7_ARG_LISTS("5") T7_ARG_GAIN_LISTS("5")>));
    out.push_back(method<talu7_servo_thumb, "DeviceContext.talu7_servo_thumb", "slave_id",
                         "target_positions", "target_velocities">(
        signed_doc<"High-frequency real-time servo control for the thumb using default gains (5 "
                   "joints).\n\nArgs:" T7_ARG_SLAVE T7_ARG_LISTS("5")>));

    // --- servo drag ------------------------------------------------------------------------------
    out.push_back(method<talu7_start_servo_drag, "DeviceContext.talu7_start_servo_drag", "slave_id",
                         "joint_id", "target_pos", "kp", "kd", "vel_cap_rpm", "interval_ms",
                         "idle_timeout_ms", "filter_mode", "omega">(
        signed_doc<
            "Start SDK-managed servo drag streaming for one joint.\n\n"
            "Intended for GUI sliders, joysticks, and other event-driven target streams.\n\n"
            "Call `start` on press/engage, `update` whenever the target changes and `stop` on\n"
            "release. The SDK keeps one background stream, keeps the latest target and sends\n"
            "position-mode MIT commands with zero target velocity.\n"
            "The stream remains active until `stop` is called, even if the target is idle.\n\n"
            "Parameters:\n"
            "    vel_cap_rpm: reserved for future velocity feed-forward; position-mode drag\n"
            "        currently keeps target velocity at zero.\n"
            "    interval_ms: background write period. For Modbus GUI use, 15 ms is a\n"
            "        conservative starting point when DataCollector is also running.\n"
            "    idle_timeout_ms: refresh interval for an unchanged target; it does not\n"
            "        stop the stream while the user is still holding the slider/joystick.\n"
            "    filter_mode: 0=None, 1=FirstOrderLpf, 2=SecondOrderCriticallyDamped.\n"
            "    omega: second-order filter natural frequency when filter_mode=2.">));
    // Registered as an instant method because its function returns a plain Result and not an
    // awaitable. Python gets the outcome from the call itself, which suits a slider's change
    // event.
    out.push_back(instant_method<talu7_update_servo_drag, "DeviceContext.talu7_update_servo_drag",
                                 "slave_id", "joint_id", "target_pos">(
        signed_doc<"Update the latest target for an active servo drag stream.\n\n"
                   "This is a synchronous write to the shared target cache.\n"
                   "The background worker merges the latest target on its next tick.\n"
                   "No DeviceContext lock is acquired.">));
    // Needs final_pos even when a stream is active: the hold goes to this value and not to the
    // last target in the cache.
    out.push_back(method<talu7_stop_servo_drag, "DeviceContext.talu7_stop_servo_drag", "slave_id",
                         "joint_id", "final_pos">(
        signed_doc<
            "Stop servo drag streaming and normally hold the final target with zero "
            "velocity.\n\n"
            "Safe to call on slider release or when leaving position mode. Without an active\n"
            "stream the SDK still sends one final zero-velocity hold command using default\n"
            "servo gains. For a collision-active joint it skips the final hold and keeps\n"
            "collision_active visible until the configured auto-clear window expires or\n"
            "`talu7_reset_collision_state` is called.">));
    // Leaves the joint with whatever command it received last, as no hold follows the removal.
    out.push_back(method<talu7_cancel_servo_drag, "DeviceContext.talu7_cancel_servo_drag",
                         "slave_id", "joint_id">(
        signed_doc<
            "Cancel servo drag streaming without sending a final hold command.\n\n"
            "Intended for local GUI safety guards or cleanup paths. Normal slider release\n"
            "should still use `talu7_stop_servo_drag` so that the joint settles at the final\n"
            "target.">));
#undef T7_ARG_FINGER
#undef T7_ARG_GAIN_LISTS
#undef T7_ARG_LISTS
#undef T7_ARG_GAINS
#undef T7_ARG_JOINT
#undef T7_ARG_SLAVE
}

}  // namespace talu7::py
