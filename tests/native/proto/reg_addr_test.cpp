/*
 * Compares the RegAddrTalu7 enum with a separately written list of register names and numbers, and
 * checks the spacing between register blocks. The list catches a wrong or misplaced entry, while
 * the spacing checks protect address arithmetic of the form base plus index. A register added to
 * the enum also has to be added to the list at the same position, and both expected sizes have to
 * be raised.
 */
#include "proto/orvik/reg_addr.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "proto/orvik/enums.hpp"

namespace talu7 {
namespace {

// The hand's register map, one line per register.
const std::vector<std::pair<std::string_view, uint16_t>> kRegisterMap{
    {"MotorZeroOffsetBase", 60},
    {"SetCurrentPositionAsZero", 81},
    {"FactoryKey", 90},
    {"EnterOta", 100},
    {"HandType", 101},
    {"ResetFingerDefaults", 102},
    {"FactoryReset", 103},
    {"BuzzerSwitch", 105},
    {"VibrationSwitch", 106},
    {"TouchScreenSwitch", 107},
    {"SlaveId", 108},
    {"Rs485Baudrate", 109},
    {"CanFdBaudrate", 110},
    {"SoftwareReboot", 111},
    {"AutoCalibration", 112},
    {"ManualCalibration", 113},
    {"CalibrationCurrent", 114},
    {"MaxContinuousCurrent", 116},
    {"ClearMotorError", 117},
    {"TeachingMode", 118},
    {"SoftwareEStop", 119},
    {"UseBroadcastId", 120},
    {"SetSerialNumber", 121},
    {"AutoClearMotorError", 131},
    {"TouchVendor", 135},
    {"GlobalProtectCurrent", 200},
    {"JointProtectCurrentBase", 201},
    {"JointMinPositionBase", 240},
    {"JointMaxPositionBase", 270},
    {"JointMinSpeedBase", 300},
    {"JointMaxSpeedBase", 321},
    {"OtaCmd", 500},
    {"OtaStatus", 501},
    {"OtaTotalSizeH", 502},
    {"OtaTotalSizeL", 503},
    {"OtaOffsetH", 504},
    {"OtaOffsetL", 505},
    {"OtaPacketSize", 506},
    {"OtaErrorCode", 507},
    {"OtaTarget", 508},
    {"OtaDataBase", 510},
    {"SingleJointId", 1000},
    {"SingleJointCtrlMode", 1001},
    {"SingleJointCtrlParam", 1002},
    {"MultiJointCtrlMode", 1010},
    {"MultiJointParamBase", 1011},
    {"MitJointId", 1050},
    {"MitKp", 1051},
    {"MitKd", 1052},
    {"MitPos", 1053},
    {"MitVel", 1054},
    {"MitTorqueFf", 1055},
    {"MultiMitBase", 1100},
    {"MitBatchKpBase", 1300},
    {"MitBatchKdBase", 1321},
    {"MitBatchPosBase", 1342},
    {"MitBatchVelBase", 1363},
    {"MitBatchTorqueBase", 1384},
    {"FingerIndex", 1500},
    {"FingerCtrlMode", 1501},
    {"FingerParamBase", 1502},
    {"ThumbCtrlMode", 1510},
    {"ThumbParamBase", 1511},
    {"FingerMitIndex", 1520},
    {"FingerMitParamBase", 1521},
    {"ThumbMitParamBase", 1550},
    {"SystemStatus", 1800},
    {"SystemCurrent", 1801},
    {"SystemVoltage", 1802},
    {"SystemPower", 1803},
    {"SystemTemperature", 1804},
    {"MotorSpeedBase", 2030},
    {"MotorPositionBase", 2060},
    {"MotorCurrentBase", 2090},
    {"MotorErrorCodeBase", 2120},
    {"MotorTemperatureBase", 2150},
    {"MotorOnlineBase", 3020},
    {"FirmwareVersion", 3030},
    {"HardwareVersion", 3040},
    {"SerialNumber", 3050},
    {"Motor0Sn", 3060},
    {"Motor1Sn", 3070},
    {"Motor2Sn", 3080},
    {"Motor3Sn", 3090},
    {"Motor4Sn", 3100},
    {"Motor5Sn", 3110},
    {"Motor6Sn", 3120},
    {"Motor7Sn", 3130},
    {"Motor8Sn", 3140},
    {"Motor9Sn", 3150},
    {"Motor10Sn", 3160},
    {"Motor11Sn", 3170},
    {"Motor12Sn", 3180},
    {"Motor13Sn", 3190},
    {"Motor14Sn", 3200},
    {"Motor15Sn", 3210},
    {"Motor16Sn", 3220},
    {"Motor17Sn", 3230},
    {"Motor18Sn", 3240},
    {"Motor19Sn", 3250},
    {"Motor20Sn", 3260},
    {"MotorFwVersionBase", 3300},
    {"TouchEnableBase", 4000},
    {"TouchClearAll", 4011},
    {"TouchClearBase", 4012},
    {"TouchDataType", 4023},
    {"TouchModuleValueType", 4024},
    {"PressureTouchForceTareAll", 4025},
    {"PressureTouchForceTareBase", 4026},
    {"TouchSummaryBase", 4100},
    {"TouchPalmArray", 4200},
    {"TouchThumbTipArray", 4250},
    {"TouchThumbPadArray", 4290},
    {"TouchIndexTipArray", 4350},
    {"TouchIndexPadArray", 4400},
    {"TouchMiddleTipArray", 4460},
    {"TouchMiddlePadArray", 4500},
    {"TouchRingTipArray", 4560},
    {"TouchRingPadArray", 4600},
    {"TouchPinkyTipArray", 4660},
    {"TouchPinkyPadArray", 4700},
};

TEST(RegisterMap, HasAll121RegistersWithTheirNumbersInOrder) {
    const EnumTable& table = enum_table<RegAddrTalu7>();
    // Both sizes are fixed, not just compared with each other, so dropping the same register from
    // the enum and the list still fails. They also have to match before the loop, which uses one
    // index for both.
    ASSERT_EQ(table.variants.size(), 121u);
    ASSERT_EQ(kRegisterMap.size(), 121u);
    for (size_t i = 0; i < kRegisterMap.size(); ++i) {
        // Entries are matched by position, so two swapped registers fail even if each still has
        // its right number. The numbers have gaps, for example 60, 81, 90, and cannot be derived
        // from the index.
        EXPECT_EQ(table.variants[i].name, kRegisterMap[i].first);
        EXPECT_EQ(table.variants[i].value, kRegisterMap[i].second) << kRegisterMap[i].first;
    }
}

TEST(RegisterMap, TypedNumbersMatchTheBlocksTheDeviceOperationsAddress) {
    // These checks run at compile time, so a wrong number stops the build instead of failing a
    // test. They also require reg_number to stay usable in constant expressions.
    static_assert(reg_number(RegAddrTalu7::TouchPinkyPadArray) == 4700);
    // Serial number blocks lie ten registers apart, so motor n starts at 3060 + 10 * n. Motor 20
    // gives 3060 + 200 = 3260, and one block out of step would break that formula.
    static_assert(reg_number(RegAddrTalu7::Motor20Sn) ==
                  reg_number(RegAddrTalu7::Motor0Sn) + 10 * 20);
    // The minimum speeds take one register per joint, 300 to 320 for joints 0 to 20, so the
    // maximum speeds have to start right behind them at 321.
    static_assert(reg_number(RegAddrTalu7::JointMaxSpeedBase) ==
                  reg_number(RegAddrTalu7::JointMinSpeedBase) + 21);
    // The same spacing holds in the batch block: 1300 + 21 = 1321, with no gap between the two
    // groups.
    static_assert(reg_number(RegAddrTalu7::MitBatchKdBase) ==
                  reg_number(RegAddrTalu7::MitBatchKpBase) + 21);
    // The bulk status read of 111 registers ends at the error-code block, before temperatures.
    static_assert(reg_number(RegAddrTalu7::MotorErrorCodeBase) + 20 ==
                  reg_number(RegAddrTalu7::MotorSpeedBase) + 110);
    // The read covers 2030 to 2030 + 110 = 2140, which is also the error code of motor 20, 2120 +
    // 20. Temperatures start at 2150, outside that range, so they need a read of their own. Moving
    // one of these blocks means rechecking the length of the bulk read.
    static_assert(reg_number(RegAddrTalu7::MotorTemperatureBase) >
                  reg_number(RegAddrTalu7::MotorSpeedBase) + 110);
    // The text comes from a table lookup, so this one is checked when the test runs. It uses the
    // last register of the list.
    EXPECT_EQ(enum_text(RegAddrTalu7::TouchPinkyPadArray), "RegAddrTalu7.TouchPinkyPadArray");
}

}  // namespace
}  // namespace talu7
