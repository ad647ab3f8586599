/*
 * Programs a hand's factory key and serial number as fixed-size register blocks. Each setter first
 * checks that the context has a Modbus client or CAN FD addressing, then packs its text with
 * string_to_registers and sends it as one multi-register write. The key uses the retrying write
 * marked Payload::Secret; the serial number uses the single-attempt write with LostReply::Fails.
 */
#include "orvik/api/factory.hpp"

#include <algorithm>
#include <vector>

#include "modbus/device_ctx.hpp"
#include "proto/orvik/reg_addr.hpp"
#include "utils/logging.hpp"

namespace talu7 {

std::array<uint16_t, kTextRegisterCount> string_to_registers(std::string_view text) {
    std::array<uint16_t, kTextRegisterCount> registers{};
    const size_t bytes = std::min(text.size(), registers.size() * 2);
    for (size_t i = 0; i < bytes; ++i) {
        // Going through unsigned char keeps bytes of 0x80 and above from sign-extending into the
        // other half where char is signed.
        const auto byte = static_cast<uint16_t>(static_cast<unsigned char>(text[i]));
        // "AB1" packs to 0x4142, 0x3100, and the other eight registers keep their initial 0.
        registers[i / 2] |= static_cast<uint16_t>(i % 2 == 0 ? byte << 8 : byte);
    }
    return registers;
}

namespace {

Result<void> check_factory_transport(const DeviceContext& ctx) {
    if (ctx.modbus_client || ctx.is_canfd) return ok();
    return fail("Operation requires Modbus or CAN FD protocol");
}

std::vector<uint16_t> text_block(std::string_view text) {
    const auto registers = string_to_registers(text);
    return {registers.begin(), registers.end()};
}

}  // namespace

asio::awaitable<Result<void>> factory_set_key(DeviceContext& ctx, uint8_t slave_id,
                                              std::string key) {
    if (auto transport = check_factory_transport(ctx); !transport) co_return transport;
    co_return co_await ctx.write_multiple_registers(slave_id, reg_number(RegAddrTalu7::FactoryKey),
                                                    text_block(key), Payload::Secret);
}

asio::awaitable<Result<void>> factory_set_device_sn(DeviceContext& ctx, uint8_t slave_id,
                                                    std::string sn) {
    if (auto transport = check_factory_transport(ctx); !transport) co_return transport;
    const uint16_t address = reg_number(RegAddrTalu7::SetSerialNumber);
    // Logged before the write, so the line records an attempt, not a success.
    T7_INFO(kFactoryTarget, "Setting Talu7 device SN: {}, addr: {}", sn, address);
    co_return co_await ctx.write_multiple_registers_without_retry(slave_id, address, text_block(sn),
                                                                  LostReply::Fails);
}

}  // namespace talu7
