/*
 * Pins how floats become 16-bit register values and how registers are read back, with no hand or
 * runtime involved. Case tables probe the edges of each single-value conversion: truncation,
 * clamping, NaN and infinities. The list forms are then checked for order, length and empty input,
 * and a last sweep fixes the precision of the scaling. The tests share no state and can run in any
 * order.
 */
#include "orvik/api/talu7_motor_conversions.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace talu7 {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Gives the two's complement register of a signed value, so tables can state plain numbers:
// reg(-1234) is 65536 - 1234 = 64302, or 0xFB2E.
uint16_t reg(int v) {
    return static_cast<uint16_t>(static_cast<int16_t>(v));
}

TEST(RegisterConversions, SignedCentiTruncatesTowardZeroAndSaturates) {
    struct Case {
        float value;
        int expected;
    };
    // The range is lopsided: 327.68 x 100 is one past the top and clamps to 32767, while -327.68
    // still fits as -32768.
    const Case cases[] = {
        {-12.349f, -1234},  {12.349f, 1234},    {327.67f, 32767}, {327.68f, 32767},
        {-327.68f, -32768}, {-327.69f, -32768}, {kNaN, 0},        {kInf, 32767},
        {-kInf, -32768},    {1e30f, 32767},     {-0.009f, 0},     {0.0f, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(float_to_centi_i16_saturating(c.value), reg(c.expected)) << c.value;
    }
    EXPECT_EQ(float_to_centi_i16_saturating(-12.349f), 0xFB2E);
}

TEST(RegisterConversions, UnsignedCentiTurnsNegativesAndNaNIntoZeroAndSaturates) {
    struct Case {
        float value;
        uint16_t expected;
    };
    // Negatives must end at 0 and not wrap: -0.07 would otherwise come out as 65529, close to full
    // scale.
    const Case cases[] = {
        {-0.07f, 0},     {-5.0f, 0},    {kNaN, 0},  {-kInf, 0},  {655.36f, 65535},
        {700.0f, 65535}, {kInf, 65535}, {0.1f, 10}, {1.0f, 100}, {655.34f, 65534},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(float_to_centi_u16_saturating(c.value), c.expected) << c.value;
    }
}

TEST(RegisterConversions, UnscaledSignedTruncatesAndSaturates) {
    struct Case {
        float value;
        int expected;
    };
    const Case cases[] = {{-10.9f, -10},       {10.9f, 10}, {32767.9f, 32767}, {40000.0f, 32767},
                          {-40000.0f, -32768}, {kNaN, 0},   {-0.5f, 0}};
    for (const auto& c : cases) EXPECT_EQ(float_to_i16_saturating(c.value), reg(c.expected));
}

TEST(RegisterConversions, ReadsDivideBySignedHundreds) {
    // 0xFF38 is -200 as a signed value, hence -2.0. The comparisons are exact: dividing by 100
    // rounds to the same float as the literal.
    EXPECT_EQ(centi_i16_to_float(0xFF38), -2.0f);
    EXPECT_EQ(centi_i16_to_float(0x8000), -327.68f);
    EXPECT_EQ(centi_i16_to_float(12345), 123.45f);
    EXPECT_EQ(i16_to_float(0xFFF6), -10.0f);
    EXPECT_EQ(i16_to_float(0x7FFF), 32767.0f);
}

TEST(RegisterConversions, ListFormsKeepOrderAndLength) {
    const float values[] = {1.5f, -2.25f, 700.0f};
    EXPECT_EQ(floats_to_centi_i16_saturating(values),
              (std::vector<uint16_t>{150, reg(-225), 32767}));
    EXPECT_EQ(floats_to_centi_i16(values), floats_to_centi_i16_saturating(values));
    EXPECT_EQ(floats_to_centi_u16_saturating(values), (std::vector<uint16_t>{150, 0, 65535}));
    EXPECT_EQ(floats_to_i16_saturating(values), (std::vector<uint16_t>{1, reg(-2), 700}));
    const uint16_t regs[] = {0xFF38, 100, 0x8000};
    EXPECT_EQ(centi_i16s_to_floats(regs), (std::vector<float>{-2.0f, 1.0f, -327.68f}));
    EXPECT_EQ(i16s_to_floats(regs), (std::vector<float>{-200.0f, 100.0f, -32768.0f}));
    EXPECT_TRUE(floats_to_centi_i16_saturating({}).empty());
    EXPECT_TRUE(centi_i16s_to_floats({}).empty());
}

// The scaling happens in single precision. Done in double, 832 of the values
// 0.01 .. 19.99 would land on another register value (0.29 is 28.999998f x 100
// in float but 28.99999976158 in double, ...), so the table pins every one.
TEST(RegisterConversions, ScalingIsSinglePrecisionOverTheWholeCentiTable) {
    int differs_from_double = 0;
    for (int i = 1; i <= 1999; ++i) {
        const float v = static_cast<float>(i) / 100.0f;
        const float product = v * 100.0f;  // single-precision product
        const auto expected = static_cast<int>(product);
        const auto in_double = static_cast<int>(static_cast<double>(v) * 100.0);
        // Counts the disagreements. For i = 1 the float product rounds up to 1.0 and gives 1,
        // while the double product is 0.99999998 and gives 0.
        differs_from_double += expected != in_double;
        ASSERT_EQ(float_to_centi_i16_saturating(v), reg(expected)) << v;
        ASSERT_EQ(float_to_centi_i16_saturating(-v), reg(-expected)) << -v;
        ASSERT_EQ(float_to_centi_u16_saturating(v), static_cast<uint16_t>(expected)) << v;
    }
    // Shows that the sweep can tell the two precisions apart; with a count of 0 the assertions
    // above would also accept scaling in double.
    EXPECT_EQ(differs_from_double, 832);
}

}  // namespace
}  // namespace talu7
