/*
 * Turns one servo request into one MIT command whose positions have been guarded, clamped and
 * smoothed. The public functions check their arguments, call begin_servo_step, pass the targets
 * through servo_commanded_positions and send the result with the caller's gains and velocities,
 * which are neither filtered nor limited here. Each filter keeps its per-joint state in the
 * context under the slave id, so successive calls continue from the last output. Finding, seeding
 * and updating that state can span a bus read, so the caller's lock must cover the whole call.
 */
#include "orvik/api/talu7_motor_servo.hpp"

#include <algorithm>
#include <cmath>

#include "orvik/api/talu7_motor_conversions.hpp"
#include "orvik/api/talu7_motor_guards.hpp"
#include "orvik/api/talu7_motor_limits.hpp"
#include "orvik/api/talu7_motor_mit.hpp"
#include "orvik/api/talu7_motor_status.hpp"
#include "orvik/hand_layout.hpp"

namespace talu7 {

namespace {

// What a step really runs, worked out anew on each call from the context's mode number and
// coefficients, so a changed setting takes effect at the next step.
enum class ServoFilter { None, FirstOrder, SecondOrder };

// The second-order step is integrated in sub-steps of at most this many
// radians (omega x h): the plain semi-implicit step turns unstable above
// about 0.83 and would then command growing oscillations.
constexpr float kMaxOmegaStep = 0.5f;
// In seconds, for the second-order filter; the default serves a slave with no earlier step. A call
// after a 2 s pause advances the filter by 0.05, and one after 0.2 ms by 0.001.
constexpr float kDefaultServoDt = 0.005f;
constexpr float kMinServoDt = 0.001f;
constexpr float kMaxServoDt = 0.05f;

// The settings are re-limited to the ranges their setters allow; a
// non-finite coefficient means no filtering rather than poisoned state.
ServoFilter effective_servo_filter(const DeviceContext& ctx) {
    // Tested here because std::clamp hands a NaN back unchanged: a NaN alpha would make every y
    // non-finite and freeze the joints at their last output.
    const bool first_order_usable = std::isfinite(ctx.servo_lpf_alpha);
    switch (ctx.servo_filter_mode) {
        case 0:
            // At alpha 1 or above, mode 0 skips the filter and leaves its stored state untouched.
            // The default branch still runs it: the output equals the target and the state follows
            // along.
            return first_order_usable && ctx.servo_lpf_alpha < 1.0f ? ServoFilter::FirstOrder
                                                                    : ServoFilter::None;
        case 2:
            // A NaN omega would reach the conversion of the sub-step count to int, which is
            // undefined for NaN.
            return std::isfinite(ctx.servo_damping_omega) ? ServoFilter::SecondOrder
                                                          : ServoFilter::None;
        default:
            return first_order_usable ? ServoFilter::FirstOrder : ServoFilter::None;
    }
}

// Reads the whole hand even for a one-joint step, so a new filter state holds a real position for
// all 21 joints. The copy relies on the bulk read failing on a short reply.
asio::awaitable<Result<std::array<float, kJointCount>>> measured_positions(DeviceContext& ctx,
                                                                           uint8_t slave_id) {
    auto status = co_await read_motor_status_bulk(ctx, slave_id);
    if (!status) co_return fail(std::move(status).error());
    std::array<float, kJointCount> positions{};
    std::copy_n(status->positions.begin(), kJointCount, positions.begin());
    co_return positions;
}

// y = a t + (1 - a) y_prev per joint, from the hand's measured positions on first use.
asio::awaitable<Result<void>> first_order_filter(DeviceContext& ctx, uint8_t slave_id,
                                                 uint16_t first_joint,
                                                 std::vector<float>& targets) {
    auto state = ctx.servo_lpf_state.find(slave_id);
    // Seeding from the measured pose makes the first output start where the hand stands, not at
    // zero. A failed read stores nothing, so the next call tries again.
    if (state == ctx.servo_lpf_state.end()) {
        auto measured = co_await measured_positions(ctx, slave_id);
        if (!measured) co_return fail(std::move(measured).error());
        state = ctx.servo_lpf_state.emplace(slave_id, *measured).first;
    }
    // The weight applies per call, not per second: slower calls stretch the smoothing over a
    // longer time. With a = 0.2, a previous output of 10 and a steady target of 20, the outputs
    // are 12, then 13.6.
    const float a = std::clamp(ctx.servo_lpf_alpha, 0.0001f, 1.0f);
    for (size_t i = 0; i < targets.size(); ++i) {
        // A reference into the context, so assigning it keeps the output for the next call. The
        // index must stay below 21, which the callers ensure by checking the joint id, finger
        // index or list length.
        float& previous = state->second[first_joint + i];
        const float y = a * targets[i] + (1.0f - a) * previous;
        // A non-finite target holds the last output instead of entering the state.
        if (std::isfinite(y)) previous = y;
        targets[i] = previous;
    }
    co_return ok();
}

// Critically damped second-order tracking of each target.
asio::awaitable<Result<void>> second_order_filter(DeviceContext& ctx, uint8_t slave_id,
                                                  uint16_t first_joint,
                                                  std::vector<float>& targets) {
    const Instant now = monotonic_now();
    float dt = kDefaultServoDt;
    if (auto last = ctx.servo_filter_clock.find(slave_id); last != ctx.servo_filter_clock.end()) {
        dt = std::clamp(seconds_between(last->second, now), kMinServoDt, kMaxServoDt);
    }
    // Stored before the seeding read, so after a failed read the next interval runs from this
    // attempt.
    ctx.servo_filter_clock[slave_id] = now;

    auto state = ctx.servo_damped_state.find(slave_id);
    if (state == ctx.servo_damped_state.end()) {
        auto measured = co_await measured_positions(ctx, slave_id);
        if (!measured) co_return fail(std::move(measured).error());
        std::array<std::pair<float, float>, kJointCount> initial;
        // Each joint starts at rest at its measured position.
        for (int j = 0; j < kJointCount; ++j) initial[j] = {(*measured)[j], 0.0f};
        state = ctx.servo_damped_state.emplace(slave_id, initial).first;
    }

    const float omega = std::clamp(ctx.servo_damping_omega, 0.0001f, 1000.0f);
    // For example, omega 100 and dt 0.022 give 2.2 / 0.5 = 4.4, so 5 sub-steps of 0.0044 s. The
    // bounds on omega and dt cap the count at 1000 x 0.05 / 0.5 = 100.
    const int substeps = std::max(1, static_cast<int>(std::ceil(omega * dt / kMaxOmegaStep)));
    const float h = dt / static_cast<float>(substeps);
    for (size_t i = 0; i < targets.size(); ++i) {
        auto& [position, velocity] = state->second[first_joint + i];
        const float target = targets[i];
        // Worked on copies, so that the stored pair changes only when the whole step has come out
        // finite.
        float x = position;
        float v = velocity;
        for (int k = 0; k < substeps; ++k) {
            // Velocity first, then position from the new velocity: this order makes the step
            // semi-implicit, and the limit on omega x h relies on it. With omega 20, h 0.005,
            // target 10 and a joint at rest at 0, v becomes 20 and x 0.1; the next step gives 35.8
            // and 0.279.
            v = v + h * (omega * omega * (target - x) - 2.0f * omega * v);
            x = x + h * v;
        }
        // A non-finite target holds the joint where it is instead of entering the state.
        if (std::isfinite(x) && std::isfinite(v)) {
            position = x;
            velocity = v;
        }
        targets[i] = position;
    }
    co_return ok();
}

// The part every servo shape shares: guard, clamp, filter, and clamp again,
// since a filter may carry its output past a limit. Yields the positions to command.
asio::awaitable<Result<std::vector<float>>> servo_commanded_positions(DeviceContext& ctx,
                                                                      uint8_t slave_id,
                                                                      uint16_t first_joint,
                                                                      std::vector<float> targets,
                                                                      bool gains_negligible) {
    // One past the last joint: a single target for joint 7 gives the range 7 to 8, and servo_hand
    // gives 0 to 21.
    const auto end_joint = static_cast<uint16_t>(first_joint + targets.size());
    // With kp, kd and torque all near zero the MIT law asks for almost no torque, so a command
    // that lets the joints go limp is not refused here during collision protection.
    if (!gains_negligible) {
        auto guard = ensure_joint_range_not_collision_active(ctx, slave_id, first_joint, end_joint);
        if (!guard) co_return fail(std::move(guard).error());
    }
    const auto clamp_all = [&] {
        for (size_t i = 0; i < targets.size(); ++i) {
            targets[i] = clamp_to_joint_limit(ctx, slave_id, static_cast<uint16_t>(first_joint + i),
                                              targets[i]);
        }
    };
    // Clamping before the filter makes its state settle at the limit. Fed a target beyond it, the
    // state would wind up past the limit and lag when the target came back into range.
    clamp_all();
    Result<void> filtered = ok();
    switch (effective_servo_filter(ctx)) {
        case ServoFilter::None:
            break;
        case ServoFilter::FirstOrder:
            filtered = co_await first_order_filter(ctx, slave_id, first_joint, targets);
            break;
        case ServoFilter::SecondOrder:
            filtered = co_await second_order_filter(ctx, slave_id, first_joint, targets);
            break;
    }
    // The filters fail only when their seeding read does; the step then ends with no command sent.
    if (!filtered) co_return fail(std::move(filtered).error());
    // This limits the output alone. The stored state may still lie past a limit, for instance when
    // seeded from a joint measured outside it, and moves back over later steps.
    clamp_all();
    co_return targets;
}

// A single gain that is not negligible, on any joint of the call, brings the guard back for the
// call's whole joint range.
bool gains_negligible(std::span<const float> kp, std::span<const float> kd) {
    return all_negligible(kp) && all_negligible(kd);
}

// A servo call takes the hand over from any trajectory running on the context,
// also when it is then refused. Slave ids without limit and collision entries
// are refused: their targets could be neither clamped nor guarded.
Result<void> begin_servo_step(DeviceContext& ctx, uint8_t slave_id) {
    ++ctx.trajectory_session;
    return DeviceContext::check_slave_id(slave_id);
}

}  // namespace

asio::awaitable<Result<void>> servo_joint(DeviceContext& ctx, uint8_t slave_id, uint16_t joint_id,
                                          float target_position, float target_velocity, float kp,
                                          float kd) {
    if (auto begun = begin_servo_step(ctx, slave_id); !begun) co_return begun;
    // Must precede the filters, which index 21-entry arrays by joint id. Since it follows
    // begin_servo_step, a bad id still ends a running trajectory.
    if (auto joint = check_joint_id(joint_id); !joint) co_return joint;
    std::vector<float> targets(1, target_position);
    auto commanded = co_await servo_commanded_positions(ctx, slave_id, joint_id, std::move(targets),
                                                        is_negligible(kp) && is_negligible(kd));
    if (!commanded) co_return fail(std::move(commanded).error());
    co_return co_await joint_mit_control(ctx, slave_id, joint_id, kp, kd, (*commanded)[0],
                                         target_velocity, 0.0f);
}

asio::awaitable<Result<void>> servo_hand(DeviceContext& ctx, uint8_t slave_id,
                                         std::vector<float> target_positions,
                                         std::vector<float> target_velocities, float kp, float kd) {
    if (auto begun = begin_servo_step(ctx, slave_id); !begun) co_return begun;
    // The length must be exact: a longer list would run the filters past the end of their state
    // arrays.
    if (target_positions.size() != kJointCount) {
        co_return fail("target_positions must have 21 elements");
    }
    if (target_velocities.size() != kJointCount) {
        co_return fail("target_velocities must have 21 elements");
    }
    auto commanded = co_await servo_commanded_positions(
        ctx, slave_id, 0, std::move(target_positions), is_negligible(kp) && is_negligible(kd));
    if (!commanded) co_return fail(std::move(commanded).error());
    // servo_commanded_positions has guarded the whole hand: write the block unguarded.
    co_return co_await write_hand_mit_block(ctx, slave_id, std::vector<float>(kJointCount, kp),
                                            std::vector<float>(kJointCount, kd),
                                            std::move(*commanded), std::move(target_velocities),
                                            std::vector<float>(kJointCount, 0.0f), false);
}

asio::awaitable<Result<void>> servo_finger(DeviceContext& ctx, uint8_t slave_id,
                                           uint16_t finger_index,
                                           std::array<float, 4> target_positions,
                                           std::array<float, 4> target_velocities,
                                           std::array<float, 4> kp, std::array<float, 4> kd) {
    // Checked before begin_servo_step, so a bad finger index leaves a running trajectory alone,
    // and finger_first_joint gets only an index that has passed.
    if (auto index = check_finger_index(finger_index); !index) co_return index;
    if (auto begun = begin_servo_step(ctx, slave_id); !begun) co_return begun;
    auto commanded = co_await servo_commanded_positions(
        ctx, slave_id, finger_first_joint(finger_index),
        std::vector<float>(target_positions.begin(), target_positions.end()),
        gains_negligible(kp, kd));
    if (!commanded) co_return fail(std::move(commanded).error());
    co_return co_await finger_mit_control(
        ctx, slave_id, finger_index, flat_mit_params<4>(kp, kd, *commanded, target_velocities));
}

asio::awaitable<Result<void>> servo_thumb(DeviceContext& ctx, uint8_t slave_id,
                                          std::array<float, 5> target_positions,
                                          std::array<float, 5> target_velocities,
                                          std::array<float, 5> kp, std::array<float, 5> kd) {
    if (auto begun = begin_servo_step(ctx, slave_id); !begun) co_return begun;
    // Value i is guarded, clamped and filtered as joint kThumbFirstJoint + i, so its place in the
    // array decides which limits and filter state it meets.
    auto commanded = co_await servo_commanded_positions(
        ctx, slave_id, kThumbFirstJoint,
        std::vector<float>(target_positions.begin(), target_positions.end()),
        gains_negligible(kp, kd));
    if (!commanded) co_return fail(std::move(commanded).error());
    co_return co_await thumb_mit_control(ctx, slave_id,
                                         flat_mit_params<5>(kp, kd, *commanded, target_velocities));
}

}  // namespace talu7
