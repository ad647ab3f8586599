/*
 * Checks how a hand's identity is read and cached, against the simulated hand that DeviceFixture
 * wires to a DeviceContext through host callbacks. A test sets registers on `model`, or has
 * `front` fail reads, runs an operation to its end and then looks at the result and often at
 * `ctx`. Both matter because the cached touch vendor and hardware type stand in for missing
 * readings and are updated by the same calls. The last test checks the text packing without a
 * hand.
 */
#include "orvik/api/device_info.hpp"

#include "device_fixture.hpp"
#include "orvik/api/factory.hpp"
#include "orvik/config.hpp"
#include "sim/log_capture.hpp"
#include "utils/string_utils.hpp"

namespace talu7 {
namespace {

// The context caches the hardware type as a bare byte, so enum values are cast before they are
// stored or compared.
constexpr uint8_t kHw(OrvikHardwareType t) {
    return static_cast<uint8_t>(t);
}

class DeviceIdentity : public test::DeviceFixture {
  protected:
    void SetUp() override {
        model.set_serial_number(kSlave, "DNQTR2405001");
        model.set_firmware_version(kSlave, "V1.2.3");
        model.set_hardware_version(kSlave, "HW-B");
        model.set_hand_type(kSlave, 1);
        model.set_touch_vendor(kSlave, 1);
    }
};

TEST_F(DeviceIdentity, ReadsEverythingAndDerivesTheHardwareTypeFromTheSerialNumber) {
    model.set_joint_limits(kSlave, 0, -1.5f, 15.0f);
    auto info = run(get_device_info(ctx, kSlave));
    ASSERT_TRUE(info.ok()) << info.error().message();
    EXPECT_EQ(info->serial_number, "DNQTR2405001");
    EXPECT_EQ(info->firmware_version, "V1.2.3");
    EXPECT_EQ(info->hardware_version, "HW-B");
    EXPECT_EQ(info->hardware_type, OrvikHardwareType::Talu7QoralTouch);
    EXPECT_EQ(info->sku_type, SkuType::MediumRight);
    EXPECT_EQ(info->hand_type, HandType::Right);
    EXPECT_EQ(ctx.slave_hardware_type(kSlave), kHw(OrvikHardwareType::Talu7QoralTouch));
    EXPECT_EQ(ctx.slave_touch_vendor(kSlave), static_cast<uint8_t>(TouchVendor::Pressure));
    // The limit cache was refreshed on the way.
    EXPECT_EQ(ctx.joint_limits[kSlave][0], std::make_pair(-1.5f, 15.0f));
}

TEST_F(DeviceIdentity, WithoutAnyTouchVendorATouchEditionIsLoweredToItsPlainEdition) {
    struct Case {
        const char* sn;
        OrvikHardwareType expected;
    };
    const Case cases[] = {
        {"DNQTR01", OrvikHardwareType::Talu7Qoral},
        {"DNKTL01", OrvikHardwareType::Talu7Krel},
        {"DNDTR01", OrvikHardwareType::Talu7Lumet},
        {"DNQSL01", OrvikHardwareType::Talu7QoralSeerisTouch},  // told by type, not by vendor
        {"DNKBR01", OrvikHardwareType::Talu7Krel},
    };
    model.set_touch_vendor(kSlave, 0);
    // The rows share one context, so each serial number also has to replace the type cached by the
    // row before. The vendor stays 0 in hand and cache throughout, which is what lowers the touch
    // editions.
    for (const auto& c : cases) {
        model.set_serial_number(kSlave, c.sn);
        auto info = run(get_device_info(ctx, kSlave));
        ASSERT_TRUE(info.ok());
        EXPECT_EQ(info->hardware_type, c.expected) << c.sn;
        EXPECT_EQ(ctx.slave_hardware_type(kSlave), kHw(c.expected)) << c.sn;
        EXPECT_EQ(ctx.slave_touch_vendor(kSlave), 0);
    }
}

TEST_F(DeviceIdentity, ACachedVendorKeepsTheTouchEditionWhenTheHandReportsNone) {
    // A reported 0 does not overwrite the cache: Matrix stays there, and that is enough to keep
    // the touch edition.
    ctx.set_slave_touch_vendor(kSlave, static_cast<uint8_t>(TouchVendor::Matrix));
    model.set_touch_vendor(kSlave, 0);
    auto info = run(get_device_info(ctx, kSlave));
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->hardware_type, OrvikHardwareType::Talu7QoralTouch);
    EXPECT_EQ(ctx.slave_touch_vendor(kSlave), static_cast<uint8_t>(TouchVendor::Matrix));
}

TEST_F(DeviceIdentity, AReadableSerialNumberOverridesAUserSetHardwareType) {
    ctx.set_slave_hardware_type(kSlave, kHw(OrvikHardwareType::Talu7LumetTouch));
    auto info = run(get_device_info(ctx, kSlave));
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->hardware_type, OrvikHardwareType::Talu7QoralTouch);
}

TEST_F(DeviceIdentity, FailedReadsFallBackToDefaultsAndTheCachedType) {
    ctx.set_slave_hardware_type(kSlave, kHw(OrvikHardwareType::Talu7KrelTouch));
    // A touch edition with no vendor in the hand or the cache would be lowered, so the cached
    // vendor has to be there for the cached type to survive.
    ctx.set_slave_touch_vendor(kSlave, static_cast<uint8_t>(TouchVendor::Pressure));
    front.fail_next("OSError: bus down", 100);
    auto info = run(get_device_info(ctx, kSlave));
    // The call succeeds even with its reads failing, so a caller can't take ok() as proof that the
    // hand answered.
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->serial_number, "");
    EXPECT_EQ(info->firmware_version, "");
    EXPECT_EQ(info->hardware_version, "");
    EXPECT_EQ(info->hardware_type, OrvikHardwareType::Talu7KrelTouch);
    EXPECT_EQ(info->sku_type, SkuType::MediumLeft);
    EXPECT_EQ(info->hand_type, HandType::Left);
    EXPECT_EQ(ctx.joint_limits[kSlave], default_joint_limits());
}

TEST_F(DeviceIdentity, HandednessIsRightOnlyForOne) {
    // 0x0101 has a low byte of 1 and still counts as left, so the whole register is compared,
    // unlike the touch vendor. get_hand_type maps the code too: 0, 3 and 0x0101 come back as 2.
    for (uint16_t code : {0, 1, 3, 0x0101}) {
        model.set_hand_type(kSlave, code);
        auto info = run(get_device_info(ctx, kSlave));
        ASSERT_TRUE(info.ok());
        EXPECT_EQ(info->hand_type, code == 1 ? HandType::Right : HandType::Left) << code;
        EXPECT_EQ(info->sku_type, code == 1 ? SkuType::MediumRight : SkuType::MediumLeft);
        EXPECT_EQ(*run(get_hand_type(ctx, kSlave)), code == 1 ? 1 : 2);
    }
}

TEST_F(DeviceIdentity, SlaveIdsWithoutACacheEntryAreRefusedWithoutTraffic) {
    hand.clear_requests();
    // 248 is the first id past the limit and 255 the largest a uint8_t holds. The refusal has to
    // come before anything is sent.
    for (uint8_t slave : {248, 255}) {
        auto info = run(get_device_info(ctx, slave));
        ASSERT_FALSE(info.ok());
        EXPECT_EQ(info.error().message(), "slave_id must be 0..247, got " + std::to_string(slave));
        EXPECT_FALSE(run(detect_touch_vendor(ctx, slave)).ok());
    }
    EXPECT_TRUE(hand.requests().empty());
}

TEST_F(DeviceIdentity, TouchVendorComesFromTheLowByte) {
    struct Case {
        uint16_t code;
        TouchVendor vendor;
    };
    // Keeping the low byte turns 0x0102 into 2 and 0x0200 into 0; a low byte of 3 is unknown.
    const Case cases[] = {{0, TouchVendor::Unknown},      {1, TouchVendor::Pressure},
                          {2, TouchVendor::Matrix},       {0x0102, TouchVendor::Matrix},
                          {0x0200, TouchVendor::Unknown}, {3, TouchVendor::Unknown}};
    for (const auto& c : cases) {
        model.set_touch_vendor(kSlave, c.code);
        auto vendor = run(read_touch_vendor(ctx, kSlave));
        ASSERT_TRUE(vendor.ok());
        EXPECT_EQ(*vendor, c.vendor) << c.code;
    }
}

TEST_F(DeviceIdentity, TouchVendorAndHandTypeReportEmptyRepliesAndPassLinkErrorsOn) {
    // This reply succeeds but holds no registers, so its size has to be checked before its first
    // value is taken. get_slave_id has no error to return and gives nullopt.
    set_host_modbus_read_holding([](uint8_t, uint16_t, uint16_t) -> Result<std::vector<uint16_t>> {
        return std::vector<uint16_t>{};
    });
    auto vendor = run(read_touch_vendor(ctx, kSlave));
    ASSERT_FALSE(vendor.ok());
    EXPECT_EQ(vendor.error().message(), "No value returned when reading touch vendor register");
    EXPECT_FALSE(run(get_hand_type(ctx, kSlave)).ok());
    EXPECT_EQ(run(get_slave_id(ctx, kSlave)), std::nullopt);

    set_host_modbus_read_holding(front.read_holding_fn());
    // Two failures serve two reads, one for each operation below; a retry in the first would use
    // up both.
    front.fail_next("OSError: bus down", 2);
    EXPECT_EQ(run(read_touch_vendor(ctx, kSlave)).error().message(), "OSError: bus down");
    EXPECT_EQ(run(get_hand_type(ctx, kSlave)).error().message(), "OSError: bus down");
}

TEST_F(DeviceIdentity, DetectTouchVendorFallsBackToTheCacheAndLowersTheCachedType) {
    ctx.set_slave_hardware_type(kSlave, kHw(OrvikHardwareType::Talu7LumetTouch));
    model.set_touch_vendor(kSlave, 2);
    EXPECT_EQ(*run(detect_touch_vendor(ctx, kSlave)), TouchVendor::Matrix);
    EXPECT_EQ(ctx.slave_hardware_type(kSlave), kHw(OrvikHardwareType::Talu7LumetTouch));

    // The hand stops reporting: the cached vendor stands, the type too.
    model.set_touch_vendor(kSlave, 0);
    EXPECT_EQ(*run(detect_touch_vendor(ctx, kSlave)), TouchVendor::Matrix);
    EXPECT_EQ(ctx.slave_hardware_type(kSlave), kHw(OrvikHardwareType::Talu7LumetTouch));

    // Nothing known anywhere: the edition has no touch after all.
    ctx.set_slave_touch_vendor(kSlave, 0);
    // The failed read is not an error here: with no vendor in the cache either, the result is
    // Unknown, and the cached type loses its touch edition.
    front.fail_next("timeout");
    EXPECT_EQ(*run(detect_touch_vendor(ctx, kSlave)), TouchVendor::Unknown);
    EXPECT_EQ(ctx.slave_hardware_type(kSlave), kHw(OrvikHardwareType::Talu7Lumet));
}

TEST_F(DeviceIdentity, SlaveIdProbeIgnoresZeroAndSilence) {
    model.set_slave_id_register(kSlave, 7);
    EXPECT_EQ(run(get_slave_id(ctx, kSlave)), std::optional<uint16_t>(7));
    model.set_slave_id_register(kSlave, 0);
    EXPECT_EQ(run(get_slave_id(ctx, kSlave)), std::nullopt);
    EXPECT_EQ(run(get_slave_id(ctx, 9)), std::nullopt);  // nobody answers as 9
}

TEST_F(DeviceIdentity, TextReadsPassLinkErrorsOn) {
    front.fail_next("OSError: bus down", 2);
    EXPECT_EQ(run(get_device_sn(ctx, kSlave)).error().message(), "OSError: bus down");
    EXPECT_EQ(run(get_device_fw_version(ctx, kSlave)).error().message(), "OSError: bus down");
    // Both failures are used up, so this read succeeds.
    EXPECT_EQ(*run(get_device_sn(ctx, kSlave)), "DNQTR2405001");
}

TEST(StringToRegisters, PrintableTextUpToTwentyBytesComesBackUnchanged) {
    // Twenty bytes fill the ten registers with no zero after them, so reading back can't depend on
    // a terminator. The single A is packed as 0x4100, and its padding must not come back.
    for (std::string text : {"", "A", "DNQTR2405001", "01234567890123456789", "a b~c!"}) {
        const auto regs = string_to_registers(text);
        EXPECT_EQ(registers_to_string(regs), text);
    }
}

}  // namespace
}  // namespace talu7
