/*
 * Translates both ways between values and the adapter's packets. Outgoing, a bit rate is looked up
 * in a table, two codes are merged into one payload byte, and a shared encoder wraps the payload
 * into a configuration frame; CAN data gets its own framing. Incoming, one loop sorts the bytes
 * into configuration frames, records and heartbeats. Nothing is remembered between calls: an
 * unfinished packet waits in the caller's buffer, so later bytes must be appended to that same
 * buffer before parsing again.
 */
#include "can/zqwl_stream.hpp"

#include <algorithm>
#include <utility>

#include "modbus/canfd_ctx.hpp"  // hex_byte_list
#include "utils/logging.hpp"

namespace talu7::zqwl {

namespace {

constexpr uint8_t kConfigHeader[2] = {0x49, 0x3B};
constexpr uint8_t kConfigFooter[2] = {0x45, 0x2E};
constexpr uint8_t kRecordHeader = 0x5A;
constexpr uint8_t kRecordFooter = 0xA5;
constexpr uint8_t kHeartbeatQuad = 0xFE;  // 32-byte packet
constexpr uint8_t kHeartbeat = 0xFF;      // 17-byte packet
constexpr size_t kHeartbeatQuadSize = 32;
constexpr size_t kHeartbeatSize = 17;
constexpr uint8_t kIdMarker = 0x80;  // bit 7 of the id's first byte
constexpr size_t kShownBytes = 32;

struct RateCode {
    uint32_t rate;
    uint8_t code;
};

// Codes step by 0x10, leaving the low nibble clear for a data code.
constexpr RateCode kArbitrationCodes[] = {
    {1'000'000, 0x00}, {800'000, 0x10}, {500'000, 0x20}, {400'000, 0x30}, {250'000, 0x40},
    {200'000, 0x50},   {125'000, 0x60}, {100'000, 0x70}, {50'000, 0x80},  {40'000, 0x90},
    {25'000, 0xA0},    {20'000, 0xB0},  {15'000, 0xC0},  {10'000, 0xD0},  {5'000, 0xE0},
};

// Codes stay within 0 to 10, so they fit the low nibble beside an arbitration code.
constexpr RateCode kDataCodes[] = {
    {5'000'000, 0}, {4'000'000, 1}, {2'000'000, 2}, {1'000'000, 3}, {800'000, 4},  {500'000, 5},
    {400'000, 6},   {250'000, 7},   {200'000, 8},   {125'000, 9},   {100'000, 10},
};

// Only an exact rate matches; nothing is rounded to a neighbour. Zero is a valid code (1'000'000
// in one table, 5'000'000 in the other), so test whether the optional holds a value, not whether
// the code is nonzero.
template <size_t N>
std::optional<uint8_t> find_code(const RateCode (&table)[N], uint32_t rate) {
    for (const auto& row : table) {
        if (row.rate == rate) return row.code;
    }
    return std::nullopt;
}

// Bounds the bytes shown in a log line. The minimum is required: `first` must not be asked for
// more bytes than the span has.
std::span<const uint8_t> head(std::span<const uint8_t> bytes) {
    return bytes.first(std::min(bytes.size(), kShownBytes));
}

}  // namespace

std::optional<uint8_t> arbitration_rate_code(uint32_t bits_per_second) {
    return find_code(kArbitrationCodes, bits_per_second);
}

std::optional<uint8_t> data_rate_code(uint32_t bits_per_second) {
    return find_code(kDataCodes, bits_per_second);
}

std::array<uint8_t, kConfigFrameSize> encode_config_frame(uint8_t func_code, bool is_write,
                                                          const std::array<uint8_t, 16>& payload) {
    std::array<uint8_t, kConfigFrameSize> frame{};
    frame[0] = kConfigHeader[0];
    frame[1] = kConfigHeader[1];
    frame[2] = func_code;
    frame[3] = is_write ? 'W' : 'R';
    std::copy(payload.begin(), payload.end(), frame.begin() + 4);
    frame[20] = kConfigFooter[0];
    frame[21] = kConfigFooter[1];
    return frame;
}

std::array<uint8_t, kConfigFrameSize> config_channel_frame(uint8_t arbitration_code,
                                                           uint8_t data_code) {
    std::array<uint8_t, 16> payload{};
    // The nibbles do not overlap, so OR joins them: 500'000 (0x20) with 2'000'000 (2) gives 0x22,
    // which ends up in byte 6 of the frame.
    payload[2] = static_cast<uint8_t>(arbitration_code | data_code);
    return encode_config_frame(kFuncConfigChannel, true, payload);
}

std::array<uint8_t, kConfigFrameSize> start_can_frame() {
    // Channel 0 on, channel 1 off.
    std::array<uint8_t, 16> payload{};
    payload[0] = 0x01;
    payload[2] = 0x01;
    return encode_config_frame(kFuncStartCan, true, payload);
}

// Data beyond 127 bytes is cut off without an error. The cap keeps bit 7 of the length byte clear,
// so a record's length never reads as a heartbeat's 0xFE or 0xFF. Id 0x10108, for example, goes
// out as 80 01 01 08 with flags 0x05, being above 0x7FF.
std::vector<uint8_t> encode_can_record(uint32_t can_id, std::span<const uint8_t> data) {
    const size_t n = std::min<size_t>(data.size(), 0x7F);
    std::vector<uint8_t> out;
    out.reserve(n + 8);
    out.push_back(kRecordHeader);
    out.push_back(static_cast<uint8_t>(n));
    out.push_back(can_id > 0x7FF ? 0x05 : 0x01);
    out.push_back(static_cast<uint8_t>(can_id >> 24 | kIdMarker));
    out.push_back(static_cast<uint8_t>(can_id >> 16));
    out.push_back(static_cast<uint8_t>(can_id >> 8));
    out.push_back(static_cast<uint8_t>(can_id));
    out.insert(out.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(n));
    out.push_back(kRecordFooter);
    return out;
}

// Appends to `configs` and `frames` without clearing them. In the loop, `break` leaves the bytes
// from `pos` on for the next call, while `continue` goes on after `pos` has advanced, so each pass
// makes progress.
void parse_stream(std::vector<uint8_t>& buffer, std::deque<ConfigFrame>& configs,
                  FrameMap& frames) {
    // Consumed bytes are counted in `pos` and erased once at the end.
    size_t pos = 0;
    while (pos < buffer.size()) {
        std::span<const uint8_t> rest(buffer.data() + pos, buffer.size() - pos);
        T7_TRACE(kZqwlTarget, "🔍 Parsing buffer, size: {}, first 32 bytes: {}", rest.size(),
                 hex_byte_list(head(rest)));

        if (rest.size() >= 2 && rest[0] == kConfigHeader[0] && rest[1] == kConfigHeader[1]) {
            if (rest.size() < kConfigFrameSize) {
                T7_TRACE(kZqwlTarget, "Incomplete config frame, need {} bytes, have {}",
                         kConfigFrameSize, rest.size());
                break;
            }
            if (rest[20] != kConfigFooter[0] || rest[21] != kConfigFooter[1]) {
                T7_WARN(kZqwlTarget, "Invalid config frame footer, skipping first byte");
                pos += 1;
                continue;
            }
            const auto frame = rest.first(kConfigFrameSize);
            // Advanced before the function code is checked, so a rejected frame is dropped whole
            // instead of being parsed again forever.
            pos += kConfigFrameSize;
            T7_DEBUG(kZqwlTarget, "Parsing config frame ({} bytes): {}", frame.size(),
                     hex_byte_list(frame));
            const uint8_t func = frame[2];
            if (func < 0x40 || func > 0x44) {
                T7_WARN(kZqwlTarget, "Failed to decode config frame: {}",
                        fmt::format("Invalid function code: 0x{:02X}", func));
                continue;
            }
            ConfigFrame config;
            config.func_code = func;
            // Any byte other than 'W' counts as a read.
            config.is_write = frame[3] == 'W';
            std::copy(frame.begin() + 4, frame.begin() + 20, config.payload.begin());
            T7_INFO(kZqwlTarget, "✅ Received config frame - func_code: 0x{:02X}, is_write: {}",
                    func, config.is_write);
            configs.push_back(config);
            continue;
        }

        const auto header = std::find(rest.begin(), rest.end(), kRecordHeader);
        if (header == rest.end()) {
            T7_WARN(kZqwlTarget, "No frame header (0x5A) found in buffer, clearing {} bytes: {}",
                    rest.size(), hex_byte_list(head(rest)));
            pos = buffer.size();
            break;
        }
        if (const auto skipped = static_cast<size_t>(header - rest.begin()); skipped > 0) {
            T7_DEBUG(kZqwlTarget, "Skipping {} bytes before frame header: {}", skipped,
                     hex_byte_list(rest.first(skipped)));
            // `pos` and `rest` move together: the indexes below count from the header, and the
            // skipped bytes are erased even if the packet is incomplete.
            pos += skipped;
            rest = rest.subspan(skipped);
        }
        if (rest.size() < 2) {
            T7_TRACE(kZqwlTarget, "Buffer too short for header check");
            break;
        }
        // Heartbeats must be recognised before the length is masked: 0xFE & 0x7F is 126, which
        // would be awaited as a 134-byte record.
        if (rest[1] == kHeartbeatQuad) {
            if (rest.size() < kHeartbeatQuadSize) {
                T7_TRACE(kZqwlTarget, "Incomplete heartbeat packet (quad)");
                break;
            }
            T7_DEBUG(kZqwlTarget, "Skipping heartbeat packet (quad channel)");
            pos += kHeartbeatQuadSize;
            continue;
        }
        if (rest[1] == kHeartbeat) {
            if (rest.size() < kHeartbeatSize) {
                T7_TRACE(kZqwlTarget, "Incomplete heartbeat packet");
                break;
            }
            pos += kHeartbeatSize;
            continue;
        }

        // The 8 extra bytes are header, length, flags, four id bytes and footer. With n = 8 the
        // total is 16: data at 7 to 14, footer at 15.
        const size_t n = rest[1] & 0x7F;
        const size_t total = n + 8;
        T7_TRACE(kZqwlTarget, "CAN frame: byte1=0x{:02X}, dlc={}, frame_len={}", rest[1], n, total);
        if (rest.size() < total) {
            T7_TRACE(kZqwlTarget, "Incomplete CAN frame, need {} bytes, have {}", total,
                     rest.size());
            break;
        }
        if (rest[total - 1] != kRecordFooter) {
            T7_WARN(kZqwlTarget, "Invalid frame footer at position {}: 0x{:02X}, expected 0x{:02X}",
                    total - 1, rest[total - 1], kRecordFooter);
            // This 0x5A may have been a data byte, so only it is dropped and the search resumes
            // right behind it, where a real header may lie within the supposed record.
            pos += 1;
            continue;
        }
        const auto record = rest.first(total);
        pos += total;
        T7_TRACE(kZqwlTarget, "Parsing CAN frame ({} bytes): {}", total, hex_byte_list(record));
        if ((record[3] & kIdMarker) == 0) {
            T7_WARN(kZqwlTarget, "Failed to parse CAN frame: {}",
                    "Unsupported protocol: CANFD required");
            continue;
        }
        CanRecord parsed;
        // The inner cast undoes the promotion to int caused by `~`, and widening before the shifts
        // keeps them unsigned: 0x81 becomes 0x01, then 0x01000000.
        parsed.can_id = uint32_t{static_cast<uint8_t>(record[3] & ~kIdMarker)} << 24 |
                        uint32_t{record[4]} << 16 | uint32_t{record[5]} << 8 | record[6];
        parsed.flags = record[2];
        parsed.data.assign(record.begin() + 7, record.begin() + 7 + static_cast<ptrdiff_t>(n));
        T7_DEBUG(kZqwlTarget, "✅ Received CAN frame - ID: 0x{:X}, DLC: {}, Data: {}", parsed.can_id,
                 n, hex_byte_list(parsed.data));
        // The map entry is looked up before `push_back` moves the record, so the key is still
        // intact.
        frames[parsed.can_id].push_back(std::move(parsed));
    }
    // Erasing has to wait until here because `rest` points into `buffer`. `pos` cannot pass the
    // end, since each advance follows a size check.
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(pos));
}

}  // namespace talu7::zqwl
