/*
 * Pins the exact text that records, status blocks and detected devices turn into, so a change in
 * field order, spacing, rounding or escaping fails here. Most checks build a value, pass it to
 * desc or repr and compare the whole string; longer outputs are searched for their closing part.
 * Numbers that have no name must stay visible in the text rather than be dropped, and empty lists
 * must still give a well-formed result.
 */
#include "orvik/text_forms.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace talu7 {
namespace {

TEST(TextForms, IdentityAndConfigurationRecordsReadAsOneLine) {
    const DeviceInfo info{SkuType::MediumRight, HandType::Left, OrvikHardwareType::Talu7QoralTouch,
                          "T7QT-0001",          "V1.2.3",       "HW-2"};
    EXPECT_EQ(desc(info),
              "DeviceInfo { sku_type: MediumRight, hand_type: Left, hardware_type: "
              "Talu7QoralTouch, serial_number: T7QT-0001, firmware_version: V1.2.3, "
              "hardware_version: HW-2 }");
    EXPECT_EQ(desc(SerialPortCfg{126, Baudrate::Baud1Mbps}),
              "SerialPortCfg { slave_id: 126, baudrate: Baud1Mbps }");
    // Slave id 255 is formatted like any other number; the text form does no range check on it.
    EXPECT_EQ(desc(SerialPortCfg{255, Baudrate::Baud5Mbps}),
              "SerialPortCfg { slave_id: 255, baudrate: Baud5Mbps }");
}

TEST(TextForms, FloatsPrintWithExactlyTwoDecimals) {
    // Whole numbers get their two decimals as well, so 1 prints as 1.00.
    EXPECT_EQ(desc(FingertipPose{1, 2, 3, 0.5f, 0, -1}),
              "FingertipPose { x: 1.00, y: 2.00, z: 3.00, rx: 0.50, ry: 0.00, rz: -1.00 }");
    // Single-precision values print from their own digits, ties to even.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // 0.125 is an exact tie and goes to the even digit, 0.12. The float nearest to 2.675 lies
    // slightly below it, so it gives 2.67 and not 2.68. Negative zero keeps its sign, and the
    // non-finite values print as words.
    EXPECT_EQ(desc(FingertipPose{0.125f, 2.675f, 123456.789f, -0.0f, nan, -inf}),
              "FingertipPose { x: 0.12, y: 2.67, z: 123456.79, rx: -0.00, ry: NaN, rz: -inf }");
}

TEST(TextForms, SystemStatusNamesStateAndErrorAndKeepsUnknownNumbers) {
    struct Case {
        Talu7SystemStatus status;
        std::string text;
    };
    // The initializers follow the order of the printed fields: state, error, current, voltage,
    // power, temperature. State 7 and error 9 have no name, so the raw number stays in front of
    // Unknown. The temperature is printed as an unsigned number, so 65535 does not turn into -1.
    const Case cases[] = {
        {{0, 0, 120, 24, 3, 41},
         "Talu7SystemStatus { state: 0(Normal), error: 0(None), current: 120mA, voltage: 24V, "
         "power: 3W, temp: 41\u00B0C }"},
        {{1, 3, 0, 0, 0, 65535},
         "Talu7SystemStatus { state: 1(Fault), error: 3(TempAbnormal), current: 0mA, voltage: 0V, "
         "power: 0W, temp: 65535\u00B0C }"},
        {{7, 9, 1, 2, 3, 4},
         "Talu7SystemStatus { state: 7(Unknown), error: 9(Unknown), current: 1mA, voltage: 2V, "
         "power: 3W, temp: 4\u00B0C }"},
        {{0, 1, 0, 0, 0, 0},
         "Talu7SystemStatus { state: 0(Normal), error: 1(CommError), current: 0mA, voltage: 0V, "
         "power: 0W, temp: 0\u00B0C }"},
        {{0, 2, 0, 0, 0, 0},
         "Talu7SystemStatus { state: 0(Normal), error: 2(NoCalibration), current: 0mA, voltage: "
         "0V, power: 0W, temp: 0\u00B0C }"},
    };
    for (const Case& c : cases) EXPECT_EQ(desc(c.status), c.text);
    // Both numbers have to be 0: an error with state 0, or state 1 without an error, is already
    // not normal.
    EXPECT_TRUE((Talu7SystemStatus{0, 0}).is_normal());
    EXPECT_FALSE((Talu7SystemStatus{0, 2}).is_normal());
    EXPECT_FALSE((Talu7SystemStatus{1, 0}).is_normal());
}

TEST(TextForms, MotorFaultTextNamesSetBitsAndShowsTheRest) {
    struct Case {
        uint16_t status;
        std::string text;
    };
    // The low five bits and 0x0100 name faults, together the mask 0x011F. The bits outside it are
    // shown as the state: 0x0021 gives OverCurrent with state 0x0020, and 0xFFFF leaves 0xFEE0.
    // 0x0020 and 0xFEE0 hold none of the fault bits.
    const Case cases[] = {
        {0x0000, ""},
        {0x0020, ""},
        {0xFEE0, ""},
        {0x0101, "FAULT[OC(OverCurrent)+Stall](state=0x0000)"},
        {0x0021, "FAULT[OC(OverCurrent)](state=0x0020)"},
        {0x001F,
         "FAULT[OC(OverCurrent)+OV(OverVoltage)+UV(UnderVoltage)+OT(OverTemp)+CurrentSpike]"
         "(state=0x0000)"},
        {0xFFFF,
         "FAULT[OC(OverCurrent)+OV(OverVoltage)+UV(UnderVoltage)+OT(OverTemp)+CurrentSpike+"
         "Stall](state=0xFEE0)"},
    };
    for (const Case& c : cases) EXPECT_EQ(motor_fault_text(c.status), c.text) << c.status;
}

TEST(TextForms, MotorStatusListsFieldsPositionsFirstThenTheFaultSummary) {
    Talu7MotorStatusData d;
    // 0x0101 appears as decimal 257 in the list and is decoded into fault names in the summary
    // line.
    d.statuses = {0, 0, 0, 0x0101};
    d.velocities = {1.5f, -2, 0, 0};
    d.positions = {3, -0.5f, 0, 90.125f};
    d.currents = {100, 0, 0, 0};
    d.errors = {0, 0, 0, 257};
    EXPECT_EQ(desc(d),
              "Talu7MotorStatusData {\n"
              "  statuses: 0, 0, 0, 257,\n"
              "  positions: [3.00, -0.50, 0.00, 90.12],\n"
              "  velocities: [1.50, -2.00, 0.00, 0.00],\n"
              "  currents: [100.00, 0.00, 0.00, 0.00],\n"
              "  errors: 0, 0, 0, 257\n"
              "1 fault(s): M3: FAULT[OC(OverCurrent)+Stall](state=0x0000)\n"
              "}");

    // The other lists keep their four entries, so the lengths need not agree. errors still holds
    // 257 at index 3, yet no M3 is expected, because faults are counted from statuses. M1 has
    // 0x0020, which is no fault bit, so the count is 2.
    d.statuses = {0x0021, 0x0020, 0x0004};
    EXPECT_NE(desc(d).find("\n2 fault(s): M0: FAULT[OC(OverCurrent)](state=0x0020), "
                           "M2: FAULT[UV(UnderVoltage)](state=0x0000)\n}"),
              std::string::npos);

    // The motor count comes from the length of statuses, 21 here, although positions and the other
    // lists still have four entries.
    d.statuses.assign(21, 0);
    EXPECT_NE(desc(d).find("\nAll 21 motors OK\n}"), std::string::npos);
    // statuses and errors print without brackets, so an empty list leaves nothing between the
    // label and what follows it. Zero motors count as all OK.
    EXPECT_EQ(desc(Talu7MotorStatusData{}),
              "Talu7MotorStatusData {\n  statuses: ,\n  positions: [],\n  velocities: [],\n"
              "  currents: [],\n  errors: \nAll 0 motors OK\n}");
}

TEST(TextForms, TouchDataNamesEachModuleWithItsLength) {
    Talu7TouchData d;
    d.summary = {1, 2, 3};
    // Modules are named by their position and the number in brackets is the length of each. The
    // summary has three values for two modules, so the two sizes are independent.
    d.modules = {{10, 20}, {}};
    EXPECT_EQ(desc(d),
              "Talu7TouchData {\n  summary: [1, 2, 3]\n  Palm[2]: [10, 20]\n  ThumbTip[0]: []\n}");

    // Eleven positions have names, with PinkyPad at index 10. The twelfth module, index 11, has
    // none and must still be printed, as Unknown.
    d.modules.assign(12, std::vector<uint16_t>{7});
    const std::string text = desc(d);
    EXPECT_NE(text.find("  PinkyPad[1]: [7]\n  Unknown[1]: [7]\n}"), std::string::npos);
    EXPECT_EQ(touch_module_name(6), "MiddlePad");
    EXPECT_EQ(desc(Talu7TouchData{}), "Talu7TouchData {\n  summary: []\n}");
}

TEST(TextForms, DetectedDeviceReprShowsLinkAndOptionalIdentity) {
    DetectedDevice d;
    d.protocol_type = OrvikProtocolType::Modbus;
    d.port_name = "/dev/ttyUSB0";
    d.slave_id = 126;
    d.baudrate = Baudrate::Baud5Mbps;
    // The slave id is shown here as two hexadecimal digits, 126 as 0x7E, whereas the serial port
    // text prints it in decimal.
    EXPECT_EQ(repr(d),
              "DetectedDevice(protocol=Modbus, port='/dev/ttyUSB0', slave_id=0x7E, "
              "baudrate=Baud5Mbps, touch_vendor=None, sn=None, hw_ver=None)");

    d.protocol_type = OrvikProtocolType::CanFd;
    d.slave_id = 1;
    d.baudrate = Baudrate::Baud1Mbps;
    // data_baudrate, hardware_type and firmware_version are given values in this step, but the
    // expected text below has no place for them.
    d.data_baudrate = 5000000;
    d.touch_vendor = TouchVendor::Matrix;
    d.hardware_type = OrvikHardwareType::Talu7QoralTouch;
    d.serial_number = "SN\"1\\2\n\x01";
    d.firmware_version = "fw";
    d.hardware_version = "HW1";
    EXPECT_EQ(repr(d),
              "DetectedDevice(protocol=CanFd, port='/dev/ttyUSB0', slave_id=0x01, "
              "baudrate=Baud1Mbps, touch_vendor=Some(Matrix), sn=Some(\"SN\\\"1\\\\2\\n\\u{1}\"), "
              "hw_ver=Some(\"HW1\"))");

    // Control characters beyond ASCII are escaped as well; other text stays as it is.
    d.serial_number = "a\u0085b\u009f\u00a0\u00e9\x7f";
    d.hardware_version = std::nullopt;
    // U+007F, U+0085 and U+009F are control characters and are escaped. U+00A0 comes right after
    // that range and stays as it is, like the accented letter, so escaping has to work on code
    // points and not on single UTF-8 bytes.
    EXPECT_EQ(repr(d),
              "DetectedDevice(protocol=CanFd, port='/dev/ttyUSB0', slave_id=0x01, "
              "baudrate=Baud1Mbps, touch_vendor=Some(Matrix), "
              "sn=Some(\"a\\u{85}b\\u{9f}\u00a0\u00e9\\u{7f}\"), hw_ver=None)");
}

}  // namespace
}  // namespace talu7
