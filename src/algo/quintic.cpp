/*
 * Turns a start, a target and a duration into the coefficients of a fifth-order curve, then
 * samples that curve for position and velocity. The builders use the duration exactly as given, so
 * a caller that wants it stretched for moving joints calls effective_duration first and passes the
 * result in. Range checks and the batch evaluators all go through the plan's own clamped
 * evaluation. Nothing is shared between calls.
 */
#include "algo/quintic.hpp"

#include <fmt/format.h>

#include <cmath>

namespace talu7 {

namespace {

constexpr float kMinBlendDuration = 0.1f;
constexpr float kBlendDecelerationDegS2 = 500.0f;
constexpr float kBlendCheckStep = 0.005f;

Result<void> check_duration(float duration) {
    // Negated so that NaN fails too; the builders divide by powers of the duration.
    if (!(duration > 0.0f)) return fail(fmt::format("Duration must be positive, got {}", duration));
    return ok();
}

// Comparisons are written out so that NaN never wins.
float larger(float a, float b) {
    return b > a ? b : a;
}

}  // namespace

float QuinticPlan::clamp_time(float t) const {
    if (!(t > 0.0f)) return 0.0f;
    if (t > duration) return duration;
    return t;
}

float QuinticPlan::position(float t) const {
    const float tau = clamp_time(t);
    const float t2 = tau * tau;
    const float t3 = t2 * tau;
    const float t4 = t3 * tau;
    const float t5 = t4 * tau;
    return c0 + c1 * tau + c2 * t2 + c3 * t3 + c4 * t4 + c5 * t5;
}

float QuinticPlan::velocity(float t) const {
    const float tau = clamp_time(t);
    const float t2 = tau * tau;
    const float t3 = t2 * tau;
    const float t4 = t3 * tau;
    return c1 + 2.0f * c2 * tau + 3.0f * c3 * t2 + 4.0f * c4 * t3 + 5.0f * c5 * t4;
}

float effective_duration(float duration, std::span<const float> start_velocities) {
    float effective = duration;
    for (float v0 : start_velocities) {
        const float speed = std::fabs(v0);
        if (!(speed > kBlendVelocityThreshold)) continue;
        // At 400 deg/s this gives 2 * 400 / 500 = 1.6 s; at 10 deg/s it gives 0.04 s, which the
        // next step raises to 0.1 s.
        float candidate = larger(duration, 2.0f * speed / kBlendDecelerationDegS2);
        candidate = larger(candidate, kMinBlendDuration);
        effective = larger(effective, candidate);
    }
    return effective;
}

Result<QuinticPlan> quintic_from_rest(float start, float target, float duration) {
    if (auto checked = check_duration(duration); !checked) return fail(std::move(checked).error());
    const float d = target - start;
    const float t = duration;
    const float t3 = t * t * t;
    QuinticPlan plan;
    plan.c0 = start;
    // At t = duration the three terms add up to 10d - 15d + 6d = d, which lands on the target.
    plan.c3 = 20.0f * d / (2.0f * t3);
    plan.c4 = -30.0f * d / (2.0f * t3 * t);
    plan.c5 = 12.0f * d / (2.0f * t3 * t * t);
    plan.duration = duration;
    return plan;
}

Result<QuinticPlan> quintic_blended(float start, float v0, float target, float duration) {
    if (auto checked = check_duration(duration); !checked) return fail(std::move(checked).error());
    const float d = target - start;
    const float t = duration;
    const float t3 = t * t * t;
    QuinticPlan plan;
    plan.c0 = start;
    plan.c1 = v0;
    // At the end the v0 parts sum to (-6 + 8 - 3) * v0 * t = -v0 * t, cancelling what c1 adds, so
    // the target is still met.
    plan.c3 = (20.0f * d - 12.0f * v0 * t) / (2.0f * t3);
    plan.c4 = (-30.0f * d + 16.0f * v0 * t) / (2.0f * t3 * t);
    plan.c5 = (12.0f * d - 6.0f * v0 * t) / (2.0f * t3 * t * t);
    plan.duration = duration;
    return plan;
}

bool quintic_stays_within(const QuinticPlan& plan, float lo, float hi) {
    // Must precede the cast below: converting an infinite or NaN step count to an integer is
    // undefined.
    if (!std::isfinite(plan.duration)) return false;
    const double steps = std::ceil(static_cast<double>(plan.duration / kBlendCheckStep));
    const auto last = static_cast<uint64_t>(steps > 0.0 ? steps : 0.0);
    for (uint64_t k = 0; k <= last; ++k) {
        float t = static_cast<float>(k) * kBlendCheckStep;
        // A duration of 0.012 s gives 3 steps: samples at 0, 0.005, 0.010, and 0.015 pulled back
        // to 0.012.
        if (t > plan.duration) t = plan.duration;
        const float p = plan.position(t);
        if (p < lo || p > hi) return false;
    }
    return true;
}

std::vector<float> evaluate_quintic_positions(std::span<const QuinticPlan> plans, float e) {
    std::vector<float> out;
    out.reserve(plans.size());
    for (const auto& plan : plans) out.push_back(plan.position(e));
    return out;
}

std::vector<float> evaluate_quintic_velocities(std::span<const QuinticPlan> plans, float e) {
    std::vector<float> out;
    out.reserve(plans.size());
    for (const auto& plan : plans) out.push_back(plan.velocity(e));
    return out;
}

}  // namespace talu7
