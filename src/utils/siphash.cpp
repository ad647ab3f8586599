/*
 * Computes a keyed 64-bit hash by mixing the message into four words of state, eight bytes at a
 * time, then folding the state into one word.
 */
#include "utils/siphash.hpp"

#include <bit>

namespace talu7 {
namespace {

struct State {
    uint64_t v0, v1, v2, v3;

    void round() {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }

    void absorb(uint64_t m, int rounds) {
        v3 ^= m;
        for (int i = 0; i < rounds; ++i) round();
        v0 ^= m;
    }
};

}  // namespace

uint64_t siphash(int c_rounds, int d_rounds, uint64_t k0, uint64_t k1,
                 std::span<const uint8_t> message) {
    State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
            k1 ^ 0x7465646279746573ULL};
    const size_t full = message.size() / 8 * 8;
    for (size_t i = 0; i < full; i += 8) {
        uint64_t m = 0;
        // Shifts place the first byte lowest, so the hash does not depend on the host's byte
        // order.
        for (int b = 0; b < 8; ++b) m |= uint64_t{message[i + b]} << (8 * b);
        s.absorb(m, c_rounds);
    }
    // The last word carries the leftover bytes and the message length in its top byte.
    uint64_t last = uint64_t{message.size() & 0xFF} << 56;
    // With 11 bytes, full is 8 and bytes 8 to 10 fill bits 0 to 23; at most seven bytes are left
    // over, so they never reach the length byte.
    for (size_t i = full; i < message.size(); ++i) last |= uint64_t{message[i]} << (8 * (i - full));
    s.absorb(last, c_rounds);
    s.v2 ^= 0xFF;
    for (int i = 0; i < d_rounds; ++i) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace talu7
