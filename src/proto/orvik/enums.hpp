// The module's enumerations with their explicit values. Each list is an
// X-macro so that the C++ enum and the name tables used by the Python layer
// come from one place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "proto/orvik/reg_addr.hpp"

namespace talu7 {

// Threshold of the module's logging as Python callers name it (Error 0 .. Trace 4).
// clang-format off
#define T7_ENUM_LOG_LEVEL(X) \
    X(Error, 0) \
    X(Warn, 1) \
    X(Info, 2) \
    X(Debug, 3) \
    X(Trace, 4)
#define T7_ENUM_ORVIK_HARDWARE_TYPE(X) \
    X(Talu7Qoral, 20) \
    X(Talu7QoralTouch, 21) \
    X(Talu7QoralSeerisTouch, 22) \
    X(Talu7Krel, 23) \
    X(Talu7KrelTouch, 24) \
    X(Talu7Lumet, 26) \
    X(Talu7LumetTouch, 27)
#define T7_ENUM_ORVIK_PROTOCOL_TYPE(X) \
    X(Auto, 0) \
    X(Modbus, 1) \
    X(CanFd, 3) \
    X(EtherCAT, 4)
#define T7_ENUM_BAUDRATE(X) \
    X(Baud1Mbps, 1) \
    X(Baud2Mbps, 2) \
    X(Baud3Mbps, 3) \
    X(Baud5Mbps, 5)
#define T7_ENUM_BAUDRATE_CAN(X) \
    X(Baud1Mbps, 1) \
    X(Baud2Mbps, 2) \
    X(Baud4Mbps, 4) \
    X(Baud5Mbps, 5)
#define T7_ENUM_ORVIK_ERROR(X) \
    X(Success, 0) \
    X(Unknown, 1) \
    X(InvalidParams, 2) \
    X(InvalidData, 3) \
    X(ParseFailed, 4) \
    X(AllocFailed, 5) \
    X(ReadFailed, 6) \
    X(OperationFailed, 7) \
    X(SystemIsBusy, 11)
#define T7_ENUM_HAND_TYPE(X) \
    X(Left, 0) \
    X(Right, 1)
#define T7_ENUM_SKU_TYPE(X) \
    X(MediumRight, 1) \
    X(MediumLeft, 2) \
    X(SmallRight, 3) \
    X(SmallLeft, 4)
#define T7_ENUM_FINGER_UNIT_MODE(X) \
    X(Normalized, 0) \
    X(Physical, 1)
#define T7_ENUM_DFU_STATE(X) \
    X(Idle, 0) \
    X(Starting, 1) \
    X(Started, 2) \
    X(Transfer, 3) \
    X(Completed, 4) \
    X(Aborted, 5)
#define T7_ENUM_TOUCH_VENDOR(X) \
    X(Unknown, 0) \
    X(Pressure, 1) \
    X(Matrix, 2)
#define T7_ENUM_CONTROL_MODE(X) \
    X(Position, 0) \
    X(Speed, 1) \
    X(Current, 2) \
    X(Impedance, 4) \
    X(Damping, 5)
#define T7_ENUM_OTA_TARGET(X) \
    X(MainFw, 0) \
    X(Image, 1) \
    X(MotorFw, 2)
#define T7_ENUM_TOUCH_DATA_MODE(X) \
    X(TactileArray, 0) \
    X(ForceSummary, 1)
#define T7_ENUM_TOUCH_MODULE_VALUE_TYPE(X) \
    X(AdcValue, 0) \
    X(RawValue, 1) \
    X(Force, 2)
#define T7_ENUM_MATRIX_TOUCH_OUTPUT_MODE(X) \
    X(AdcValue, 0) \
    X(Force, 1)
#define T7_ENUM_MATRIX_TOUCH_TARE_COMMAND(X) \
    X(Tare, 1) \
    X(Cancel, 2)
#define T7_ENUM_PRESSURE_TOUCH_FORCE_TARE_COMMAND(X) \
    X(Invalid, 0) \
    X(Clear, 2) \
    X(RestoreFactory, 3)
#define T7_ENUM_MATRIX_TOUCH_TARE_STATUS(X) \
    X(NotTared, 0) \
    X(Tared, 1) \
    X(BusyOrFailed, 2)
#define T7_ENUM_DFU_EXIT_REASON(X) \
    X(FirmwareVersionMismatch, 1) \
    X(HardwareVersionMismatch, 2) \
    X(FirmwareFileCorrupted, 3) \
    X(Unknown, 4)
#define T7_ENUM_DFU_COMMAND_TYPE(X) \
    X(RequestDeviceInfo, 240) \
    X(StartUpgrade, 241) \
    X(TransferData, 242) \
    X(TransferDone, 243) \
    X(ExitUpgrade, 244)
#define T7_ENUM_ETHERCAT_ADDRESS(X) \
    X(TX, 24576) \
    X(RX, 28672) \
    X(Config, 32768)
#define T7_ENUM_ETHERCAT_FOE_TYPE(X) \
    X(Wrist, 1) \
    X(Control, 2)
#define T7_ENUM_ETHERCAT_CONFIG_INDEX(X) \
    X(SkuType, 1) \
    X(LedSwitch, 2) \
    X(BuzzerSwitch, 3) \
    X(VibrationSwitch, 4) \
    X(UnitMode, 5) \
    X(ManualCalibration, 6) \
    X(AutoCalibration, 7) \
    X(CtrlFirmwareVersion, 17) \
    X(CtrlSerialNumber, 18) \
    X(FoeFileType, 21) \
    X(FoeAuthCode, 22) \
    X(HardwareVersion, 23)
#define T7_ENUM_EC_TALU7_TOUCH_SDO_SUB_IDX(X) \
    X(SwitchBase, 7) \
    X(FwVersionBase, 21)
#define T7_ENUM_COLLISION_DETECTION_SOURCE(X) \
    X(HardwareOnly, 0) \
    X(SoftwareOnly, 1) \
    X(Hybrid, 2)
#define T7_ENUM_COLLISION_PROTECTION_STRATEGY(X) \
    X(SoftStop, 0) \
    X(ZeroForce, 1) \
    X(HoldActual, 2)
// clang-format on

#define T7_ENUM_VARIANT(name, value) name = value,

enum class LogLevel : uint8_t { T7_ENUM_LOG_LEVEL(T7_ENUM_VARIANT) };
enum class OrvikHardwareType : uint8_t { T7_ENUM_ORVIK_HARDWARE_TYPE(T7_ENUM_VARIANT) };
enum class OrvikProtocolType : uint8_t { T7_ENUM_ORVIK_PROTOCOL_TYPE(T7_ENUM_VARIANT) };
enum class Baudrate : uint8_t { T7_ENUM_BAUDRATE(T7_ENUM_VARIANT) };
enum class BaudrateCAN : uint8_t { T7_ENUM_BAUDRATE_CAN(T7_ENUM_VARIANT) };
enum class OrvikError : uint8_t { T7_ENUM_ORVIK_ERROR(T7_ENUM_VARIANT) };
enum class HandType : uint8_t { T7_ENUM_HAND_TYPE(T7_ENUM_VARIANT) };
enum class SkuType : uint8_t { T7_ENUM_SKU_TYPE(T7_ENUM_VARIANT) };
enum class FingerUnitMode : uint8_t { T7_ENUM_FINGER_UNIT_MODE(T7_ENUM_VARIANT) };
enum class DfuState : uint8_t { T7_ENUM_DFU_STATE(T7_ENUM_VARIANT) };
enum class TouchVendor : uint8_t { T7_ENUM_TOUCH_VENDOR(T7_ENUM_VARIANT) };
enum class ControlMode : uint8_t { T7_ENUM_CONTROL_MODE(T7_ENUM_VARIANT) };
enum class OtaTarget : uint8_t { T7_ENUM_OTA_TARGET(T7_ENUM_VARIANT) };
enum class TouchDataMode : uint8_t { T7_ENUM_TOUCH_DATA_MODE(T7_ENUM_VARIANT) };
enum class TouchModuleValueType : uint8_t { T7_ENUM_TOUCH_MODULE_VALUE_TYPE(T7_ENUM_VARIANT) };
enum class MatrixTouchOutputMode : uint8_t { T7_ENUM_MATRIX_TOUCH_OUTPUT_MODE(T7_ENUM_VARIANT) };
enum class MatrixTouchTareCommand : uint8_t { T7_ENUM_MATRIX_TOUCH_TARE_COMMAND(T7_ENUM_VARIANT) };
enum class PressureTouchForceTareCommand : uint8_t {
    T7_ENUM_PRESSURE_TOUCH_FORCE_TARE_COMMAND(T7_ENUM_VARIANT)
};
enum class MatrixTouchTareStatus : uint8_t { T7_ENUM_MATRIX_TOUCH_TARE_STATUS(T7_ENUM_VARIANT) };
enum class DfuExitReason : uint8_t { T7_ENUM_DFU_EXIT_REASON(T7_ENUM_VARIANT) };
enum class DfuCommandType : uint8_t { T7_ENUM_DFU_COMMAND_TYPE(T7_ENUM_VARIANT) };
enum class EtherCATAddress : uint16_t { T7_ENUM_ETHERCAT_ADDRESS(T7_ENUM_VARIANT) };
enum class EtherCATFoeType : uint8_t { T7_ENUM_ETHERCAT_FOE_TYPE(T7_ENUM_VARIANT) };
enum class EtherCATConfigIndex : uint8_t { T7_ENUM_ETHERCAT_CONFIG_INDEX(T7_ENUM_VARIANT) };
enum class EcTalu7TouchSdoSubIdx : uint8_t { T7_ENUM_EC_TALU7_TOUCH_SDO_SUB_IDX(T7_ENUM_VARIANT) };
enum class CollisionDetectionSource : uint8_t {
    T7_ENUM_COLLISION_DETECTION_SOURCE(T7_ENUM_VARIANT)
};
enum class CollisionProtectionStrategy : uint8_t {
    T7_ENUM_COLLISION_PROTECTION_STRATEGY(T7_ENUM_VARIANT)
};

// Name/value tables. Each enum class has one table, its variants in
// declaration order; the Python classes and every text form are built from it.
struct EnumVariant {
    std::string_view name;
    uint16_t value;
};

struct EnumTable {
    std::string_view class_name;
    bool wide;  // 16-bit storage (register numbers, EtherCAT areas); else 8-bit
    std::span<const EnumVariant> variants;
    // The variant an integer that names no variant turns into: the first one,
    // except where a class says otherwise.
    size_t default_index;

    uint16_t default_value() const { return variants[default_index].value; }
    uint16_t max_stored() const { return wide ? 0xFFFF : 0xFF; }
    // The variant holding `value`, or nullptr.
    const EnumVariant* find(uint16_t value) const;
    // Keeps the low 8 (16) bits, then maps a number that names no variant to
    // the default: construction from any integer yields a variant.
    uint16_t from_integer(int64_t value) const;
    // "Class.Variant"; the value must name a variant.
    std::string text(uint16_t value) const;
    // SipHash-1-3 under the zero key over the stored bytes, least significant
    // first; never -1, which the interpreter reserves for failure.
    int64_t hash(uint16_t value) const;
};

template <class E>
struct EnumTraits;  // one per enum below: `static const EnumTable& table()`

#define T7_DECLARE_ENUM_TABLE(Enum)                                \
    extern const EnumTable k##Enum##Table;                         \
    template <>                                                    \
    struct EnumTraits<Enum> {                                      \
        static const EnumTable& table() { return k##Enum##Table; } \
    };
// clang-format off
#define T7_ALL_ENUMS(X) \
    X(LogLevel) X(OrvikHardwareType) X(OrvikProtocolType) X(Baudrate) X(BaudrateCAN) \
    X(OrvikError) X(HandType) X(SkuType) X(FingerUnitMode) X(DfuState) X(TouchVendor) \
    X(ControlMode) X(OtaTarget) X(TouchDataMode) X(TouchModuleValueType) \
    X(MatrixTouchOutputMode) X(MatrixTouchTareCommand) X(PressureTouchForceTareCommand) \
    X(MatrixTouchTareStatus) X(CollisionDetectionSource) X(CollisionProtectionStrategy) \
    X(RegAddrTalu7) X(DfuExitReason) X(DfuCommandType) X(EtherCATAddress) X(EtherCATFoeType) \
    X(EtherCATConfigIndex) X(EcTalu7TouchSdoSubIdx)
// clang-format on
T7_ALL_ENUMS(T7_DECLARE_ENUM_TABLE)
#undef T7_DECLARE_ENUM_TABLE

// Every table: the 21 classes Python sees, in registration order, then the
// seven it never sees.
std::span<const EnumTable* const> all_enum_tables();
constexpr size_t kExposedEnumCount = 21;

template <class E>
const EnumTable& enum_table() {
    return EnumTraits<E>::table();
}

template <class E>
constexpr uint16_t enum_value(E e) {
    return static_cast<uint16_t>(e);
}

// Maps a stored byte or register value to its variant (the default when it
// names none), as every operation that yields an enum does.
template <class E>
E enum_from_integer(int64_t value) {
    return static_cast<E>(enum_table<E>().from_integer(value));
}

// The variant's name, e.g. "Talu7QoralTouch"; empty for a value outside the enum.
template <class E>
std::string_view enum_name(E e) {
    const EnumVariant* v = enum_table<E>().find(enum_value(e));
    return v != nullptr ? v->name : std::string_view{};
}

// "Class.Variant", e.g. "BaudrateCAN.Baud1Mbps".
template <class E>
std::string enum_text(E e) {
    return enum_table<E>().text(enum_value(e));
}

}  // namespace talu7
