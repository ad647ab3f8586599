/*
 * Checks the arithmetic behind teach and replay schedules and then whole runs on a simulated hand.
 * While teaching, the guide model moves joints along a script as the operation alternates status
 * reads with zero-gain commands; a replay sends given samples back with real gains, and both
 * finish with a hold command. The fixture records the writes, and the tests pick out block 1050
 * for a single joint or 1100 for the whole hand. Runs wait on the steady clock, so they take real
 * time.
 */
#include <gmock/gmock.h>

#include <cmath>
#include <limits>

#include "device_fixture.hpp"
#include "native/support/log_capture.hpp"
#include "orvik/api/talu7_motor_conversions.hpp"
#include "orvik/api/talu7_teach.hpp"
#include "orvik/api/talu7_trajectory_planning.hpp"
#include "sim/guide_model.hpp"

using namespace std::chrono_literals;
using ::testing::ElementsAre;

namespace talu7 {
namespace {

using Regs = std::vector<uint16_t>;
using SteadyClock = std::chrono::steady_clock;

// --- the schedule -----------------------------------------------------------------------------

TEST(TeachSchedule, SampleCountIsTheSinglePrecisionCeilingSaturating) {
    struct Case {
        float duration, dt;
        uint64_t samples;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // 1.0 / 0.3 is 3.33 and rounds up to 4. The quotient 1e-30 / 1e30 underflows to 0 in single
    // precision and gives 0 samples, where double precision would round up to 1. 3e19 exceeds the
    // 64-bit maximum of about 1.8e19 and saturates, as does an infinite quotient.
    for (const Case& c : {Case{1.0f, 0.3f, 4}, Case{1.0f, 0.1f, 10}, Case{0.5f, 1.0f, 1},
                          Case{1.0f, 1.0f, 1}, Case{1e-30f, 1e30f, 0}, Case{nan, 0.1f, 0},
                          Case{1e30f, 1e-30f, std::numeric_limits<uint64_t>::max()},
                          Case{3e19f, 1.0f, std::numeric_limits<uint64_t>::max()}}) {
        EXPECT_EQ(teach_sample_count(c.duration, c.dt), c.samples)
            << "duration " << c.duration << " dt " << c.dt;
    }
}

TEST(TeachSchedule, PeriodIsDtInWholeMicrosecondsTruncatedAndSaturated) {
    // 0.01f lies slightly below 0.01, so the product must round to 10000 in single precision
    // before it is cut; truncating a wider product would give 9999.
    EXPECT_EQ(step_period(0.01f), 10000us);
    EXPECT_EQ(step_period(0.3f), 300000us);
    EXPECT_EQ(step_period(1.5e-6f), 1us);
    // A tenth of a microsecond becomes a zero period, not an error.
    EXPECT_EQ(step_period(1e-7f), 0us);
    EXPECT_EQ(step_period(1e30f).count(), std::numeric_limits<int64_t>::max());
}

TEST(TeachSchedule, StepKEndsAtStartPlusKPlusOnePeriodsOrNowhere) {
    const SteadyClock::time_point start(1h);
    EXPECT_EQ(step_deadline(start, 10ms, 0), start + 10ms);
    EXPECT_EQ(step_deadline(start, 10ms, 99), start + 1s);  // no drift: from start, not from now
    EXPECT_EQ(step_deadline(start, std::chrono::microseconds::max(), 0), std::nullopt);
    // K is chosen so that k + 1 still fits in 64 bits; the overflow tested is that of the product
    // or the clock, not of the step number.
    EXPECT_EQ(step_deadline(start, 1us, std::numeric_limits<uint64_t>::max() - 1), std::nullopt);
    // Only 1 us is left before the clock's end, and the step needs 2.
    EXPECT_EQ(step_deadline(SteadyClock::time_point::max() - 1us, 2us, 0), std::nullopt);
}

// --- runs on the simulated hand ---------------------------------------------------------------

class TeachReplay : public test::DeviceFixture {
  protected:
    sim::GuideModel guide{hand};

    // The MIT writes of one block (1050 single joint, 1100 hand).
    std::vector<Regs> commands(uint16_t address) const {
        std::vector<Regs> out;
        for (const auto& w : writes()) {
            if (w.address == address) out.push_back(w.values);
        }
        return out;
    }
    size_t status_reads() const {
        size_t n = 0;
        // Function 4 at 2030 is the bulk status read, which teaching issues once per sample.
        for (const auto& r : hand.requests()) n += r.function == 4 && r.address == 2030 ? 1 : 0;
        return n;
    }
};

TEST_F(TeachReplay, TeachJointRecordsWhatTheGuidedJointReportsThenHoldsTheLastSample) {
    // The angle changes while the recording runs, so which values are sampled depends on timing;
    // the test therefore compares with what the model really served.
    guide.script(kSlave, 5, {{0, 10.0f}, {40, 30.0f}});
    auto recording = run(teach_joint(ctx, kSlave, 5, 0.005f, 0.02f));
    ASSERT_TRUE(recording.ok()) << recording.error().message();
    EXPECT_EQ(recording->size(), 4u);
    EXPECT_EQ(*recording, guide.served(kSlave, 5));
    EXPECT_EQ(status_reads(), 4u);
    const auto sent = commands(1050);
    ASSERT_EQ(sent.size(), 6u);  // limp, one per sample, hold
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(sent[i], (Regs{5, 0, 0, 0, 0, 0})) << i;
    // Register order is joint, kp, kd, position, velocity, torque, with gains and position in
    // hundredths: 100 and 20 are kp 1.0 and kd 0.2.
    EXPECT_EQ(sent[5], (Regs{5, 100, 20, float_to_centi_i16_saturating(recording->back()), 0, 0}));
}

TEST_F(TeachReplay, TeachHandRecordsFramesOfAllJointsAndHoldsThroughTheHandBlock) {
    guide.script(kSlave, 20, {{0, 50.0f}});
    auto frames = run(teach_hand(ctx, kSlave, 0.005f, 0.01f));
    ASSERT_TRUE(frames.ok()) << frames.error().message();
    ASSERT_EQ(frames->size(), 2u);
    for (const auto& frame : *frames) {
        ASSERT_EQ(frame.size(), 21u);
        EXPECT_EQ(frame[20], 50.0f);
    }
    const auto sent = commands(1100);
    // One limp command, one per sample for two samples, and the hold.
    ASSERT_EQ(sent.size(), 4u);
    // The hand block has five values for each of 21 joints and no joint id, hence 105; joint 20
    // starts at index 100.
    EXPECT_EQ(sent[0], Regs(105, 0));
    // Hold: kp 1.0, kd 0.2, the last frame, velocity and torque 0.
    EXPECT_EQ(Regs(sent[3].begin() + 100, sent[3].end()), (Regs{100, 20, 5000, 0, 0}));
}

TEST_F(TeachReplay, RefusalsComeBeforeAnyTraffic) {
    struct Case {
        uint16_t joint;
        float dt, duration;
        const char* message;
    };
    // With both dt and duration at zero the duration is reported. The last case saturates the
    // sample count at the 64-bit maximum, and the limit of 67108864 must stop it before memory is
    // requested.
    for (const Case& c : {
             Case{21, 0.1f, 1.0f, "joint_id must be 0..20"},
             Case{0, 0.0f, 0.0f, "Duration must be positive"},
             Case{0, std::nanf(""), 1.0f, "dt must be positive"},
             Case{0, 1e30f, 1e-30f, "Teach would record no samples (duration 1e-30 s, dt 1e+30 s)"},
             Case{0, 1e-3f, 1e30f,
                  "Cannot reserve 18446744073709551615 samples for the recording (at most "
                  "67108864)"},
         }) {
        auto recording = run(teach_joint(ctx, kSlave, c.joint, c.dt, c.duration));
        ASSERT_FALSE(recording.ok());
        EXPECT_EQ(recording.error().message(), c.message);
    }
    auto frames = run(teach_hand(ctx, kSlave, 1e30f, 1e-30f));
    ASSERT_FALSE(frames.ok());
    EXPECT_EQ(frames.error().message(),
              "Teach would record no samples (duration 1e-30 s, dt 1e+30 s)");
    EXPECT_TRUE(hand.requests().empty());
}

TEST_F(TeachReplay, AWaitBeyondTheClocksRangeEndsTheRunWithoutAHold) {
    // Equal dt and duration give exactly one sample, so the count checks pass and the run fails
    // only when the first deadline is computed.
    auto recording = run(teach_joint(ctx, kSlave, 2, 1e30f, 1e30f));
    ASSERT_FALSE(recording.ok());
    EXPECT_EQ(recording.error().message(),
              "Step 0 would end beyond the clock's range (period 9223372036854775807 us)");
    EXPECT_EQ(commands(1050).size(), 2u);  // limp and the first sample's command; no hold
}

TEST_F(TeachReplay, ReplayJointSendsVelocitiesTowardsTheNextSampleThenHolds) {
    testing::LogCapture logs;
    ASSERT_TRUE(run(replay_joint(ctx, kSlave, 30, {0.0f, 0.06f}, 0.01f, 2.0f, 0.5f)).ok());
    // 0.06 degrees in 0.01 s is 6 deg/s, 1 rpm; the last sample and the hold carry 0.
    EXPECT_THAT(commands(1050),
                ElementsAre(Regs{30, 200, 50, 0, 100, 0}, Regs{30, 200, 50, 6, 0, 0},
                            Regs{30, 200, 50, 6, 0, 0}));
    EXPECT_THAT(logs.messages(kTalu7TrajectoryTarget),
                ElementsAre("replay_joint: J30 playing 2 samples at dt=0.010s",
                            "replay_joint: J30 playback complete"));
}

TEST_F(TeachReplay, AReplayOfNSamplesAtDtTakesAtLeastNTimesDt) {
    // A lower bound only: the steps wait on the steady clock, so no replay that
    // keeps its pace can finish sooner, however loaded the machine.
    const auto timed = [this](auto op) {
        // An awaitable does not start until run drives it, so the clock is read before the first
        // step.
        const auto start = SteadyClock::now();
        EXPECT_TRUE(run(std::move(op)).ok());
        return SteadyClock::now() - start;
    };
    EXPECT_GE(timed(replay_joint(ctx, kSlave, 4, std::vector<float>(10, 1.0f), 0.02f, 1.0f, 0.1f)),
              200ms);
    const std::vector<std::vector<float>> frames(8, std::vector<float>(21, 1.0f));
    EXPECT_GE(timed(replay_hand(ctx, kSlave, frames, 0.025f, 1.0f, 0.1f)), 200ms);
    // Ten samples and the hold; the hand run below has eight frames and the hold.
    EXPECT_EQ(commands(1050).size(), 11u);
    EXPECT_EQ(commands(1100).size(), 9u);
}

TEST_F(TeachReplay, ReplayHandChecksEachFrameWhenItIsReached) {
    const std::vector<float> good(21, 1.0f);
    const std::vector<float> short_frame(20, 1.0f);
    auto third_bad = run(replay_hand(ctx, kSlave, {good, good, short_frame}, 0.005f, 1.0f, 0.1f));
    ASSERT_FALSE(third_bad.ok());
    EXPECT_EQ(third_bad.error().message(), "Frame 2 has 20 joints, expected 21");
    EXPECT_EQ(commands(1100).size(), 1u);  // frame 0 went out; frame 1 waits for its successor

    hand.clear_requests();
    auto second_bad = run(replay_hand(ctx, kSlave, {good, short_frame}, 0.005f, 1.0f, 0.1f));
    ASSERT_FALSE(second_bad.ok());
    // The velocity of frame 0 needs frame 1, so a bad second frame stops the replay before
    // anything is sent.
    EXPECT_EQ(second_bad.error().message(), "Frame 1 has 20 joints, expected 21");
    EXPECT_TRUE(commands(1100).empty());
}

TEST_F(TeachReplay, ReplayHandIsGuardedUnlessTheGainsAreZero) {
    mark_collision(kSlave, 9);
    const std::vector<std::vector<float>> frames(2, std::vector<float>(21, 3.0f));
    auto refused = run(replay_hand(ctx, kSlave, frames, 0.005f, 1.0f, 0.1f));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), test::collision_message(kSlave, 9));
    EXPECT_TRUE(writes().empty());
    // Positions are still 3.0 here; the guard judges the gains, and with both at zero the replay
    // goes through despite the collision.
    ASSERT_TRUE(run(replay_hand(ctx, kSlave, frames, 0.005f, 0.0f, 0.0f)).ok());
    EXPECT_EQ(commands(1100).size(), 3u);
}

}  // namespace
}  // namespace talu7
