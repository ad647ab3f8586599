// The first seed of a soak: T7_SOAK_SEED when set, so that a run that found
// something can be repeated and other runs can look elsewhere, else the
// soak's own fixed default.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

namespace talu7 {

inline uint32_t soak_seed(uint32_t default_seed) {
    const char* text = std::getenv("T7_SOAK_SEED");
    if (text == nullptr || *text == '\0') return default_seed;
    return static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
}

// The seeds of one run: `count` from `first` on (explored), then the
// regression seeds not among them (seeds that once found a fault, run on
// every run).
inline std::vector<uint32_t> soak_seeds(uint32_t first, uint32_t count,
                                        std::span<const uint32_t> regressions) {
    std::vector<uint32_t> seeds;
    for (uint32_t i = 0; i < count; ++i) seeds.push_back(first + i);
    for (const uint32_t seed : regressions) {
        if (std::find(seeds.begin(), seeds.end(), seed) == seeds.end()) seeds.push_back(seed);
    }
    return seeds;
}

}  // namespace talu7
