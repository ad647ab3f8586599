#include "orvik/api/talu7_motor.hpp"

#include <cmath>

namespace talu7 {

namespace {

// Truncates toward zero and saturates to [lo, hi]; NaN gives 0. The range
// test comes first because converting an out-of-range float is undefined.
int32_t truncate_saturating(float value, float lo, float hi) {
    if (std::isnan(value)) return 0;
    if (value <= lo) return static_cast<int32_t>(lo);
    if (value >= hi) return static_cast<int32_t>(hi);
    return static_cast<int32_t>(value);
}

template <class Convert>
auto map_values(auto values, Convert convert) {
    std::vector<decltype(convert(values[0]))> out;
    out.reserve(values.size());
    for (auto v : values) out.push_back(convert(v));
    return out;
}

}  // namespace

uint16_t float_to_centi_i16_saturating(float value) {
    return float_to_i16_saturating(value * 100.0f);
}

uint16_t float_to_centi_u16_saturating(float value) {
    return static_cast<uint16_t>(truncate_saturating(value * 100.0f, 0.0f, 65535.0f));
}

uint16_t float_to_i16_saturating(float value) {
    return static_cast<uint16_t>(truncate_saturating(value, -32768.0f, 32767.0f));
}

float centi_i16_to_float(uint16_t reg) {
    return i16_to_float(reg) / 100.0f;
}

float i16_to_float(uint16_t reg) {
    return static_cast<float>(static_cast<int16_t>(reg));
}

std::vector<uint16_t> floats_to_centi_i16_saturating(std::span<const float> values) {
    return map_values(values, float_to_centi_i16_saturating);
}

std::vector<uint16_t> floats_to_centi_i16(std::span<const float> values) {
    return floats_to_centi_i16_saturating(values);
}

std::vector<uint16_t> floats_to_i16_saturating(std::span<const float> values) {
    return map_values(values, float_to_i16_saturating);
}

std::vector<uint16_t> floats_to_centi_u16_saturating(std::span<const float> values) {
    return map_values(values, float_to_centi_u16_saturating);
}

std::vector<float> centi_i16s_to_floats(std::span<const uint16_t> registers) {
    return map_values(registers, centi_i16_to_float);
}

std::vector<float> i16s_to_floats(std::span<const uint16_t> registers) {
    return map_values(registers, i16_to_float);
}

}  // namespace talu7
