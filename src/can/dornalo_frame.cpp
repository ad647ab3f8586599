/*
 * Converts between CAN FD frames and the fixed-size records exchanged with the adapter over USB,
 * and chooses bit timings for the supported rates. Encoding and decoding share one layout: a
 * 12-byte header with echo id, CAN id, length code, channel and flags, then up to 64 data bytes
 * and a timestamp. The functions keep no state, so they need no lock.
 */
#include "can/dornalo_frame.hpp"

#include <algorithm>

namespace talu7::dornalo {

namespace {

constexpr size_t kDlcLengths[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
constexpr uint8_t kTxFlags = 0x06;
constexpr uint32_t kClockHz = 80'000'000;

uint32_t le32(std::span<const uint8_t> b, size_t at) {
    return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 |
           uint32_t{b[at + 3]} << 24;
}

void put_le32(uint8_t* out, uint32_t v) {
    out[0] = static_cast<uint8_t>(v);
    out[1] = static_cast<uint8_t>(v >> 8);
    out[2] = static_cast<uint8_t>(v >> 16);
    out[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace

// Rounds up to the next length CAN FD can carry: 9 bytes give code 9, which stands for 12, and 49
// give code 15, which stands for 64. The zeroed record in encode_host_frame supplies the padding.
uint8_t dlc_code(size_t length) {
    for (uint8_t code = 0; code < 15; ++code) {
        if (length <= kDlcLengths[code]) return code;
    }
    return 15;
}

size_t dlc_length(uint8_t code) {
    return code < 16 ? kDlcLengths[code] : 64;
}

std::array<uint8_t, kHostFrameSize> encode_host_frame(uint8_t channel, uint32_t can_id,
                                                      std::span<const uint8_t> data) {
    std::array<uint8_t, kHostFrameSize> frame{};  // echo_id, reserved, timestamp 0
    // The value alone picks the format: 0x7FF goes out as a standard id, 0x800 as an extended one.
    const uint32_t id = can_id > 0x7FF ? (kExtendedIdBit | (can_id & 0x1FFFFFFF)) : can_id & 0x7FF;
    const size_t n = std::min<size_t>(data.size(), 64);
    put_le32(frame.data() + 4, id);
    frame[8] = dlc_code(n);
    frame[9] = channel;
    frame[10] = kTxFlags;
    std::copy_n(data.begin(), n, frame.begin() + 12);
    return frame;
}

CanFdFrame decode_host_frame(std::span<const uint8_t> bytes) {
    CanFdFrame f;
    if (bytes.size() < kHostFrameHeader) return f;
    f.echo_id = le32(bytes, 0);
    const uint32_t raw = le32(bytes, 4);
    // Tested first and masked one bit wider than an extended id, so bit 29 stays visible to the
    // receive side.
    if ((raw & kErrorFrameBit) != 0) {
        f.can_id = raw & 0x3FFFFFFF;
    } else if ((raw & kExtendedIdBit) != 0) {
        f.can_id = raw & 0x1FFFFFFF;
    } else {
        f.can_id = raw & 0x7FF;
    }
    f.extended = (raw & kExtendedIdBit) != 0;
    f.dlc = bytes[8];
    f.channel = bytes[9];
    f.flags = bytes[10];
    // The length code counts only as far as bytes are present: code 15 asks for 64, but a record
    // cut off after 20 data bytes yields 20.
    const size_t end = std::min(bytes.size(), kHostFrameHeader + dlc_length(f.dlc));
    f.data.assign(bytes.begin() + kHostFrameHeader, bytes.begin() + static_cast<ptrdiff_t>(end));
    f.timestamp = bytes.size() >= kHostFrameSize ? le32(bytes, 76) : 0;
    return f;
}

std::vector<CanFdFrame> decode_host_frames(std::span<const uint8_t> bytes) {
    std::vector<CanFdFrame> frames;
    frames.reserve(bytes.size() / kHostFrameSize + 1);
    for (size_t at = 0; at < bytes.size(); at += kHostFrameSize) {
        const auto piece = bytes.subspan(at, std::min(kHostFrameSize, bytes.size() - at));
        // A tail shorter than a header is dropped. A longer but incomplete last record is still
        // decoded, with timestamp 0.
        if (piece.size() < kHostFrameHeader) break;
        frames.push_back(decode_host_frame(piece));
    }
    return frames;
}

TimingChoice arbitration_timing(uint32_t bits_per_second) {
    switch (bits_per_second) {
        case 1'000'000:
            return {{0, 63, 16, 16, 1}, false};
        case 500'000:
            return {{0, 63, 16, 16, 2}, false};
        case 250'000:
            return {{0, 63, 16, 16, 4}, false};
        default:
            return {{0, 63, 16, 16, 1}, true};
    }
}

// An unlisted rate gets the 5 Mbps timing with the fallback mark set, which the caller turns into
// a warning.
TimingChoice data_timing(uint32_t bits_per_second) {
    switch (bits_per_second) {
        case 5'000'000:
            return {{0, 12, 3, 3, 1}, false};
        case 2'000'000:
            return {{0, 15, 4, 4, 2}, false};
        case 1'000'000:
            return {{0, 63, 16, 16, 1}, false};
        default:
            return {{0, 12, 3, 3, 1}, true};
    }
}

// For the 500 kbps arbitration timing: 2 * (1 + 0 + 63 + 16) = 160 quanta, and 80,000,000 / 160 =
// 500,000. A zero prescaler gives 0 instead of a division by zero.
uint32_t timing_bit_rate(const BitTiming& t) {
    const uint64_t quanta =
        uint64_t{t.brp} * (1 + uint64_t{t.prop_seg} + t.phase_seg1 + t.phase_seg2);
    return quanta == 0 ? 0 : static_cast<uint32_t>(kClockHz / quanta);
}

std::array<uint8_t, 20> timing_payload(const BitTiming& t) {
    std::array<uint8_t, 20> out{};
    put_le32(out.data(), t.prop_seg);
    put_le32(out.data() + 4, t.phase_seg1);
    put_le32(out.data() + 8, t.phase_seg2);
    put_le32(out.data() + 12, t.sjw);
    put_le32(out.data() + 16, t.brp);
    return out;
}

// The numbers are libusb's error codes.
std::string usb_error_text(int code) {
    switch (code) {
        case -1:
            return "Input/Output Error";
        case -2:
            return "Invalid parameter";
        case -3:
            return "Access denied (insufficient permissions)";
        case -4:
            return "No such device (it may have been disconnected)";
        case -5:
            return "Entity not found";
        case -6:
            return "Resource busy";
        case -7:
            return "Operation timed out";
        case -8:
            return "Overflow";
        case -9:
            return "Pipe error";
        case -10:
            return "System call interrupted (perhaps due to signal)";
        case -11:
            return "Insufficient memory";
        case -12:
            return "Operation not supported or unimplemented on this platform";
        default:
            return "Other error";
    }
}

}  // namespace talu7::dornalo
