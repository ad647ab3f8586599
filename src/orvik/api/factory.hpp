// Factory programming: the operation key that unlocks the hand's factory-only
// registers, and the device serial number. Texts are written as exactly ten
// registers, two UTF-8 bytes each, first byte in the high half.
#pragma once

#include <array>
#include <asio.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace talu7 {

class DeviceContext;

inline constexpr const char* kFactoryTarget = "dn_talu7_sdk::orvik::api::factory";
inline constexpr int kTextRegisterCount = 10;

// Bytes beyond the 20th are dropped; a shorter text is zero padded.
std::array<uint16_t, kTextRegisterCount> string_to_registers(std::string_view text);

// Both need a Modbus RTU client or CAN FD addressing ("Operation requires
// Modbus or CAN FD protocol"); the host callbacks alone do not serve them.
// The key is written with retry and never appears in a log line or an error.
asio::awaitable<Result<void>> factory_set_key(DeviceContext& ctx, uint8_t slave_id,
                                              std::string key);
// One attempt; a lost reply fails the call (a serial number must not be
// reported as programmed when the hand never answered).
asio::awaitable<Result<void>> factory_set_device_sn(DeviceContext& ctx, uint8_t slave_id,
                                                    std::string sn);

}  // namespace talu7
