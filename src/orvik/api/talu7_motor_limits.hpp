// The small motor reads (identity text, the error clear) and the joint
// position limits: reading them into the context's limit cache, and clamping
// targets to that cache. On the device context, its lock held by the caller.
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "modbus/device_ctx.hpp"
#include "utils/error.hpp"

namespace talu7 {

// --- motor identity and commands -----------------------------------------------------------------
// Ten input registers of text at `address`.
asio::awaitable<Result<std::string>> read_input_text(DeviceContext& ctx, uint8_t slave_id,
                                                     uint16_t address);
asio::awaitable<Result<std::string>> get_motor_sn(DeviceContext& ctx, uint8_t slave_id,
                                                  uint16_t motor_id);
asio::awaitable<Result<std::string>> get_hardware_version(DeviceContext& ctx, uint8_t slave_id);
asio::awaitable<Result<void>> clear_motor_errors(DeviceContext& ctx, uint8_t slave_id);

// --- joint position limits -------------------------------------------------------------------
struct JointPositionLimits {
    std::vector<float> minima;  // degrees, as read
    std::vector<float> maxima;
};
// Reads all limits and updates the slave's limit cache (only when both reads succeed).
asio::awaitable<Result<JointPositionLimits>> get_all_joint_position_limits(DeviceContext& ctx,
                                                                           uint8_t slave_id);
asio::awaitable<Result<void>> refresh_joint_position_limits_cache(DeviceContext& ctx,
                                                                  uint8_t slave_id);
// Clamps to the cached limits; NaN stays NaN. A target goes out unclamped
// when its joint has no cached limits (slave id above 247, joint above 20)
// or when the cached pair is unusable (min above max, or NaN; logged once).
float clamp_to_joint_limit(const DeviceContext& ctx, uint8_t slave_id, uint16_t joint,
                           float target);
// Entry i goes with joint i; entries from 21 on are copied unchanged.
std::vector<float> clamp_to_joint_limits(const DeviceContext& ctx, uint8_t slave_id,
                                         std::span<const float> targets);

}  // namespace talu7
