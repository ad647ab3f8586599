#include "orvik/api/factory.hpp"

#include <gtest/gtest.h>

namespace talu7 {
namespace {

using Regs = std::array<uint16_t, kTextRegisterCount>;

TEST(StringToRegisters, PacksTwoBytesPerRegisterHighFirstAndPadsWithZeros) {
    EXPECT_EQ(string_to_registers("ABC"), (Regs{0x4142, 0x4300, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(string_to_registers(""), Regs{});
    // Bytes, not characters: "é" is two UTF-8 bytes; the high bit must not sign-extend.
    EXPECT_EQ(string_to_registers("\xc3\xa9\xff"), (Regs{0xC3A9, 0xFF00}));
}

TEST(StringToRegisters, KeepsOnlyTheFirstTwentyBytes) {
    const Regs expected{0x3031, 0x3233, 0x3435, 0x3637, 0x3839,
                        0x4142, 0x4344, 0x4546, 0x4748, 0x494A};
    EXPECT_EQ(string_to_registers("0123456789ABCDEFGHIJKLMNO"), expected);
    EXPECT_EQ(string_to_registers("0123456789ABCDEFGHIJ"), expected);
}

}  // namespace
}  // namespace talu7
