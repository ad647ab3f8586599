// Hand editions: which hardware type a serial number names, and which
// edition a touch type falls back to when the hand reports no touch sensor.
#pragma once

#include <cstdint>
#include <string_view>

#include "proto/orvik/enums.hpp"

namespace talu7 {

inline constexpr const char* kConfigTarget = "dn_talu7_sdk::orvik::config";

// From the first four characters (exact, case-sensitive) and a fifth of 'L' or
// 'R'; anything else is logged as unknown and taken as the base edition.
OrvikHardwareType hardware_type_from_sn(std::string_view serial_number);

// The edition without touch sensing: 21 -> 20, 24 -> 23, 27 -> 26. Everything
// else, the Seeris touch edition 22 included, stays as it is.
uint8_t non_touch_hardware_type(uint8_t hardware_type);

}  // namespace talu7
