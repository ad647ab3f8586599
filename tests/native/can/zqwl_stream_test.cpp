/*
 * Checks the adapter's byte stream: how CAN records and configuration frames are encoded, and how
 * the parser picks them and heartbeats out of reads that may break off anywhere. parse_stream()
 * removes from the buffer what it has dealt with, leaves an unfinished tail for the next read, and
 * adds its results to a configuration queue and a map from CAN id to records. The caller therefore
 * keeps all three between reads, as the split test does with two calls. The table cases go through
 * parse(), which starts empty and makes one call.
 */
#include "can/zqwl_stream.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "native/support/log_capture.hpp"

namespace talu7::zqwl {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Bytes = std::vector<uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes record(uint32_t id, Bytes data) {
    return encode_can_record(id, data);
}

// Kind 0xFE is 32 bytes long, other kinds here 17. The filler 0x11 contains no second 0x5A that
// could be taken for a header.
Bytes heartbeat(uint8_t kind) {
    Bytes hb(kind == 0xFE ? 32 : 17, 0x11);
    hb[0] = 0x5A;
    hb[1] = kind;
    return hb;
}

Bytes config(uint8_t func, bool write = true) {
    const auto f = encode_config_frame(func, write, {});
    return Bytes(f.begin(), f.end());
}

// Stands for a read that broke off after n bytes; n must not exceed the size, since resize() would
// then pad with zeros.
Bytes prefix(Bytes b, size_t n) {
    b.resize(n);
    return b;
}

struct Parsed {
    Bytes left;
    std::deque<ConfigFrame> configs;
    FrameMap frames;
};

// Takes the buffer by value because parse_stream() shortens it in place; what remains becomes
// `left`.
Parsed parse(Bytes buffer) {
    Parsed p;
    parse_stream(buffer, p.configs, p.frames);
    p.left = std::move(buffer);
    return p;
}

// Every CAN id with its records' data, in map order.
std::vector<std::pair<uint32_t, Bytes>> records_of(const FrameMap& frames) {
    std::vector<std::pair<uint32_t, Bytes>> out;
    for (const auto& [id, list] : frames) {
        for (const auto& r : list) out.emplace_back(id, r.data);
    }
    return out;
}

TEST(ZqwlRecord, SentRecordCarriesLengthFlagsMarkedIdDataAndFooter) {
    const Bytes data = {1, 2, 3, 4, 5, 6, 7, 8};
    // After the header come the length 8 and flags 0x05, then the id with the most significant
    // byte first and its top bit set: 0x80010203. Framing thus adds 8 bytes to the data.
    EXPECT_EQ(encode_can_record(0x010203, data),
              cat({{0x5A, 0x08, 0x05, 0x80, 0x01, 0x02, 0x03}, data, {0xA5}}));
    // A standard id gets flags 0x01.
    EXPECT_EQ(encode_can_record(0x123, Bytes{0xAB}),
              (Bytes{0x5A, 0x01, 0x01, 0x80, 0x00, 0x01, 0x23, 0xAB, 0xA5}));
}

TEST(ZqwlConfig, StartRequestsCarryTheRateCodesAndTheChannelSwitch) {
    // Dereferencing requires both rates to be in the tables. Arbitration codes use the upper four
    // bits and data codes the lower, so the two share the single byte 0x22.
    const auto configure =
        config_channel_frame(*arbitration_rate_code(500'000), *data_rate_code(2'000'000));
    EXPECT_THAT(configure, ElementsAre(0x49, 0x3B, 0x42, 'W', 0, 0, 0x22, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                       0, 0, 0, 0, 0x45, 0x2E));
    EXPECT_THAT(start_can_frame(), ElementsAre(0x49, 0x3B, 0x44, 'W', 1, 0, 1, 0, 0, 0, 0, 0, 0, 0,
                                               0, 0, 0, 0, 0, 0, 0x45, 0x2E));
}

TEST(ZqwlConfig, RateTablesKnowTheAdapterRatesOnly) {
    // 0x00 is a real code, for 1 Mbps here and for 5 Mbps in the data table, so an unknown rate
    // has to be nullopt and not zero.
    const std::pair<uint32_t, std::optional<uint8_t>> arbitration[] = {
        {1'000'000, 0x00}, {800'000, 0x10},           {250'000, 0x40},
        {5'000, 0xE0},     {2'000'000, std::nullopt}, {0, std::nullopt}};
    for (const auto& [rate, code] : arbitration) {
        EXPECT_EQ(arbitration_rate_code(rate), code) << rate;
    }
    const std::pair<uint32_t, std::optional<uint8_t>> data[] = {{5'000'000, 0},
                                                                {4'000'000, 1},
                                                                {1'000'000, 3},
                                                                {100'000, 10},
                                                                {3'000'000, std::nullopt},
                                                                {50'000, std::nullopt}};
    for (const auto& [rate, code] : data) EXPECT_EQ(data_rate_code(rate), code) << rate;
}

TEST(ZqwlParser, RecordsSplitAcrossReadsAreJoined) {
    const Bytes whole = cat({record(0x010503, {1, 2, 3}), record(0x020503, {4})});
    // The records take 11 and 9 bytes, so this tries 21 cuts, among them 0 and 20, where one of
    // the two parts is empty.
    for (size_t cut = 0; cut <= whole.size(); ++cut) {
        Bytes buffer(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(cut));
        // Declared once per cut and passed to both calls, so a record finished in the first is
        // still there after the second.
        std::deque<ConfigFrame> configs;
        FrameMap frames;
        parse_stream(buffer, configs, frames);
        buffer.insert(buffer.end(), whole.begin() + static_cast<ptrdiff_t>(cut), whole.end());
        parse_stream(buffer, configs, frames);
        EXPECT_THAT(buffer, IsEmpty()) << cut;
        EXPECT_THAT(records_of(frames), ElementsAre(std::pair{0x010503u, Bytes{1, 2, 3}},
                                                    std::pair{0x020503u, Bytes{4}}))
            << cut;
    }
}

TEST(ZqwlParser, KeepsFlagsAndQueuesRecordsOfOneIdInOrder) {
    auto p = parse(cat({record(0x7E0105, {1}), record(0x7E0105, {2}), record(0x7F0105, {3})}));
    // A second record with the same id is queued behind the first and does not replace it.
    ASSERT_EQ(p.frames.at(0x7E0105).size(), 2u);
    EXPECT_EQ(p.frames.at(0x7E0105)[0].data, Bytes{1});
    EXPECT_EQ(p.frames.at(0x7E0105)[1].data, Bytes{2});
    EXPECT_EQ(p.frames.at(0x7E0105)[0].flags, 0x05);
}

struct StreamCase {
    const char* name;
    Bytes input;
    size_t left;                // bytes that stay for the next read
    std::vector<uint32_t> ids;  // CAN ids parsed, in map order
    size_t configs;
    const char* warning;  // the warning logged, or nullptr
};

class ZqwlParserCases : public ::testing::TestWithParam<StreamCase> {};

TEST_P(ZqwlParserCases, ParsesAsExpected) {
    const auto& c = GetParam();
    testing::LogCapture logs;
    auto p = parse(c.input);
    EXPECT_EQ(p.left.size(), c.left);
    std::vector<uint32_t> ids;
    // Adds an id once per record, so a record parsed twice would show up as a repeated id.
    for (const auto& [id, list] : p.frames) ids.insert(ids.end(), list.size(), id);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(p.configs.size(), c.configs);
    const auto warnings = logs.messages(kZqwlTarget, log::Level::Warn);
    // A null warning demands that none was logged. Otherwise the first one must start with the
    // given text; later ones are not looked at.
    if (c.warning == nullptr) {
        EXPECT_THAT(warnings, IsEmpty());
    } else {
        // ASSERT and not EXPECT, because front() on an empty list is undefined.
        ASSERT_FALSE(warnings.empty());
        EXPECT_THAT(warnings.front(), ::testing::StartsWith(c.warning));
    }
}

Bytes bad_footer(Bytes r) {
    r.back() = 0x00;
    return r;
}

// Clears the top bit of the first id byte, the mark the encoder sets, and leaves length and footer
// intact, so the record fails on the mark alone.
Bytes unmarked(Bytes r) {
    r[3] &= 0x7F;
    return r;
}

Bytes config_bad_footer() {
    auto c = config(0x42);
    // Byte 21 is the last of the 22 and the second half of the footer.
    c[21] = 0;
    return c;
}

// Sizes explain many rows. A record with two data bytes is 7 + 2 + 1 = 10 long, so its bad footer
// is reported at position 9. "record_incomplete" announces 3 data bytes and needs 11, so its 9
// bytes stay. One byte short of a 32-byte heartbeat or a 22-byte configuration frame, everything
// stays as well. Noise before a 0x5A is dropped without a warning; a buffer with no 0x5A at all is
// cleared with one. After a damaged record the next good one must still be found.
INSTANTIATE_TEST_SUITE_P(
    Stream, ZqwlParserCases,
    ::testing::Values(
        StreamCase{"heartbeat31", prefix(heartbeat(0xFE), 31), 31, {}, 0, nullptr},
        StreamCase{"heartbeat32", cat({heartbeat(0xFE), record(1, {9})}), 0, {1}, 0, nullptr},
        StreamCase{"heartbeat17", cat({heartbeat(0xFF), record(1, {9})}), 0, {1}, 0, nullptr},
        StreamCase{"heartbeat_short", Bytes{0x5A, 0xFF, 1, 2}, 4, {}, 0, nullptr},
        StreamCase{"leading_bytes", cat({{0x00, 0x13, 0x37}, record(2, {1})}), 0, {2}, 0, nullptr},
        StreamCase{"no_header",
                   Bytes{1, 2, 3, 4},
                   0,
                   {},
                   0,
                   "No frame header (0x5A) found in buffer, clearing 4 bytes: [01, 02, 03, 04]"},
        StreamCase{"bad_footer_then_record",
                   cat({bad_footer(record(3, {1, 2})), record(4, {5})}),
                   0,
                   {4},
                   0,
                   "Invalid frame footer at position 9: 0x00, expected 0xA5"},
        StreamCase{
            "bad_footer_alone", bad_footer(record(3, {1, 2})), 0, {}, 0, "Invalid frame footer"},
        StreamCase{"unmarked_id",
                   cat({unmarked(record(5, {1})), record(6, {2})}),
                   0,
                   {6},
                   0,
                   "Failed to parse CAN frame: Unsupported protocol: CANFD required"},
        StreamCase{"config_then_record", cat({config(0x42), record(7, {1})}), 0, {7}, 1, nullptr},
        StreamCase{"config_incomplete", prefix(config(0x42), 21), 21, {}, 0, nullptr},
        StreamCase{"config_function_45",
                   cat({config(0x45), record(8, {1})}),
                   0,
                   {8},
                   0,
                   "Failed to decode config frame: Invalid function code: 0x45"},
        StreamCase{"config_after_record", cat({record(9, {1}), config(0x42)}), 0, {9}, 1, nullptr},
        // Only at the buffer's start: behind noise it is skipped up to the next 0x5A...
        StreamCase{
            "config_after_noise", cat({{0x00}, config(0x42), record(9, {1})}), 0, {9}, 0, nullptr},
        // ... or cleared with the rest when there is none.
        StreamCase{
            "config_after_noise_alone", cat({{0x00}, config(0x42)}), 0, {}, 0, "No frame header"},
        // A bad footer costs one byte; what follows up to the next 0x5A goes with it.
        StreamCase{"config_bad_footer",
                   cat({config_bad_footer(), config(0x44), record(10, {1})}),
                   0,
                   {10},
                   0,
                   "Invalid config frame footer, skipping first byte"},
        StreamCase{
            "record_incomplete", Bytes{0x5A, 0x03, 0x05, 0x80, 0, 0, 1, 1, 2}, 9, {}, 0, nullptr},
        StreamCase{"lone_header", Bytes{0x5A}, 1, {}, 0, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace talu7::zqwl
