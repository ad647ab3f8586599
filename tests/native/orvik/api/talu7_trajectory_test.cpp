/*
 * Checks when a joint counts as being in collision and what clears that state. The state is held
 * twice, in ctx.collision_state and in ctx.collision_snapshot, and trigger() fills both as a real
 * trigger would. Tests then advance the fake clock and query: is_joint_collision_active clears
 * both copies once the auto-clear time has passed, while reset_collision_state clears a whole
 * slave at once. The query itself does the clearing, so checks on the stored fields must come
 * after it.
 */
#include <gtest/gtest.h>

#include "modbus/device_ctx.hpp"
#include "orvik/api/talu7_trajectory_collision.hpp"
#include "orvik/shared_state.hpp"
#include "sim/fake_clock.hpp"

using namespace std::chrono_literals;

namespace talu7 {
namespace {

class CollisionActiveTest : public ::testing::Test {
  protected:
    sim::FakeClock clock;
    DeviceContext ctx = DeviceContext::new_empty();

    // What collision protection does when it triggers a joint.
    void trigger(uint8_t slave, uint16_t joint) {
        ctx.collision_state[slave].active[joint] = true;
        ctx.collision_state[slave].trigger_times[joint] = clock.now();
        // The sequence and the history get nonzero values so that a test can tell a cleared field
        // from one left alone.
        ctx.collision_state[slave].last_evaluated_sequence[joint] = 42;
        ctx.collision_state[slave].violation_history[joint] = 0b1011;
        mark_collision_active(*ctx.collision_snapshot, slave, joint, clock.now());
    }
    bool snapshot_active(uint8_t slave, uint16_t joint) {
        return ctx.collision_snapshot->rows[slave][joint].active;
    }
};

TEST_F(CollisionActiveTest, LapsesAtTheAutoClearTimeAndClearsContextAndSnapshot) {
    trigger(2, 7);
    // The auto-clear time in force here is 1000 ms and the comparison is inclusive: 999 ms is
    // still active, 1000 ms is not. The query in between does not restart the time.
    clock.advance(999ms);
    EXPECT_TRUE(is_joint_collision_active(ctx, 2, 7));
    clock.advance(1ms);
    EXPECT_FALSE(is_joint_collision_active(ctx, 2, 7));
    const auto& state = ctx.collision_state[2];
    EXPECT_FALSE(state.active[7]);
    EXPECT_FALSE(state.trigger_times[7].has_value());
    EXPECT_EQ(state.last_evaluated_sequence[7], 0u);
    EXPECT_EQ(state.violation_history[7], 0b1011u);  // the history stays
    EXPECT_FALSE(snapshot_active(2, 7));
    // Stays clear without a new trigger.
    clock.advance(5s);
    EXPECT_FALSE(is_joint_collision_active(ctx, 2, 7));
}

TEST_F(CollisionActiveTest, UsesTheStoredConfigurationsAutoClearTime) {
    // Only the context's configuration changes, not ctx.auto_clear_table, so the lapse at 250 ms
    // shows which of the two this query goes by.
    ctx.collision_config[2].auto_clear_time_ms = 250;
    trigger(2, 0);
    clock.advance(250ms);
    EXPECT_FALSE(is_joint_collision_active(ctx, 2, 0));
}

TEST_F(CollisionActiveTest, ZeroAutoClearOrNoTriggerTimeKeepsTheJointActiveUntilReset) {
    ctx.collision_config[3].auto_clear_time_ms = 0;
    trigger(3, 1);
    ctx.collision_state[3].active[2] = true;  // active without a trigger time
    clock.advance(24h);
    EXPECT_TRUE(is_joint_collision_active(ctx, 3, 1));
    // With a nonzero time set, only the absent trigger time can keep joint 2 active. Joint 1 had
    // to be queried before this line, as its trigger is 24 hours old.
    ctx.collision_config[3].auto_clear_time_ms = 1000;
    EXPECT_TRUE(is_joint_collision_active(ctx, 3, 2));
    reset_collision_state(ctx, 3);
    EXPECT_FALSE(is_joint_collision_active(ctx, 3, 1));
    EXPECT_FALSE(is_joint_collision_active(ctx, 3, 2));
}

TEST_F(CollisionActiveTest, IgnoresWhetherProtectionIsEnabledAndIdsOutOfRange) {
    ctx.collision_config[1].enable = false;
    trigger(1, 20);
    EXPECT_TRUE(is_joint_collision_active(ctx, 1, 20));
    // Joint 20 and slave 247 are the last valid ids; anything above reads as not active instead of
    // indexing past the tables.
    EXPECT_FALSE(is_joint_collision_active(ctx, 1, 21));
    EXPECT_FALSE(is_joint_collision_active(ctx, 248, 0));
    EXPECT_FALSE(is_joint_collision_active(ctx, 255, 65535));
}

TEST_F(CollisionActiveTest, ResetClearsOneSlaveWholeAndKeepsItsConfiguration) {
    ctx.collision_config[4].auto_clear_time_ms = 0;
    ctx.collision_config[4].enable = true;
    // The time is stored in both the configuration and the table, and the reset must leave both at
    // 0.
    set_auto_clear_time_ms(*ctx.auto_clear_table, 4, 0);
    trigger(4, 0);
    trigger(4, 9);
    // Slave 5 uses the same joint number, so a reset reaching beyond its own slave would show.
    trigger(5, 9);
    auto& state = ctx.collision_state[4];
    state.sampling_period_avg_ms = 3.0f;
    state.last_sample = clock.now();
    state.last_sampled_sequence = 17;

    reset_collision_state(ctx, 4);
    EXPECT_EQ(state.active, (std::array<bool, kJointCount>{}));
    // Unlike a lapse, which keeps the violation history, a reset wipes it.
    EXPECT_EQ(state.violation_history, (std::array<uint32_t, kJointCount>{}));
    EXPECT_EQ(state.last_evaluated_sequence, (std::array<uint64_t, kJointCount>{}));
    EXPECT_FALSE(state.trigger_times[9].has_value());
    // The average goes back to its starting value of 16.7, not to 0.
    EXPECT_EQ(state.sampling_period_avg_ms, 16.7f);
    EXPECT_FALSE(state.last_sample.has_value());
    EXPECT_EQ(state.last_sampled_sequence, 0u);
    EXPECT_FALSE(snapshot_active(4, 0));
    EXPECT_FALSE(snapshot_active(4, 9));
    EXPECT_TRUE(ctx.collision_config[4].enable);
    EXPECT_EQ(ctx.collision_config[4].auto_clear_time_ms, 0u);
    EXPECT_EQ(get_auto_clear_time_ms(*ctx.auto_clear_table, 4), 0u);
    // The other slave is untouched.
    EXPECT_TRUE(ctx.collision_state[5].active[9]);
    EXPECT_TRUE(snapshot_active(5, 9));
}

TEST_F(CollisionActiveTest, ResetOfASlaveWithoutATableEntryChangesNothing) {
    // Slave 247 is the last row, the one that would be hit if an id out of range were pulled back
    // to the end of the table.
    trigger(247, 3);
    reset_collision_state(ctx, 248);
    reset_collision_state(ctx, 255);
    EXPECT_TRUE(ctx.collision_state[247].active[3]);
    EXPECT_TRUE(snapshot_active(247, 3));
}

TEST_F(CollisionActiveTest, SnapshotReadsAndTheContextTestAgreeAfterALapse) {
    trigger(6, 4);
    clock.advance(1500ms);
    // The Python-side read clears the snapshot first; the context copy follows at its next test.
    EXPECT_FALSE(read_collision_active(*ctx.collision_snapshot, *ctx.auto_clear_table, 6, 4));
    EXPECT_TRUE(ctx.collision_state[6].active[4]);
    EXPECT_FALSE(is_joint_collision_active(ctx, 6, 4));
    EXPECT_FALSE(ctx.collision_state[6].active[4]);
}

}  // namespace
}  // namespace talu7
