/*
 * Pins the conversions that need no USB device: payload lengths to DLC codes and back, the 80-byte
 * host frame in both directions, the cutting of one read into frames, bit timings with their
 * payload, and error texts. Frames to decode are assembled by a local helper instead of the
 * encoder under test, so a layout mistake made in both directions cannot cancel itself out. The
 * tests share no state and can run in any order.
 */
#include "can/dornalo_frame.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace talu7::dornalo {
namespace {

using ::testing::ElementsAre;
using Bytes = std::vector<uint8_t>;

TEST(DornaloDlc, CodesCoverEveryLengthBothWays) {
    // Lengths that are no CAN FD size take the code of the next larger one: 9 goes as code 9 (12
    // bytes), 25 as code 13 (32 bytes), 49 as code 15 (64 bytes).
    const std::pair<size_t, uint8_t> to_code[] = {{0, 0},   {8, 8},   {9, 9},   {12, 9},  {13, 10},
                                                  {16, 10}, {20, 11}, {24, 12}, {25, 13}, {32, 13},
                                                  {48, 14}, {49, 15}, {64, 15}};
    for (const auto& [length, code] : to_code) EXPECT_EQ(dlc_code(length), code) << length;
    const size_t lengths[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
    for (uint8_t code = 0; code < 16; ++code) EXPECT_EQ(dlc_length(code), lengths[code]);
    // A code beyond the four-bit range is expected to give the largest length, as code 15 does.
    EXPECT_EQ(dlc_length(16), 64u);
    EXPECT_EQ(dlc_length(255), 64u);
}

TEST(DornaloHostFrame, SentFrameIsLittleEndianAndZeroPadded) {
    const Bytes data(12, 0xAB);
    const auto f = encode_host_frame(2, 0x7E0105, data);
    // Echo id 0 comes first, then the id with bit 31 set as the extended mark: 0x807E0105 is sent
    // as 05 01 7E 80. Code 9 stands for the 12 data bytes and 2 is the channel.
    EXPECT_THAT(Bytes(f.begin(), f.begin() + 12),
                ElementsAre(0, 0, 0, 0, 0x05, 0x01, 0x7E, 0x80, 9, 2, 0x06, 0));
    EXPECT_EQ(Bytes(f.begin() + 12, f.begin() + 24), data);
    EXPECT_EQ(Bytes(f.begin() + 24, f.end()), Bytes(56, 0));  // padding and timestamp
    // An 11-bit id goes without the extended bit; 64 bytes take code 15.
    const auto s = encode_host_frame(0, 0x123, Bytes(64, 1));
    EXPECT_THAT(Bytes(s.begin() + 4, s.begin() + 9), ElementsAre(0x23, 0x01, 0, 0, 15));
    // The data area runs from offset 12 to 75 (12 + 64 - 1), right up to the timestamp at 76.
    EXPECT_EQ(s[75], 1);
}

// Takes the id word raw, kind bits included, so a test can set bits the encoder would not. The
// data may be at most 64 bytes, the room between offsets 12 and 76.
Bytes host_frame(uint32_t echo, uint32_t raw_id, uint8_t dlc, uint8_t channel, Bytes data,
                 uint32_t timestamp = 0x11223344) {
    Bytes f(80, 0);
    auto put = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) f[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    put(0, echo);
    put(4, raw_id);
    f[8] = dlc;
    f[9] = channel;
    // Differs from the 0x06 of sent frames, which shows that decoding hands on the received flags.
    f[10] = 0x77;
    std::copy(data.begin(), data.end(), f.begin() + 12);
    put(76, timestamp);
    return f;
}

struct DecodeCase {
    const char* name;
    uint32_t raw_id;
    uint32_t can_id;
    bool extended;
};

TEST(DornaloHostFrame, DecodesIdsByTheirKind) {
    // A standard id keeps its low 11 bits, so 0xF123 becomes 0x123. Bit 31 is moved into
    // `extended`, while bit 29, the error mark, stays in can_id for the receiver to see:
    // 0xA0000004 becomes 0x20000004.
    const DecodeCase cases[] = {
        {"standard", 0x0000F123, 0x123, false},
        {"extended", 0x807E0105, 0x7E0105, true},
        {"error", 0x20000004, 0x20000004, false},
        {"extended_error", 0xA0000004, 0x20000004, true},
    };
    for (const auto& c : cases) {
        const auto f = decode_host_frame(host_frame(kEchoFromBus, c.raw_id, 3, 1, {7, 8, 9}));
        EXPECT_EQ(f.can_id, c.can_id) << c.name;
        EXPECT_EQ(f.extended, c.extended) << c.name;
        EXPECT_EQ(f.echo_id, kEchoFromBus);
        EXPECT_EQ(f.data, (Bytes{7, 8, 9}));
        EXPECT_EQ(f.channel, 1);
        EXPECT_EQ(f.flags, 0x77);
        EXPECT_EQ(f.timestamp, 0x11223344u);
    }
}

TEST(DornaloHostFrame, ReadIsCutIntoFramesAndShortRemainders) {
    const Bytes a = host_frame(kEchoFromBus, 0x807E0105, 9, 0, Bytes(12, 5));
    const Bytes b = host_frame(0, 0x807E0105, 2, 0, {1, 2});
    Bytes read = a;
    read.insert(read.end(), b.begin(), b.end());
    // A 20-byte remainder: decoded with its data cut at the bytes present.
    read.insert(read.end(), a.begin(), a.begin() + 20);
    auto frames = decode_host_frames(read);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].data, Bytes(12, 5));
    EXPECT_EQ(frames[1].echo_id, 0u);
    // 20 bytes less the 12 of the header leave 8 data bytes, although the DLC code says 12. The
    // timestamp lies past the cut and reads as 0.
    EXPECT_EQ(frames[2].data, Bytes(8, 5));
    EXPECT_EQ(frames[2].timestamp, 0u);
    // 12 bytes still make a frame (no data), 11 do not.
    Bytes two = a;
    two.insert(two.end(), a.begin(), a.end());
    // 92 is one whole frame of 80 plus 12; 91 leaves 11, less than a header.
    EXPECT_EQ(decode_host_frames(Bytes(two.begin(), two.begin() + 92)).size(), 2u);
    EXPECT_EQ(decode_host_frames(Bytes(two.begin(), two.begin() + 91)).size(), 1u);
    EXPECT_TRUE(decode_host_frames(Bytes(a.begin(), a.begin() + 12))[0].data.empty());
}

TEST(DornaloTiming, EveryRowGivesItsRateOnThe80MHzClock) {
    // The rate is 80 MHz / (divider * quanta per bit). The first row has 1 + 0 + 63 + 16 = 80
    // quanta and divider 1, which gives 1 Mbps; the fourth value is not part of the sum.
    const std::tuple<uint32_t, BitTiming, bool> arbitration[] = {
        {1'000'000, {0, 63, 16, 16, 1}, false},
        {500'000, {0, 63, 16, 16, 2}, false},
        {250'000, {0, 63, 16, 16, 4}, false},
        {125'000, {0, 63, 16, 16, 1}, true},
    };
    for (const auto& [rate, timing, fallback] : arbitration) {
        const auto choice = arbitration_timing(rate);
        EXPECT_EQ(choice.timing, timing) << rate;
        EXPECT_EQ(choice.fallback, fallback) << rate;
        EXPECT_EQ(timing_bit_rate(choice.timing), fallback ? 1'000'000 : rate);
    }
    // Here {0, 12, 3, 3, 1} has 1 + 12 + 3 = 16 quanta, so 5 Mbps, and {0, 15, 4, 4, 2} has 20
    // quanta at divider 2, so 2 Mbps.
    const std::tuple<uint32_t, BitTiming, bool> data[] = {
        {5'000'000, {0, 12, 3, 3, 1}, false},
        {2'000'000, {0, 15, 4, 4, 2}, false},
        {1'000'000, {0, 63, 16, 16, 1}, false},
        {4'000'000, {0, 12, 3, 3, 1}, true},
    };
    for (const auto& [rate, timing, fallback] : data) {
        const auto choice = data_timing(rate);
        EXPECT_EQ(choice.timing, timing) << rate;
        EXPECT_EQ(choice.fallback, fallback) << rate;
        EXPECT_EQ(timing_bit_rate(choice.timing), fallback ? 5'000'000 : rate);
    }
    EXPECT_THAT(timing_payload({0, 12, 3, 3, 1}),
                ElementsAre(0, 0, 0, 0, 12, 0, 0, 0, 3, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0));
}

TEST(DornaloUsbErrors, CodesHaveTheirTexts) {
    EXPECT_EQ(usb_error_text(-1), "Input/Output Error");
    EXPECT_EQ(usb_error_text(-3), "Access denied (insufficient permissions)");
    EXPECT_EQ(usb_error_text(-7), "Operation timed out");
    EXPECT_EQ(usb_error_text(-12), "Operation not supported or unimplemented on this platform");
    // Unlisted codes, and 0 as well, share the catch-all text.
    EXPECT_EQ(usb_error_text(-99), "Other error");
    EXPECT_EQ(usb_error_text(0), "Other error");
}

}  // namespace
}  // namespace talu7::dornalo
