/*
 * Runs serial number, version, joint limit and collision guard operations against a simulated
 * hand. Tests seed registers through `model` or `hand`, run an operation on `ctx`, then check its
 * result, the recorded requests or the tables kept in `ctx`. Limit reads fill a per-slave cache
 * that the clamp consults later, so a clamp result depends on what was stored before it. The
 * guards consult collision marks in the same context, and may clear one that has expired. Log
 * counts are checked only while log capture is active.
 */
#include "orvik/api/talu7_motor_limits.hpp"

#include <cmath>
#include <limits>

#include "device_fixture.hpp"
#include "orvik/api/talu7_motor_conversions.hpp"
#include "orvik/api/talu7_motor_guards.hpp"
#include "sim/fake_clock.hpp"
#include "sim/log_capture.hpp"

using namespace std::chrono_literals;

namespace talu7 {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

using MotorReads = test::DeviceFixture;
using JointLimits = test::DeviceFixture;
using CommandGuards = test::DeviceFixture;

TEST_F(MotorReads, MotorSerialNumbersAreTenRegistersPerMotor) {
    model.set_motor_sn(kSlave, 20, "M20-XYZ");
    model.set_motor_sn(kSlave, 0, "M00");
    // Drops requests recorded so far, so that index 0 below is the read for motor 20.
    hand.clear_requests();
    EXPECT_EQ(*run(get_motor_sn(ctx, kSlave, 20)), "M20-XYZ");
    EXPECT_EQ(*run(get_motor_sn(ctx, kSlave, 0)), "M00");
    ASSERT_EQ(hand.requests().size(), 2u);
    // At ten registers per motor, motor 20 starts 200 registers after motor 0, which puts the
    // start of the table at 3060.
    EXPECT_EQ(hand.requests()[0].address, 3260);
    EXPECT_EQ(hand.requests()[0].count, 10);

    auto bad = run(get_motor_sn(ctx, kSlave, 21));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "motor_id must be 0..20");
    // Still the two earlier requests: an id past 20 is refused before anything is sent.
    EXPECT_EQ(hand.requests().size(), 2u);
}

TEST_F(MotorReads, HardwareVersionAndClearingErrors) {
    model.set_hardware_version(kSlave, "HW 2.1");
    EXPECT_EQ(*run(get_hardware_version(ctx, kSlave)), "HW 2.1");
    ASSERT_TRUE(run(clear_motor_errors(ctx, kSlave)).ok());
    const auto w = writes();
    ASSERT_EQ(w.size(), 1u);
    // Clearing is a single-register write (function 6) of the value 1, not a block write.
    EXPECT_EQ(w[0].function, 6);
    EXPECT_EQ(w[0].address, 117);
    EXPECT_EQ(w[0].values, std::vector<uint16_t>{1});
}

TEST_F(JointLimits, ReadingAllLimitsConvertsAndCachesThem) {
    // Minima start at register 240 and maxima at 270, both signed hundredths of a degree: 0xFF6A
    // is -150, hence -1.5, and 1500 gives 15.0.
    hand.set_holding(kSlave, 240, 0xFF6A);
    hand.set_holding(kSlave, 270, 1500);
    sim::LogCapture logs;
    auto limits = run(get_all_joint_position_limits(ctx, kSlave));
    ASSERT_TRUE(limits.ok());
    ASSERT_EQ(limits->minima.size(), 21u);
    EXPECT_EQ(limits->minima[0], -1.5f);
    EXPECT_EQ(limits->maxima[0], 15.0f);
    // Every other joint reads 0..0 from the blank hand.
    EXPECT_EQ(ctx.joint_limits[kSlave][0], std::make_pair(-1.5f, 15.0f));
    EXPECT_EQ(ctx.joint_limits[kSlave][20], std::make_pair(0.0f, 0.0f));
    const std::string updated = "Updated joint position limits cache for slave 1";
    if (logs.active()) {
        EXPECT_EQ(logs.count(log::Level::Info, kTalu7MotorTarget, updated), 1u);
    }

    // The same limits again: no record. Two joints changed: exactly one.
    ASSERT_TRUE(run(refresh_joint_position_limits_cache(ctx, kSlave)).ok());
    // The count moves from 1 to 2 although three refreshes have run by then: the first stores new
    // limits, the second finds nothing changed, and the third changes two joints but logs once for
    // the slave.
    model.set_joint_limits(kSlave, 4, -10.0f, 10.0f);
    model.set_joint_limits(kSlave, 5, -20.0f, 20.0f);
    ASSERT_TRUE(run(refresh_joint_position_limits_cache(ctx, kSlave)).ok());
    if (logs.active()) {
        EXPECT_EQ(logs.count(log::Level::Info, kTalu7MotorTarget, updated), 2u);
    }
    EXPECT_EQ(ctx.joint_limits[kSlave][5], std::make_pair(-20.0f, 20.0f));
}

TEST_F(JointLimits, AFailedMaximaReadLeavesTheWholeCacheAlone) {
    model.set_joint_limits(kSlave, 0, -1.0f, 1.0f);
    int reads = 0;
    set_host_modbus_read_holding(
        [&](uint8_t s, uint16_t address, uint16_t count) -> Result<std::vector<uint16_t>> {
            // The second read is the one for the maxima, so the minima have already arrived when
            // this fails. The cache must still equal the defaults, which means nothing may be
            // stored until both reads have succeeded.
            if (++reads == 2) return fail("OSError: bus down");
            return front.read_holding_fn()(s, address, count);
        });
    auto limits = run(get_all_joint_position_limits(ctx, kSlave));
    ASSERT_FALSE(limits.ok());
    EXPECT_EQ(limits.error().message(), "OSError: bus down");
    EXPECT_EQ(ctx.joint_limits[kSlave], default_joint_limits());
}

TEST_F(JointLimits, ShortRepliesUpdateOnlyTheJointsBothListsCover) {
    model.set_joint_limits(kSlave, 0, -3.0f, 3.0f);
    model.set_joint_limits(kSlave, 1, -4.0f, 4.0f);
    set_host_modbus_read_holding(
        [&](uint8_t s, uint16_t address, uint16_t count) -> Result<std::vector<uint16_t>> {
            auto values = front.read_holding_fn()(s, address, count);
            // Cuts the minima to two joints and the maxima to one. Only joint 0 then has a
            // complete pair; joint 1 keeps its default even though its new minimum came back.
            if (values) values->resize(address == 240 ? 2 : 1);
            return values;
        });
    ASSERT_TRUE(run(refresh_joint_position_limits_cache(ctx, kSlave)).ok());
    EXPECT_EQ(ctx.joint_limits[kSlave][0], std::make_pair(-3.0f, 3.0f));
    EXPECT_EQ(ctx.joint_limits[kSlave][1], default_joint_limits()[1]);
}

TEST_F(JointLimits, SlaveIdsWithoutACacheEntryReadButStoreNothing) {
    // The simulated hand has to answer for 250 as well, because the limits are really read from
    // that id.
    hand.set_slaves({kSlave, 250});
    model.set_joint_limits(250, 0, -1.0f, 1.0f);
    auto limits = run(get_all_joint_position_limits(ctx, 250));
    ASSERT_TRUE(limits.ok());
    EXPECT_EQ(limits->maxima[0], 1.0f);
    // The limit just read for joint 0 is 1.0, yet 90.0 comes back unchanged: nothing was cached
    // for this id, so the clamp has no pair to apply.
    const float targets[] = {90.0f};
    EXPECT_EQ(clamp_to_joint_limits(ctx, 250, targets), std::vector<float>{90.0f});
}

TEST_F(JointLimits, ClampUsesTheCachedPairOfEachJoint) {
    // Uses the default limits: 90 falls to joint 0's maximum of 15, -20 rises to joint 1's minimum
    // of 0, and 50 already lies within joint 2's range.
    const float targets[] = {90.0f, -20.0f, 50.0f};
    EXPECT_EQ(clamp_to_joint_limits(ctx, kSlave, targets),
              (std::vector<float>{15.0f, 0.0f, 50.0f}));

    // Two entries more than there are joints. The result keeps the input's length, and a NaN
    // target stays NaN instead of turning into one of the limits.
    std::vector<float> long_list(23, 500.0f);
    long_list[0] = kNaN;
    const auto clamped = clamp_to_joint_limits(ctx, kSlave, long_list);
    ASSERT_EQ(clamped.size(), 23u);
    EXPECT_TRUE(std::isnan(clamped[0]));
    EXPECT_EQ(clamped[20], 115.0f);
    EXPECT_EQ(clamped[21], 500.0f);  // no joint 21: copied unchanged
    EXPECT_EQ(clamped[22], 500.0f);
    EXPECT_TRUE(clamp_to_joint_limits(ctx, kSlave, {}).empty());
}

TEST_F(JointLimits, UnusableCachedLimitsPassTheTargetThroughAndWarnOnce) {
    ctx.joint_limits[kSlave][6] = {30.0f, 10.0f};  // inverted
    ctx.joint_limits[kSlave][7] = {kNaN, 10.0f};
    ctx.joint_limits[kSlave][8] = {0.0f, kNaN};
    sim::LogCapture logs;
    // Three rounds over three joints with two targets each make 18 clamp calls, yet only three
    // warnings are expected, so a repeated call for the same joint must stay silent.
    for (int round = 0; round < 3; ++round) {
        for (uint16_t joint : {6, 7, 8}) {
            EXPECT_EQ(clamp_to_joint_limit(ctx, kSlave, joint, 55.5f), 55.5f);
            EXPECT_EQ(clamp_to_joint_limit(ctx, kSlave, joint, -5.0f), -5.0f);
        }
    }
    if (logs.active()) {
        size_t warnings = 0;
        for (const auto& r : logs.records()) {
            warnings += r.level == log::Level::Warn && r.target == kTalu7MotorTarget;
        }
        EXPECT_EQ(warnings, 3u);  // one per joint
    }
}

TEST_F(CommandGuards, RangeGuardNamesTheFirstActiveJoint) {
    // Both marks lie inside 12..16. The range and hand guards report the lower one, while the
    // single-joint guard reports the joint it was asked about.
    mark_collision(kSlave, 13);
    mark_collision(kSlave, 14);
    auto range = ensure_joint_range_not_collision_active(ctx, kSlave, 12, 16);
    ASSERT_FALSE(range.ok());
    EXPECT_EQ(range.error().message(), test::collision_message(kSlave, 13));
    EXPECT_EQ(ensure_hand_not_collision_active(ctx, kSlave).error().message(),
              test::collision_message(kSlave, 13));
    EXPECT_EQ(ensure_joint_not_collision_active(ctx, kSlave, 14).error().message(),
              test::collision_message(kSlave, 14));
    // The end of the range is exclusive: 0..13 stops at joint 12 and so misses the mark on 13. An
    // end or a joint number beyond the last joint is accepted and matches nothing.
    EXPECT_TRUE(ensure_joint_range_not_collision_active(ctx, kSlave, 0, 13).ok());
    EXPECT_TRUE(ensure_joint_range_not_collision_active(ctx, kSlave, 16, 12).ok());  // empty
    EXPECT_TRUE(ensure_joint_range_not_collision_active(ctx, kSlave, 15, 65535).ok());
    EXPECT_TRUE(ensure_joint_not_collision_active(ctx, kSlave, 21).ok());
    EXPECT_TRUE(ensure_joint_not_collision_active(ctx, kSlave, 65535).ok());
}

TEST_F(CommandGuards, PassWhileProtectionIsDisabledWithoutClearingTheMark) {
    mark_collision(kSlave, 2);
    // Switching protection off makes the guards pass but must leave the mark in place, as the last
    // check shows.
    ctx.collision_config[kSlave].enable = false;
    EXPECT_TRUE(ensure_hand_not_collision_active(ctx, kSlave).ok());
    EXPECT_TRUE(ensure_joint_not_collision_active(ctx, kSlave, 2).ok());
    EXPECT_TRUE(ctx.collision_state[kSlave].active[2]);
}

TEST_F(CommandGuards, PassForSlaveIdsWithoutATableEntry) {
    // Ids above 247 have no row in the collision tables, so the guards must pass without indexing
    // them.
    for (uint8_t slave : {248, 250, 255}) {
        EXPECT_TRUE(ensure_hand_not_collision_active(ctx, slave).ok());
        EXPECT_TRUE(ensure_joint_range_not_collision_active(ctx, slave, 0, 21).ok());
        EXPECT_TRUE(ensure_joint_not_collision_active(ctx, slave, 0).ok());
    }
}

TEST_F(CommandGuards, AnExpiredMarkMetByAGuardIsClearedEverywhere) {
    sim::FakeClock clock;
    mark_collision(kSlave, 5);
    // The snapshot row is marked as well, so that the final check proves a clearing and not a row
    // that was never active.
    mark_collision_active(*ctx.collision_snapshot, kSlave, 5, clock.now());
    // Moves the fake clock on by 1000 ms, which is enough for the mark to expire without a real
    // wait. The guard that meets it then passes and clears both copies.
    clock.advance(1000ms);
    EXPECT_TRUE(ensure_hand_not_collision_active(ctx, kSlave).ok());
    EXPECT_FALSE(ctx.collision_state[kSlave].active[5]);
    EXPECT_FALSE(ctx.collision_snapshot->rows[kSlave][5].active);
}

}  // namespace
}  // namespace talu7
