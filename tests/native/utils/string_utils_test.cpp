/*
 * Runs registers_to_string over a table of register blocks and compares the UTF-8 text it returns,
 * covering where the text ends, what is trimmed and how bytes above 0x7F are encoded.
 */
#include "utils/string_utils.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace talu7 {
namespace {

// Each register carries two characters, high byte first: 0x4142 is "AB", then 0x4300 gives "C" and
// a NUL, so 0x4445 adds nothing.
TEST(RegistersToString, DecodesLatin1CutsAtNulAndTrimsOuterControlCharacters) {
    struct Case {
        const char* name;
        std::vector<uint16_t> registers;
        std::string expected;
    };
    // Some expected strings are split because a hex escape takes every hex digit after it: "\x01B"
    // would be one character, not two.
    const Case cases[] = {
        {"NUL in a low byte ends the text", {0x4142, 0x4300, 0x4445}, "ABC"},
        {"outer spaces stay", {0x2041, 0x4220}, " AB "},
        {"outer line feed and carriage return go", {0x0A41, 0x420D}, "AB"},
        {"inner control character stays",
         {0x4101, 0x4200},
         "A\x01"
         "B"},
        {"0xE9 becomes two UTF-8 bytes", {0x41E9}, "A\xC3\xA9"},
        {"0x80 at the start is trimmed", {0x8041}, "A"},
        {"leading NUL gives nothing", {0x0000, 0x4142}, ""},
        {"twenty spaces", std::vector<uint16_t>(10, 0x2020), std::string(20, ' ')},
        {"empty input", {}, ""},
        {"only control characters", {0x0102, 0x7F9F}, ""},
        {"no-break space is not trimmed",
         {0xA041, 0x42A0},
         "\xC2\xA0"
         "AB\xC2\xA0"},
        {"DEL and C1 at the end are trimmed", {0x4142, 0x7F85}, "AB"},
        {"inner C1 stays",
         {0x4185, 0x4200},
         "A\xC2\x85"
         "B"},
        {"serial number", {0x5437, 0x4C52, 0x2D30, 0x3031, 0x0000}, "T7LR-001"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(registers_to_string(c.registers), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace talu7
