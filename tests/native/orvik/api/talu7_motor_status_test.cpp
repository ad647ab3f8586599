/*
 * Drives read_motor_status_bulk against a simulated hand and pins the single register read it
 * sends, the conversion of the reply and the copy left in the context's status cache. Device
 * values are set up either as raw input registers through hand or through the model's setters; the
 * operation then runs on the fixture's ctx, and the tests compare the returned record, the cache
 * entry of the slave and the recorded requests. For replies of the wrong length the host read
 * function is swapped, so the size changes after the hand has served the request.
 */
#include "orvik/api/talu7_motor_status.hpp"

#include "device_fixture.hpp"

namespace talu7 {
namespace {

class MotorStatusBulkRead : public test::DeviceFixture {
  protected:
    // Serves the read through the hand, then trims or pads the reply to `size` values.
    void reply_with(size_t size) {
        // Calls front's own reader at serving time, not whatever was installed before, so repeated
        // calls with other sizes replace each other instead of stacking.
        set_host_modbus_read_input([this, size](uint8_t slave, uint16_t address,
                                                uint16_t count) -> Result<std::vector<uint16_t>> {
            auto values = front.read_input_fn()(slave, address, count);
            // A failed read passes through unchanged. Padding with 0xDEAD makes a value taken from
            // past the real reply show up as a wrong number, not as a plausible zero.
            if (values) values->resize(size, 0xDEAD);
            return values;
        });
    }
};

TEST_F(MotorStatusBulkRead, OneReadFillsEveryBlockFromItsOffset) {
    // Joint 3, for example, gets 301, -203, -30 and 0x0103, so a swapped block or a shifted joint
    // index changes the result.
    for (uint16_t j = 0; j < kJointCount; ++j) {
        hand.set_input(kSlave, 2030 + j, static_cast<uint16_t>(100 * j + 1));
        hand.set_input(kSlave, 2060 + j, static_cast<uint16_t>(-200 - j));
        hand.set_input(kSlave, 2090 + j, static_cast<uint16_t>(-10 * j));
        hand.set_input(kSlave, 2120 + j, static_cast<uint16_t>(0x0100 + j));
    }
    // The gaps between the blocks must not leak into the record.
    for (uint16_t gap : {2051, 2059, 2081, 2089, 2111, 2119}) hand.set_input(kSlave, gap, 0x7777);
    hand.clear_requests();

    auto status = run(read_motor_status_bulk(ctx, kSlave));
    ASSERT_TRUE(status.ok()) << status.error().message();
    const auto requests = hand.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].function, 4);
    EXPECT_EQ(requests[0].address, 2030);
    // From the first velocity at 2030 to the last status word at 2140, gaps included: 2140 - 2030
    // + 1 = 111.
    EXPECT_EQ(requests[0].count, 111);

    ASSERT_EQ(status->velocities.size(), 21u);
    for (int j = 0; j < kJointCount; ++j) {
        EXPECT_EQ(status->velocities[j], static_cast<float>(100 * j + 1) / 100.0f);
        // Negative values travel as two's complement: -201 is stored as 0xFF37 and must come back
        // as -2.01.
        EXPECT_EQ(status->positions[j], static_cast<float>(-200 - j) / 100.0f);
        EXPECT_EQ(status->currents[j], static_cast<float>(-10 * j));
        EXPECT_EQ(status->statuses[j], 0x0100 + j);
        // Statuses and errors are both filled from the one status block at 2120.
        EXPECT_EQ(status->errors[j], 0x0100 + j);
    }
    EXPECT_EQ(status->positions[0], -2.0f);
}

TEST_F(MotorStatusBulkRead, ConvertsTheEdgeValues) {
    model.set_motor_speed(kSlave, 0, 123.45f);
    // The lowest signed 16-bit value, -32768; an unsigned reading would give +327.68.
    hand.set_input(kSlave, 2031, 0x8000);
    model.set_motor_current(kSlave, 0, -10);
    model.set_motor_status_word(kSlave, 5, 0x0101);
    auto status = run(read_motor_status_bulk(ctx, kSlave));
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->velocities[0], 123.45f);
    EXPECT_EQ(status->velocities[1], -327.68f);
    EXPECT_EQ(status->currents[0], -10.0f);
    EXPECT_EQ(status->statuses[5], 257);
    EXPECT_EQ(status->errors[5], 257);
}

TEST_F(MotorStatusBulkRead, LeavesACopyInTheStatusCacheWithANewSequence) {
    model.set_motor_position(kSlave, 3, 12.5f);
    ASSERT_TRUE(run(read_motor_status_bulk(ctx, kSlave)).ok());
    ASSERT_TRUE(ctx.motor_status_cache[kSlave].has_value());
    EXPECT_EQ(ctx.motor_status_cache[kSlave]->status.positions[3], 12.5f);
    EXPECT_EQ(ctx.motor_status_cache[kSlave]->sequence, 1u);
    ASSERT_TRUE(run(read_motor_status_bulk(ctx, kSlave)).ok());
    EXPECT_EQ(ctx.motor_status_cache[kSlave]->sequence, 2u);
}

TEST_F(MotorStatusBulkRead, ShortRepliesFailAndKeepThePreviousCacheEntry) {
    model.set_motor_position(kSlave, 0, 1.0f);
    ASSERT_TRUE(run(read_motor_status_bulk(ctx, kSlave)).ok());
    // The hand now reports 2.0, so a failed read that touched the cache would be visible below.
    model.set_motor_position(kSlave, 0, 2.0f);
    for (size_t size : {110u, 0u, 1u}) {
        reply_with(size);
        auto status = run(read_motor_status_bulk(ctx, kSlave));
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error().message(),
                  "CommError: Bulk read returned insufficient data, expected 111, got " +
                      std::to_string(size));
    }
    EXPECT_EQ(ctx.motor_status_cache[kSlave]->status.positions[0], 1.0f);
    EXPECT_EQ(ctx.motor_status_cache[kSlave]->sequence, 1u);
}

TEST_F(MotorStatusBulkRead, ExtraValuesAreIgnored) {
    model.set_motor_status_word(kSlave, 20, 42);
    // Nine values too many. Joint 20's status word is the last of the 111 wanted, which catches a
    // cut at the wrong place.
    reply_with(120);
    auto status = run(read_motor_status_bulk(ctx, kSlave));
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->errors.size(), 21u);
    EXPECT_EQ(status->errors[20], 42);
}

TEST_F(MotorStatusBulkRead, ALinkFailureIsWrappedWithItsCause) {
    front.fail_next("OSError: bus down");
    auto status = run(read_motor_status_bulk(ctx, kSlave));
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(), "CommError: Failed to perform bulk read for motor status");
    ASSERT_NE(status.error().cause(), nullptr);
    EXPECT_EQ(status.error().cause()->message(), "OSError: bus down");
    EXPECT_FALSE(ctx.motor_status_cache[kSlave].has_value());
}

TEST_F(MotorStatusBulkRead, SlaveIdsWithoutACacheEntryGetTheRecordButNoCache) {
    // The hand must answer for 250 too, or the read would fail before the cache question arises.
    hand.set_slaves({kSlave, 250});
    model.set_motor_position(250, 4, -7.25f);
    auto status = run(read_motor_status_bulk(ctx, 250));
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->positions[4], -7.25f);
    // A sequence number is drawn only when an entry is stored.
    EXPECT_EQ(ctx.motor_status_sequence, 0u);
}

TEST_F(MotorStatusBulkRead, TheStallBitShowsInTheStatusWord) {
    model.set_motor_status_word(kSlave, 9, 0x0003);
    model.set_stalled(kSlave, 9, true);
    // The stall flag is bit 8 and is merged into the stored word: 0x0003 | 0x0100 = 0x0103.
    EXPECT_EQ(run(read_motor_status_bulk(ctx, kSlave))->statuses[9], 0x0103);
    model.set_stalled(kSlave, 9, false);
    EXPECT_EQ(run(read_motor_status_bulk(ctx, kSlave))->statuses[9], 0x0003);
}

}  // namespace
}  // namespace talu7
