#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

namespace talu7 {

// Decodes device text: two ISO 8859-1 characters per register, high byte first,
// cut at the first NUL, control characters trimmed at both ends. UTF-8 result.
std::string registers_to_string(std::span<const uint16_t> registers);

// "5s": a duration in whole seconds (cut, not rounded), as records name limits.
std::string whole_seconds(std::chrono::milliseconds d);

}  // namespace talu7
