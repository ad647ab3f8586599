/*
 * Converts between float quantities and the 16-bit registers of the motor area, and encodes or
 * decodes its settings registers. Writes go through one saturating truncation, with a factor of
 * 100 applied first for the centi forms; the list versions apply the scalar ones to each element
 * in order. Both bit-rate settings share a table search, run by enum to write and by code to read.
 * There is no shared mutable state, so calls need no particular order.
 */
#include "orvik/api/talu7_motor_conversions.hpp"

#include <fmt/format.h>

#include <cmath>
#include <utility>

namespace talu7 {

namespace {

// Truncates toward zero and saturates to [lo, hi]; NaN gives 0. The range
// test comes first because converting an out-of-range float is undefined.
int32_t truncate_saturating(float value, float lo, float hi) {
    // NaN fails both comparisons below and would reach the cast, which is undefined for it.
    if (std::isnan(value)) return 0;
    if (value <= lo) return static_cast<int32_t>(lo);
    if (value >= hi) return static_cast<int32_t>(hi);
    return static_cast<int32_t>(value);
}

template <class Convert>
auto map_values(auto values, Convert convert) {
    // The call sits inside decltype and is never evaluated, so an empty span is fine and yields an
    // empty vector.
    std::vector<decltype(convert(values[0]))> out;
    out.reserve(values.size());
    for (auto v : values) out.push_back(convert(v));
    return out;
}

}  // namespace

uint16_t float_to_centi_i16_saturating(float value) {
    // Scaling precedes saturation, so the limits are -327.68 and 327.67: -1.5 becomes -150, stored
    // as 65386, while 400.0 gives 32767.
    return float_to_i16_saturating(value * 100.0f);
}

uint16_t float_to_centi_u16_saturating(float value) {
    // The unsigned range reaches 655.35, so 400.0 is kept as 40000.
    return static_cast<uint16_t>(truncate_saturating(value * 100.0f, 0.0f, 65535.0f));
}

uint16_t float_to_i16_saturating(float value) {
    // The narrowing wraps modulo 65536, which leaves a negative value as its two's complement: -1
    // becomes 65535.
    return static_cast<uint16_t>(truncate_saturating(value, -32768.0f, 32767.0f));
}

float centi_i16_to_float(uint16_t reg) {
    return i16_to_float(reg) / 100.0f;
}

float i16_to_float(uint16_t reg) {
    // The cast to int16_t restores the sign; without it 65386 would read as 65386 instead of -150.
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

// --- settings registers ----------------------------------------------------------------------

Result<void> check_joint_id(uint16_t joint_id) {
    if (joint_id >= kJointCount) return fail("joint_id must be 0..20");
    return ok();
}

Result<uint16_t> protect_current_register(float milliamps) {
    // Written as a negated comparison so that NaN, for which every ordering test is false, is
    // refused too.
    if (!(milliamps >= 0.0f)) {
        return fail(fmt::format("current must be 0 or more, got {}", milliamps));
    }
    // The signed limit applies here: 1500.9 becomes 1500, and 40000 becomes 32767.
    return float_to_i16_saturating(milliamps);
}

namespace {

// (enum value, register code) pairs of the two bit-rate registers.
constexpr std::pair<Baudrate, uint16_t> kRs485Codes[] = {{Baudrate::Baud1Mbps, 0},
                                                         {Baudrate::Baud2Mbps, 1},
                                                         {Baudrate::Baud3Mbps, 2},
                                                         {Baudrate::Baud5Mbps, 4}};
// Codes are not interchangeable between the buses: 5 Mbit/s is 3 here but 4 on RS485.
constexpr std::pair<BaudrateCAN, uint16_t> kCanfdCodes[] = {{BaudrateCAN::Baud1Mbps, 0},
                                                            {BaudrateCAN::Baud2Mbps, 1},
                                                            {BaudrateCAN::Baud4Mbps, 2},
                                                            {BaudrateCAN::Baud5Mbps, 3}};

template <class E, size_t N>
uint16_t code_of(const std::pair<E, uint16_t> (&table)[N], E rate) {
    for (const auto& [e, code] : table) {
        if (e == rate) return code;
    }
    // An enumerator added without a table row would end up here and be encoded as the first row's
    // rate.
    return table[0].second;  // the enum classes hold no other variant
}

template <class E, size_t N>
Result<E> rate_of(const std::pair<E, uint16_t> (&table)[N], uint16_t code, const char* bus) {
    for (const auto& [e, c] : table) {
        if (c == code) return e;
    }
    // A code without a row is an error, not a default; RS485 code 3 ends here.
    return fail(fmt::format("Invalid {} baudrate register value: {}", bus, code));
}

}  // namespace

uint16_t rs485_baudrate_code(Baudrate rate) {
    return code_of(kRs485Codes, rate);
}

Result<Baudrate> rs485_baudrate_from_code(uint16_t code) {
    return rate_of(kRs485Codes, code, "RS485");
}

uint16_t canfd_baudrate_code(BaudrateCAN rate) {
    return code_of(kCanfdCodes, rate);
}

Result<BaudrateCAN> canfd_baudrate_from_code(uint16_t code) {
    return rate_of(kCanfdCodes, code, "CANFD");
}

Result<Talu7SystemStatus> system_status_from_registers(std::span<const uint16_t> registers) {
    // Must precede the indexing below, which a span does not check. Values beyond the fifth are
    // ignored.
    if (registers.size() < 5) {
        return fail(
            fmt::format("Reply too short: expected {} values, got {}", 5, registers.size()));
    }
    Talu7SystemStatus status;
    // The first register packs two bytes: 0x0203 gives state 2 and error code 3.
    status.system_state = static_cast<uint8_t>(registers[0] >> 8);
    status.error_code = static_cast<uint8_t>(registers[0] & 0xFF);
    status.current_ma = registers[1];
    status.voltage_v = registers[2];
    status.power_w = registers[3];
    status.temperature_c = registers[4];
    return status;
}

}  // namespace talu7
