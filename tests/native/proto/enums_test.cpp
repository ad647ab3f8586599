/*
 * Checks the enum tables that link class names, variant names and stored numbers, and the
 * conversions built on them. A hand-written list of expectations is compared with
 * all_enum_tables() entry by entry, so registration order and declaration order are both part of
 * the contract. Further tests cover integers that name no variant, text forms, uniqueness and
 * hashing. Adding, moving or renumbering a variant means changing the expectations too.
 */
#include "proto/orvik/enums.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace talu7 {
namespace {

struct ExpectedEnum {
    std::string_view class_name;
    // True for classes stored in two bytes, false for one byte. The width decides how an input
    // integer is reduced and how many bytes are hashed.
    bool wide;
    // An empty list switches off the variant comparison for that class; its name, width and
    // default are still compared.
    std::vector<EnumVariant> variants;  // declaration order
    // The number from_integer falls back to. It need not be the first variant or the lowest value:
    // CollisionDetectionSource lists 0, 1 and 2 and defaults to 2.
    uint16_t default_value;
};

// Every enum class as callers see it, in registration order.
const std::vector<ExpectedEnum>& expected_enums() {
    // The position in this list is the index used against all_enum_tables(), so a new class has to
    // be inserted where it is registered. Being static, the list outlives the call and can be
    // returned by reference.
    static const std::vector<ExpectedEnum> table{
        {"LogLevel",
         false,
         {{"Error", 0}, {"Warn", 1}, {"Info", 2}, {"Debug", 3}, {"Trace", 4}},
         0},
        {"OrvikHardwareType",
         false,
         {{"Talu7Qoral", 20},
          {"Talu7QoralTouch", 21},
          {"Talu7QoralSeerisTouch", 22},
          {"Talu7Krel", 23},
          {"Talu7KrelTouch", 24},
          {"Talu7Lumet", 26},
          {"Talu7LumetTouch", 27}},
         20},
        {"OrvikProtocolType",
         false,
         {{"Auto", 0}, {"Modbus", 1}, {"CanFd", 3}, {"EtherCAT", 4}},
         0},
        {"Baudrate",
         false,
         {{"Baud1Mbps", 1}, {"Baud2Mbps", 2}, {"Baud3Mbps", 3}, {"Baud5Mbps", 5}},
         1},
        {"BaudrateCAN",
         false,
         {{"Baud1Mbps", 1}, {"Baud2Mbps", 2}, {"Baud4Mbps", 4}, {"Baud5Mbps", 5}},
         1},
        {"OrvikError",
         false,
         {{"Success", 0},
          {"Unknown", 1},
          {"InvalidParams", 2},
          {"InvalidData", 3},
          {"ParseFailed", 4},
          {"AllocFailed", 5},
          {"ReadFailed", 6},
          {"OperationFailed", 7},
          {"SystemIsBusy", 11}},
         0},
        {"HandType", false, {{"Left", 0}, {"Right", 1}}, 0},
        {"SkuType",
         false,
         {{"MediumRight", 1}, {"MediumLeft", 2}, {"SmallRight", 3}, {"SmallLeft", 4}},
         1},
        {"FingerUnitMode", false, {{"Normalized", 0}, {"Physical", 1}}, 0},
        {"DfuState",
         false,
         {{"Idle", 0},
          {"Starting", 1},
          {"Started", 2},
          {"Transfer", 3},
          {"Completed", 4},
          {"Aborted", 5}},
         0},
        {"TouchVendor", false, {{"Unknown", 0}, {"Pressure", 1}, {"Matrix", 2}}, 0},
        {"ControlMode",
         false,
         {{"Position", 0}, {"Speed", 1}, {"Current", 2}, {"Impedance", 4}, {"Damping", 5}},
         0},
        {"OtaTarget", false, {{"MainFw", 0}, {"Image", 1}, {"MotorFw", 2}}, 0},
        {"TouchDataMode", false, {{"TactileArray", 0}, {"ForceSummary", 1}}, 0},
        {"TouchModuleValueType", false, {{"AdcValue", 0}, {"RawValue", 1}, {"Force", 2}}, 0},
        {"MatrixTouchOutputMode", false, {{"AdcValue", 0}, {"Force", 1}}, 0},
        {"MatrixTouchTareCommand", false, {{"Tare", 1}, {"Cancel", 2}}, 1},
        {"PressureTouchForceTareCommand",
         false,
         {{"Invalid", 0}, {"Clear", 2}, {"RestoreFactory", 3}},
         0},
        {"MatrixTouchTareStatus", false, {{"NotTared", 0}, {"Tared", 1}, {"BusyOrFailed", 2}}, 0},
        {"CollisionDetectionSource",
         false,
         {{"HardwareOnly", 0}, {"SoftwareOnly", 1}, {"Hybrid", 2}},
         2},
        {"CollisionProtectionStrategy",
         false,
         {{"SoftStop", 0}, {"ZeroForce", 1}, {"HoldActual", 2}},
         0},
        {"RegAddrTalu7", true, {/* checked by RegisterMap below */}, 60},
        {"DfuExitReason",
         false,
         {{"FirmwareVersionMismatch", 1},
          {"HardwareVersionMismatch", 2},
          {"FirmwareFileCorrupted", 3},
          {"Unknown", 4}},
         1},
        {"DfuCommandType",
         false,
         {{"RequestDeviceInfo", 0xF0},
          {"StartUpgrade", 0xF1},
          {"TransferData", 0xF2},
          {"TransferDone", 0xF3},
          {"ExitUpgrade", 0xF4}},
         0xF0},
        {"EtherCATAddress", true, {{"TX", 0x6000}, {"RX", 0x7000}, {"Config", 0x8000}}, 0x6000},
        {"EtherCATFoeType", false, {{"Wrist", 1}, {"Control", 2}}, 1},
        {"EtherCATConfigIndex",
         false,
         {{"SkuType", 1},
          {"LedSwitch", 2},
          {"BuzzerSwitch", 3},
          {"VibrationSwitch", 4},
          {"UnitMode", 5},
          {"ManualCalibration", 6},
          {"AutoCalibration", 7},
          {"CtrlFirmwareVersion", 17},
          {"CtrlSerialNumber", 18},
          {"FoeFileType", 21},
          {"FoeAuthCode", 22},
          {"HardwareVersion", 23}},
         1},
        {"EcTalu7TouchSdoSubIdx", false, {{"SwitchBase", 7}, {"FwVersionBase", 21}}, 7},
    };
    return table;
}

TEST(EnumTables, ListEveryClassWithItsVariantsInDeclarationOrder) {
    const auto tables = all_enum_tables();
    const auto& expected = expected_enums();
    // The loop indexes both lists with the same i, so a differing length has to stop the test here
    // instead of running past the end of one.
    ASSERT_EQ(tables.size(), expected.size());
    // The exposed classes form a prefix of the list that ends with this one. It is the 21st entry,
    // so kExposedEnumCount has to be 21 and RegAddrTalu7 is the first class after the prefix.
    // Registering a class inside the prefix means raising the constant.
    EXPECT_EQ(tables[kExposedEnumCount - 1]->class_name, "CollisionProtectionStrategy");
    for (size_t i = 0; i < expected.size(); ++i) {
        const EnumTable& t = *tables[i];
        // Adds the class name to failures inside the loop, which would otherwise not tell which
        // table was being compared.
        SCOPED_TRACE(std::string(expected[i].class_name));
        EXPECT_EQ(t.class_name, expected[i].class_name);
        EXPECT_EQ(t.wide, expected[i].wide);
        EXPECT_EQ(t.default_value(), expected[i].default_value);
        // Applies to RegAddrTalu7, whose long list is compared in the RegisterMap test.
        if (expected[i].variants.empty()) continue;
        ASSERT_EQ(t.variants.size(), expected[i].variants.size());
        for (size_t v = 0; v < t.variants.size(); ++v) {
            EXPECT_EQ(t.variants[v].name, expected[i].variants[v].name);
            EXPECT_EQ(t.variants[v].value, expected[i].variants[v].value);
        }
    }
}

TEST(EnumTables, IntegersThatNameNoVariantGiveTheDefault) {
    struct Case {
        const EnumTable& table;
        int64_t input;
        uint16_t expected;
    };
    // The input is first cut to the stored width and then looked up. For one byte, 277 - 256 = 21
    // names a variant, and -12 becomes 244, which is 0xF4. For two bytes, 65596 - 65536 = 60. A
    // result without a variant gives the default: -1 becomes 255 for TouchVendor and yields 0, and
    // Baudrate 4 yields 1. INT64_MIN ends in a zero byte and INT64_MAX in 255, so both give 0 for
    // TouchVendor.
    const Case cases[] = {
        {kOrvikHardwareTypeTable, 25, 20},
        {kOrvikHardwareTypeTable, 277, 21},
        {kControlModeTable, 3, 0},
        {kOrvikProtocolTypeTable, 2, 0},
        {kBaudrateTable, 4, 1},
        {kBaudrateCANTable, 3, 1},
        {kOrvikErrorTable, 8, 0},
        {kOrvikErrorTable, 10, 0},
        {kPressureTouchForceTareCommandTable, 1, 0},
        {kCollisionDetectionSourceTable, 7, 2},
        {kCollisionProtectionStrategyTable, 7, 0},
        {kTouchVendorTable, 256, 0},
        {kTouchVendorTable, 258, 2},
        {kTouchVendorTable, -1, 0},
        {kDfuCommandTypeTable, -12, 0xF4},
        {kRegAddrTalu7Table, 4700 + 65536, 4700},
        {kRegAddrTalu7Table, 65596, 60},
        {kRegAddrTalu7Table, -1, 60},
        {kEtherCATAddressTable, 0x8000, 0x8000},
        {kSkuTypeTable, 0, 1},
        {kMatrixTouchTareCommandTable, 0, 1},
        {kTouchVendorTable, INT64_MIN, 0},
        {kTouchVendorTable, INT64_MAX, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.table.from_integer(c.input), c.expected)
            << c.table.class_name << " from " << c.input;
    }
}

TEST(EnumTables, TextIsClassDotVariantAndNamesMatchTypedEnums) {
    // Baudrate has a Baud1Mbps as well, so the class prefix is what tells the two texts apart.
    EXPECT_EQ(enum_text(BaudrateCAN::Baud1Mbps), "BaudrateCAN.Baud1Mbps");
    EXPECT_EQ(enum_text(OrvikHardwareType::Talu7QoralSeerisTouch),
              "OrvikHardwareType.Talu7QoralSeerisTouch");
    EXPECT_EQ(enum_text(RegAddrTalu7::MotorZeroOffsetBase), "RegAddrTalu7.MotorZeroOffsetBase");
    EXPECT_EQ(enum_text(OrvikProtocolType::CanFd), "OrvikProtocolType.CanFd");
    EXPECT_EQ(enum_name(CollisionDetectionSource::Hybrid), "Hybrid");
    EXPECT_EQ(enum_name(static_cast<TouchVendor>(9)), "");
    // The typed form uses the same fallback as the table: 7 names no variant, so the default
    // Hybrid comes back.
    EXPECT_EQ(enum_from_integer<CollisionDetectionSource>(7), CollisionDetectionSource::Hybrid);
    EXPECT_EQ(enum_from_integer<OrvikHardwareType>(24), OrvikHardwareType::Talu7KrelTouch);
    // Compares addresses, so enum_table has to return the one shared table and not an equal copy.
    EXPECT_EQ(&enum_table<LogLevel>(), &kLogLevelTable);
}

TEST(EnumTables, EveryClassHasUniqueNamesAndValuesWithinItsWidth) {
    for (const EnumTable* t : all_enum_tables()) {
        std::set<std::string_view> names;
        std::set<uint16_t> values;
        for (const EnumVariant& v : t->variants) {
            // insert reports false in second when the element was already in the set, so a
            // repeated name fails here, and a repeated number fails on the next line.
            EXPECT_TRUE(names.insert(v.name).second) << t->class_name << "." << v.name;
            EXPECT_TRUE(values.insert(v.value).second) << t->class_name << "." << v.name;
            // from_integer cuts its input to the stored width before the lookup, so a variant
            // above that limit could never be found.
            EXPECT_LE(v.value, t->max_stored()) << t->class_name << "." << v.name;
        }
    }
}

// Reference values: CPython 3.11's hash of the same bytes with PYTHONHASHSEED=0,
// which is SipHash-1-3 under the zero key.
TEST(EnumTables, HashIsSipHashOfTheStoredBytes) {
    EXPECT_EQ(kTouchVendorTable.hash(0), 7541581120933061747);
    EXPECT_EQ(kBaudrateTable.hash(1), 4952851536318644461);
    EXPECT_EQ(kBaudrateCANTable.hash(2), 7220060526038107403);
    // The result is a signed 64-bit number, so negative hashes are normal.
    EXPECT_EQ(kRegAddrTalu7Table.hash(4700), -689496943082937470);
    // Equal stored bytes give equal hashes even across classes: the class name is not part of the
    // input, so a hash alone cannot tell two enums apart.
    EXPECT_EQ(kBaudrateTable.hash(2), kBaudrateCANTable.hash(2));
    EXPECT_NE(kRegAddrTalu7Table.hash(60), kTouchVendorTable.hash(60));  // two bytes, not one
}

}  // namespace
}  // namespace talu7
