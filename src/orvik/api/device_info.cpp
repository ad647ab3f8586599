/*
 * Reads a hand's identity register by register and records what it learns in the context's
 * per-slave cache. Single-register reads share one helper that makes a single attempt; the serial
 * number and firmware version go through read_input_text. get_device_info and detect_touch_vendor
 * check the slave id before anything else, since both go on to use the cache. In get_device_info
 * the order matters: the serial number sets the cached hardware type, the vendor step may lower
 * it, and only then is it copied into the result.
 */
#include "orvik/api/device_info.hpp"

#include <fmt/format.h>

#include "modbus/device_ctx.hpp"
#include "orvik/api/talu7_motor_limits.hpp"
#include "orvik/config.hpp"
#include "proto/orvik/reg_addr.hpp"

namespace talu7 {

namespace {

constexpr uint8_t kSkuRight = static_cast<uint8_t>(SkuType::MediumRight);
constexpr uint8_t kSkuLeft = static_cast<uint8_t>(SkuType::MediumLeft);

// One holding register, single attempt; an empty reply is an error named by `what`.
asio::awaitable<Result<uint16_t>> read_one_holding(DeviceContext& ctx, uint8_t slave_id,
                                                   RegAddrTalu7 reg, const char* what) {
    auto read = co_await ctx.read_holding_registers_without_retry(slave_id, reg_number(reg), 1);
    if (!read) co_return fail(std::move(read).error());
    // front() on an empty vector is undefined, so a successful read that carried no values has to
    // be caught here.
    if (read->empty()) co_return fail(fmt::format("No value returned when reading {}", what));
    co_return read->front();
}

// Settles the slave's vendor from a fresh read and the cache; with no vendor
// known at all, a touch edition cannot have its sensors, so the cached
// hardware type falls back to the plain edition.
asio::awaitable<TouchVendor> settle_touch_vendor(DeviceContext& ctx, uint8_t slave_id) {
    // A failed read and a reply that maps to Unknown are treated alike: the cached vendor stands
    // in for both.
    auto read = co_await read_touch_vendor(ctx, slave_id);
    TouchVendor vendor = read && *read != TouchVendor::Unknown
                             ? *read
                             : static_cast<TouchVendor>(ctx.slave_touch_vendor(slave_id));
    if (vendor == TouchVendor::Unknown) {
        ctx.set_slave_hardware_type(slave_id,
                                    non_touch_hardware_type(ctx.slave_hardware_type(slave_id)));
    }
    // Unknown gets here only if the cache lookup gave it too, so a known cached vendor is not
    // overwritten by a failed read.
    ctx.set_slave_touch_vendor(slave_id, static_cast<uint8_t>(vendor));
    co_return vendor;
}

// Drops the error, so a failed read and a blank text look the same to get_device_info; either one
// skips deriving the type from the serial number.
std::string text_or_empty(Result<std::string> text) {
    return text ? std::move(*text) : "";
}

}  // namespace

asio::awaitable<Result<std::string>> get_device_sn(DeviceContext& ctx, uint8_t slave_id) {
    co_return co_await read_input_text(ctx, slave_id, reg_number(RegAddrTalu7::SerialNumber));
}

asio::awaitable<Result<std::string>> get_device_fw_version(DeviceContext& ctx, uint8_t slave_id) {
    co_return co_await read_input_text(ctx, slave_id, reg_number(RegAddrTalu7::FirmwareVersion));
}

asio::awaitable<Result<uint8_t>> get_hand_type(DeviceContext& ctx, uint8_t slave_id) {
    auto value =
        co_await read_one_holding(ctx, slave_id, RegAddrTalu7::HandType, "hand type register");
    if (!value) co_return fail(std::move(value).error());
    // No register value is rejected: 0 or 7 gives kSkuLeft just as 2 does.
    co_return *value == 1 ? kSkuRight : kSkuLeft;
}

asio::awaitable<Result<TouchVendor>> read_touch_vendor(DeviceContext& ctx, uint8_t slave_id) {
    auto value = co_await read_one_holding(ctx, slave_id, RegAddrTalu7::TouchVendor,
                                           "touch vendor register");
    if (!value) co_return fail(std::move(value).error());
    // An unlisted vendor byte is a successful read of Unknown, not an error; callers that want the
    // cached vendor instead go through settle_touch_vendor.
    switch (*value & 0xFF) {
        case static_cast<uint8_t>(TouchVendor::Matrix):
            co_return TouchVendor::Matrix;
        case static_cast<uint8_t>(TouchVendor::Pressure):
            co_return TouchVendor::Pressure;
        default:
            co_return TouchVendor::Unknown;
    }
}

asio::awaitable<Result<TouchVendor>> detect_touch_vendor(DeviceContext& ctx, uint8_t slave_id) {
    // Past this check the call cannot fail: settle_touch_vendor returns a plain vendor and absorbs
    // read errors.
    if (auto valid = DeviceContext::check_slave_id(slave_id); !valid) co_return fail(valid.error());
    co_return co_await settle_touch_vendor(ctx, slave_id);
}

asio::awaitable<std::optional<uint16_t>> get_slave_id(DeviceContext& ctx, uint8_t slave_id) {
    auto value = co_await read_one_holding(ctx, slave_id, RegAddrTalu7::SlaveId, "slave id");
    // 0 is the Modbus broadcast address, so it cannot serve as one hand's own id.
    if (!value || *value == 0) co_return std::nullopt;
    co_return *value;
}

asio::awaitable<Result<DeviceInfo>> get_device_info(DeviceContext& ctx, uint8_t slave_id) {
    if (auto valid = DeviceContext::check_slave_id(slave_id); !valid) co_return fail(valid.error());
    DeviceInfo info;
    info.serial_number = text_or_empty(co_await get_device_sn(ctx, slave_id));
    // A readable serial number decides the type, over whatever was set before.
    if (!info.serial_number.empty()) {
        ctx.set_slave_hardware_type(
            slave_id, static_cast<uint8_t>(hardware_type_from_sn(info.serial_number)));
    }
    // Has to follow the serial number step, which would otherwise overwrite a lowered type. Only
    // the effect on the cache matters here, so the returned vendor is dropped.
    co_await settle_touch_vendor(ctx, slave_id);
    // Taken from the cache, so it reflects any lowering, and still holds the earlier type when the
    // serial number could not be read.
    info.hardware_type = static_cast<OrvikHardwareType>(ctx.slave_hardware_type(slave_id));
    info.firmware_version = text_or_empty(co_await get_device_fw_version(ctx, slave_id));
    info.hardware_version = text_or_empty(co_await get_hardware_version(ctx, slave_id));
    const auto sku = co_await get_hand_type(ctx, slave_id);
    // A failed read leaves this false, and both fields below then agree on left.
    const bool right = sku && *sku == kSkuRight;
    info.sku_type = right ? SkuType::MediumRight : SkuType::MediumLeft;
    info.hand_type = right ? HandType::Right : HandType::Left;
    // Identity is where the limits are first learnt; a failure keeps the defaults.
    (void)co_await refresh_joint_position_limits_cache(ctx, slave_id);
    co_return info;
}

}  // namespace talu7
