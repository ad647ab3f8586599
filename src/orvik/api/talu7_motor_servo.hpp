// The servo steps: one real-time MIT command per call to a joint, finger,
// thumb or the hand, with the guard, the limit clamp and the context's
// smoothing filter applied. On the device context, its lock held by the caller.
#pragma once

#include <array>
#include <asio.hpp>
#include <cstdint>
#include <vector>

#include "modbus/device_ctx.hpp"
#include "utils/error.hpp"

namespace talu7 {

// One real-time step: ends any running trajectory on the context, refuses
// collision-active joints (unless every kp and kd is negligible), clamps the
// targets to the joint limits, smooths them with the context's servo filter,
// and sends one MIT command with a single attempt and torque 0.
asio::awaitable<Result<void>> servo_joint(DeviceContext& ctx, uint8_t slave_id, uint16_t joint_id,
                                          float target_position, float target_velocity, float kp,
                                          float kd);
asio::awaitable<Result<void>> servo_hand(DeviceContext& ctx, uint8_t slave_id,
                                         std::vector<float> target_positions,
                                         std::vector<float> target_velocities, float kp, float kd);
asio::awaitable<Result<void>> servo_finger(DeviceContext& ctx, uint8_t slave_id,
                                           uint16_t finger_index,
                                           std::array<float, 4> target_positions,
                                           std::array<float, 4> target_velocities,
                                           std::array<float, 4> kp, std::array<float, 4> kd);
// In thumb parameter order (CMC_rotation first).
asio::awaitable<Result<void>> servo_thumb(DeviceContext& ctx, uint8_t slave_id,
                                          std::array<float, 5> target_positions,
                                          std::array<float, 5> target_velocities,
                                          std::array<float, 5> kp, std::array<float, 5> kd);

}  // namespace talu7
