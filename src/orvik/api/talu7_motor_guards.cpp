/*
 * Refuses motion commands for joints that collision protection holds, and sends the hand-wide MIT
 * block once that test has passed. The single-joint and whole-hand tests both narrow to one range
 * scan, and apply_collision_guard maps a policy onto those tests. The two public hand commands
 * differ just in the retry flag they give a shared coroutine, which checks the list lengths,
 * consults the guard and then writes. The guard reads state kept in the device context, so the
 * check and the write after it belong under one hold of the caller's lock.
 */
#include "orvik/api/talu7_motor_guards.hpp"

#include <fmt/format.h>

#include <utility>

#include "orvik/api/talu7_motor_mit.hpp"
#include "orvik/api/talu7_trajectory_collision.hpp"

namespace talu7 {

// --- collision guards ---------------------------------------------------------------------------

Result<void> ensure_joint_range_not_collision_active(DeviceContext& ctx, uint8_t slave_id,
                                                     uint16_t first, uint16_t end) {
    // The id test has to come first: the slave id indexes collision_config, and the short circuit
    // keeps an id such as 250 away from it.
    if (!DeviceContext::is_valid_slave(slave_id) || !ctx.collision_config[slave_id].enable) {
        return ok();
    }
    // The range is half open and also cut at kJointCount: first 19 with end 30 tests joints 19 and
    // 20, and an empty range passes. The scan stops at the first active joint, so later joints are
    // not examined in that call.
    for (uint16_t joint = first; joint < end && joint < kJointCount; ++joint) {
        if (is_joint_collision_active(ctx, slave_id, joint)) {
            return fail(fmt::format(
                "collision protection is active on slave {} joint {}; reset collision state "
                "before sending regular control commands",
                slave_id, joint));
        }
    }
    return ok();
}

Result<void> ensure_joint_not_collision_active(DeviceContext& ctx, uint8_t slave_id,
                                               uint16_t joint) {
    // An id of 21 or more has no joint to ask about and passes.
    if (joint >= kJointCount) return ok();
    return ensure_joint_range_not_collision_active(ctx, slave_id, joint,
                                                   static_cast<uint16_t>(joint + 1));
}

Result<void> ensure_hand_not_collision_active(DeviceContext& ctx, uint8_t slave_id) {
    return ensure_joint_range_not_collision_active(ctx, slave_id, 0, kJointCount);
}

Result<void> apply_collision_guard(DeviceContext& ctx, GuardPolicy policy, uint8_t slave_id,
                                   uint16_t first, uint16_t end,
                                   std::span<const float> skip_values) {
    // The joint policies read only `first`, the hand policies neither bound; `end` matters to
    // JointRange alone.
    switch (policy) {
        case GuardPolicy::None:
            return ok();
        case GuardPolicy::JointUnlessNegligible:
            // An empty list counts as all negligible and skips the guard, so a caller choosing
            // this policy has to pass its gains and torques. Values {0, 0, 5} fall through to the
            // joint test.
            if (all_negligible(skip_values)) return ok();
            [[fallthrough]];
        case GuardPolicy::Joint:
            return ensure_joint_not_collision_active(ctx, slave_id, first);
        case GuardPolicy::HandUnlessNegligible:
            if (all_negligible(skip_values)) return ok();
            [[fallthrough]];
        case GuardPolicy::Hand:
            return ensure_hand_not_collision_active(ctx, slave_id);
        case GuardPolicy::JointRange:
            return ensure_joint_range_not_collision_active(ctx, slave_id, first, end);
    }
    return ok();
}

// --- guarded hand MIT commands ------------------------------------------------------------------

Result<void> check_hand_mit_command(DeviceContext& ctx, uint8_t slave_id, std::span<const float> kp,
                                    std::span<const float> kd, std::span<const float> positions,
                                    std::span<const float> velocities,
                                    std::span<const float> torques) {
    // Lengths come first, so a list of the wrong size is reported even when a joint is held or
    // every gain is zero.
    if (auto lengths = check_hand_mit_lists(kp, kd, positions, velocities, torques); !lengths) {
        return lengths;
    }
    // Positions and velocities are left out because without gains they produce no effort. One kp
    // of 0.5 among zeros is enough to bring in the guard for the whole hand.
    if (all_negligible(kp) && all_negligible(kd) && all_negligible(torques)) return ok();
    return ensure_hand_not_collision_active(ctx, slave_id);
}

namespace {

asio::awaitable<Result<void>> guarded_hand_mit_control(DeviceContext& ctx, uint8_t slave_id,
                                                       std::vector<float> kp, std::vector<float> kd,
                                                       std::vector<float> positions,
                                                       std::vector<float> velocities,
                                                       std::vector<float> torques, bool retry) {
    if (auto checked =
            check_hand_mit_command(ctx, slave_id, kp, kd, positions, velocities, torques);
        !checked) {
        co_return checked;
    }
    // The lists are moved only here, after the checks have read them through spans; moving them
    // earlier would leave the checks looking at emptied vectors.
    co_return co_await write_hand_mit_block(ctx, slave_id, std::move(kp), std::move(kd),
                                            std::move(positions), std::move(velocities),
                                            std::move(torques), retry);
}

}  // namespace

asio::awaitable<Result<void>> hand_mit_control(DeviceContext& ctx, uint8_t slave_id,
                                               std::vector<float> kp, std::vector<float> kd,
                                               std::vector<float> positions,
                                               std::vector<float> velocities,
                                               std::vector<float> torques) {
    co_return co_await guarded_hand_mit_control(ctx, slave_id, std::move(kp), std::move(kd),
                                                std::move(positions), std::move(velocities),
                                                std::move(torques), true);
}

asio::awaitable<Result<void>> hand_mit_control_without_retry(
    DeviceContext& ctx, uint8_t slave_id, std::vector<float> kp, std::vector<float> kd,
    std::vector<float> positions, std::vector<float> velocities, std::vector<float> torques) {
    co_return co_await guarded_hand_mit_control(ctx, slave_id, std::move(kp), std::move(kd),
                                                std::move(positions), std::move(velocities),
                                                std::move(torques), false);
}

}  // namespace talu7
