// Text for the factory writes (key and serial number): always exactly ten
// registers, two UTF-8 bytes each, first byte in the high half.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace talu7 {

inline constexpr int kTextRegisterCount = 10;

// Bytes beyond the 20th are dropped; a shorter text is zero padded.
std::array<uint16_t, kTextRegisterCount> string_to_registers(std::string_view text);

}  // namespace talu7
