/*
 * Turns a move's start state and targets into quintic plans, and pulls targets back to the cached
 * joint limits. The planner does not clamp the targets it is given, so a caller clamps first and
 * plans with the result. Both halves read the limit pair in ctx.joint_limits by slave and joint,
 * and both test it as !(lo <= hi), so an inverted or NaN pair switches limiting off in the same
 * way. Errors travel back as Result values, and the first one ends the call.
 */
#include "orvik/api/talu7_trajectory_planning.hpp"

#include <cmath>

#include "modbus/device_ctx.hpp"
#include "orvik/api/talu7_motor_limits.hpp"
#include "utils/logging.hpp"

namespace talu7 {

// --- planning ----------------------------------------------------------------------------------

namespace {

// The blend check allows this much overshoot past each limit, in degrees.
constexpr float kBlendLimitMargin = 1.0f;
// Targets this far outside the limits (degrees) are clamped; further out refused.
constexpr float kClampTolerance = 5.0f;

Result<QuinticPlan> plan_joint(const DeviceContext& ctx, uint8_t slave_id, uint16_t joint,
                               float start, float v0, float target, float duration) {
    // The negated comparison also sends a NaN velocity to the plan from rest, which does not use
    // v0.
    if (!(std::fabs(v0) > kBlendVelocityThreshold)) {
        return quintic_from_rest(start, target, duration);
    }
    auto blended = quintic_blended(start, v0, target, duration);
    if (!blended) return blended;
    // Without cached limits (joint or slave out of the table) the plan stays unchecked.
    if (!DeviceContext::is_valid_slave(slave_id) || joint >= kJointCount) return blended;
    // With limits 0° and 90° the blend may swing between -1° and 91°; one that peaks at 92° is
    // dropped for the plan from rest.
    const auto [lo, hi] = ctx.joint_limits[slave_id][joint];
    // An unusable pair (min above max, or NaN) means no limit, as for the clamp.
    if (!(lo <= hi) ||
        quintic_stays_within(*blended, lo - kBlendLimitMargin, hi + kBlendLimitMargin)) {
        T7_DEBUG(kTalu7TrajectoryTarget, "J{}: blend trajectory (v0={:.1f}°/s, T={:.2f}s)", joint,
                 v0, duration);
        return blended;
    }
    T7_DEBUG(kTalu7TrajectoryTarget,
             "J{}: blend would violate limits (v0={:.1f}°/s), using standard fallback", joint, v0);
    // Same duration as the blend, so this joint still ends together with the others; only its
    // start velocity is given up.
    return quintic_from_rest(start, target, duration);
}

}  // namespace

Result<QuinticPlanSet> plan_quintic_trajectories(const DeviceContext& ctx, uint8_t slave_id,
                                                 std::span<const float> start_positions,
                                                 std::span<const float> start_velocities,
                                                 std::span<const float> targets, float duration,
                                                 std::span<const uint16_t> joints) {
    if (!(duration > 0.0f)) return fail(fmt::format("Duration must be positive, got {}", duration));
    QuinticPlanSet set;
    // Computed once from all start velocities, before any plan exists, because every joint must be
    // planned over this same time.
    set.effective_duration = effective_duration(duration, start_velocities);
    set.plans.reserve(joints.size());
    // The joint list sets the count; the other three spans are indexed alongside it unchecked and
    // must be at least as long.
    for (size_t i = 0; i < joints.size(); ++i) {
        auto plan = plan_joint(ctx, slave_id, joints[i], start_positions[i], start_velocities[i],
                               targets[i], set.effective_duration);
        if (!plan) return fail(std::move(plan).error());
        set.plans.push_back(*plan);
    }
    return set;
}

// --- target clamps -----------------------------------------------------------------------------

Result<void> check_target_not_nan(uint16_t joint, float target) {
    if (std::isnan(target)) return fail(fmt::format("Joint {} target is NaN", joint));
    return ok();
}

Result<float> clamp_joint_target(const DeviceContext& ctx, uint8_t slave_id, uint16_t joint,
                                 float target) {
    if (joint >= kJointCount) {
        return fail(fmt::format("Invalid joint_id {}: must be 0..20", joint));
    }
    if (auto slave = DeviceContext::check_slave_id(slave_id); !slave) {
        return fail(std::move(slave).error());
    }
    // Must come before the range tests: NaN fails every comparison, so it would slip past the
    // refusal below and be clamped to hi.
    if (auto number = check_target_not_nan(joint, target); !number) return fail(number.error());
    const auto [lo, hi] = ctx.joint_limits[slave_id][joint];
    // An unusable pair means no limit; the shared clamp logs it once and passes the target.
    if (!(lo <= hi)) return clamp_to_joint_limit(ctx, slave_id, joint, target);
    if (target >= lo && target <= hi) return target;
    // With limits 0° and 90°, 93° becomes 90° and -5° becomes 0°, since exactly 5° outside still
    // clamps; 95.5° is refused.
    if (target < lo - kClampTolerance || target > hi + kClampTolerance) {
        return fail(fmt::format("Joint {} target {:.2f}° out of range [{:.1f}°, {:.1f}°]", joint,
                                target, lo, hi));
    }
    const float clamped = target < lo ? lo : hi;
    T7_DEBUG(kTalu7TrajectoryTarget,
             "Joint {} target {:.2f}° out of range [{:.1f}°, {:.1f}°], clamped to {:.2f}°", joint,
             target, lo, hi, clamped);
    return clamped;
}

Result<std::vector<float>> clamp_hand_targets(const DeviceContext& ctx, uint8_t slave_id,
                                              std::span<const float> targets) {
    std::vector<float> out(targets.begin(), targets.end());
    // Stops at the shorter of the list and the joint table, so a wrong target count is not refused
    // here.
    for (size_t j = 0; j < out.size() && j < kJointCount; ++j) {
        auto clamped = clamp_joint_target(ctx, slave_id, static_cast<uint16_t>(j), out[j]);
        if (!clamped) return fail(std::move(clamped).error());
        out[j] = *clamped;
    }
    return out;
}

}  // namespace talu7
