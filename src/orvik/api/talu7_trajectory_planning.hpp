// Planning of quintic moves against the joint-limit cache and the clamps of
// move targets; the trajectory area's log target.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "algo/quintic.hpp"
#include "utils/error.hpp"

namespace talu7 {

class DeviceContext;

inline constexpr const char* kTalu7TrajectoryTarget = "dn_talu7_sdk::orvik::api::talu7_trajectory";

// --- planning ----------------------------------------------------------------------------------
struct QuinticPlanSet {
    std::vector<QuinticPlan> plans;  // one per joint, in the caller's order
    float effective_duration = 0.0f;
};

// One plan per joint over one common effective duration (see
// effective_duration). A joint moving faster than 1 deg/s keeps its velocity
// (blended plan) unless that plan would leave its cached limits by more than
// one degree; it is then planned from rest. The lists are parallel; start
// velocities in deg/s. Fails only for a duration that is not above zero.
// Reads the joint-limit cache: the caller holds the context lock.
Result<QuinticPlanSet> plan_quintic_trajectories(const DeviceContext& ctx, uint8_t slave_id,
                                                 std::span<const float> start_positions,
                                                 std::span<const float> start_velocities,
                                                 std::span<const float> targets, float duration,
                                                 std::span<const uint16_t> joints);

// --- target clamps -----------------------------------------------------------------------------
// A target within the cached limits passes; up to 5 degrees outside it is
// clamped onto the limit (logged at Debug); further out it is refused. Refuses
// a joint above 20, a slave id above 247 and a NaN target. A cached pair that
// is unusable (min above max, or NaN) means no limit: the target passes
// unchanged, logged once per slave and joint.
Result<float> clamp_joint_target(const DeviceContext& ctx, uint8_t slave_id, uint16_t joint,
                                 float target);
// Refuses a NaN target ("Joint {joint} target is NaN"): it would encode as 0
// degrees and, never equal to itself, count as a new target every time.
Result<void> check_target_not_nan(uint16_t joint, float target);
// Entry i goes with joint i, for the first 21 entries; later entries are
// copied unchanged. The first error wins and no list is returned.
Result<std::vector<float>> clamp_hand_targets(const DeviceContext& ctx, uint8_t slave_id,
                                              std::span<const float> targets);

}  // namespace talu7
