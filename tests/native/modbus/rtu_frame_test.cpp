/*
 * Checks the reader of Modbus RTU replies at byte level: parse_rtu_reply judges one whole frame,
 * find_rtu_reply looks for a reply in a stream that may hold noise or other frames, and
 * is_damaged_reply recognises a reply spoilt in its CRC alone. Test frames are mostly built with
 * sealed, which calls the same crc16_modbus that is tested here. The frames with a written-out CRC
 * and the bitwise reference near the end are therefore what tie the checksum to the standard.
 */
#include "modbus/rtu_frame.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <span>
#include <string_view>

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Bytes = std::vector<uint8_t>;

namespace talu7 {
namespace {

// Appends the CRC, low byte first.
Bytes sealed(Bytes frame) {
    const uint16_t crc = crc16_modbus(frame);
    // For 01 03 02 00 2A the CRC is 0x9B39, so 0x39 goes in first and 0x9B second, which gives the
    // frame the first test writes out by hand.
    frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    return frame;
}

TEST(ParseRtuReply, ReturnsTheValuesOfAMatchingReadReply) {
    // Slave 1, function 3, two data bytes, the value 0x002A, then the CRC. The CRC is spelled out
    // instead of sealed, so a wrong crc16_modbus can't agree with itself here.
    auto values = parse_rtu_reply(ReadHoldingRegisters{0, 1}, 1,
                                  Bytes{0x01, 0x03, 0x02, 0x00, 0x2A, 0x39, 0x9B});
    ASSERT_TRUE(values) << values.error().message;
    EXPECT_THAT(*values, ElementsAre(0x002A));

    // Four data bytes make two registers, high byte first: 12 34 becomes 0x1234. A read reply does
    // not carry its start address, so 3050 appears nowhere in the frame.
    values = parse_rtu_reply(ReadInputRegisters{3050, 2}, 0x7E,
                             sealed({0x7E, 0x04, 0x04, 0x12, 0x34, 0xAB, 0xCD}));
    ASSERT_TRUE(values) << values.error().message;
    EXPECT_THAT(*values, ElementsAre(0x1234, 0xABCD));
}

TEST(ParseRtuReply, AcceptsWriteEchoes) {
    auto single = parse_rtu_reply(WriteSingleRegister{117, 1}, 1,
                                  Bytes{0x01, 0x06, 0x00, 0x75, 0x00, 0x01, 0x59, 0xD0});
    ASSERT_TRUE(single) << single.error().message;
    EXPECT_TRUE(single->empty());

    auto multiple = parse_rtu_reply(WriteMultipleRegisters{1000, {1, 2}}, 1,
                                    sealed({0x01, 0x10, 0x03, 0xE8, 0x00, 0x02}));
    ASSERT_TRUE(multiple) << multiple.error().message;
}

TEST(ParseRtuReply, AnExceptionReplyCarriesItsCodeAndName) {
    // 0x83 is function 3 with the top bit set, which marks an exception, and the next byte is its
    // code. Such a reply gets its own error kind, apart from the Client kind of malformed frames.
    auto reply = parse_rtu_reply(ReadHoldingRegisters{0, 1}, 1, sealed({0x01, 0x83, 0x02}));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, RtuError::Kind::Exception);
    EXPECT_EQ(reply.error().exception_code, 2);
    EXPECT_THAT(reply.error().message, HasSubstr("IllegalDataAddress"));
}

TEST(ParseRtuReply, RefusesEveryMalformedOrForeignReplyAsAClientError) {
    struct Case {
        const char* what;
        ModbusRequest request;
        Bytes frame;
        const char* message;
    };
    // The rows after the first two are sealed, so their CRC passes and another check has to refuse
    // them. The bad CRC ends in 39 9C, read low byte first as 0x9C39. The 8-byte frame with byte
    // count 2 should have 3 + 2 + 2 = 7 bytes, and an exception frame has 5, so 6 is refused.
    const Case cases[] = {
        {"short", ReadHoldingRegisters{0, 1}, {0x01, 0x03, 0x02, 0x00}, "short reply of 4 bytes"},
        {"bad CRC",
         ReadHoldingRegisters{0, 1},
         {0x01, 0x03, 0x02, 0x00, 0x2A, 0x39, 0x9C},
         "CRC mismatch: received 0x9C39, calculated 0x9B39"},
        {"wrong slave", ReadHoldingRegisters{0, 1}, sealed({0x02, 0x03, 0x02, 0x00, 0x2A}),
         "reply from slave 2 to a request for slave 1"},
        {"wrong function", ReadHoldingRegisters{0, 1}, sealed({0x01, 0x04, 0x02, 0x00, 0x2A}),
         "reply with function code 0x04 to a request with 0x03"},
        {"exception of another function", ReadHoldingRegisters{0, 1}, sealed({0x01, 0x84, 0x02}),
         "reply with function code 0x84 to a request with 0x03"},
        {"byte count differs from the request", ReadHoldingRegisters{0, 2},
         sealed({0x01, 0x03, 0x02, 0x00, 0x2A}), "reply carries 2 bytes for a read of 2 registers"},
        {"byte count differs from the frame", ReadHoldingRegisters{0, 1},
         sealed({0x01, 0x03, 0x02, 0x00, 0x2A, 0x00}), "reply of 8 bytes with byte count 2"},
        {"write echo with another value", WriteSingleRegister{117, 1},
         sealed({0x01, 0x06, 0x00, 0x75, 0x00, 0x02}),
         "write reply echoes address 117 and value 2, expected 117 and 1"},
        {"write echo with another quantity", WriteMultipleRegisters{1000, {1, 2}},
         sealed({0x01, 0x10, 0x03, 0xE8, 0x00, 0x03}),
         "write reply echoes address 1000 and quantity 3, expected 1000 and 2"},
        {"long exception", ReadHoldingRegisters{0, 1}, sealed({0x01, 0x83, 0x02, 0x00}),
         "exception reply of 6 bytes"},
    };
    for (const auto& c : cases) {
        auto reply = parse_rtu_reply(c.request, 1, c.frame);
        ASSERT_FALSE(reply) << c.what;
        EXPECT_EQ(reply.error().kind, RtuError::Kind::Client) << c.what;
        EXPECT_EQ(reply.error().message, c.message) << c.what;
    }
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST(FindRtuReply, SkipsWhatCannotStartTheReplyAndFindsItAfter) {
    const ReadHoldingRegisters read{0, 1};
    const Bytes reply = sealed({0x01, 0x03, 0x02, 0x00, 0x2A});
    const Bytes exception = sealed({0x01, 0x83, 0x02});
    struct Case {
        const char* what;
        ModbusRequest request;
        uint8_t slave;
        Bytes before;  // skipped, then `reply` (or `exception`) follows
        Bytes frame;
    };
    // After the false start 01 03 02, the candidate 01 03 02 01 03 02 00 has the right length but
    // fails its CRC, and the search must not jump over all seven bytes. In the ten-register row
    // the byte count 0x14 promises 25 bytes that do not come, and the exception behind it still
    // has to be found.
    const Case cases[] = {
        {"nothing before", read, 1, {}, reply},
        {"a junk byte", read, 1, {0x00}, reply},
        {"a false start", read, 1, {0x01, 0x03}, reply},
        {"a false start with the byte count", read, 1, {0x01, 0x03, 0x02}, reply},
        {"a frame for another slave", read, 1, sealed({0x02, 0x03, 0x02, 0x00, 0x07}), reply},
        {"another function code", read, 1, sealed({0x01, 0x04, 0x02, 0x00, 0x07}), reply},
        {"another byte count", read, 1, sealed({0x01, 0x03, 0x04, 0, 1, 0, 2}), reply},
        {"a failed CRC", read, 1, {0x01, 0x03, 0x02, 0x00, 0x07, 0x00, 0x00}, reply},
        {"another function's exception", read, 1, sealed({0x01, 0x84, 0x02}), reply},
        {"a long false start before an exception",
         ReadHoldingRegisters{0, 10},
         1,
         {0x01, 0x03, 0x14},
         exception},
        {"a write echo of another address", WriteSingleRegister{117, 1}, 1,
         sealed({0x01, 0x06, 0x00, 0x76, 0x00, 0x01}),
         sealed({0x01, 0x06, 0x00, 0x75, 0x00, 0x01})},
        {"a block echo of another quantity", WriteMultipleRegisters{1000, {1, 2}}, 1,
         sealed({0x01, 0x10, 0x03, 0xE8, 0x00, 0x03}),
         sealed({0x01, 0x10, 0x03, 0xE8, 0x00, 0x02})},
        {"a probe of slave 0 takes any slave's reply",
         read,
         0,
         {0x00},
         sealed({0x07, 0x03, 0x02, 0x00, 0x2A})},
    };
    for (const auto& c : cases) {
        // The trailing 0x55 shows that the reported length ends with the frame and not with the
        // buffer.
        const Bytes received = cat({c.before, c.frame, {0x55}});  // and noise after
        const auto found = find_rtu_reply(c.request, c.slave, received);
        EXPECT_EQ(found.start, c.before.size()) << c.what;
        EXPECT_EQ(found.length, c.frame.size()) << c.what;
        // Byte by byte, the reply is found once its last byte is in, not before.
        size_t from = 0;
        // Each search sees one byte more than the last and starts from the resume point that one
        // returned. n stops one short of the full reply, so nothing may be found yet.
        for (size_t n = 0; n < c.before.size() + c.frame.size(); ++n) {
            const auto partial =
                find_rtu_reply(c.request, c.slave, std::span(received).first(n), from);
            ASSERT_EQ(partial.length, 0u) << c.what << " at " << n;
            // The resume point may lag but must not pass the start of the reply, or the next
            // search would begin behind it and lose it.
            ASSERT_LE(partial.resume, c.before.size()) << c.what << " at " << n;
            from = partial.resume;
        }
        EXPECT_EQ(find_rtu_reply(c.request, c.slave,
                                 std::span(received).first(c.before.size() + c.frame.size()), from)
                      .start,
                  c.before.size())
            << c.what;
    }
}

TEST(FindRtuReply, FindsNothingInForeignOrDamagedFrames) {
    const ReadInputRegisters read{3050, 1};
    // Sealing the cut frame gives it a valid CRC over 6 bytes, yet its byte count of 2 calls for
    // 7, so a good checksum alone does not make a reply.
    const Bytes damaged[] = {
        {},
        sealed({0x02, 0x04, 0x02, 0x00, 0x2A}),      // another slave
        sealed({0x01, 0x03, 0x02, 0x00, 0x2A}),      // another function
        {0x01, 0x04, 0x02, 0x00, 0x2A, 0x00, 0x00},  // failed CRC
        sealed({0x01, 0x04, 0x02, 0x00}),            // cut short and resealed
        {0x01, 0x04, 0x02, 0x00},                    // cut short
    };
    for (const auto& bytes : damaged) {
        EXPECT_EQ(find_rtu_reply(read, 1, bytes).length, 0u) << ::testing::PrintToString(bytes);
    }
    // Another request kind is never answered.
    EXPECT_EQ(find_rtu_reply(OtherModbusRequest{1}, 1, sealed({0x01, 0x01, 0x00})).length, 0u);
}

TEST(IsDamagedReply, OnlyAFrameOfTheRepliesSlaveFunctionAndLengthWithAFailedCrcAlone) {
    auto damaged = [](Bytes frame) {
        // Flipping the last byte, the high half of the CRC, makes the check fail for certain. The
        // frame is a copy, so read_reply and echo stay valid.
        frame.back() ^= 0xFF;
        return frame;
    };
    const ReadInputRegisters read{3050, 1};
    const WriteMultipleRegisters write{1100, {1, 2}};
    const Bytes read_reply = sealed({0x01, 0x04, 0x02, 0x00, 0x2A});
    const Bytes echo = sealed({0x01, 0x10, 0x04, 0x4C, 0x00, 0x02});
    struct Case {
        const char* what;
        ModbusRequest request;
        uint8_t slave;
        Bytes received;
        bool damaged;
    };
    // The probe of slave 0 gives false, although find_rtu_reply accepts another slave's reply to
    // such a probe. A request for two registers expects 9 bytes, so the 7-byte frame does not fit
    // it. One extra byte on either side is enough for a false as well.
    const Case cases[] = {
        {"a read reply with a failed CRC", read, 1, damaged(read_reply), true},
        {"a write echo with a failed CRC", write, 1, damaged(echo), true},
        {"the reply itself", read, 1, read_reply, false},
        {"another slave's", read, 2, damaged(read_reply), false},
        {"to a probe of slave 0", read, 0, damaged(read_reply), false},
        {"another function's", ReadHoldingRegisters{3050, 1}, 1, damaged(read_reply), false},
        {"another count's", ReadInputRegisters{3050, 2}, 1, damaged(read_reply), false},
        {"cut short", read, 1, Bytes(read_reply.begin(), read_reply.end() - 1), false},
        {"with a byte before it", read, 1, cat({{0x00}, damaged(read_reply)}), false},
        {"with a byte after it", read, 1, cat({damaged(read_reply), {0x00}}), false},
        {"nothing", read, 1, {}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_damaged_reply(c.request, c.slave, c.received), c.damaged) << c.what;
    }
}

TEST(FindRtuReply, TakesNoFrameFromInsideAnotherFrame) {
    const ReadHoldingRegisters read{0, 1};
    const Bytes reply = sealed({0x01, 0x03, 0x02, 0x00, 0x2A});
    // Another slave's late reply whose data holds an acceptable frame: the
    // whole of it is skipped.
    Bytes foreign{0x02, 0x03, static_cast<uint8_t>(reply.size() + 1), 0x00};
    // The byte count is 7 + 1 = 8: one zero byte, then the whole reply from offset 4. With 3
    // header bytes and 2 CRC bytes the foreign frame is 13 long.
    foreign.insert(foreign.end(), reply.begin(), reply.end());
    foreign = sealed(foreign);
    const Bytes real = sealed({0x01, 0x03, 0x02, 0x00, 0x07});
    auto found = find_rtu_reply(read, 1, cat({foreign, real}));
    EXPECT_EQ(found.start, foreign.size());
    EXPECT_EQ(found.length, real.size());
    EXPECT_FALSE(found.unsettled);
    // While that frame is still arriving, what its data holds is unsettled.
    found = find_rtu_reply(read, 1, std::span(foreign).first(foreign.size() - 1));
    // With 12 of the 13 bytes in, the outer frame can't be verified yet, so the inner one is
    // reported but flagged, and a caller must not take it as final.
    EXPECT_EQ(found.start, 4u);
    EXPECT_TRUE(found.unsettled);

    // A status reply in two pieces whose data begins with an exception frame
    // of its function (01 84 02 C2 C1): the first piece holds that frame,
    // unsettled; the whole reply, once in, is the reply.
    const ReadInputRegisters status{2030, 111};
    // 111 registers give 222 data bytes, and with header and CRC the reply is 3 + 222 + 2 = 227
    // bytes. The resize fills the data with zeros behind the five planted bytes.
    Bytes whole{0x01, 0x04, 222, 0x01, 0x84, 0x02, 0xC2, 0xC1};
    whole.resize(3 + 222, 0);
    whole = sealed(whole);
    found = find_rtu_reply(status, 1, std::span(whole).first(113));
    EXPECT_EQ(found.start, 3u);
    EXPECT_EQ(found.length, 5u);
    EXPECT_TRUE(found.unsettled);
    found = find_rtu_reply(status, 1, whole);
    EXPECT_EQ(found.start, 0u);
    EXPECT_EQ(found.length, whole.size());
    EXPECT_FALSE(found.unsettled);
}

// The textbook shift-and-xor definition, one bit at a time.
uint16_t bitwise_crc16_modbus(std::span<const uint8_t> bytes) {
    // Modbus starts from 0xFFFF and has no final xor, which is why empty input gives 0xFFFF.
    uint16_t crc = 0xFFFF;
    for (uint8_t b : bytes) {
        crc ^= b;
        for (int bit = 0; bit < 8; ++bit) {
            // The low bit leaves first, so the polynomial stands bit-reversed as 0xA001. For the
            // byte 0x01 the register holds 0xFFFE: the first step shifts to 0x7FFF, the second
            // drops a 1 and gives 0x3FFF ^ 0xA001 = 0x9FFE.
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
        }
    }
    return crc;
}

TEST(Crc16Modbus, MatchesTheBitwiseDefinitionForEveryLengthAndStart) {
    struct Vector {
        const char* what;
        Bytes bytes;
        uint16_t crc;
    };
    const std::string_view check = "123456789";
    const Vector vectors[] = {
        {"empty", {}, 0xFFFF},
        {"check string", Bytes(check.begin(), check.end()), 0x4B37},
        {"status read request", {0x01, 0x04, 0x07, 0xEE, 0x00, 0x6F}, 0x67D1},
        {"write echo", {0x01, 0x06, 0x00, 0x75, 0x00, 0x01}, 0xD059},
    };
    for (const auto& v : vectors) {
        EXPECT_EQ(crc16_modbus(v.bytes), v.crc) << v.what;
        // The reference is held to the same fixed values, so that later agreement between the two
        // functions does not rest on a shared mistake.
        EXPECT_EQ(bitwise_crc16_modbus(v.bytes), v.crc) << v.what;
    }

    // Every length across the block size and the tail, from several starts
    // within the buffer so no alignment is favoured.
    std::mt19937 rng(0x7A1u);
    // The last window starts at 7 and is 300 long, so it ends at 307 and stays within the 308
    // bytes.
    Bytes data(300 + 8);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    for (size_t start = 0; start < 8; ++start) {
        for (size_t length = 0; length <= 300; ++length) {
            const auto bytes = std::span<const uint8_t>(data).subspan(start, length);
            ASSERT_EQ(crc16_modbus(bytes), bitwise_crc16_modbus(bytes))
                << "start " << start << ", length " << length;
        }
    }
    // Every byte value in every place of a block, so no table entry goes
    // unread whatever the random data happens to hold.
    for (size_t at = 0; at < 16; ++at) {
        for (unsigned value = 0; value < 256; ++value) {
            Bytes bytes(data.begin(), data.begin() + 16);
            bytes[at] = static_cast<uint8_t>(value);
            ASSERT_EQ(crc16_modbus(bytes), bitwise_crc16_modbus(bytes))
                << "byte " << at << " = " << value;
        }
    }
}

TEST(ModbusExceptionName, NamesTheStandardCodesAndFallsBackToCustom) {
    EXPECT_EQ(modbus_exception_name(1), "IllegalFunction");
    EXPECT_EQ(modbus_exception_name(2), "IllegalDataAddress");
    EXPECT_EQ(modbus_exception_name(11), "GatewayTargetDevice");
    // A code without a name is still shown, in decimal: 0x42 comes out as 66.
    EXPECT_EQ(modbus_exception_name(7), "Custom(7)");
    EXPECT_EQ(modbus_exception_name(0x42), "Custom(66)");
}

}  // namespace
}  // namespace talu7
