// The USB CAN FD adapter's host protocol: 80-byte host frames on the bulk
// endpoints, DLC codes, the bit timings of its 80 MHz clock and the texts of
// libusb's return codes. Pure functions; the driver is dornalo.hpp.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace talu7::dornalo {

inline constexpr const char* kDornaloTarget = "dn_talu7_sdk::can::dornalo";

inline constexpr size_t kHostFrameSize = 80;
inline constexpr size_t kHostFrameHeader = 12;  // the shortest remainder still decoded
inline constexpr uint32_t kEchoFromBus = 0xFFFFFFFF;
inline constexpr uint32_t kErrorFrameBit = 1u << 29;
inline constexpr uint32_t kExtendedIdBit = 1u << 31;

// A host frame received from the adapter.
struct CanFdFrame {
    std::vector<uint8_t> data;
    uint32_t echo_id = 0;
    uint32_t can_id = 0;
    uint32_t timestamp = 0;
    bool extended = false;
    uint8_t dlc = 0;
    uint8_t channel = 0;
    uint8_t flags = 0;
};

// DLC code of a payload length, and the payload length of a code (above 15: 64).
uint8_t dlc_code(size_t length);
size_t dlc_length(uint8_t code);

// The host frame that sends `data` (at most 64 bytes) with `can_id` on `channel`.
std::array<uint8_t, kHostFrameSize> encode_host_frame(uint8_t channel, uint32_t can_id,
                                                      std::span<const uint8_t> data);
// One frame of at least 12 bytes (shorter input: a frame with no fields set).
CanFdFrame decode_host_frame(std::span<const uint8_t> bytes);
// A bulk read cut into frames; a remainder of 12 bytes or more counts as a
// short frame, a smaller one is dropped.
std::vector<CanFdFrame> decode_host_frames(std::span<const uint8_t> bytes);

struct BitTiming {
    uint32_t prop_seg;
    uint32_t phase_seg1;
    uint32_t phase_seg2;
    uint32_t sjw;
    uint32_t brp;
    bool operator==(const BitTiming&) const = default;
};

struct TimingChoice {
    BitTiming timing;
    bool fallback;  // the rate is not supported: the timing is the default rate's
};

// Arbitration phase: 1 Mbit/s, 500 or 250 kbit/s, else the 1 Mbit/s timing.
TimingChoice arbitration_timing(uint32_t bits_per_second);
// Data phase: 5, 2 or 1 Mbit/s, else the 5 Mbit/s timing.
TimingChoice data_timing(uint32_t bits_per_second);
// The bit rate a timing gives on the adapter's 80 MHz clock.
uint32_t timing_bit_rate(const BitTiming& timing);
// The request payload: the five fields as little-endian u32.
std::array<uint8_t, 20> timing_payload(const BitTiming& timing);

// "Access denied (insufficient permissions)" for -3, ... "Other error".
std::string usb_error_text(int code);

}  // namespace talu7::dornalo
