// The first seed of a soak: T7_SOAK_SEED when set, so that a run that found
// something can be repeated and other runs can look elsewhere, else the
// soak's own fixed default.
#pragma once

#include <cstdint>
#include <cstdlib>

namespace talu7 {

inline uint32_t soak_seed(uint32_t default_seed) {
    const char* text = std::getenv("T7_SOAK_SEED");
    if (text == nullptr || *text == '\0') return default_seed;
    return static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
}

}  // namespace talu7
