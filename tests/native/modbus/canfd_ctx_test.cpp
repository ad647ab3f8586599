/*
 * Exercises Modbus register access over CAN FD, first against a simulated hand that answers real
 * requests, then with scripted transmit and receive handlers that return chosen frames, delays or
 * errors. A register call is cut into chunks; each becomes an RTU frame, is padded to a CAN FD
 * length and is sent under an id built from slave, master and unpadded length. The reply is then
 * checked and its registers are joined to the result. The handlers sit in shared slots, so they
 * must be installed before a request, and the fixtures that set them directly clear them again in
 * TearDown.
 */
#include "modbus/canfd_ctx.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <numeric>
#include <random>
#include <thread>

#include "callback/callback_rs.hpp"
#include "modbus/device_ctx.hpp"
#include "native/support/log_capture.hpp"
#include "sim/canfd_front.hpp"
#include "sim/fake_clock.hpp"

namespace talu7 {
namespace {

using Bytes = std::vector<uint8_t>;
using Regs = std::vector<uint16_t>;

// With these ids every request goes out under a CAN id of the form 0x000105LL, where LL is the
// frame length before padding.
constexpr uint8_t kSlave = 1;
constexpr uint8_t kMaster = 5;

// The simulated hand behind an open adapter.
class CanFdOverSim : public ::testing::Test {
  protected:
    // (address, count) of each transmitted request with this function code.
    std::vector<std::pair<uint16_t, uint16_t>> requested(uint8_t function) const {
        std::vector<std::pair<uint16_t, uint16_t>> out;
        for (const auto& tx : front.sent()) {
            const auto& f = tx.payload;
            // Byte 1 is the function code, and bytes 2 to 5 hold address and count, high byte
            // first. That layout holds for functions 3, 4 and 16, the ones asked for here; in a
            // single-register write bytes 4 and 5 are the value. For example 07 D0 00 1D gives
            // (2000, 29).
            if (f[1] != function) continue;
            out.emplace_back(uint16_t(f[2] << 8 | f[3]), uint16_t(f[4] << 8 | f[5]));
        }
        return out;
    }

    // The order matters: the front is built on the hand and the installer on the front.
    // Destruction runs the other way, so the installer goes first.
    sim::SimHand hand{{kSlave}};
    sim::CanFdFront front{hand};
    sim::CanFdFrontInstaller installer{front};
};

// A read reply takes 3 header bytes, 2 bytes per register and 2 CRC bytes. 29 registers make 63
// bytes and fit a 64-byte CAN FD frame, while 30 would need 65.
TEST_F(CanFdOverSim, ReadsAreCutIntoRequestsOfAtMost29Registers) {
    struct Case {
        uint16_t count;
        std::vector<std::pair<uint16_t, uint16_t>> requests;  // (address, count)
    };
    // 111 registers give three full chunks, 87 registers in all, so the last request starts at
    // 2087 and asks for the remaining 24.
    const Case cases[] = {
        {1, {{2000, 1}}},
        {29, {{2000, 29}}},
        {30, {{2000, 29}, {2029, 1}}},
        {111, {{2000, 29}, {2029, 29}, {2058, 29}, {2087, 24}}},
    };
    // All values differ, so a chunk that is lost, repeated or joined in the wrong order changes
    // the result.
    Regs model(111);
    std::iota(model.begin(), model.end(), uint16_t{0x1000});
    hand.set_holding(kSlave, 2000, model);
    hand.set_input(kSlave, 2000, model);
    for (const auto& c : cases) {
        // Holding registers are read with function 3 and input registers with function 4; both
        // have to be cut in the same way.
        for (bool holding : {true, false}) {
            SCOPED_TRACE(::testing::Message() << "count " << c.count << " holding " << holding);
            // Keeps the requests of earlier passes out of the comparison below.
            front.clear_sent();
            auto values = canfd_read_registers(kMaster, kSlave, holding, 2000, c.count);
            ASSERT_TRUE(values.ok()) << values.error().message();
            EXPECT_EQ(*values, Regs(model.begin(), model.begin() + c.count));
            EXPECT_EQ(requested(holding ? 3 : 4), c.requests);
        }
    }
}

// A write request carries 7 bytes before its values and 2 CRC bytes after them. 27 registers make
// 63 bytes, 28 would make 65, so the limit is two registers lower than for reads.
TEST_F(CanFdOverSim, WritesAreCutIntoRequestsOfAtMost27Registers) {
    struct Case {
        size_t count;
        std::vector<std::pair<uint16_t, uint16_t>> requests;
    };
    const Case cases[] = {
        {2, {{300, 2}}},
        {27, {{300, 27}}},
        {28, {{300, 27}, {327, 1}}},
        {60, {{300, 27}, {327, 27}, {354, 6}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        front.clear_sent();
        Regs values(c.count);
        // The starting value depends on the count, so registers left from an earlier case cannot
        // pass for newly written ones: 27 registers begin at 2700, 28 begin at 2800.
        std::iota(values.begin(), values.end(), uint16_t(c.count * 100));
        ASSERT_TRUE(canfd_write_registers(kMaster, kSlave, 300, values).ok());
        EXPECT_EQ(requested(16), c.requests);
        for (size_t i = 0; i < c.count; ++i) EXPECT_EQ(hand.holding(kSlave, 300 + i), values[i]);
    }
}

TEST_F(CanFdOverSim, ReadFrameIsSentUnpaddedWithSlaveMasterAndLengthInTheCanId) {
    ASSERT_TRUE(canfd_read_registers(kMaster, kSlave, true, 0, 1).ok());
    const auto sent = front.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].slave_id, kSlave);
    // The slave id sits in bits 16 and up, the master id in bits 8 to 15 and the frame length in
    // the low byte, which gives 0x00010508. Eight bytes are a valid CAN length, so nothing is
    // added to the payload.
    EXPECT_EQ(sent[0].can_id, uint32_t{kSlave} << 16 | uint32_t{kMaster} << 8 | 8);
    EXPECT_EQ(sent[0].payload, (Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A}));
}

TEST_F(CanFdOverSim, TwoRegisterWriteIsPaddedWithZerosTo16Bytes) {
    const Regs values{1, 2};
    ASSERT_TRUE(canfd_write_registers(kMaster, kSlave, 1000, values).ok());
    const auto sent = front.sent();
    ASSERT_EQ(sent.size(), 1u);
    // The low byte is 0x0D, the 13 bytes of the frame itself: 7 before the values, 4 of values and
    // 2 of CRC. The three padding bytes come after the CRC and are counted neither in the id nor
    // in the CRC.
    EXPECT_EQ(sent[0].can_id, 0x0001050Du);
    EXPECT_EQ(sent[0].payload, (Bytes{0x01, 0x10, 0x03, 0xE8, 0x00, 0x02, 0x04, 0x00, 0x01, 0x00,
                                      0x02, 0x38, 0xB0, 0x00, 0x00, 0x00}));
}

// CAN FD has no lengths between the steps above 8, so 13 becomes 16, 33 becomes 48 and 49 becomes
// 64. Lengths up to 8 stay as they are.
TEST(CanFdPadding, FrameLengthsRoundUpToTheNextCanFdDataLength) {
    for (size_t length = 0; length <= 64; ++length) {
        size_t expected = length <= 8    ? length
                          : length <= 12 ? 12
                          : length <= 16 ? 16
                          : length <= 20 ? 20
                          : length <= 24 ? 24
                          : length <= 32 ? 32
                          : length <= 48 ? 48
                                         : 64;
        EXPECT_EQ(canfd_padded_length(length), expected) << length;
    }
}

TEST_F(CanFdOverSim, HandFaultsBecomeTheirReplyCheckErrors) {
    struct Case {
        sim::FaultKind fault;
        const char* message;
    };
    // An exception reply sets the top bit of the function code, so it fails the function check and
    // its exception code does not reach the caller. The short frame holds 6 bytes, where a byte
    // count of 2 needs 3 + 2 + 2 = 7.
    const Case cases[] = {
        {sim::FaultKind::NoReply, "No response from slave"},
        // The adapter passes over a frame from another slave.
        {sim::FaultKind::WrongSlave, "No response from slave"},
        {sim::FaultKind::Exception, "Invalid function code"},
        {sim::FaultKind::WrongFunction, "Invalid function code"},
        {sim::FaultKind::ShortFrame,
         "Invalid response: byte_count=2 requires 7 bytes, but data.len=6"},
    };
    hand.set_holding(kSlave, 10, 0x002A);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        hand.inject({c.fault});
        auto values = canfd_read_registers(kMaster, kSlave, true, 10, 1);
        ASSERT_FALSE(values.ok());
        EXPECT_EQ(values.error().message(), c.message);
    }
    // In this message "expected" is the CRC the reply carried, and "calculated" is the one worked
    // out over its bytes.
    hand.inject({sim::FaultKind::BadCrc});
    auto values = canfd_read_registers(kMaster, kSlave, true, 10, 1);
    ASSERT_FALSE(values.ok());
    // The fault flips the high CRC byte: 0x9B39 arrives as 0x6439.
    EXPECT_EQ(values.error().message(), "crc check failed, expected: 0x6439, calculated: 0x9B39");
}

TEST_F(CanFdOverSim, SingleRegisterWriteWithoutReplyFailsWithNoResponse) {
    hand.inject({sim::FaultKind::NoReply});
    // The frame is encoded here and given to canfd_transfer directly, without the chunking that
    // the register functions do.
    const auto frame = encode_rtu_request(WriteSingleRegister{117, 1}, kSlave);
    auto result = canfd_transfer(kMaster, kSlave, *frame);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "No response from slave");
}

TEST_F(CanFdOverSim, FailedChunkEndsTheReadAndDropsGatheredValues) {
    int reads = 0;
    hand.add_read_hook([&reads](sim::SimHand& h, uint8_t, bool, uint16_t, uint16_t) {
        // The hook injects the fault while the second request is being served, so that same
        // request goes unanswered.
        if (++reads == 2) h.inject({sim::FaultKind::NoReply});
    });
    auto values = canfd_read_registers(kMaster, kSlave, false, 0, 90);
    ASSERT_FALSE(values.ok());
    EXPECT_EQ(values.error().message(), "No response from slave");
    // A read of 90 registers would take four requests. The list ends after the second, so the
    // failed chunk is not sent again and the first 29 values are not returned.
    EXPECT_EQ(requested(4), (std::vector<std::pair<uint16_t, uint16_t>>{{0, 29}, {29, 29}}));
}

TEST_F(CanFdOverSim, FailedWriteChunkKeepsEarlierChunksAndSendsNoLaterOnes) {
    int writes = 0;
    hand.add_write_hook([&writes](sim::SimHand&, uint8_t, uint16_t, std::span<const uint16_t>) {
        // Returning a code makes the hand refuse the write with that exception, while nullopt
        // accepts it. Only the second chunk is refused.
        return ++writes == 2 ? std::optional<uint8_t>(2) : std::nullopt;
    });
    const Regs values(60, 7);
    auto result = canfd_write_registers(kMaster, kSlave, 0, values);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "Invalid function code");
    // 60 registers would need a third request of 6 at address 54; it must not go out once the
    // second has failed.
    EXPECT_EQ(requested(16), (std::vector<std::pair<uint16_t, uint16_t>>{{0, 27}, {27, 27}}));
    // Register 26 is the last one of the first chunk. It keeps its new value, so a failed long
    // write may leave the hand partly written.
    EXPECT_EQ(hand.holding(kSlave, 26), 7);
}

TEST_F(CanFdOverSim, ChunkAnsweringWithAnotherCountFailsInsteadOfShiftingValues) {
    // First chunk answers with one register only (a consistent frame, CRC
    // included): a reply of another shape, passed over until none comes.
    front.set_reply_override([](Bytes) {
        // The first request asks for 29 registers, which means a byte count of 58, yet this reply
        // has a byte count of 2. If it were accepted, the values of the next chunk would land 28
        // places too early.
        Bytes reply{kSlave, 0x03, 0x02, 0x00, 0x2A};
        const uint16_t crc = crc16_modbus(reply);
        // Modbus RTU sends the CRC low byte first, unlike the register values.
        reply.push_back(crc & 0xFF);
        reply.push_back(crc >> 8);
        return reply;
    });
    auto values = canfd_read_registers(kMaster, kSlave, true, 0, 40);
    ASSERT_FALSE(values.ok());
    EXPECT_EQ(values.error().message(), "No response from slave");
}

TEST_F(CanFdOverSim, ChunkedRangePastRegister65535IsRefusedBeforeAnythingIsSent) {
    // 65530 + 30 = 65560 goes past 65536. Both counts here are one above the limit for a single
    // frame, so they take the chunked path, and the check covers the whole range rather than one
    // chunk at a time.
    auto read = canfd_read_registers(kMaster, kSlave, true, 65530, 30);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().message(), "Register range 0xFFFA+30 exceeds the 16-bit address space");
    const Regs values(28, 1);
    auto write = canfd_write_registers(kMaster, kSlave, 65530, values);
    ASSERT_FALSE(write.ok());
    EXPECT_EQ(write.error().message(), "Register range 0xFFFA+28 exceeds the 16-bit address space");
    EXPECT_TRUE(front.sent().empty());
    // Up to the last register is fine.
    EXPECT_TRUE(canfd_read_registers(kMaster, kSlave, true, 65536 - 30, 30).ok());
}

TEST_F(CanFdOverSim, CanIdCarriesTheGivenMasterId) {
    const auto frame = encode_rtu_request(ReadInputRegisters{3050, 10}, kSlave);
    ASSERT_TRUE(canfd_transfer(0x7E, kSlave, *frame).ok());
    // The low byte is 8, the length of the read request, and not the 10 registers it asks for.
    EXPECT_EQ(front.sent().at(0).can_id, 0x00017E08u);
}

TEST_F(CanFdOverSim, ContextFormsAddressFramesWithTheContextsMasterId) {
    auto ctx = DeviceContext::create(OrvikProtocolType::CanFd, 0x22);
    ASSERT_TRUE(ctx.ok());
    hand.set_input(kSlave, 2030, Regs(40, 9));
    const Regs written{4, 5};
    ASSERT_TRUE(write_multiple_registers_canfd(*ctx, kSlave, 10, written).ok());
    EXPECT_EQ(*read_holding_registers_canfd(*ctx, kSlave, 10, 2), written);
    EXPECT_EQ(*read_input_registers_canfd(*ctx, kSlave, 2030, 40), Regs(40, 9));
    auto single = canfd_request(*ctx, kSlave, WriteSingleRegister{117, 1});
    ASSERT_TRUE(single.ok()) << single.error().message();
    EXPECT_EQ(hand.holding(kSlave, 117), 1);
    // The mask removes the length byte, which differs between reads and writes, and keeps the
    // slave and master ids.
    for (const auto& tx : front.sent()) EXPECT_EQ(tx.can_id & 0xFFFF00, 0x012200u);
    // One write, one holding read, two requests for the 40 input registers (29 + 11) and one
    // single-register write.
    EXPECT_EQ(front.sent().size(), 5u);
    EXPECT_EQ(canfd_request(*ctx, kSlave, OtherModbusRequest{5}).error().message(),
              "Unsupported Modbus Request type");
}

TEST(CanFdWithoutHandlers, EveryOperationFailsWithTxCallbackNotSet) {
    // Handlers set by an earlier test in the same process would otherwise answer, and the
    // missing-handler errors would not appear.
    clear_all_transport_slots();
    auto ctx = DeviceContext::create(OrvikProtocolType::CanFd, 0);
    ASSERT_TRUE(ctx.ok());
    // Enough registers for two write chunks; the error of the first one ends the call.
    const Regs values(30, 1);
    const char* kNotSet = "CAN TX callback not set";
    EXPECT_EQ(read_holding_registers_canfd(*ctx, kSlave, 0, 30).error().message(), kNotSet);
    EXPECT_EQ(read_input_registers_canfd(*ctx, kSlave, 0, 1).error().message(), kNotSet);
    EXPECT_EQ(write_multiple_registers_canfd(*ctx, kSlave, 0, values).error().message(), kNotSet);
    EXPECT_EQ(canfd_request(*ctx, kSlave, WriteSingleRegister{117, 1}).error().message(), kNotSet);
    // A transmit handler alone is not enough.
    set_can_tx_handler([](uint8_t, uint32_t, std::span<const uint8_t>) { return ok(); });
    // The receive slot has its own message, so a caller can tell which of the two handlers is
    // missing.
    EXPECT_EQ(read_input_registers_canfd(*ctx, kSlave, 0, 1).error().message(),
              "CAN FD read callback not set");
    clear_all_transport_slots();
}

// Handlers installed directly, replying with scripted bytes.
class CanFdReplyChecks : public ::testing::Test {
  protected:
    // Both handlers hold a pointer to this fixture, so TearDown has to clear them before the
    // object goes away. The transmit handler records what was sent, and the receive handler
    // returns the same scripted frame on every call.
    void SetUp() override {
        set_can_tx_handler([this](uint8_t, uint32_t can_id, std::span<const uint8_t> data) {
            tx_ids.push_back(can_id);
            tx_payloads.emplace_back(data.begin(), data.end());
            return ok();
        });
        set_can_rx_handler([this](uint8_t, uint32_t expected, uint32_t one) -> Result<CanFrame> {
            rx_expected.push_back(expected);
            // The exchange passes 1 as the third argument of each receive, so this check runs in
            // all tests that keep this handler.
            EXPECT_EQ(one, 1u);
            return CanFrame{reply_id, reply};
        });
    }
    void TearDown() override { clear_all_transport_slots(); }

    // Encodes one request and sends it through canfd_transfer, so neither chunking nor the address
    // range check plays a part. Only the checks on a single reply are under test.
    Result<Regs> exchange(const ModbusRequest& request) {
        auto frame = encode_rtu_request(request, kSlave);
        return canfd_transfer(kMaster, kSlave, *frame);
    }

    // The low byte 7 is the length of a reply with one register: 3 header bytes, 2 of data and 2
    // of CRC.
    uint32_t reply_id = 0x00010507;
    Bytes reply;
    std::vector<uint32_t> tx_ids, rx_expected;
    std::vector<Bytes> tx_payloads;
};

// The two requests stand for the two reply shapes: a read reply whose length follows from its byte
// count, and a write reply of 8 bytes that repeats address and value.
const ModbusRequest kRead = ReadHoldingRegisters{0, 1};
const ModbusRequest kWrite = WriteSingleRegister{117, 1};

// A reply may break several rules at once, and the first check that fails decides the message. The
// odd byte count case shows the order: its 7 bytes are also too few for 3 + 3 + 2 = 8, yet the odd
// count is what gets reported.
TEST_F(CanFdReplyChecks, EachCheckFailsWithItsMessage) {
    struct Case {
        const char* name;
        ModbusRequest request;
        uint32_t id;
        Bytes reply;
        const char* message;
    };
    // The first case carries a valid reply, so its CAN id of 0 alone makes it no response. A byte
    // count of 254 needs 3 + 254 + 2 = 259 bytes. CRC values are printed with at least two digits
    // but not filled up to four, so the received bytes 05 00 read as 0x05.
    const Case cases[] = {
        {"can id 0",
         kRead,
         0,
         {0x01, 0x03, 0x02, 0x00, 0x2A, 0x39, 0x9B},
         "No response from slave"},
        {"no data", kRead, 0x00010507, {}, "No response from slave"},
        {"4 bytes",
         kRead,
         0x00010507,
         {0x01, 0x03, 0x02, 0x00},
         "Invalid data length, expected at least 5 bytes, got 4"},
        {"exception", kRead, 0x00010505, {0x01, 0x83, 0x02, 0xC0, 0xF1}, "Invalid function code"},
        {"other function",
         kRead,
         0x00010507,
         {0x01, 0x04, 0x02, 0x00, 0x2A, 0x38, 0x2F},
         "Invalid function code"},
        {"odd byte count",
         kRead,
         0x00010507,
         {0x01, 0x03, 0x03, 0x00, 0x2A, 0x00, 0x00},
         "Invalid byte count, expected even number, got 3"},
        {"5 bytes for count 2",
         kRead,
         0x00010505,
         {0x01, 0x03, 0x02, 0x00, 0x2A},
         "Invalid response: byte_count=2 requires 7 bytes, but data.len=5"},
        {"6 bytes for count 2",
         kRead,
         0x00010506,
         {0x01, 0x03, 0x02, 0x00, 0x2A, 0x39},
         "Invalid response: byte_count=2 requires 7 bytes, but data.len=6"},
        {"byte count 254",
         kRead,
         0x00010508,
         {0x01, 0x03, 0xFE, 0, 0, 0, 0, 0},
         "Invalid response: byte_count=254 requires 259 bytes, but data.len=8"},
        {"read crc",
         kRead,
         0x00010507,
         {0x01, 0x03, 0x02, 0x00, 0x2A, 0x39, 0x9C},
         "crc check failed, expected: 0x9C39, calculated: 0x9B39"},
        {"short crc digits",
         kRead,
         0x00010507,
         {0x01, 0x03, 0x02, 0x00, 0x2A, 0x05, 0x00},
         "crc check failed, expected: 0x05, calculated: 0x9B39"},
        {"write 7 bytes",
         kWrite,
         0x00010507,
         {0x01, 0x06, 0x00, 0x75, 0x00, 0x01, 0x59},
         "Invalid write response length, expected at least 8 bytes, got 7"},
        {"write crc",
         kWrite,
         0x00010508,
         {0x01, 0x06, 0x00, 0x75, 0x00, 0x01, 0x59, 0xD1},
         "crc check failed, expected: 0xD159, calculated: 0xD059"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reply_id = c.id;
        reply = c.reply;
        auto result = exchange(c.request);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message(), c.message);
    }
}

TEST_F(CanFdReplyChecks, PaddedReadReplyYieldsItsRegistersAndIgnoresTheRest) {
    // The byte count of 2 places the CRC at bytes 5 and 6, so the final zero is padding and takes
    // no part in the check.
    reply = {0x01, 0x03, 0x02, 0x00, 0x2A, 0x39, 0x9B, 0x00};
    auto values = exchange(kRead);
    ASSERT_TRUE(values.ok()) << values.error().message();
    EXPECT_EQ(*values, Regs{0x002A});
    // The reply's slave id is not compared; a write's echo must repeat the
    // address and value written, else it answers another write.
    const auto echo = [](uint16_t address, uint16_t value) {
        // Builds a write echo with a valid CRC but from slave 9, while the request went to slave
        // 1.
        Bytes e = {0x09,
                   0x06,
                   static_cast<uint8_t>(address >> 8),
                   static_cast<uint8_t>(address),
                   static_cast<uint8_t>(value >> 8),
                   static_cast<uint8_t>(value)};
        const uint16_t crc = crc16_modbus(e);
        e.push_back(crc & 0xFF);
        e.push_back(crc >> 8);
        // The echo itself is 8 bytes long; filling it up to 12 shows that padding after the CRC is
        // accepted on write replies too.
        e.resize(12, 0);
        return e;
    };
    reply = echo(117, 1);
    auto written = exchange(kWrite);
    ASSERT_TRUE(written.ok()) << written.error().message();
    // A write has no registers to return, so success is an empty list.
    EXPECT_TRUE(written->empty());
    // Both echoes are well formed and differ from the request only in address or value. The
    // handler offers the same frame on every receive, so the exchange has to give up by itself
    // instead of waiting for a better one.
    for (const auto& other : {echo(118, 1), echo(117, 2)}) {
        reply = other;
        EXPECT_EQ(exchange(kWrite).error().message(), "No response from slave");
    }
}

TEST_F(CanFdReplyChecks, ReceiveIsAskedForTheRequestsCanId) {
    reply = {0x01, 0x03, 0x02, 0x00, 0x2A, 0x39, 0x9B};
    ASSERT_TRUE(exchange(kRead).ok());
    // The receive gets the id of the request, ending in 08, although the reply arrives under an id
    // ending in 07. The single entry also shows that a fitting first reply ends the exchange after
    // one receive.
    EXPECT_EQ(rx_expected, std::vector<uint32_t>{0x00010508});
    EXPECT_EQ(tx_ids, rx_expected);
}

TEST_F(CanFdReplyChecks, FrameLengthOutsideOneTo64IsRefusedBeforeTransmit) {
    // An empty frame and one of 65 bytes are refused with different messages, and the empty list
    // of ids below shows that neither reached the handler.
    auto empty = canfd_transfer(kMaster, kSlave, {});
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().message(), "Invalid can_dlc length, expected 0~64 bytes, got 0");
    const Bytes big(65, 0x01);
    auto too_big = canfd_transfer(kMaster, kSlave, big);
    ASSERT_FALSE(too_big.ok());
    EXPECT_EQ(too_big.error().message(), "Data length exceeds 64 bytes");
    EXPECT_TRUE(tx_ids.empty());
    // 64 is still one frame.
    const Bytes max(64, 0x01);
    // The outcome of this exchange is ignored; the test only needs one transmit, with 64 in the
    // low byte of the CAN id.
    reply = {0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    (void)canfd_transfer(kMaster, kSlave, max);
    ASSERT_EQ(tx_payloads.size(), 1u);
    EXPECT_EQ(tx_ids[0] & 0xFF, 64u);
}

TEST_F(CanFdReplyChecks, OneByteFrameMatchesNoReply) {
    const Bytes frame{0x01};
    // The function code is byte 1, which a one-byte request does not have. The reply holds 0
    // there, so treating the missing code as 0 would wrongly make the two match.
    reply = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    auto result = canfd_transfer(kMaster, kSlave, frame);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "Invalid function code");
}

TEST_F(CanFdReplyChecks, RepliesOfAnyLengthAndContentNeverReadOutOfBounds) {
    // A fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (const ModbusRequest& request : {kRead, kWrite}) {
        // The lengths go up to 80, beyond the 64 bytes of a CAN FD frame, because the receive
        // handler is free to return more.
        for (size_t length = 0; length <= 80; ++length) {
            for (int round = 0; round < 20; ++round) {
                reply.resize(length);
                for (auto& b : reply) b = static_cast<uint8_t>(rng());
                // With a random function code nearly all replies would stop at that check and
                // never reach the code that reads byte count, data and CRC.
                if (length > 1) reply[1] = function_code(request);
                // Every other round keeps the byte count below 64, so that it often fits the
                // reply's length; the remaining rounds mostly claim more data than there is.
                if (length > 2 && round % 2 == 0) reply[2] = static_cast<uint8_t>(rng() % 64);
                auto result = exchange(request);
                if (result.ok() && function_code(request) == 3) {
                    // A read that succeeds must return byte count / 2 registers, whatever follows
                    // them in the frame.
                    EXPECT_EQ(result->size(), reply[2] / 2u);
                }
            }
        }
    }
}

TEST_F(CanFdReplyChecks, TransmitErrorEndsTheExchangeBeforeReceive) {
    // Replaces the recording handler from SetUp, while the receive handler stays in place and
    // would note any call.
    set_can_tx_handler([](uint8_t, uint32_t, std::span<const uint8_t>) -> Result<void> {
        return fail("adapter unplugged");
    });
    auto result = exchange(kRead);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "adapter unplugged");
    EXPECT_TRUE(rx_expected.empty());
}

TEST_F(CanFdReplyChecks, ReceiveErrorEndsTheExchange) {
    set_can_rx_handler(
        [](uint8_t, uint32_t, uint32_t) -> Result<CanFrame> { return fail("receive failed"); });
    auto result = exchange(kRead);
    ASSERT_FALSE(result.ok());
    // The handler's own text reaches the caller unchanged, whereas a receive that returns an empty
    // frame is reported as no response.
    EXPECT_EQ(result.error().message(), "receive failed");
}

TEST_F(CanFdReplyChecks, ExchangeLogsItsFrameTransmitReplyAndValues) {
    testing::LogCapture logs;
    reply = {0x01, 0x03, 0x02, 0x00, 0x2A, 0x39, 0x9B, 0x00};
    ASSERT_TRUE(exchange(kRead).ok());
    // The exact list allows one line for the request and one for the reply. The second takes the
    // slave id from the reply's first byte.
    EXPECT_EQ(logs.messages(kCanfdTarget, log::Level::Debug),
              (std::vector<std::string>{
                  "canfd send, can_id: 0x10508, data: [01, 03, 00, 00, 00, 01, 84, 0A], len: 8, "
                  "dlc: 8",
                  "slave_id: 0x1, resp_can_id: 0x10507, master_id: 5, device_id: 1"}));
    // The end is the index just after the register data, 3 + 2 = 5, which is where the CRC begins.
    EXPECT_EQ(
        logs.messages(kCanfdTarget, log::Level::Trace),
        std::vector<std::string>{"Received values: [01, 03, 02, 00, 2A, 39, 9B, 00], end: 5"});
    // The callback layer logs the transmit under its own target, so the same frame shows up once
    // in each of the two logs.
    EXPECT_EQ(
        logs.messages(kCallbackTarget, log::Level::Debug),
        std::vector<std::string>{
            "CAN write: slave_id=0x1, can_id=0x10508, data=[01, 03, 00, 00, 00, 01, 84, 0A]"});
    EXPECT_TRUE(logs.messages(kCanfdTarget, log::Level::Warn).empty());

    // A padded write frame: the send line shows the unpadded frame and the CAN FD length.
    logs.clear();
    // The empty reply makes the exchange fail, which is ignored here; it also leaves the send line
    // as the only debug line.
    reply = {};
    (void)exchange(WriteMultipleRegisters{1000, {1, 2}});
    // The dlc shown is the padded length in bytes, 16, and not the 4-bit code that CAN FD uses for
    // it on the wire.
    EXPECT_EQ(
        logs.messages(kCanfdTarget, log::Level::Debug),
        std::vector<std::string>{"canfd send, can_id: 0x1050D, data: [01, 10, 03, E8, 00, 02, "
                                 "04, 00, 01, 00, 02, 38, B0], len: 13, dlc: 16"});
}

TEST_F(CanFdReplyChecks, TransmitOrReceiveOf120MsOrMoreIsLoggedAsAWarning) {
    // The handlers move this clock forward instead of sleeping, so a delay of 1500 ms costs no
    // real time and the 119/120 ms limit can be tested exactly.
    sim::FakeClock clock;
    Millis tx_time{0}, rx_time{0};
    set_can_tx_handler([&](uint8_t, uint32_t, std::span<const uint8_t>) {
        clock.advance(tx_time);
        return ok();
    });
    set_can_rx_handler([&](uint8_t, uint32_t, uint32_t) -> Result<CanFrame> {
        clock.advance(rx_time);
        return CanFrame{0x00010507, {0x01, 0x03, 0x02, 0x00, 0x2A, 0x39, 0x9B}};
    });
    struct Case {
        Millis tx, rx;
        std::vector<std::string> warnings;
    };
    // Transmit and receive are timed separately: 119 ms for each gives no warning, although
    // together they take 238 ms.
    const Case cases[] = {
        {Millis{119}, Millis{119}, {}},
        {Millis{120},
         Millis{0},
         {"CANFD tx callback took 120ms: slave_id=0x01, can_id=0x00010508"}},
        {Millis{0},
         Millis{1500},
         {"CANFD rx callback took 1500ms: slave_id=0x01, expected_can_id=0x00010508"}},
        {Millis{130},
         Millis{250},
         {"CANFD tx callback took 130ms: slave_id=0x01, can_id=0x00010508",
          "CANFD rx callback took 250ms: slave_id=0x01, expected_can_id=0x00010508"}},
    };
    for (const auto& c : cases) {
        testing::LogCapture logs;
        tx_time = c.tx;
        rx_time = c.rx;
        ASSERT_TRUE(exchange(kRead).ok());
        EXPECT_EQ(logs.messages(kCanfdTarget, log::Level::Warn), c.warnings);
    }
}

// A bus on which several hands answer a probe of slave 0, each after its own
// delay and each under CAN id 0. The receive returns the first frame that has
// arrived for the expected slave, or nothing after 100 ms, as a host receive
// function with a timeout does.
class CanFdProbeOfSlaveZero : public ::testing::Test {
  protected:
    using Clock = std::chrono::steady_clock;
    // One hand's reply to a probe and how long after the transmit it appears on the bus.
    struct Answer {
        uint8_t hand;
        std::chrono::milliseconds after;
    };
    // A frame that is queued already but must not be received before the time in its first field.
    struct OnBus {
        Clock::time_point at;
        uint32_t can_id;
        Bytes data;
    };

    void SetUp() override {
        set_can_tx_handler([this](uint8_t, uint32_t can_id, std::span<const uint8_t>) {
            // The mutex guards the script, the queue and the probe counter, which both handlers
            // use.
            const std::lock_guard lock(mutex);
            const auto probe = probes++;
            const auto now = Clock::now();
            // A request beyond the scripted ones makes at() throw, so an unexpected extra transmit
            // cannot go unnoticed.
            for (const auto& a : answers.at(probe)) {
                // The value names both the hand and the probe: hand 1 answers the first probe with
                // 101 and the second with 102, and hand 2 answers the first with 201.
                const auto value = static_cast<uint16_t>(a.hand * 100 + probe + 1);
                Bytes frame{a.hand, 0x03, 0x02, uint8_t(value >> 8), uint8_t(value)};
                const uint16_t crc = crc16_modbus(frame);
                frame.push_back(uint8_t(crc));
                frame.push_back(uint8_t(crc >> 8));
                // The id keeps the request's slave 0 and master and only changes the length to 7.
                // The id therefore cannot tell one hand from another; only the first data byte
                // can.
                bus.push_back({now + a.after, (can_id & 0xFFFF00) | 7, frame});
            }
            return ok();
        });
        set_can_rx_handler([this](uint8_t, uint32_t expected, uint32_t) -> Result<CanFrame> {
            using namespace std::chrono_literals;
            // The limit is set anew for every receive call, so an exchange that receives several
            // times can wait longer than 100 ms in total.
            const auto give_up = Clock::now() + 100ms;
            for (;;) {
                {
                    const std::lock_guard lock(mutex);
                    const auto now = Clock::now();
                    for (auto it = bus.begin(); it != bus.end(); ++it) {
                        // Frames that are not due yet or belong to another slave stay queued for a
                        // later receive. Only the slave byte of the ids is compared, since the
                        // length byte differs between request and reply.
                        if (it->at > now || (it->can_id & 0xFF0000) != (expected & 0xFF0000)) {
                            continue;
                        }
                        // Copied out before the erase, which makes the iterator invalid.
                        CanFrame frame{it->can_id, it->data};
                        bus.erase(it);
                        return frame;
                    }
                    // Checked after the queue was searched, so a frame due right at the limit is
                    // still delivered. Id 0 with no data is what the exchange reads as no
                    // response.
                    if (now >= give_up) return CanFrame{0, {}};
                }
                // Sleeps without holding the mutex, so a transmit is not blocked while a receive
                // polls.
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    void TearDown() override { clear_all_transport_slots(); }

    Result<Regs> probe(DeviceContext& ctx) {
        return canfd_request(ctx, 0, ReadHoldingRegisters{1000, 1});
    }

    std::mutex mutex;
    std::vector<std::vector<Answer>> answers;  // per probe, in order
    std::deque<OnBus> bus;
    size_t probes = 0;
};

// Another hand's answer to an earlier probe is never the next probe's: the
// next probe waits until every hand's answer has come or can no longer come.
TEST_F(CanFdProbeOfSlaveZero, AnotherHandsAnswerToAnEarlierProbeNeverAnswersTheNext) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        std::vector<Answer> first;
        bool first_answered;
    };
    // In the first case hand 1 answers at once, but 301 and 201 are still to come at 3 and 40 ms,
    // before the second probe's 102 would arrive 50 ms after its transmit. In the second case the
    // first receive gives up at 100 ms, and 101 would turn up only 20 ms later, ahead of the right
    // answer if the second probe went out immediately.
    const Case cases[] = {
        {"hands 1, 3 and 2 at 0, 3 and 40 ms", {{1, 0ms}, {3, 3ms}, {2, 40ms}}, true},
        {"hands 1 and 2 both late, at 120 and 160 ms", {{1, 120ms}, {2, 160ms}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            const std::lock_guard lock(mutex);
            answers = {c.first, {{1, 50ms}}};
            bus.clear();
            // The counter picks the script entry, so it has to start at 0 again for each case; the
            // queue is emptied so that no frame of the previous case is left.
            probes = 0;
        }
        auto ctx = DeviceContext::create(OrvikProtocolType::CanFd, 0);
        ASSERT_TRUE(ctx.ok());
        auto first = probe(*ctx);
        ASSERT_EQ(first.ok(), c.first_answered);
        if (first) {
            EXPECT_EQ(*first, Regs{101});
        }
        auto second = probe(*ctx);
        ASSERT_TRUE(second) << second.error().message();
        // Only hand 1's reply to the second probe has the value 102; a reply to the first probe
        // would read 101, 201 or 301.
        EXPECT_EQ(*second, Regs{102}) << "an answer to the first probe";
    }
}

TEST(CanFdBytes, RegistersAreTakenHighByteFirstAndByteListsAreUpperCaseHex) {
    const Bytes bytes{0x01, 0x03, 0x0B, 0xEA, 0xFF};
    // Five bytes give two registers; the last byte has no partner and is dropped.
    EXPECT_EQ(registers_from_be_bytes(bytes), (Regs{0x0103, 0x0BEA}));
    EXPECT_EQ(hex_byte_list(bytes), "[01, 03, 0B, EA, FF]");
    EXPECT_EQ(hex_byte_list({}), "[]");
}

}  // namespace
}  // namespace talu7
