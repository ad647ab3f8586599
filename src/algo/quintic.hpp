// Fifth-order trajectory polynomials: from a start position and velocity to a
// target, with zero acceleration at both ends and zero velocity at the end.
// Everything is single precision (degrees, degrees per second, seconds).
#pragma once

#include <span>
#include <vector>

#include "utils/error.hpp"

namespace talu7 {

// p(t) = c0 + c1 t + c2 t^2 + c3 t^3 + c4 t^4 + c5 t^5 for t in [0, duration].
struct QuinticPlan {
    float c0 = 0.0f;
    float c1 = 0.0f;
    float c2 = 0.0f;  // the start acceleration, always 0
    float c3 = 0.0f;
    float c4 = 0.0f;
    float c5 = 0.0f;
    float duration = 0.0f;

    // At t clamped to [0, duration]: before the start the start, after the end the target.
    float position(float t) const;
    float velocity(float t) const;
    // t clamped to [0, duration]; NaN counts as 0.
    float clamp_time(float t) const;
};

// Joints moving at most this fast (deg/s) start from rest.
inline constexpr float kBlendVelocityThreshold = 1.0f;

// The common duration of a set: `duration`, lengthened to at least 0.1 s and
// 2 |v0| / 500 s as soon as one start velocity exceeds the blend threshold.
float effective_duration(float duration, std::span<const float> start_velocities);

// From rest (c1 = 0). Fails with "Duration must be positive, got {}" unless duration > 0.
Result<QuinticPlan> quintic_from_rest(float start, float target, float duration);
// From a moving start (c1 = v0). Same precondition.
Result<QuinticPlan> quintic_blended(float start, float v0, float target, float duration);

// Samples the plan every 5 ms (and at its end) and tells whether every sample
// lies within [lo, hi]; a sample exactly on a bound passes.
bool quintic_stays_within(const QuinticPlan& plan, float lo, float hi);

// Each plan's position at e clamped to its duration.
std::vector<float> evaluate_quintic_positions(std::span<const QuinticPlan> plans, float e);
std::vector<float> evaluate_quintic_velocities(std::span<const QuinticPlan> plans, float e);

}  // namespace talu7
