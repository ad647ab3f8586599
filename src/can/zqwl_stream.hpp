// The ZQWL adapter's byte protocol: 22-byte configuration frames, framed CAN
// records and the heartbeat packets the adapter sends on its own. Pure
// functions over bytes; the driver (zqwl.hpp) owns the port and the buffers.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace talu7::zqwl {

inline constexpr const char* kZqwlTarget = "dn_talu7_sdk::can::zqwl";

inline constexpr size_t kConfigFrameSize = 22;
inline constexpr uint8_t kFuncConfigChannel = 0x42;
inline constexpr uint8_t kFuncStartCan = 0x44;

struct ConfigFrame {
    bool is_write = false;
    uint8_t func_code = 0;
    std::array<uint8_t, 16> payload{};
};

struct CanRecord {
    uint32_t can_id = 0;  // marker bit cleared
    std::vector<uint8_t> data;
    uint8_t flags = 0;
};

// Records by CAN id, oldest first.
using FrameMap = std::map<uint32_t, std::deque<CanRecord>>;

// Rate codes of the configuration request: the arbitration rate in the high
// nibble, the data rate in the low one. Nothing for a rate the adapter lacks.
std::optional<uint8_t> arbitration_rate_code(uint32_t bits_per_second);
std::optional<uint8_t> data_rate_code(uint32_t bits_per_second);

std::array<uint8_t, kConfigFrameSize> encode_config_frame(uint8_t func_code, bool is_write,
                                                          const std::array<uint8_t, 16>& payload);
// The two writes of a start.
std::array<uint8_t, kConfigFrameSize> config_channel_frame(uint8_t arbitration_code,
                                                           uint8_t data_code);
std::array<uint8_t, kConfigFrameSize> start_can_frame();

// 0x5A, length, flags, big-endian id with the marker bit, data, 0xA5.
// `data` holds at most 127 bytes (the device link sends at most 64).
std::vector<uint8_t> encode_can_record(uint32_t can_id, std::span<const uint8_t> data);

// Takes every complete packet off the front of `buffer`: configuration frames
// go to `configs`, CAN records to `frames`, heartbeats and garbage are
// dropped. Stops at an incomplete packet, which stays in `buffer`.
void parse_stream(std::vector<uint8_t>& buffer, std::deque<ConfigFrame>& configs, FrameMap& frames);

}  // namespace talu7::zqwl
