// The collision guards of commands: a command that drives joints is refused
// while collision protection holds one of them. With them, the hand MIT
// commands that apply the guard before they write the block.
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <span>
#include <vector>

#include "modbus/device_ctx.hpp"
#include "utils/error.hpp"

namespace talu7 {

// --- collision guards ---------------------------------------------------------------------------
// Each passes when the slave id is above 247 or protection is disabled for
// the slave; otherwise it fails naming the first collision-active joint.
// Checking clears marks whose auto-clear time has passed.
Result<void> ensure_joint_not_collision_active(DeviceContext& ctx, uint8_t slave_id,
                                               uint16_t joint);
Result<void> ensure_joint_range_not_collision_active(DeviceContext& ctx, uint8_t slave_id,
                                                     uint16_t first, uint16_t end);
Result<void> ensure_hand_not_collision_active(DeviceContext& ctx, uint8_t slave_id);

// Which joints a command's guard asks about, and whether a command whose
// given values (gains and torques) are all negligible skips it.
enum class GuardPolicy {
    None,
    Joint,                  // joint `first`
    JointUnlessNegligible,  // joint `first`, skipped when every value is negligible
    Hand,                   // joints 0..20
    HandUnlessNegligible,   // joints 0..20, skipped when every value is negligible
    JointRange,             // joints `first` .. `end` - 1
};
Result<void> apply_collision_guard(DeviceContext& ctx, GuardPolicy policy, uint8_t slave_id,
                                   uint16_t first, uint16_t end,
                                   std::span<const float> skip_values);

// --- guarded hand MIT commands ------------------------------------------------------------------
// The checks of a command of all 21 joints' MIT values: the five lengths (see
// check_hand_mit_lists), then the hand's guard unless every kp, kd and torque
// is negligible.
Result<void> check_hand_mit_command(DeviceContext& ctx, uint8_t slave_id, std::span<const float> kp,
                                    std::span<const float> kd, std::span<const float> positions,
                                    std::span<const float> velocities,
                                    std::span<const float> torques);

// Those checks, then the collision guard unless every kp, kd and torque is
// negligible, then the block (with or without retry).
asio::awaitable<Result<void>> hand_mit_control(DeviceContext& ctx, uint8_t slave_id,
                                               std::vector<float> kp, std::vector<float> kd,
                                               std::vector<float> positions,
                                               std::vector<float> velocities,
                                               std::vector<float> torques);
asio::awaitable<Result<void>> hand_mit_control_without_retry(
    DeviceContext& ctx, uint8_t slave_id, std::vector<float> kp, std::vector<float> kd,
    std::vector<float> positions, std::vector<float> velocities, std::vector<float> torques);

}  // namespace talu7
