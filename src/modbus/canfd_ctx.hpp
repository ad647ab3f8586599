// Modbus over CAN FD: one complete RTU frame per CAN FD frame. Reads are cut
// into requests of at most 29 registers, writes of at most 27, so every frame
// stays within 64 bytes. Exchanges block the calling worker thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "modbus/rtu_frame.hpp"
#include "utils/error.hpp"

namespace talu7 {

class DeviceContext;

inline constexpr const char* kCanfdTarget = "dn_talu7_sdk::modbus::canfd_ctx";
inline constexpr uint16_t kCanfdMaxReadChunk = 29;
inline constexpr uint16_t kCanfdMaxWriteChunk = 27;

// CAN FD payload length for a frame of `length` bytes (0..64).
size_t canfd_padded_length(size_t length);

Result<std::vector<uint16_t>> read_holding_registers_canfd(const DeviceContext& ctx,
                                                           uint8_t slave_id, uint16_t address,
                                                           uint16_t count);
Result<std::vector<uint16_t>> read_input_registers_canfd(const DeviceContext& ctx, uint8_t slave_id,
                                                         uint16_t address, uint16_t count);
Result<void> write_multiple_registers_canfd(const DeviceContext& ctx, uint8_t slave_id,
                                            uint16_t address, std::span<const uint16_t> values);

// The same chunked read (function code 3 or 4) and write, given the master id
// directly: the context contributes nothing else. A read with `until` awaits
// each reply no later than then where the route's receive takes a time limit
// (an adapter's does, a host callable's does not).
Result<std::vector<uint16_t>> canfd_read_registers(
    uint8_t master_id, uint8_t slave_id, bool holding, uint16_t address, uint16_t count,
    std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);
Result<void> canfd_write_registers(uint8_t master_id, uint8_t slave_id, uint16_t address,
                                   std::span<const uint16_t> values);

// One exchange for one request, with the context's master id.
Result<std::vector<uint16_t>> canfd_request(const DeviceContext& ctx, uint8_t slave_id,
                                            const ModbusRequest& request);
// Sends one RTU frame and checks the reply; returns the read values (none for writes).
Result<std::vector<uint16_t>> canfd_transfer(uint8_t master_id, uint8_t slave_id,
                                             std::span<const uint8_t> frame);

std::vector<uint16_t> registers_from_be_bytes(std::span<const uint8_t> bytes);

// "[01, 03, 0B, EA]"
std::string hex_byte_list(std::span<const uint8_t> bytes);
// The same for log lines that dump a frame's payload: "<redacted>" while the
// thread's payload is marked sensitive (utils/sensitive_payload.hpp).
std::string payload_dump(std::span<const uint8_t> bytes);

}  // namespace talu7
