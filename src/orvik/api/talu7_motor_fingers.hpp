// The finger and thumb group commands and the motors' identity and
// temperature reads as device operations. A group command is one block
// written once after the collision guard of the group's joints (the MIT
// forms skip it when every kp, kd and torque is negligible); a lost reply
// fails it. All take the device context, its lock held by the caller for
// the whole call, and a slave id. The serial number of one motor
// (get_motor_sn) and the unguarded group MIT writers (finger_mit_control,
// thumb_mit_control) are in talu7_motor.hpp.
#pragma once

#include <array>
#include <asio.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "modbus/device_ctx.hpp"
#include "orvik/api/register_ops.hpp"
#include "orvik/api/talu7_motor_guards.hpp"
#include "orvik/api/talu7_motor_limits.hpp"
#include "orvik/api/talu7_motor_mit.hpp"
#include "proto/orvik/reg_addr.hpp"
#include "utils/error.hpp"

namespace talu7 {

// --- group commands
// ------------------------------------------------------------------------------- The mode is not
// range-tested; the values are encoded by control_value.

// [finger_index, mode, Abd_MCP, MCP, PIP, DIP] at 1500, after "finger_index must be 1..4".
asio::awaitable<Result<void>> finger_control(DeviceContext& ctx, uint8_t slave_id,
                                             uint16_t finger_index, uint16_t mode,
                                             std::array<float, 4> params);
// Takes the values in parameter order (CMC_rotation, MCP, IP, CMC_abd,
// CMC_flex); [mode, values in the hand's thumb order] go out at 1510.
asio::awaitable<Result<void>> thumb_control(DeviceContext& ctx, uint8_t slave_id, uint16_t mode,
                                            std::array<float, 5> params);
// finger_mit_control and thumb_mit_control behind the group's guard, the
// finger index tested first.
asio::awaitable<Result<void>> guarded_finger_mit(DeviceContext& ctx, uint8_t slave_id,
                                                 uint16_t finger_index, FingerMitParams params);
asio::awaitable<Result<void>> guarded_thumb_mit(DeviceContext& ctx, uint8_t slave_id,
                                                ThumbMitParams params);

// --- identity and temperatures: input registers -----------------------------------------------

// Motor 0 to 20 in turn; the first failure ends the call and drops the rest.
asio::awaitable<Result<std::vector<std::string>>> get_all_motor_sns(DeviceContext& ctx,
                                                                    uint8_t slave_id);

// High byte major, low byte minor: 0x0312 reads "3.18".
std::string version_text(uint16_t reg);
inline constexpr auto get_motor_fw_versions =
    read_and_convert<Read::Input, RegAddrTalu7::MotorFwVersionBase, Registers<kJointCount>,
                     each_value<version_text>, AnyLength>;

// One register at 2150 + joint_id, after "joint_id must be 0..20"; a reply
// without a value fails "No values returned when reading register at address
// {} from slave {}".
asio::awaitable<Result<uint16_t>> get_motor_temperature(DeviceContext& ctx, uint8_t slave_id,
                                                        uint16_t joint_id);
inline constexpr auto get_all_motor_temperatures =
    read_and_convert<Read::Input, RegAddrTalu7::MotorTemperatureBase, Registers<kJointCount>,
                     each_value<u16_value>, AnyLength>;

}  // namespace talu7
