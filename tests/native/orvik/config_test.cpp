/*
 * Checks how an SN string selects a hardware type, with a logged fallback for unknown formats, and
 * how touch type numbers map to their non-touch ones.
 */
#include "orvik/config.hpp"

#include <gtest/gtest.h>

#include "sim/log_capture.hpp"

namespace talu7 {
namespace {

TEST(HardwareTypeFromSn, PrefixAndSideLetterNameTheEdition) {
    struct Case {
        const char* sn;
        OrvikHardwareType type;
    };
    // The third letter picks the family and the fourth the variant. The fifth must be R or L but
    // does not change the type, and whatever follows is ignored, even non-ASCII bytes.
    const Case cases[] = {
        {"DNQBR0001", OrvikHardwareType::Talu7Qoral},
        {"DNQTR0001", OrvikHardwareType::Talu7QoralTouch},
        {"DNQSL", OrvikHardwareType::Talu7QoralSeerisTouch},
        {"DNKBL123", OrvikHardwareType::Talu7Krel},
        {"DNKTR123", OrvikHardwareType::Talu7KrelTouch},
        {"DNDBL", OrvikHardwareType::Talu7Lumet},
        {"DNDTRxyz\xc3\xa9", OrvikHardwareType::Talu7LumetTouch},
    };
    sim::LogCapture logs;
    for (const auto& c : cases) EXPECT_EQ(hardware_type_from_sn(c.sn), c.type) << c.sn;
    EXPECT_EQ(logs.count_target(kConfigTarget), 0u);
}

TEST(HardwareTypeFromSn, UnknownFormatsGiveTheBaseEditionAndOneWarningEach) {
    // Matching is case-sensitive and needs a valid fifth letter: DNKT stops too early and DNKTX
    // has a wrong one.
    const char* unknown[] = {"DNKT", "DNKTX", "dnkTL", "", "DNQ", "XNQBR", "DNQB L"};
    sim::LogCapture logs;
    for (const char* sn : unknown) {
        EXPECT_EQ(hardware_type_from_sn(sn), OrvikHardwareType::Talu7Qoral) << sn;
        if (logs.active()) {
            // The message contains the string itself, so each count stays 1 although one capture
            // spans the loop.
            EXPECT_EQ(logs.count(log::Level::Warn, kConfigTarget,
                                 std::string("Unknown SN format: ") + sn),
                      1u);
        }
    }
}

TEST(NonTouchHardwareType, LowersTheTouchEditionsButNotSeeris) {
    EXPECT_EQ(non_touch_hardware_type(21), 20);
    EXPECT_EQ(non_touch_hardware_type(24), 23);
    EXPECT_EQ(non_touch_hardware_type(27), 26);
    for (uint8_t unchanged : {20, 22, 23, 26, 0, 255}) {
        EXPECT_EQ(non_touch_hardware_type(unchanged), unchanged);
    }
}

}  // namespace
}  // namespace talu7
