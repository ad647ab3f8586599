// Motor operations of the hand: register value conversions, the bulk status
// read, the MIT parameter blocks, motor identity and joint limits, the
// collision guards of commands, and the servo steps.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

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

}  // namespace talu7
