// The RTU request frames and CRC that every CAN FD exchange carries.
#include <gtest/gtest.h>

#include <string_view>

#include "modbus/rtu_frame.hpp"

namespace talu7 {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(RtuEncoding, WorkedFramesMatchByteForByte) {
    struct Case {
        ModbusRequest request;
        uint8_t slave;
        Bytes frame;
    };
    // Addresses, counts and values go out high byte first: register 3050 is 0x0BEA, sent as 0B EA,
    // and count 10 is sent as 00 0A. The block write puts its quantity 2 and byte count 4 ahead of
    // the two values.
    const Case cases[] = {
        {ReadHoldingRegisters{0, 1}, 1, {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A}},
        {ReadInputRegisters{3050, 10}, 0x7E, {0x7E, 0x04, 0x0B, 0xEA, 0x00, 0x0A, 0x58, 0x12}},
        {WriteSingleRegister{117, 1}, 1, {0x01, 0x06, 0x00, 0x75, 0x00, 0x01, 0x59, 0xD0}},
        {WriteMultipleRegisters{1000, {1, 2}},
         1,
         {0x01, 0x10, 0x03, 0xE8, 0x00, 0x02, 0x04, 0x00, 0x01, 0x00, 0x02, 0x38, 0xB0}},
    };
    for (const auto& c : cases) {
        auto frame = encode_rtu_request(c.request, c.slave);
        ASSERT_TRUE(frame.ok());
        EXPECT_EQ(*frame, c.frame) << "function " << int(function_code(c.request));
    }
}

TEST(RtuEncoding, SingleValueMultipleWriteIsElevenBytesWithQuantityOneAndByteCountTwo) {
    auto frame = encode_rtu_request(WriteMultipleRegisters{5, {0xBEEF}}, 2);
    ASSERT_TRUE(frame.ok());
    // Seven header bytes, two for the value and two for the CRC. A wrong size stops the test here,
    // before the iterators and indexes below reach into the frame.
    ASSERT_EQ(frame->size(), 11u);
    EXPECT_EQ(Bytes(frame->begin(), frame->begin() + 9),
              (Bytes{0x02, 0x10, 0x00, 0x05, 0x00, 0x01, 0x02, 0xBE, 0xEF}));
    const uint16_t crc = crc16_modbus(std::span(*frame).first(9));
    // The CRC covers the nine bytes before it and goes out low byte first, unlike the register
    // fields.
    EXPECT_EQ((*frame)[9], crc & 0xFF);
    EXPECT_EQ((*frame)[10], crc >> 8);
}

// The encoder sets no lower bound on the count: zero lands in bytes 4 and 5 instead of giving an
// error.
TEST(RtuEncoding, CountZeroIsEncodedUnchanged) {
    auto frame = encode_rtu_request(ReadHoldingRegisters{0x1234, 0}, 1);
    ASSERT_TRUE(frame.ok());
    EXPECT_EQ((*frame)[4], 0);
    EXPECT_EQ((*frame)[5], 0);
}

TEST(RtuEncoding, OtherRequestKindsAreRefused) {
    for (uint8_t fc : {1, 2, 5, 8, 15}) {
        auto frame = encode_rtu_request(OtherModbusRequest{fc}, 1);
        ASSERT_FALSE(frame.ok());
        EXPECT_EQ(frame.error().message(), "Unsupported Modbus Request type");
    }
}

TEST(Crc16Modbus, CheckValuesMatchTheStandard) {
    constexpr std::string_view check = "123456789";
    EXPECT_EQ(crc16_modbus(std::span(reinterpret_cast<const uint8_t*>(check.data()), check.size())),
              0x4B37);
    // With no bytes to take in, the CRC stays at its starting value.
    EXPECT_EQ(crc16_modbus({}), 0xFFFF);
    const Bytes reply{0x01, 0x03, 0x02, 0x00, 0x2A};
    EXPECT_EQ(crc16_modbus(reply), 0x9B39);
}

}  // namespace
}  // namespace talu7
