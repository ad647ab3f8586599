// The motor commands and reads of the hand as device operations: one motor
// or all of them in position, speed or current mode, the MIT command of one
// motor, the calibration and continuous current settings, and the motor
// status blocks. Commands make a single attempt and fail on a lost reply;
// the guarded ones refuse, writing nothing, while collision protection holds
// an addressed joint. All take the device context, its lock held by the
// caller for the whole call, and a slave id. clear_motor_errors and the bulk
// status read (read_motor_status_bulk) are in talu7_motor.hpp.
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <vector>

#include "modbus/device_ctx.hpp"
#include "orvik/api/register_ops.hpp"
#include "orvik/api/talu7_motor_limits.hpp"
#include "proto/orvik/reg_addr.hpp"
#include "utils/error.hpp"

namespace talu7 {

inline constexpr uint16_t kPositionMode = 0;
inline constexpr uint16_t kSpeedMode = 1;

// --- one motor: [motor, mode, value] at 1000, after the joint's guard ---------------------------
// A motor id above 20 has no joint: it is neither guarded nor clamped, and
// goes out as given.

// The position is clamped to the slave's cached limits of the joint; a slave
// id above 247 has none, and is refused for motors 0..20.
asio::awaitable<Result<void>> set_motor_position(DeviceContext& ctx, uint8_t slave_id,
                                                 uint16_t motor_id, float position_deg);
asio::awaitable<Result<void>> set_motor_velocity(DeviceContext& ctx, uint8_t slave_id,
                                                 uint16_t motor_id, float velocity);
asio::awaitable<Result<void>> set_motor_current(DeviceContext& ctx, uint8_t slave_id,
                                                uint16_t motor_id, float current);
// The one-joint MIT command (1050..1055), unclamped; the guard is skipped
// when current, kp and kd are all negligible.
asio::awaitable<Result<void>> set_motor_mit(DeviceContext& ctx, uint8_t slave_id, uint16_t motor_id,
                                            float position_deg, float velocity, float current,
                                            float kp, float kd);

// --- all motors: [mode, values...] at 1010, after the whole hand's guard ------------------------
// The first 21 values go out (further ones are ignored, fewer write fewer
// registers). Positions are clamped to the cached limits, value i to joint
// i; a slave id above 247 has none, and is refused unless the list is empty.

asio::awaitable<Result<void>> set_all_motor_positions(DeviceContext& ctx, uint8_t slave_id,
                                                      std::vector<float> positions);
asio::awaitable<Result<void>> set_all_motor_velocities(DeviceContext& ctx, uint8_t slave_id,
                                                       std::vector<float> velocities);
asio::awaitable<Result<void>> set_all_motor_currents(DeviceContext& ctx, uint8_t slave_id,
                                                     std::vector<float> currents);

// --- current settings: mA, truncated and saturated, written once, unguarded ---------------------

inline Result<uint16_t> milliamps_register(float current) {
    return float_to_i16_saturating(current);
}
inline constexpr auto set_calibration_current =
    write_one<RegAddrTalu7::CalibrationCurrent, milliamps_register>;
inline constexpr auto set_max_continuous_current =
    write_one<RegAddrTalu7::MaxContinuousCurrent, milliamps_register>;

// --- motor blocks: 21 input registers, one attempt, as many values as the reply holds -----------

template <RegAddrTalu7 Base, auto One>
inline constexpr auto read_motor_block =
    read_and_convert<Read::Input, Base, Registers<kJointCount>, each_value<One>, AnyLength>;

inline constexpr auto get_all_motor_positions =
    read_motor_block<RegAddrTalu7::MotorPositionBase, centi_float>;
inline constexpr auto get_all_motor_velocities =
    read_motor_block<RegAddrTalu7::MotorSpeedBase, centi_float>;
inline constexpr auto get_all_motor_currents =
    read_motor_block<RegAddrTalu7::MotorCurrentBase, signed_float>;
// The hand has one status word per motor: the status and error reads are the same read.
inline constexpr auto get_all_motor_status =
    read_motor_block<RegAddrTalu7::MotorErrorCodeBase, u16_value>;
inline constexpr auto get_all_motor_errors = get_all_motor_status;

}  // namespace talu7
