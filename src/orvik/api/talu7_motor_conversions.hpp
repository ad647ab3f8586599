// Register values of the motor area: the scaled conversions between floats and
// 16-bit registers that every command and read uses, and the codes of the
// settings registers (protection current, bit rates, system status) with the
// joint id check the settings share. No I/O; the motor area's log target.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "orvik/structs.hpp"
#include "proto/orvik/enums.hpp"
#include "utils/error.hpp"

namespace talu7 {

inline constexpr const char* kTalu7MotorTarget = "dn_talu7_sdk::orvik::api::talu7_motor";

// --- register value conversions -----------------------------------------------------------
// Writes scale in single precision, truncate toward zero, turn NaN into 0 and
// saturate; reads divide by 100 in single precision.
uint16_t float_to_centi_i16_saturating(float value);  // value x 100, signed
uint16_t float_to_centi_u16_saturating(float value);  // value x 100, unsigned (negatives give 0)
uint16_t float_to_i16_saturating(float value);        // unscaled, signed
float centi_i16_to_float(uint16_t reg);
float i16_to_float(uint16_t reg);

std::vector<uint16_t> floats_to_centi_i16_saturating(std::span<const float> values);
std::vector<uint16_t> floats_to_centi_i16(std::span<const float> values);  // same rule as above
std::vector<uint16_t> floats_to_i16_saturating(std::span<const float> values);
std::vector<uint16_t> floats_to_centi_u16_saturating(std::span<const float> values);
std::vector<float> centi_i16s_to_floats(std::span<const uint16_t> registers);
std::vector<float> i16s_to_floats(std::span<const uint16_t> registers);

// --- settings registers ----------------------------------------------------------------------
// "joint_id must be 0..20" above joint 20.
Result<void> check_joint_id(uint16_t joint_id);
// A protection current in mA, truncated and saturated like any signed value.
// A negative or NaN current is refused ("current must be 0 or more, got {}"):
// its two's complement would set a threshold near the register's top.
Result<uint16_t> protect_current_register(float milliamps);
// The hand keeps bit rates as codes: RS-485 1, 2, 3, 5 Mbit/s as 0, 1, 2, 4
// (no code 3); CAN FD 1, 2, 4, 5 Mbit/s as 0, 1, 2, 3.
uint16_t rs485_baudrate_code(Baudrate rate);
Result<Baudrate> rs485_baudrate_from_code(uint16_t code);
uint16_t canfd_baudrate_code(BaudrateCAN rate);
Result<BaudrateCAN> canfd_baudrate_from_code(uint16_t code);
// Registers 1800..1804: state (high byte) and error code (low byte), current,
// voltage, power, temperature. Needs five values.
Result<Talu7SystemStatus> system_status_from_registers(std::span<const uint16_t> registers);

}  // namespace talu7
