/*
 * Exercises collision marks under a simulated clock, so the auto-clear period can be checked to
 * the millisecond without waiting. A mark stores its trigger time in the snapshot, while a
 * separate table holds the period of each slave. A read combines the two and clears an entry whose
 * period has run out. Since reads can change the snapshot, the order of reads and direct looks at
 * its rows matters in these tests.
 */
#include "orvik/shared_state.hpp"

#include <gtest/gtest.h>

#include "sim/fake_clock.hpp"

using namespace std::chrono_literals;

namespace talu7 {
namespace {

struct SharedCollisionState : ::testing::Test {
    // The read calls take no time argument, yet advancing this clock changes their result: it also
    // sets the time they see, besides supplying now() for the marks.
    sim::FakeClock clock;
    CollisionSnapshot snapshot;
    AutoClearTable auto_clear;

    bool active(uint8_t slave, uint16_t joint) {
        return read_collision_active(snapshot, auto_clear, slave, joint);
    }
};

TEST_F(SharedCollisionState, StartsInactiveWithOneSecondAutoClearEverywhere) {
    for (int s = 0; s < kSlaveCount; ++s) {
        EXPECT_EQ(get_auto_clear_time_ms(auto_clear, static_cast<uint8_t>(s)), 1000u);
        for (bool flag : read_all_collision_active(snapshot, auto_clear, static_cast<uint8_t>(s))) {
            EXPECT_FALSE(flag);
        }
    }
}

TEST_F(SharedCollisionState, IdsOutsideTheTablesReadInactiveAndWritesChangeNothing) {
    mark_collision_active(snapshot, 248, 0, clock.now());
    // Here the slave is valid and the joint is one past the last, since joints run from 0 to 20.
    mark_collision_active(snapshot, 1, 21, clock.now());
    set_auto_clear_time_ms(auto_clear, 255, 0);
    EXPECT_FALSE(active(248, 0));
    EXPECT_FALSE(active(1, 21));
    EXPECT_EQ(read_all_collision_active(snapshot, auto_clear, 248),
              (std::array<bool, kJointCount>{}));
    EXPECT_EQ(get_auto_clear_time_ms(auto_clear, 255), 1000u);
    // The reads above answer false for such ids anyway, so a mark that landed in a wrong cell
    // would show up only in this scan of the raw rows.
    for (const auto& row : snapshot.rows) {
        for (const auto& entry : row) EXPECT_FALSE(entry.active);
    }
}

TEST_F(SharedCollisionState, MarkLapsesExactlyAtTheAutoClearTimeAndIsClearedByTheRead) {
    mark_collision_active(snapshot, 3, 7, clock.now());
    clock.advance(999ms);
    EXPECT_TRUE(active(3, 7));
    EXPECT_TRUE(read_all_collision_active(snapshot, auto_clear, 3)[7]);
    clock.advance(1ms);
    EXPECT_FALSE(active(3, 7));
    // The read cleared the entry itself: no trigger time is left behind.
    EXPECT_FALSE(snapshot.rows[3][7].trigger_time.has_value());
    EXPECT_FALSE(read_all_collision_active(snapshot, auto_clear, 3)[7]);
}

TEST_F(SharedCollisionState, ReadAllClearsEveryLapsedEntryAndKeepsTheFreshOnes) {
    mark_collision_active(snapshot, 3, 2, clock.now());
    clock.advance(600ms);
    mark_collision_active(snapshot, 3, 9, clock.now());
    // Joint 2 is now 600 + 500 = 1100 ms old and past the 1000 ms period, while joint 9 is 500 ms
    // old.
    clock.advance(500ms);
    const auto flags = read_all_collision_active(snapshot, auto_clear, 3);
    EXPECT_FALSE(flags[2]);
    EXPECT_TRUE(flags[9]);
    EXPECT_FALSE(snapshot.rows[3][2].trigger_time.has_value());
    EXPECT_TRUE(snapshot.rows[3][9].active);
}

TEST_F(SharedCollisionState, ZeroAutoClearKeepsTheMarkUntilReset) {
    set_auto_clear_time_ms(auto_clear, 4, 0);
    mark_collision_active(snapshot, 4, 0, clock.now());
    // Slave 5 keeps the default period and is long lapsed after 24 hours. It must not be read
    // before the last check, because a read would clear it.
    mark_collision_active(snapshot, 5, 0, clock.now());
    clock.advance(24h);
    EXPECT_TRUE(active(4, 0));
    EXPECT_TRUE(read_all_collision_active(snapshot, auto_clear, 4)[0]);
    reset_slave_collision_entries(snapshot, 4);
    EXPECT_EQ(read_all_collision_active(snapshot, auto_clear, 4),
              (std::array<bool, kJointCount>{}));
    // Other slaves keep their state (slave 5 keeps its untouched entry, lapsed or not).
    EXPECT_TRUE(snapshot.rows[5][0].active);
}

TEST_F(SharedCollisionState, MarkingAgainRestartsTheAutoClearPeriod) {
    mark_collision_active(snapshot, 0, 20, clock.now());
    clock.advance(800ms);
    mark_collision_active(snapshot, 0, 20, clock.now());
    // 1600 ms have passed since the first mark but 800 ms since the second, so the joint still
    // reads active. Another 200 ms completes the second period.
    clock.advance(800ms);
    EXPECT_TRUE(active(0, 20));
    clock.advance(200ms);
    EXPECT_FALSE(active(0, 20));
}

TEST_F(SharedCollisionState, ResetEntryClearsOneJointOnly) {
    mark_collision_active(snapshot, 2, 1, clock.now());
    mark_collision_active(snapshot, 2, 2, clock.now());
    reset_collision_entry(snapshot, 2, 1);
    EXPECT_FALSE(active(2, 1));
    EXPECT_TRUE(active(2, 2));
}

TEST(CollisionMarkLapsed, CountsATriggerInTheFutureAsNoTimeAndAbsentTriggerAsNeverLapsed) {
    const Instant t0{std::chrono::hours(5)};
    // A trigger 10 s ahead counts as 0 ms elapsed, which is below 1000. An unsigned difference
    // would instead wrap to a huge age and lapse at once.
    EXPECT_FALSE(collision_mark_lapsed(t0 + 10s, 1000, t0));
    EXPECT_FALSE(collision_mark_lapsed(std::nullopt, 1000, t0));
    EXPECT_FALSE(collision_mark_lapsed(t0 - 1h, 0, t0));
    EXPECT_TRUE(collision_mark_lapsed(t0 - 1s, 1000, t0));
}

}  // namespace
}  // namespace talu7
