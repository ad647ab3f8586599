/*
 * Tests of detect_collision, which compares a planned joint position with measured telemetry and
 * answers a hit with a protective hand command. The first fixture puts samples straight into the
 * status cache under a fake clock, so thresholds, debounce and sample age can be set exactly. The
 * second runs over a simulated hand on a pseudo-terminal, with injected faults and obstacles, and
 * also covers whole moves. A typical test enables protection, supplies a sample or a stall, runs
 * the check, then examines the result, the joint's active mark, the log lines and the writes.
 * Marks and violation history live in the device context and carry over between calls, so tests
 * with several rounds reset them.
 */
#include "orvik/api/talu7_trajectory_collision.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <vector>

#include "device_fixture.hpp"
#include "native/support/log_capture.hpp"
#include "orvik/api/talu7_trajectory_moves.hpp"
#include "orvik/api/talu7_trajectory_planning.hpp"
#include "pty_hand_fixture.hpp"
#include "sim/fake_clock.hpp"

using namespace std::chrono_literals;

namespace talu7 {
namespace {

// The borrowed lists of one detect_collision call (they live to the call's end).
std::vector<uint16_t> joints(std::initializer_list<uint16_t> list) {
    return list;
}
std::vector<float> floats(std::initializer_list<float> list) {
    return list;
}

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Collision protection on telemetry the test places in the status cache, on
// the fake clock.
class CollisionTest : public test::DeviceFixture {
  protected:
    sim::FakeClock clock;

    // Thresholds and the maximum sample age keep their defaults. A debounce of 0 makes a single
    // violating sample enough to trigger.
    void protect(CollisionDetectionSource source, uint32_t debounce_ms,
                 CollisionProtectionStrategy strategy = CollisionProtectionStrategy::SoftStop) {
        auto& config = ctx.collision_config[kSlave];
        config.enable = true;
        config.source = static_cast<uint8_t>(source);
        config.debounce_time_ms = debounce_ms;
        config.strategy = static_cast<uint8_t>(strategy);
    }
    // A new telemetry sample: joint j at position p[j], current and status as given.
    void sample(uint16_t joint, float position, float current = 0.0f, uint16_t status = 0) {
        Talu7MotorStatusData data;
        data.statuses.assign(21, 0);
        data.velocities.assign(21, 0.0f);
        data.positions.assign(21, 0.0f);
        // Each joint gets its own position, 0.5 for joint 0 up to 20.5 for joint 20, so a hold
        // command that mixed up joints would show. These values are exact in float, which allows
        // plain equality checks later.
        for (int j = 0; j < 21; ++j) data.positions[j] = 0.5f + static_cast<float>(j);
        data.currents.assign(21, 0.0f);
        data.positions[joint] = position;
        data.currents[joint] = current;
        data.statuses[joint] = status;
        // Copied only after the joint's flag is set, so that errors carries the same flag.
        data.errors = data.statuses;
        // Every call counts as a new sample even with equal values, which the debounce tests rely
        // on.
        ctx.update_motor_status_cache(kSlave, data);
    }
    // Judges joint 3 planned at 0 degrees (and joint 7 at its measured position).
    bool detect(bool drag = false) {
        // The argument order after the joints is kp, kd, planned positions. With joint 3 planned
        // at 0, its sampled position is also its error in degrees; joint 7 is planned at 7.5,
        // exactly where sample leaves it, so its error is 0. The check must finish inside this
        // expression, because the borrowed lists are destroyed at its end.
        return run(detect_collision(ctx, kSlave, joints({3, 7}), floats({2.5f, 3.0f}),
                                    floats({0.4f, 0.5f}), floats({0.0f, 7.5f}), drag));
    }
    size_t status_reads() const {
        size_t n = 0;
        // The comparison adds 1 or 0 per request, so this counts the function 4 requests to
        // address 2030, the telemetry reads that reach the hand.
        for (const auto& r : hand.requests()) n += r.function == 4 && r.address == 2030;
        return n;
    }
};

// Protection is left off by not calling protect, while error, current and status flag are all far
// into triggering range.
TEST_F(CollisionTest, DisabledProtectionReadsNothingAndNeverTriggers) {
    sample(3, 90.0f, 5000.0f, 0x100);
    EXPECT_FALSE(detect());
    // With an empty cache an enabled check would have to fetch telemetry, so the absence of
    // requests shows that the enable flag is decided first.
    ctx.motor_status_cache[kSlave].reset();
    EXPECT_FALSE(detect());
    EXPECT_TRUE(hand.requests().empty());
}

TEST_F(CollisionTest, EachSourceJudgesItsOwnSignalsWithStrictThresholds) {
    using Src = CollisionDetectionSource;
    // The source is a plain byte so that a value outside the enum, such as 7, can be tried.
    struct Case {
        uint8_t source;
        float error;
        float current;
        uint16_t status;
        bool triggers;
    };
    const uint8_t sw = static_cast<uint8_t>(Src::SoftwareOnly);
    const uint8_t hw = static_cast<uint8_t>(Src::HardwareOnly);
    const uint8_t hybrid = static_cast<uint8_t>(Src::Hybrid);
    // The rows sit on both sides of each limit: 15.0 degrees and 800 mA do not trigger, 15.01 and
    // 800.5 do, and a negative current counts by its size. Status 0x0100 triggers where it is
    // read, while 0x00FF, with every lower bit set, does not. Hybrid triggers on either kind of
    // signal alone.
    const Case cases[] = {
        {sw, 15.0f, 0.0f, 0, false},
        {sw, 0.0f, -800.0f, 0, false},
        {sw, 15.01f, 0.0f, 0, true},
        {sw, 0.0f, -800.5f, 0, true},
        {sw, 0.0f, 0.0f, 0x100, false},
        {hw, 0.0f, 0.0f, 0x0100, true},
        {hw, 0.0f, 0.0f, 0x00FF, false},
        {hw, 100.0f, 5000.0f, 0, false},
        {hybrid, 0.0f, 0.0f, 0x0100, true},
        {hybrid, 16.0f, 0.0f, 0, true},
        {hybrid, 1.0f, 10.0f, 0x00FF, false},
        {7, 0.0f, 0.0f, 0x0100, true},  // an unknown source reads the stall flag only
        {7, 100.0f, 0.0f, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "source " << int(c.source) << " error " << c.error
                                          << " current " << c.current << " status " << c.status);
        // Clears the mark of the row before, so that active[3] reflects this row alone.
        reset_collision_state(ctx, kSlave);
        protect(static_cast<Src>(c.source), 0);
        sample(3, c.error, c.current, c.status);
        EXPECT_EQ(detect(), c.triggers);
        EXPECT_EQ(ctx.collision_state[kSlave].active[3], c.triggers);
    }
}

TEST_F(CollisionTest, ATriggerIsLoggedMarkedAndAnsweredWithOneHandCommand) {
    protect(CollisionDetectionSource::Hybrid, 0);
    sample(3, 20.0f, -120.0f, 0x100);
    testing::LogCapture logs;
    ASSERT_TRUE(detect());
    // ElementsAre also fixes the order and the number of warnings: the detection line first, then
    // the strategy line, and nothing else.
    EXPECT_THAT(logs.messages(kTalu7TrajectoryTarget, log::Level::Warn),
                ElementsAre("Collision/Stall detected on Slave 1, Joint 3! Error: 20.00 deg, "
                            "Current: -120.00 mA. Stall flag: true",
                            "Collision strategy: SoftStop. Setting low stiffness stabilizing hold "
                            "on [3]."));
    const auto& state = ctx.collision_state[kSlave];
    EXPECT_TRUE(state.active[3]);
    // Exact equality works because the fake clock does not move between detection and this check.
    EXPECT_EQ(state.trigger_times[3], clock.now());
    // Joint 7 was judged in the same call but had no error, so only the offending joint is marked,
    // although the command covers the whole hand.
    EXPECT_FALSE(state.active[7]);
    // The shared snapshot must carry the same mark and time as the state, or its readers would
    // miss the collision.
    EXPECT_TRUE(ctx.collision_snapshot->rows[kSlave][3].active);
    EXPECT_EQ(ctx.collision_snapshot->rows[kSlave][3].trigger_time, clock.now());
    ASSERT_EQ(writes().size(), 1u);
    EXPECT_EQ(writes()[0].address, 1100);
    // 105 is 21 joints times five values each: position, velocity, torque, kp and kd.
    EXPECT_EQ(writes()[0].count, 105);

    // A drag stream's trigger adds its own line.
    reset_collision_state(ctx, kSlave);
    sample(3, 20.0f, 0.0f, 0x100);
    // Drops the first trigger's lines, so the match below can only come from the drag call.
    logs.clear();
    ASSERT_TRUE(detect(true));
    EXPECT_THAT(logs.messages(kTalu7TrajectoryTarget, log::Level::Warn),
                Contains("Collision/Stall marked active for drag joints [3]; executing protection "
                         "command SoftStop to lock at stall position."));
}

TEST_F(CollisionTest, TheProtectiveCommandHoldsTheMeasuredPositionsWithTheStrategysGains) {
    using S = CollisionProtectionStrategy;
    struct Case {
        uint8_t strategy;
        float kp, kd;  // of every joint but the listed ones
        bool listed_keep_gains;
        const char* line;
    };
    // SoftStop and ZeroForce give all 21 joints the same gains. HoldActual keeps the caller's
    // gains on the judged joints, 2.5 and 0.4 on joint 3 and 3.0 and 0.5 on joint 7, and puts 1.0
    // and 0.1 on the rest. The unknown strategy 9 behaves and logs as HoldActual.
    const Case cases[] = {
        {static_cast<uint8_t>(S::SoftStop), 1.0f, 0.2f, false,
         "Collision strategy: SoftStop. Setting low stiffness stabilizing hold on [3]."},
        {static_cast<uint8_t>(S::ZeroForce), 0.0f, 0.0f, false,
         "Collision strategy: ZeroForce. Relaxing joints after collision on [3]."},
        {static_cast<uint8_t>(S::HoldActual), 1.0f, 0.1f, true,
         "Collision strategy: HoldActual. Holding current positions after collision on [3]."},
        {9, 1.0f, 0.1f, true,
         "Collision strategy: HoldActual. Holding current positions after collision on [3]."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.strategy));
        reset_collision_state(ctx, kSlave);
        // Without this, has_value below could be satisfied by targets left from the previous
        // strategy.
        model.clear_mit_targets();
        protect(CollisionDetectionSource::HardwareOnly, 0, static_cast<S>(c.strategy));
        sample(3, 33.25f, 0.0f, 0x100);
        testing::LogCapture logs;
        ASSERT_TRUE(detect());
        EXPECT_THAT(logs.messages(kTalu7TrajectoryTarget, log::Level::Warn), Contains(c.line));
        for (uint16_t j = 0; j < 21; ++j) {
            SCOPED_TRACE(j);
            const auto t = model.mit_target(kSlave, j);
            ASSERT_TRUE(t.has_value());
            // Joint 3 is held at its measured 33.25, not at the planned 0, so the command does not
            // push on towards the plan.
            EXPECT_EQ(t->position, j == 3 ? 33.25f : 0.5f + j);
            EXPECT_EQ(t->velocity, 0.0f);
            EXPECT_EQ(t->torque, 0.0f);
            float kp = c.kp, kd = c.kd;
            if (c.listed_keep_gains && j == 3) kp = 2.5f, kd = 0.4f;
            if (c.listed_keep_gains && j == 7) kp = 3.0f, kd = 0.5f;
            EXPECT_FLOAT_EQ(t->kp, kp);
            EXPECT_FLOAT_EQ(t->kd, kd);
        }
    }
}

TEST_F(CollisionTest, DebounceCountsViolatingSamplesInASlidingWindow) {
    protect(CollisionDetectionSource::SoftwareOnly, 100);  // n = 6, window 12 at 16.7 ms
    testing::LogCapture logs;
    // One step of 16.7 ms equals the starting average period, so the average stays put and the 6
    // of 12 rule does not shift during the test.
    const auto next = [&](bool violating) {
        clock.advance(16700us);
        sample(3, violating ? 20.0f : 0.0f);
        return detect();
    };
    // Seven clean samples and the five violating ones below fill the window of 12 exactly. The
    // sixth violation pushes out one clean sample, leaving 6 of 12, the density in the log line.
    for (int i = 0; i < 7; ++i) EXPECT_FALSE(next(false)) << i;
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(next(true)) << i;  // 5 of the last 12
    EXPECT_NEAR(ctx.collision_state[kSlave].sampling_period_avg_ms, 16.7f, 0.01f);
    EXPECT_TRUE(next(true));  // the 6th
    EXPECT_THAT(logs.messages(kTalu7TrajectoryTarget, log::Level::Warn),
                Contains("Collision/Stall detected on Slave 1, Joint 3! Error: 20.00 deg, Current: "
                         "0.00 mA. Stall flag: false. Density: 6/12 samples in sliding window"));
    // The history starts again from nothing.
    EXPECT_EQ(ctx.collision_state[kSlave].violation_history[3], 0u);
    // If the trigger had kept the history, the first of these samples would make 7 of 12 and fire
    // at once. Five must pass quietly again.
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(next(true)) << i;
    EXPECT_TRUE(next(true));
}

TEST_F(CollisionTest, EachSampleIsJudgedOncePerJoint) {
    // 10 ms is shorter than one 16.7 ms period, yet a single violation is still not enough once a
    // debounce is set.
    protect(CollisionDetectionSource::SoftwareOnly, 10);  // 2 of the last 4
    sample(3, 20.0f);
    EXPECT_FALSE(detect());
    EXPECT_FALSE(detect());  // the same sample again: not counted twice
    EXPECT_EQ(ctx.collision_state[kSlave].violation_history[3], 1u);
    clock.advance(10ms);
    sample(3, 20.0f);
    EXPECT_TRUE(detect());
}

TEST_F(CollisionTest, CachedTelemetryIsReusedUpToItsMaximumAge) {
    protect(CollisionDetectionSource::SoftwareOnly, 100);
    sample(3, 0.0f);
    // The limit is inclusive: a sample aged exactly 50 ms is still used, and at 51 ms the hand is
    // read.
    clock.advance(50ms);
    detect();
    EXPECT_EQ(status_reads(), 0u);
    clock.advance(1ms);
    detect();
    EXPECT_EQ(status_reads(), 1u);
    // The fresh read is now the cached sample.
    EXPECT_EQ(ctx.collision_state[kSlave].last_sampled_sequence,
              ctx.motor_status_cache[kSlave]->sequence);
}

TEST_F(CollisionTest, TheSamplingPeriodAverageTakesPeriodsClampedToTwoAndFiveHundredMs) {
    protect(CollisionDetectionSource::SoftwareOnly, 100);
    auto& state = ctx.collision_state[kSlave];
    sample(3, 0.0f);
    detect();  // the first sample only notes its time
    EXPECT_FLOAT_EQ(state.sampling_period_avg_ms, 16.7f);
    clock.advance(1ms);
    sample(3, 0.0f);
    detect();
    // The new period has a weight of 0.2. The 1 ms gap counts as 2 ms, giving 0.4 + 13.36 = 13.76.
    // The 2 s gap later counts as 500 ms, giving 100 + 11.008 = 111.008.
    const float after_fast = 0.2f * 2.0f + 0.8f * 16.7f;
    EXPECT_FLOAT_EQ(state.sampling_period_avg_ms, after_fast);
    clock.advance(2s);
    ctx.collision_config[kSlave].max_cached_status_age_ms = 10'000;
    sample(3, 0.0f);
    detect();
    EXPECT_FLOAT_EQ(state.sampling_period_avg_ms, 0.2f * 500.0f + 0.8f * after_fast);
}

TEST_F(CollisionTest, BadInputAndFailedReadsCountAsNoCollision) {
    protect(CollisionDetectionSource::HardwareOnly, 0);
    testing::LogCapture logs;
    EXPECT_FALSE(
        run(detect_collision(ctx, 250, joints({3}), floats({1}), floats({1}), floats({0}), false)));
    EXPECT_FALSE(run(detect_collision(ctx, kSlave, joints({3, 4}), floats({1}), floats({1, 1}),
                                      floats({0}), false)));
    // No sample is placed in this test, so the check has to read from the hand, and that read is
    // made to fail. The two calls before it are rejected on their arguments.
    front.fail_next("bus unplugged");
    EXPECT_FALSE(detect());
    const auto warnings = logs.messages(kTalu7TrajectoryTarget, log::Level::Warn);
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_EQ(warnings[0], "Collision detection skipped: invalid slave_id 250");
    EXPECT_EQ(warnings[1],
              "Collision detection skipped: active_joints length 2 does not match "
              "planned_positions length 1, kp 1, or kd 2");
    EXPECT_THAT(warnings[2], ::testing::StartsWith("Collision detection: telemetry read failed: "));
    EXPECT_TRUE(writes().empty());
    EXPECT_FALSE(ctx.collision_state[kSlave].active[3]);
}

// A writer that outlasts the command's deadline, or fails.
class ProtectiveWriterOverride {
  public:
    explicit ProtectiveWriterOverride(ProtectiveCommandWriter writer) {
        set_protective_command_writer_for_testing(std::move(writer));
    }
    ~ProtectiveWriterOverride() { set_protective_command_writer_for_testing(nullptr); }
};

TEST_F(CollisionTest, ALateOrFailedProtectiveCommandIsLoggedAndTheJointStaysMarked) {
    protect(CollisionDetectionSource::HardwareOnly, 0);
    {
        ProtectiveWriterOverride slow([](DeviceContext&, uint8_t, std::vector<float>,
                                         std::vector<float>,
                                         std::vector<float>) -> asio::awaitable<Result<void>> {
            co_await sleep_for(2s);
            co_return ok();
        });
        sample(3, 0.0f, 0.0f, 0x100);
        testing::LogCapture logs;
        const auto begun = std::chrono::steady_clock::now();
        EXPECT_TRUE(detect());
        // Real time is measured here. The writer sleeps for 2 s, so returning within 1.5 s shows
        // that the check gave up at its deadline instead of waiting.
        EXPECT_LT(std::chrono::steady_clock::now() - begun, 1500ms);
        EXPECT_THAT(logs.messages(kTalu7TrajectoryTarget, log::Level::Warn),
                    Contains("Collision protection command SoftStop timed out after 120ms; "
                             "collision_active remains set and control loop will handle "
                             "transition"));
        EXPECT_TRUE(ctx.collision_state[kSlave].active[3]);
    }
    {
        ProtectiveWriterOverride failing([](DeviceContext&, uint8_t, std::vector<float>,
                                            std::vector<float>,
                                            std::vector<float>) -> asio::awaitable<Result<void>> {
            co_return fail("exception code 4");
        });
        // The slow round left joint 3 marked; without a reset, the last check would pass even if
        // the failed command had set no mark.
        reset_collision_state(ctx, kSlave);
        sample(3, 0.0f, 0.0f, 0x100);
        testing::LogCapture logs;
        EXPECT_TRUE(detect());
        EXPECT_THAT(logs.messages(kTalu7TrajectoryTarget, log::Level::Warn),
                    Contains("Collision protection command SoftStop failed after marking "
                             "collision_active: exception code 4"));
        EXPECT_TRUE(ctx.collision_state[kSlave].active[3]);
    }
}

// --- over the pseudo-terminal --------------------------------------------------------------------

class CollisionOnTheLink : public test::PtyHandFixture {
  protected:
    // The strategy is left at its default, which the expected log text shows to be SoftStop.
    void protect(CollisionDetectionSource source, uint32_t debounce_ms) {
        auto& config = ctx().collision_config[kSlave];
        config.enable = true;
        config.source = static_cast<uint8_t>(source);
        config.debounce_time_ms = debounce_ms;
    }
};

TEST_F(CollisionOnTheLink, ASlowProtectiveCommandIsLoggedWithItsDuration) {
    protect(CollisionDetectionSource::HardwareOnly, 0);
    dynamics.force_stall(kSlave, 3, true);
    // The 70 ms delay is meant to fall below the 120 ms deadline, so the command completes and is
    // reported as slow, not as timed out.
    hand.inject({sim::FaultKind::LateReply, 4, 70ms, 1, 1, uint16_t{1100}});
    testing::LogCapture logs;
    EXPECT_TRUE(run(detect_collision(ctx(), kSlave, joints({3}), floats({1}), floats({0.1f}),
                                     floats({0}), false)));
    const auto warnings = logs.messages(kTalu7TrajectoryTarget, log::Level::Warn);
    ASSERT_FALSE(warnings.empty());
    int ms = 0;
    // sscanf returns 1 only if the fixed text matches up to the number and the number is read, so
    // this checks the wording as well.
    ASSERT_EQ(std::sscanf(warnings.back().c_str(),
                          "Collision protection command SoftStop completed slowly in %dms", &ms),
              1)
        << warnings.back();
    EXPECT_GE(ms, 60);
}

TEST_F(CollisionOnTheLink, AShortStatusReplyCountsAsAFailedRead) {
    protect(CollisionDetectionSource::HardwareOnly, 0);
    // The stall is real in the simulation, so a false result comes from the unusable reply and not
    // from a healthy joint.
    dynamics.force_stall(kSlave, 3, true);
    hand.inject({sim::FaultKind::ShortRead, 4, 0ms, 10, 1, uint16_t{2030}});
    testing::LogCapture logs;
    EXPECT_FALSE(run(detect_collision(ctx(), kSlave, joints({3}), floats({1}), floats({0.1f}),
                                      floats({0}), false)));
    const auto warnings = logs.messages(kTalu7TrajectoryTarget, log::Level::Warn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0], ::testing::StartsWith("Collision detection: telemetry read failed: "));
    EXPECT_FALSE(ctx().collision_state[kSlave].active[3]);
    EXPECT_EQ(requests_to(1100), 0u);
}

TEST_F(CollisionOnTheLink, AHandMoveIntoAnObstacleStopsWithOneProtectiveCommand) {
    protect(CollisionDetectionSource::SoftwareOnly, 0);
    // Joint 9 cannot pass 20 degrees, so the error exceeds 15 once the plan is beyond 35, well
    // before the 60 it aims for.
    dynamics.set_obstacle(kSlave, 9, 20.0f);
    std::vector<float> targets(21, 0.0f);
    targets[9] = 60.0f;
    const auto begun = std::chrono::steady_clock::now();
    ASSERT_TRUE(run(move_hand_and_wait(shared, kSlave, targets, 1.0f, 0.01f, 1.0f, 0.1f)).ok());
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 900ms);  // stopped early
    const auto blocks = dynamics.commands_to(1100);
    size_t protective = 0;
    // A kd of 0.2 on joint 0 marks a SoftStop block, since the move itself is given 0.1.
    for (const auto& r : blocks) protective += r.find(0)->kd == 0.2f;
    EXPECT_EQ(protective, 1u);
    ASSERT_FALSE(blocks.empty());
    EXPECT_EQ(blocks.back().find(0)->kd, 0.2f);  // nothing after it
    // The last command holds joint 9 where the obstacle stopped it, not at its target of 60.
    EXPECT_EQ(blocks.back().find(9)->position, 20.0f);
    EXPECT_TRUE(ctx().collision_state[kSlave].active[9]);
}

// This kind of move is not guarded, even with protection enabled: it sends nothing to 1100 and
// ends by holding 60 while the joint stands at 20, an error of 40 degrees with no mark set.
TEST_F(CollisionOnTheLink, AFingerMoveWithJointGainsRunsThroughAnObstacle) {
    protect(CollisionDetectionSource::SoftwareOnly, 0);
    dynamics.set_obstacle(kSlave, 9, 20.0f);
    ASSERT_TRUE(run(wait_for_move(on_runtime([&] {
                    return spawn_move_finger_with_joint_gains(shared, kSlave, 2, {0, 60, 0, 0},
                                                              0.3f, 0.01f, {1, 1, 1, 1},
                                                              {0.1f, 0.1f, 0.1f, 0.1f});
                }))).ok());
    EXPECT_TRUE(dynamics.commands_to(1100).empty());
    EXPECT_EQ(dynamics.commands_to(1520).back().find(9)->position, 60.0f);  // its hold
    EXPECT_EQ(dynamics.position(kSlave, 9), 20.0f);
    EXPECT_FALSE(ctx().collision_state[kSlave].active[9]);
}

}  // namespace
}  // namespace talu7
