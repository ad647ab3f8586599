// SipHash with a caller-chosen number of compression and finalisation rounds.
// Enum objects hash their stored value with SipHash-1-3 under the zero key,
// so equal variants hash alike in every process.
#pragma once

#include <cstdint>
#include <span>

namespace talu7 {

uint64_t siphash(int c_rounds, int d_rounds, uint64_t k0, uint64_t k1,
                 std::span<const uint8_t> message);

inline uint64_t siphash13(uint64_t k0, uint64_t k1, std::span<const uint8_t> message) {
    return siphash(1, 3, k0, k1, message);
}

}  // namespace talu7
