// The hand's register map: every register number the device operations use.
// Per-joint, per-motor and per-module registers are a base plus an index.
// Matrix touch registers are addressed by number and are not listed here.
#pragma once

#include <cstdint>

namespace talu7 {

// clang-format off
#define T7_ENUM_REG_ADDR_TALU7(X) \
    X(MotorZeroOffsetBase, 60) \
    X(SetCurrentPositionAsZero, 81) \
    X(FactoryKey, 90) \
    X(EnterOta, 100) \
    X(HandType, 101) \
    X(ResetFingerDefaults, 102) \
    X(FactoryReset, 103) \
    X(BuzzerSwitch, 105) \
    X(VibrationSwitch, 106) \
    X(TouchScreenSwitch, 107) \
    X(SlaveId, 108) \
    X(Rs485Baudrate, 109) \
    X(CanFdBaudrate, 110) \
    X(SoftwareReboot, 111) \
    X(AutoCalibration, 112) \
    X(ManualCalibration, 113) \
    X(CalibrationCurrent, 114) \
    X(MaxContinuousCurrent, 116) \
    X(ClearMotorError, 117) \
    X(TeachingMode, 118) \
    X(SoftwareEStop, 119) \
    X(UseBroadcastId, 120) \
    X(SetSerialNumber, 121) \
    X(AutoClearMotorError, 131) \
    X(TouchVendor, 135) \
    X(GlobalProtectCurrent, 200) \
    X(JointProtectCurrentBase, 201) \
    X(JointMinPositionBase, 240) \
    X(JointMaxPositionBase, 270) \
    X(JointMinSpeedBase, 300) \
    X(JointMaxSpeedBase, 321) \
    X(OtaCmd, 500) \
    X(OtaStatus, 501) \
    X(OtaTotalSizeH, 502) \
    X(OtaTotalSizeL, 503) \
    X(OtaOffsetH, 504) \
    X(OtaOffsetL, 505) \
    X(OtaPacketSize, 506) \
    X(OtaErrorCode, 507) \
    X(OtaTarget, 508) \
    X(OtaDataBase, 510) \
    X(SingleJointId, 1000) \
    X(SingleJointCtrlMode, 1001) \
    X(SingleJointCtrlParam, 1002) \
    X(MultiJointCtrlMode, 1010) \
    X(MultiJointParamBase, 1011) \
    X(MitJointId, 1050) \
    X(MitKp, 1051) \
    X(MitKd, 1052) \
    X(MitPos, 1053) \
    X(MitVel, 1054) \
    X(MitTorqueFf, 1055) \
    X(MultiMitBase, 1100) \
    X(MitBatchKpBase, 1300) \
    X(MitBatchKdBase, 1321) \
    X(MitBatchPosBase, 1342) \
    X(MitBatchVelBase, 1363) \
    X(MitBatchTorqueBase, 1384) \
    X(FingerIndex, 1500) \
    X(FingerCtrlMode, 1501) \
    X(FingerParamBase, 1502) \
    X(ThumbCtrlMode, 1510) \
    X(ThumbParamBase, 1511) \
    X(FingerMitIndex, 1520) \
    X(FingerMitParamBase, 1521) \
    X(ThumbMitParamBase, 1550) \
    X(SystemStatus, 1800) \
    X(SystemCurrent, 1801) \
    X(SystemVoltage, 1802) \
    X(SystemPower, 1803) \
    X(SystemTemperature, 1804) \
    X(MotorSpeedBase, 2030) \
    X(MotorPositionBase, 2060) \
    X(MotorCurrentBase, 2090) \
    X(MotorErrorCodeBase, 2120) \
    X(MotorTemperatureBase, 2150) \
    X(MotorOnlineBase, 3020) \
    X(FirmwareVersion, 3030) \
    X(HardwareVersion, 3040) \
    X(SerialNumber, 3050) \
    X(Motor0Sn, 3060) \
    X(Motor1Sn, 3070) \
    X(Motor2Sn, 3080) \
    X(Motor3Sn, 3090) \
    X(Motor4Sn, 3100) \
    X(Motor5Sn, 3110) \
    X(Motor6Sn, 3120) \
    X(Motor7Sn, 3130) \
    X(Motor8Sn, 3140) \
    X(Motor9Sn, 3150) \
    X(Motor10Sn, 3160) \
    X(Motor11Sn, 3170) \
    X(Motor12Sn, 3180) \
    X(Motor13Sn, 3190) \
    X(Motor14Sn, 3200) \
    X(Motor15Sn, 3210) \
    X(Motor16Sn, 3220) \
    X(Motor17Sn, 3230) \
    X(Motor18Sn, 3240) \
    X(Motor19Sn, 3250) \
    X(Motor20Sn, 3260) \
    X(MotorFwVersionBase, 3300) \
    X(TouchEnableBase, 4000) \
    X(TouchClearAll, 4011) \
    X(TouchClearBase, 4012) \
    X(TouchDataType, 4023) \
    X(TouchModuleValueType, 4024) \
    X(PressureTouchForceTareAll, 4025) \
    X(PressureTouchForceTareBase, 4026) \
    X(TouchSummaryBase, 4100) \
    X(TouchPalmArray, 4200) \
    X(TouchThumbTipArray, 4250) \
    X(TouchThumbPadArray, 4290) \
    X(TouchIndexTipArray, 4350) \
    X(TouchIndexPadArray, 4400) \
    X(TouchMiddleTipArray, 4460) \
    X(TouchMiddlePadArray, 4500) \
    X(TouchRingTipArray, 4560) \
    X(TouchRingPadArray, 4600) \
    X(TouchPinkyTipArray, 4660) \
    X(TouchPinkyPadArray, 4700)
// clang-format on

enum class RegAddrTalu7 : uint16_t {
// Each X(name, value) becomes one enumerator with its number, so X(SystemStatus, 1800) expands to
// SystemStatus = 1800. The helper is defined here because enums.hpp includes this header before it
// defines its own T7_ENUM_VARIANT, and it is undefined again below so that it doesn't leak into
// files that include this one.
#define T7_REG_ADDR_VARIANT(name, value) name = value,
    // Every value is written out, so adding or moving an entry renumbers nothing. The gaps after
    // the bases matter: MitBatchKpBase is 1300 and MitBatchKdBase 1321, so indexes 0 to 20 fill
    // 1300 to 1320 and an index of 21 would already land on the Kd block. The motor serial numbers
    // step by 10 instead, so Motor20Sn is 3060 + 20 * 10 = 3260. The largest value, 4700, needs
    // the 16-bit underlying type.
    T7_ENUM_REG_ADDR_TALU7(T7_REG_ADDR_VARIANT)
#undef T7_REG_ADDR_VARIANT
};

// The register number as the register operations take it.
constexpr uint16_t reg_number(RegAddrTalu7 r) {
    // An enum class doesn't convert to an integer by itself, so base plus index is computed on the
    // result: reg_number(RegAddrTalu7::MotorPositionBase) + 3 gives 2063. Keep such sums as plain
    // numbers. 2063 names no enumerator, and enum_from_integer would turn it into the table's
    // default register. The sum has type int, so storing it in a uint16_t inside braces needs a
    // cast.
    return static_cast<uint16_t>(r);
}

}  // namespace talu7
