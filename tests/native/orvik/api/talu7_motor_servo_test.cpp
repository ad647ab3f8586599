/*
 * Drives the servo steps for one joint, a finger, the thumb and the whole hand against a simulated
 * hand, and checks what reaches it with no filter, a first-order filter and a second-order filter.
 * A test sets the filter fields in ctx, runs a step, then looks at the target held by the model,
 * the requests the hand took and the filter state kept in ctx per slave. That state outlives a
 * step, so later expected numbers build on earlier ones and the order of steps within a test
 * matters. The last test swaps the fake clock for a timed stream over a pseudo-terminal.
 */
#include "orvik/api/talu7_motor_servo.hpp"

#include <cmath>
#include <limits>

#include "device_fixture.hpp"
#include "modbus/rtu_client.hpp"
#include "native/support/lost_reply_stream.hpp"
#include "pty_hand_fixture.hpp"
#include "sim/fake_clock.hpp"

using namespace std::chrono_literals;

namespace talu7 {
namespace {

// NaN equals nothing, itself included, so an EXPECT_EQ on a joint that was never commanded fails
// instead of matching by chance.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

class ServoSteps : public test::DeviceFixture {
  protected:
    // The second-order filter integrates over the time since the last step. Advancing this clock
    // by hand makes that time an exact number that the expected values can be computed from.
    sim::FakeClock clock;

    // Velocity comes last here because few tests set it, whereas servo_joint takes it before the
    // gains. The default gains are nonzero, so a plain step counts as a driven one for the
    // collision check.
    Result<void> step(uint16_t joint, float target, float kp = 1.0f, float kd = 0.1f,
                      float velocity = 0.0f) {
        return run(servo_joint(ctx, kSlave, joint, target, velocity, kp, kd));
    }
    // The position the hand was last told for `joint` (NaN when never told).
    float commanded(uint16_t joint) const {
        const auto t = model.mit_target(kSlave, joint);
        return t ? t->position : kNaN;
    }
    // Counts reads of the measured motor status. A filter needs one to seed its state, so the
    // count tells whether a step created state or reused it.
    size_t status_reads() const {
        size_t n = 0;
        for (const auto& r : hand.requests()) n += r.function == 4 && r.address == 2030;
        return n;
    }
    // Modes 0 and 1 both blend with alpha; they part ways at alpha 1, where mode 1 still creates
    // its state.
    void use_first_order(uint8_t mode, float alpha) {
        ctx.servo_filter_mode = mode;
        ctx.servo_lpf_alpha = alpha;
    }
    void use_second_order(float omega) {
        ctx.servo_filter_mode = 2;
        ctx.servo_damping_omega = omega;
    }
};

// --- without a filter -------------------------------------------------------------------------

TEST_F(ServoSteps, UnfilteredJointStepSendsTheClampedTargetWithTheCallersVelocity) {
    ASSERT_TRUE(step(5, 40.0f, 1.0f, 0.1f, 30.0f).ok());
    const auto w = writes();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].address, 1050);
    // Joint first, then values in hundredths: kp 1.0 is 100, kd 0.1 is 10, 40 degrees is 4000 and
    // velocity 30 is 3000. The closing 0 is the torque.
    EXPECT_EQ(w[0].values, (std::vector<uint16_t>{5, 100, 10, 4000, 3000, 0}));
    EXPECT_EQ(status_reads(), 0u);

    ASSERT_TRUE(step(5, 85.0f + 30.0f).ok());  // 30 degrees past the cached maximum
    EXPECT_EQ(commanded(5), 85.0f);
}

TEST_F(ServoSteps, EveryStepEndsARunningTrajectoryExceptABadFingerIndex) {
    // Starting from 10 rather than 0 shows that a step adds one to the counter and does not set it
    // to a fixed value.
    ctx.trajectory_session = 10;
    EXPECT_TRUE(step(0, 1.0f).ok());
    EXPECT_EQ(ctx.trajectory_session, 11u);

    // The counter moves before the joint is validated, so even a refused step ends the trajectory.
    auto bad_joint = step(21, 1.0f);
    EXPECT_EQ(bad_joint.error().message(), "joint_id must be 0..20");
    EXPECT_EQ(ctx.trajectory_session, 12u);

    auto short_positions =
        run(servo_hand(ctx, kSlave, std::vector<float>(20), std::vector<float>(21), 1, 0));
    EXPECT_EQ(short_positions.error().message(), "target_positions must have 21 elements");
    auto short_velocities =
        run(servo_hand(ctx, kSlave, std::vector<float>(21), std::vector<float>(20), 1, 0));
    EXPECT_EQ(short_velocities.error().message(), "target_velocities must have 21 elements");
    EXPECT_EQ(ctx.trajectory_session, 14u);

    // 0 and 5 lie just outside 1..4. This check comes before the counter moves, which is why the
    // count stays at 14 below.
    for (uint16_t index : {0, 5}) {
        auto bad_finger = run(servo_finger(ctx, kSlave, index, {}, {}, {}, {}));
        EXPECT_EQ(bad_finger.error().message(), "finger_index must be 1..4");
    }
    EXPECT_EQ(ctx.trajectory_session, 14u);
    // The one write is from the first, valid step; the refused calls sent nothing.
    EXPECT_EQ(writes().size(), 1u);
}

TEST_F(ServoSteps, CollisionActiveJointsAreRefusedUnlessBothGainsAreZero) {
    mark_collision(kSlave, 6);
    ASSERT_TRUE(step(6, 10.0f, 0.0f, 0.0f).ok());
    // Gains are compared with zero within a tolerance, so rounding residue of either sign still
    // counts as no drive.
    ASSERT_TRUE(step(6, 10.0f, 1e-7f, -1e-7f).ok());
    // NaN must count as a nonzero gain: a comparison written the wrong way round would let it
    // through to a colliding joint.
    for (float kp : {0.5f, kNaN}) {
        auto refused = step(6, 10.0f, kp, 0.0f);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().message(), test::collision_message(kSlave, 6));
    }
    // The shapes that cover joint 6 refuse too; the thumb does not cover it.
    EXPECT_EQ(run(servo_hand(ctx, kSlave, std::vector<float>(21), std::vector<float>(21), 1, 0))
                  .error()
                  .message(),
              test::collision_message(kSlave, 6));
    // Fingers own four joints each, counted down from the pinky: finger 4 has 0..3, so finger 3
    // has 4..7, which includes joint 6.
    EXPECT_EQ(run(servo_finger(ctx, kSlave, 3, {}, {}, {1, 1, 1, 1}, {})).error().message(),
              test::collision_message(kSlave, 6));
    EXPECT_TRUE(run(servo_thumb(ctx, kSlave, {}, {}, {1, 1, 1, 1, 1}, {})).ok());
    // Two zero-gain steps, two refusals and the three wider shapes make 7; the refused calls count
    // as well.
    EXPECT_EQ(ctx.trajectory_session, 7u);
    // The two zero-gain steps and the thumb.
    EXPECT_EQ(writes().size(), 3u);
}

TEST_F(ServoSteps, HandStepRepeatsTheGainsAndSendsOneBlockWithoutRetry) {
    std::vector<float> targets(21), velocities(21);
    for (int j = 0; j < kJointCount; ++j) {
        targets[j] = static_cast<float>(j);
        // Velocities mirror the targets with the opposite sign, so swapping the two arrays or
        // shifting an index would show.
        velocities[j] = -static_cast<float>(j);
    }
    targets[0] = -40.0f;  // below Abd_MCP's -15
    ASSERT_TRUE(run(servo_hand(ctx, kSlave, targets, velocities, 2.0f, 0.5f)).ok());
    ASSERT_EQ(writes().size(), 1u);
    EXPECT_EQ(writes()[0].address, 1100);
    // Joint 0 is left out because its target gets clamped; it is checked after the loop.
    for (uint16_t j = 1; j < kJointCount; ++j) {
        const auto t = model.mit_target(kSlave, j);
        EXPECT_EQ(t->position, static_cast<float>(j));
        EXPECT_EQ(t->velocity, -static_cast<float>(j));
        EXPECT_EQ(t->kp, 2.0f);
        EXPECT_EQ(t->kd, 0.5f);
        EXPECT_EQ(t->torque, 0.0f);
    }
    EXPECT_EQ(commanded(0), -15.0f);
}

TEST_F(ServoSteps, FingerAndThumbStepsClampEachTargetWithItsOwnJoint) {
    ASSERT_TRUE(
        run(servo_finger(ctx, kSlave, 4, {-50, 90, 10, 20}, {1, 2, 3, 4}, {1, 1, 1, 1}, {})).ok());
    EXPECT_EQ(model.last_finger_mit_index(kSlave), 4);
    // Pinky (4) owns joints 0..3.
    EXPECT_EQ(commanded(0), -15.0f);
    EXPECT_EQ(commanded(1), 85.0f);
    EXPECT_EQ(commanded(2), 10.0f);
    EXPECT_EQ(model.mit_target(kSlave, 3)->velocity, 4.0f);

    // Thumb targets in parameter order; CMC_rotation stops at 50, CMC_flex at 115.
    ASSERT_TRUE(
        run(servo_thumb(ctx, kSlave, {120, 20, 30, 120, 120}, {}, {1, 1, 1, 1, 1}, {})).ok());
    // Three joints get 120 and end at 50, 110 and 115, so a limit taken from a neighbouring joint
    // would be noticed.
    EXPECT_EQ(commanded(16), 50.0f);
    EXPECT_EQ(commanded(17), 20.0f);
    EXPECT_EQ(commanded(18), 30.0f);
    EXPECT_EQ(commanded(19), 110.0f);
    EXPECT_EQ(commanded(20), 115.0f);
}

// --- first-order filter -----------------------------------------------------------------------

TEST_F(ServoSteps, FirstOrderStartsFromTheMeasuredPositionAndBlends) {
    use_first_order(0, 0.5f);
    model.set_motor_position(kSlave, 5, 10.0f);
    ASSERT_TRUE(step(5, 20.0f).ok());
    // Halfway from the measured 10 to 20 is 15; the next step goes halfway from 15 to 20, giving
    // 17.5.
    EXPECT_EQ(commanded(5), 15.0f);
    ASSERT_TRUE(step(5, 20.0f).ok());
    EXPECT_EQ(commanded(5), 17.5f);
    EXPECT_EQ(status_reads(), 1u);  // only to create the state
}

TEST_F(ServoSteps, AlphaOfOneFiltersNothingButModeOneStillCreatesTheState) {
    use_first_order(0, 1.0f);
    ASSERT_TRUE(step(5, 20.0f).ok());
    EXPECT_EQ(commanded(5), 20.0f);
    EXPECT_EQ(status_reads(), 0u);
    use_first_order(1, 1.0f);
    ASSERT_TRUE(step(5, 30.0f).ok());
    EXPECT_EQ(commanded(5), 30.0f);
    EXPECT_EQ(status_reads(), 1u);
}

TEST_F(ServoSteps, FirstOrderStateIsSharedByEveryShapeOfTheSlave) {
    use_first_order(1, 0.5f);
    ASSERT_TRUE(step(12, 40.0f).ok());  // index finger Abd_MCP... clamped to 15
    // The clamp comes before the blend: halfway from 0 to 15 is 7.5. Blending towards the raw 40
    // first would give 20, cut to 15.
    EXPECT_EQ(commanded(12), 7.5f);
    ASSERT_TRUE(run(servo_finger(ctx, kSlave, 1, {15, 0, 0, 0}, {}, {1, 1, 1, 1}, {})).ok());
    // The finger step continues from the 7.5 left by the joint step: 7.5 + 0.5 x (15 - 7.5) =
    // 11.25.
    EXPECT_EQ(commanded(12), 11.25f);
    EXPECT_EQ(status_reads(), 1u);
}

TEST_F(ServoSteps, NonFiniteTargetsAndAlphaNeverPoisonTheFirstOrderState) {
    use_first_order(1, 0.5f);
    model.set_motor_position(kSlave, 2, 10.0f);
    ASSERT_TRUE(step(2, 20.0f).ok());
    EXPECT_EQ(commanded(2), 15.0f);
    // NaN target: the joint holds its last output and the state stays finite.
    ASSERT_TRUE(step(2, kNaN).ok());
    EXPECT_EQ(commanded(2), 15.0f);
    EXPECT_EQ(ctx.servo_lpf_state[kSlave][2], 15.0f);
    ASSERT_TRUE(step(2, 20.0f).ok());
    EXPECT_EQ(commanded(2), 17.5f);

    // A NaN coefficient means no filtering, and the state is left as it was.
    ctx.servo_lpf_alpha = kNaN;
    ASSERT_TRUE(step(2, 40.0f).ok());
    EXPECT_EQ(commanded(2), 40.0f);
    ctx.servo_lpf_alpha = 0.5f;
    ASSERT_TRUE(step(2, 20.0f).ok());
    // Halfway from the kept 17.5 to 20. Had the unfiltered 40 been stored, this would be 30.
    EXPECT_EQ(commanded(2), 18.75f);
}

TEST_F(ServoSteps, AFailedStatusReadFailsTheFilteredStepAndSendsNothing) {
    use_first_order(1, 0.5f);
    front.fail_next("OSError: bus down");
    auto failed = step(2, 20.0f);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "CommError: Failed to perform bulk read for motor status");
    EXPECT_TRUE(writes().empty());
    EXPECT_EQ(ctx.trajectory_session, 1u);
    // No half-made entry may stay behind, or a later step would take it for a valid starting point
    // and skip the read.
    EXPECT_TRUE(ctx.servo_lpf_state.empty());

    use_second_order(20.0f);
    front.fail_next("OSError: bus down");
    EXPECT_FALSE(step(2, 20.0f).ok());
    EXPECT_EQ(ctx.servo_filter_clock.count(kSlave), 1u);  // the clock moved on regardless
    EXPECT_TRUE(ctx.servo_damped_state.empty());
}

// --- second-order filter ----------------------------------------------------------------------

// One semi-implicit step of the critically damped filter, as the hand's
// host-side filter defines it for a step small enough to be stable.
std::pair<float, float> damped_step(float x, float v, float target, float omega, float dt) {
    // The order matters: velocity is updated first and the new velocity then moves the position.
    // Using the old velocity would be a different, less stable scheme and would not match the
    // expected states.
    v = v + dt * (omega * omega * (target - x) - 2.0f * omega * v);
    x = x + dt * v;
    return {x, v};
}

TEST_F(ServoSteps, SecondOrderFirstStepUsesFiveMillisecondsFromTheMeasuredPosition) {
    use_second_order(20.0f);
    ASSERT_TRUE(step(3, 10.0f).ok());
    const auto [x, v] = ctx.servo_damped_state[kSlave][3];
    // With no earlier step the time is taken as 5 ms: v = 0.005 x 400 x 10 = 20, then x = 0.005 x
    // 20 = 0.1.
    EXPECT_FLOAT_EQ(x, 0.1f);
    EXPECT_FLOAT_EQ(v, 20.0f);
    // 0.005f x 20 is just below 0.1 in single precision, so the register truncates to 9.
    EXPECT_NEAR(commanded(3), 0.1f, 0.011f);
    EXPECT_EQ(status_reads(), 1u);
}

TEST_F(ServoSteps, SecondOrderStepTimeIsTheClampedTimeSinceTheLastStep) {
    use_second_order(5.0f);  // slow enough for a single integration step at every dt
    struct Case {
        std::chrono::nanoseconds gap;
        float dt;
    };
    // Step time is held to 1..50 ms: 200 ms is cut to 50, 100 us is raised to 1, and 20 and 50 ms
    // pass unchanged.
    const Case cases[] = {{200ms, 0.05f}, {100us, 0.001f}, {20ms, 0.02f}, {50ms, 0.05f}};
    ASSERT_TRUE(step(3, 10.0f).ok());
    auto [x, v] = damped_step(0.0f, 0.0f, 10.0f, 5.0f, 0.005f);
    for (const auto& c : cases) {
        clock.advance(c.gap);
        ASSERT_TRUE(step(3, 10.0f).ok());
        std::tie(x, v) = damped_step(x, v, 10.0f, 5.0f, c.dt);
        // The comparison is exact, so damped_step has to keep the same order of float operations
        // as the filter.
        EXPECT_EQ(ctx.servo_damped_state[kSlave][3], std::make_pair(x, v)) << c.dt;
    }
}

TEST_F(ServoSteps, SecondOrderStaysBoundedWhereASingleStepWouldDiverge) {
    // omega x dt = 1: a single semi-implicit step would command 10, 0, 20, -10, 40, ...
    struct Case {
        float omega;
        std::chrono::milliseconds gap;
    };
    // After the 50 ms cap, omega x dt is 1, 1 and 50, all of which need smaller inner steps.
    for (const Case c : {Case{20.0f, 200ms}, Case{1000.0f, 1ms}, Case{1000.0f, 50ms}}) {
        // A new context drops the filter state and step time of the previous case, so each case
        // starts from the measured position.
        DeviceContext fresh = DeviceContext::new_empty();
        std::swap(ctx, fresh);
        use_second_order(c.omega);
        model.clear_mit_targets();
        ASSERT_TRUE(step(3, 10.0f).ok());
        float previous = commanded(3);
        for (int i = 0; i < 60; ++i) {
            clock.advance(c.gap);
            ASSERT_TRUE(step(3, 10.0f).ok());
            const float now = commanded(3);
            // The slack is just over one register unit of 0.01 degrees, since truncation can make
            // a rising output look slightly lower.
            ASSERT_GE(now, previous - 0.011f) << "omega " << c.omega << " step " << i;
            ASSERT_LE(now, 10.0f) << "omega " << c.omega << " step " << i;
            previous = now;
        }
        EXPECT_NEAR(previous, 10.0f, 0.011f) << c.omega;
    }
}

TEST_F(ServoSteps, SecondOrderOutputIsClampedToTheJointLimitsAfterFiltering) {
    use_second_order(20.0f);
    model.set_motor_position(kSlave, 1, 100.0f);  // the hand sits beyond the cached 0..85
    ASSERT_TRUE(step(1, 80.0f).ok());
    // One 5 ms step gives v = -40 and x = 99.8, still above the limit, so the command is cut to
    // 85.
    EXPECT_EQ(commanded(1), 85.0f);
    EXPECT_GT(ctx.servo_damped_state[kSlave][1].first, 85.0f);  // the state itself is not cut
}

TEST_F(ServoSteps, NonFiniteTargetsAndOmegaNeverPoisonTheSecondOrderState) {
    use_second_order(20.0f);
    ASSERT_TRUE(step(3, 10.0f).ok());
    const auto before = ctx.servo_damped_state[kSlave][3];
    clock.advance(5ms);
    ASSERT_TRUE(step(3, kNaN).ok());
    EXPECT_EQ(ctx.servo_damped_state[kSlave][3], before);
    EXPECT_NEAR(commanded(3), 0.1f, 0.011f);

    ctx.servo_damping_omega = kNaN;
    ASSERT_TRUE(step(3, 30.0f).ok());
    // Without a usable omega the target passes straight through, and the state waits unchanged for
    // a valid one.
    EXPECT_EQ(commanded(3), 30.0f);
    EXPECT_EQ(ctx.servo_damped_state[kSlave][3], before);

    ctx.servo_damping_omega = 20.0f;
    clock.advance(5ms);
    ASSERT_TRUE(step(3, 10.0f).ok());
    // A 5 ms step from x = 0.1, v = 20 reaches about 0.28. Restarting from rest would give 0.1
    // again.
    EXPECT_GT(commanded(3), 0.2f);
    EXPECT_TRUE(std::isfinite(ctx.servo_damped_state[kSlave][3].second));
}

// --- a stream on the serial link ----------------------------------------------------------

class ServoStreamOnPty : public test::PtyHandFixture {};

TEST_F(ServoStreamOnPty, AHandStreamAt100HzKeepsItsTickAfterOneLostEcho) {
    // The echo of one call lost: that call takes its deadline, and the next
    // goes out at once, not after the late-reply window.
    constexpr auto kPeriod = 10ms;
    constexpr int kTicks = 30;
    // The target moves 0.1 degrees per tick, so the position held at the end tells which tick
    // arrived last.
    auto target = [](int i) { return 10.0f + 0.1f * static_cast<float>(i); };
    // About 110 ms; sitting out the late-reply window would take 310 ms.
    constexpr auto kCeiling = kRtuAttemptDeadline + kPeriod + 150ms;
    const auto longest =
        testing::quickest_stream_losing_one_reply(hand, kCeiling, kPeriod, kTicks, 10, [&](int i) {
            // The tick whose echo is lost must report success too, so a stream does not stop on
            // one missing reply.
            EXPECT_TRUE(run(servo_hand(ctx(), kSlave, std::vector<float>(kJointCount, target(i)),
                                       std::vector<float>(kJointCount, 0.0f), 1.0f, 0.1f))
                            .ok());
        });
    EXPECT_LT(longest, kCeiling) << longest.count() << " ms";
    const auto last = model.mit_target(kSlave, 0);
    ASSERT_TRUE(last.has_value());
    // The final tick asks for 10 + 0.1 x 29 = 12.9 degrees.
    EXPECT_NEAR(last->position, target(kTicks - 1), 0.01f);
}

}  // namespace
}  // namespace talu7
