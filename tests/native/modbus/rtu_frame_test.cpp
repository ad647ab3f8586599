#include "modbus/rtu_frame.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Bytes = std::vector<uint8_t>;

namespace talu7 {
namespace {

// Appends the CRC, low byte first.
Bytes sealed(Bytes frame) {
    const uint16_t crc = crc16_modbus(frame);
    frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    return frame;
}

TEST(RtuReplyLength, FollowsTheReplyLayoutOfTheFunctionCode) {
    const ReadHoldingRegisters read{0, 3};
    const WriteSingleRegister write{117, 1};
    struct Case {
        ModbusRequest request;
        Bytes received;
        size_t expected;
    };
    const Case cases[] = {
        {read, {}, 0},
        {read, {0x01}, 0},
        {read, {0x01, 0x03}, 0},         // byte count not seen yet
        {read, {0x01, 0x03, 0x06}, 11},  // 3 + 6 data + CRC
        {read, {0x01, 0x83}, 5},         // exception reply
        {read, {0x01, 0x04, 0x02}, 7},   // other read: its own layout
        {read, {0x01, 0x06}, 8},         // a write-shaped reply
        {read, {0x01, 0x2B, 0x06}, 11},  // unknown code: the request's layout
        {write, {0x01, 0x06}, 8},
        {write, {0x01, 0x86}, 5},
        {WriteMultipleRegisters{1000, {1, 2}}, {0x01, 0x10}, 8},
        {write, {0x01, 0x2B}, 8},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rtu_reply_length(c.request, c.received), c.expected)
            << "fc " << int(function_code(c.request)) << ", " << c.received.size() << " bytes";
    }
}

TEST(ParseRtuReply, ReturnsTheValuesOfAMatchingReadReply) {
    auto values = parse_rtu_reply(ReadHoldingRegisters{0, 1}, 1,
                                  Bytes{0x01, 0x03, 0x02, 0x00, 0x2A, 0x39, 0x9B});
    ASSERT_TRUE(values) << values.error().message;
    EXPECT_THAT(*values, ElementsAre(0x002A));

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

TEST(ModbusExceptionName, NamesTheStandardCodesAndFallsBackToCustom) {
    EXPECT_EQ(modbus_exception_name(1), "IllegalFunction");
    EXPECT_EQ(modbus_exception_name(2), "IllegalDataAddress");
    EXPECT_EQ(modbus_exception_name(11), "GatewayTargetDevice");
    EXPECT_EQ(modbus_exception_name(7), "Custom(7)");
    EXPECT_EQ(modbus_exception_name(0x42), "Custom(66)");
}

}  // namespace
}  // namespace talu7
