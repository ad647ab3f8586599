/*
 * Checks the SipHash code in two ways: the 2-4 form against fixed outputs, and the 1-3 form only
 * by inequality, since no expected value for it is given here.
 */
#include "utils/siphash.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace talu7 {
namespace {

// The published SipHash-2-4 vectors (key 00..0f, message 00..len-1) check the
// shared core; the enum hash runs the same code with 1 and 3 rounds.
TEST(SipHash, MatchesTheReferenceVectorsWithTwoAndFourRounds) {
    // Key bytes 00..07 read as a little-endian word, so byte 00 ends up lowest; k1 holds 08..0f
    // the same way.
    const uint64_t k0 = 0x0706050403020100ULL;
    const uint64_t k1 = 0x0f0e0d0c0b0a0908ULL;
    const std::array<uint64_t, 4> expected{0x726fdb47dd0e0e31ULL, 0x74f839c593dc67fdULL,
                                           0x0d6c8009d9a94f5aULL, 0x85676696d7fb7e2dULL};
    std::vector<uint8_t> message;
    for (size_t len = 0; len < expected.size(); ++len) {
        // The message grows only after the check, so at length 2 it holds 00 01.
        EXPECT_EQ(siphash(2, 4, k0, k1, message), expected[len]) << "length " << len;
        message.push_back(static_cast<uint8_t>(len));
    }
    // Fifteen bytes make one full 8-byte word plus the longest possible tail, seven bytes.
    std::vector<uint8_t> fifteen(15);
    for (size_t i = 0; i < fifteen.size(); ++i) fifteen[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(siphash(2, 4, k0, k1, fifteen), 0xa129ca6149be45e5ULL);
}

TEST(SipHash, OneThreeDiffersFromTwoFourAndDependsOnEveryByte) {
    const std::array<uint8_t, 2> a{0x3C, 0x00};
    const std::array<uint8_t, 2> b{0x3C, 0x01};
    const std::array<uint8_t, 1> c{0x3C};
    EXPECT_NE(siphash13(0, 0, a), siphash(2, 4, 0, 0, a));
    EXPECT_NE(siphash13(0, 0, a), siphash13(0, 0, b));
    // A trailing zero byte must still change the hash, although it adds no set bits to the
    // message.
    EXPECT_NE(siphash13(0, 0, a), siphash13(0, 0, c));
}

}  // namespace
}  // namespace talu7
