/*
 * Holds the run-time description of the enums: for each, a table with its class name, storage
 * width, variants and default. The variant arrays are expanded from the T7_ENUM_ list macros, so
 * names and numbers come from one place. The EnumTable methods use them to turn integers into
 * stored values, values into text, and values into hashes. Code that has to go through every enum
 * gets the tables from all_enum_tables().
 */
#include "proto/orvik/enums.hpp"

#include <array>

#include "utils/siphash.hpp"

namespace talu7 {

// Scans in list order, so the first entry wins if two share a number. Null means that no variant
// has the value, and the callers here test for it.
const EnumVariant* EnumTable::find(uint16_t value) const {
    for (const EnumVariant& v : variants) {
        if (v.value == value) return &v;
    }
    return nullptr;
}

uint16_t EnumTable::from_integer(int64_t value) const {
    // Two's complement truncation: -1 gives 255 (65535), 258 gives 2.
    const auto stored = static_cast<uint16_t>(static_cast<uint64_t>(value) & max_stored());
    return find(stored) != nullptr ? stored : default_value();
}

std::string EnumTable::text(uint16_t value) const {
    // A value without a variant still gives a text, the class name followed by ".?", so printing
    // cannot fail on it.
    const EnumVariant* v = find(value);
    std::string out(class_name);
    out += '.';
    out += v != nullptr ? v->name : std::string_view("?");
    return out;
}

int64_t EnumTable::hash(uint16_t value) const {
    // Low byte first whatever the host's byte order, so the hash is the same on every platform.
    const std::array<uint8_t, 2> bytes{static_cast<uint8_t>(value & 0xFF),
                                       static_cast<uint8_t>(value >> 8)};
    // Only the bytes the enum stores are hashed: one for narrow tables, two for wide ones. The
    // same number can therefore hash differently in the two kinds.
    const auto h = static_cast<int64_t>(siphash13(0, 0, std::span(bytes).first(wide ? 2 : 1)));
    // Python reserves -1 as the error result of a hash function, so that one value is moved to -2,
    // as Python does for its own types.
    return h == -1 ? -2 : h;
}

namespace {

// #name turns the enumerator into its text, so what is shown always matches the spelling in the
// list.
#define T7_VARIANT_ENTRY(name, value) EnumVariant{#name, value},
// Each list macro takes another macro and applies it to its variants. std::to_array works out the
// length, so a variant added to a list needs no change here.
#define T7_VARIANTS(list) std::to_array<EnumVariant>({list(T7_VARIANT_ENTRY)})

const auto kLogLevelVariants = T7_VARIANTS(T7_ENUM_LOG_LEVEL);
const auto kOrvikHardwareTypeVariants = T7_VARIANTS(T7_ENUM_ORVIK_HARDWARE_TYPE);
const auto kOrvikProtocolTypeVariants = T7_VARIANTS(T7_ENUM_ORVIK_PROTOCOL_TYPE);
const auto kBaudrateVariants = T7_VARIANTS(T7_ENUM_BAUDRATE);
const auto kBaudrateCANVariants = T7_VARIANTS(T7_ENUM_BAUDRATE_CAN);
const auto kOrvikErrorVariants = T7_VARIANTS(T7_ENUM_ORVIK_ERROR);
const auto kHandTypeVariants = T7_VARIANTS(T7_ENUM_HAND_TYPE);
const auto kSkuTypeVariants = T7_VARIANTS(T7_ENUM_SKU_TYPE);
const auto kFingerUnitModeVariants = T7_VARIANTS(T7_ENUM_FINGER_UNIT_MODE);
const auto kDfuStateVariants = T7_VARIANTS(T7_ENUM_DFU_STATE);
const auto kTouchVendorVariants = T7_VARIANTS(T7_ENUM_TOUCH_VENDOR);
const auto kControlModeVariants = T7_VARIANTS(T7_ENUM_CONTROL_MODE);
const auto kOtaTargetVariants = T7_VARIANTS(T7_ENUM_OTA_TARGET);
const auto kTouchDataModeVariants = T7_VARIANTS(T7_ENUM_TOUCH_DATA_MODE);
const auto kTouchModuleValueTypeVariants = T7_VARIANTS(T7_ENUM_TOUCH_MODULE_VALUE_TYPE);
const auto kMatrixTouchOutputModeVariants = T7_VARIANTS(T7_ENUM_MATRIX_TOUCH_OUTPUT_MODE);
const auto kMatrixTouchTareCommandVariants = T7_VARIANTS(T7_ENUM_MATRIX_TOUCH_TARE_COMMAND);
const auto kPressureTouchForceTareCommandVariants =
    T7_VARIANTS(T7_ENUM_PRESSURE_TOUCH_FORCE_TARE_COMMAND);
const auto kMatrixTouchTareStatusVariants = T7_VARIANTS(T7_ENUM_MATRIX_TOUCH_TARE_STATUS);
const auto kCollisionDetectionSourceVariants = T7_VARIANTS(T7_ENUM_COLLISION_DETECTION_SOURCE);
const auto kCollisionProtectionStrategyVariants =
    T7_VARIANTS(T7_ENUM_COLLISION_PROTECTION_STRATEGY);
const auto kRegAddrTalu7Variants = T7_VARIANTS(T7_ENUM_REG_ADDR_TALU7);
const auto kDfuExitReasonVariants = T7_VARIANTS(T7_ENUM_DFU_EXIT_REASON);
const auto kDfuCommandTypeVariants = T7_VARIANTS(T7_ENUM_DFU_COMMAND_TYPE);
const auto kEtherCATAddressVariants = T7_VARIANTS(T7_ENUM_ETHERCAT_ADDRESS);
const auto kEtherCATFoeTypeVariants = T7_VARIANTS(T7_ENUM_ETHERCAT_FOE_TYPE);
const auto kEtherCATConfigIndexVariants = T7_VARIANTS(T7_ENUM_ETHERCAT_CONFIG_INDEX);
const auto kEcTalu7TouchSdoSubIdxVariants = T7_VARIANTS(T7_ENUM_EC_TALU7_TOUCH_SDO_SUB_IDX);

#undef T7_VARIANTS
#undef T7_VARIANT_ENTRY

}  // namespace

// Class name, storage width, variants, index of the default variant.
const EnumTable kLogLevelTable{"LogLevel", false, kLogLevelVariants, 0};
// The last number is a position in the variant list, not a variant's value. Putting a new variant
// at the front of a list therefore changes what unknown integers turn into.
const EnumTable kOrvikHardwareTypeTable{"OrvikHardwareType", false, kOrvikHardwareTypeVariants, 0};
const EnumTable kOrvikProtocolTypeTable{"OrvikProtocolType", false, kOrvikProtocolTypeVariants, 0};
const EnumTable kBaudrateTable{"Baudrate", false, kBaudrateVariants, 0};
const EnumTable kBaudrateCANTable{"BaudrateCAN", false, kBaudrateCANVariants, 0};
const EnumTable kOrvikErrorTable{"OrvikError", false, kOrvikErrorVariants, 0};
const EnumTable kHandTypeTable{"HandType", false, kHandTypeVariants, 0};
const EnumTable kSkuTypeTable{"SkuType", false, kSkuTypeVariants, 0};
const EnumTable kFingerUnitModeTable{"FingerUnitMode", false, kFingerUnitModeVariants, 0};
const EnumTable kDfuStateTable{"DfuState", false, kDfuStateVariants, 0};
const EnumTable kTouchVendorTable{"TouchVendor", false, kTouchVendorVariants, 0};
const EnumTable kControlModeTable{"ControlMode", false, kControlModeVariants, 0};
const EnumTable kOtaTargetTable{"OtaTarget", false, kOtaTargetVariants, 0};
const EnumTable kTouchDataModeTable{"TouchDataMode", false, kTouchDataModeVariants, 0};
const EnumTable kTouchModuleValueTypeTable{"TouchModuleValueType", false,
                                           kTouchModuleValueTypeVariants, 0};
const EnumTable kMatrixTouchOutputModeTable{"MatrixTouchOutputMode", false,
                                            kMatrixTouchOutputModeVariants, 0};
const EnumTable kMatrixTouchTareCommandTable{"MatrixTouchTareCommand", false,
                                             kMatrixTouchTareCommandVariants, 0};
const EnumTable kPressureTouchForceTareCommandTable{"PressureTouchForceTareCommand", false,
                                                    kPressureTouchForceTareCommandVariants, 0};
const EnumTable kMatrixTouchTareStatusTable{"MatrixTouchTareStatus", false,
                                            kMatrixTouchTareStatusVariants, 0};
// Unknown sources fall to the most protective choice, Hybrid, the last variant.
const EnumTable kCollisionDetectionSourceTable{"CollisionDetectionSource", false,
                                               kCollisionDetectionSourceVariants, 2};
const EnumTable kCollisionProtectionStrategyTable{"CollisionProtectionStrategy", false,
                                                  kCollisionProtectionStrategyVariants, 0};
// Wide, so integers are cut to 16 bits instead of 8. In a narrow table an address such as 4100
// would be cut to 4.
const EnumTable kRegAddrTalu7Table{"RegAddrTalu7", true, kRegAddrTalu7Variants, 0};
const EnumTable kDfuExitReasonTable{"DfuExitReason", false, kDfuExitReasonVariants, 0};
const EnumTable kDfuCommandTypeTable{"DfuCommandType", false, kDfuCommandTypeVariants, 0};
const EnumTable kEtherCATAddressTable{"EtherCATAddress", true, kEtherCATAddressVariants, 0};
const EnumTable kEtherCATFoeTypeTable{"EtherCATFoeType", false, kEtherCATFoeTypeVariants, 0};
const EnumTable kEtherCATConfigIndexTable{"EtherCATConfigIndex", false,
                                          kEtherCATConfigIndexVariants, 0};
const EnumTable kEcTalu7TouchSdoSubIdxTable{"EcTalu7TouchSdoSubIdx", false,
                                            kEcTalu7TouchSdoSubIdxVariants, 0};

// The result follows the order of T7_ALL_ENUMS, and a table whose enum is absent from that list is
// not returned.
std::span<const EnumTable* const> all_enum_tables() {
// Pastes the enum's name into its table's: LogLevel gives &kLogLevelTable. A listed enum without a
// table therefore fails to compile.
#define T7_TABLE_PTR(Enum) &k##Enum##Table,
    // Static because the returned span only points at the array, which has to outlive the call. It
    // is built once, and C++ makes that first initialization thread-safe.
    static const auto tables = std::to_array<const EnumTable*>({T7_ALL_ENUMS(T7_TABLE_PTR)});
#undef T7_TABLE_PTR
    return tables;
}

}  // namespace talu7
