/*
 * Checks how joint motions are planned and how their targets are clamped. PlanningTest calls
 * plan_quintic_trajectories with a nonzero starting velocity and looks at the first coefficient,
 * c1, to tell a blended plan (c1 equals the velocity) from one starting at rest (c1 is 0).
 * ClampTest reuses its context, gives the test slave one limit pair, and checks clamp_joint_target
 * and clamp_hand_targets. Both halves read the limits from ctx.joint_limits, so a test must write
 * them before it plans or clamps.
 */
#include "orvik/api/talu7_trajectory_planning.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "modbus/device_ctx.hpp"
#include "native/support/log_capture.hpp"

namespace talu7 {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr uint8_t kSlave = 1;

class PlanningTest : public ::testing::Test {
  protected:
    // GoogleTest builds a new fixture object for each test, so limits written by one test do not
    // reach the next.
    DeviceContext ctx = DeviceContext::new_empty();

    // The highest 5 ms sample of a blended plan, as the limit check sees it.
    static float peak_of(const QuinticPlan& plan) {
        // Starting at minus infinity lets a curve that stays negative report its true peak, which
        // a start at 0 would hide.
        float peak = -kInf;
        // The loop runs up to one step past the duration and fmin pins that sample to the end. A
        // duration that is no multiple of 5 ms therefore still has its end point sampled.
        for (int k = 0; k * 0.005f <= plan.duration + 0.005f; ++k) {
            const float t = std::fmin(static_cast<float>(k) * 0.005f, plan.duration);
            peak = std::fmax(peak, plan.position(t));
        }
        return peak;
    }
    // Plans a single joint from 0 to 10 degrees with 0.4 s requested. The spans point at this
    // function's own parameters and locals, so they are valid only during the call.
    Result<QuinticPlanSet> plan_one(uint16_t joint, float v0) {
        const float start = 0.0f, target = 10.0f;
        return plan_quintic_trajectories(ctx, kSlave, std::span(&start, 1), std::span(&v0, 1),
                                         std::span(&target, 1), 0.4f, std::span(&joint, 1));
    }
};

TEST_F(PlanningTest, ABlendedPlanOvershootingByExactlyOneDegreeIsKeptAndBeyondItIsNot) {
    testing::LogCapture logs;
    const float v0 = 200.0f;  // T_eff = 2 x 200 / 500 = 0.8 s
    // The same blend is built directly to learn its peak, and the limits below are derived from
    // that number. The 0.8 s must match what the planner picks for 200 deg/s, or the two curves
    // would differ.
    const float peak = peak_of(*quintic_blended(0.0f, v0, 10.0f, 0.8f));
    ASSERT_GT(peak, 10.0f);
    // Taking one degree off and adding it back could round to a neighbouring float. The limit plus
    // its tolerance would then miss the peak, and the case below would no longer test equality.
    ASSERT_EQ((peak - 1.0f) + 1.0f, peak);  // the boundary is met exactly

    ctx.joint_limits[kSlave][3] = {-50.0f, peak - 1.0f};
    auto kept = plan_one(3, v0);
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(kept->effective_duration, 0.8f);
    EXPECT_EQ(kept->plans[0].c1, v0);

    // Lowering the maximum by another 0.01 makes the overshoot 1.01 degrees, just past the
    // tolerance.
    ctx.joint_limits[kSlave][3] = {-50.0f, peak - 1.01f};
    auto fallback = plan_one(3, v0);
    EXPECT_EQ(fallback->plans[0].c1, 0.0f);
    EXPECT_EQ(fallback->plans[0].duration, 0.8f);  // from rest, over the lengthened duration

    // Two planning calls leave exactly two records: the rejected blend logs its fallback and not a
    // second blend line.
    EXPECT_THAT(logs.messages(kTalu7TrajectoryTarget, log::Level::Debug),
                ElementsAre("J3: blend trajectory (v0=200.0°/s, T=0.80s)",
                            "J3: blend would violate limits (v0=200.0°/s), using standard "
                            "fallback"));
}

TEST_F(PlanningTest, AnUnusableLimitPairMeansNoLimitForTheBlendCheck) {
    // As for the clamp: an inverted or NaN pair limits nothing, so the blended
    // plan is kept instead of always falling back to a start from rest.
    const std::pair<float, float> unusable[] = {{5.0f, -5.0f}, {kNaN, 5.0f}, {-5.0f, kNaN}};
    // One NaN end disables the finite end too. With {NaN, 5}, the target of 10 lies 5 degrees
    // above the maximum, so a check that still honoured the 5 would drop the blend.
    for (const auto& pair : unusable) {
        ctx.joint_limits[kSlave][3] = pair;
        auto set = plan_one(3, 200.0f);
        ASSERT_TRUE(set.ok());
        EXPECT_EQ(set->plans[0].c1, 200.0f) << pair.first << ", " << pair.second;
    }
}

TEST_F(PlanningTest, OneFastJointLengthensTheWholeSetAndTheOthersStartFromRest) {
    // Joint 1 needs 2 x 100 / 500 = 0.4 s, more than the 0.05 s requested, so both plans get 0.4
    // s.
    const std::vector<float> starts{0.0f, 20.0f}, velocities{100.0f, 1.0f}, targets{10.0f, 30.0f};
    const std::vector<uint16_t> joints{1, 2};
    auto set = plan_quintic_trajectories(ctx, kSlave, starts, velocities, targets, 0.05f, joints);
    ASSERT_TRUE(set.ok());
    EXPECT_EQ(set->effective_duration, 0.4f);
    ASSERT_EQ(set->plans.size(), 2u);
    EXPECT_EQ(set->plans[0].c1, 100.0f);
    EXPECT_EQ(set->plans[1].c1, 0.0f);  // exactly 1 deg/s counts as at rest
    EXPECT_EQ(set->plans[1].duration, 0.4f);
    EXPECT_NEAR(set->plans[1].position(0.4f), 30.0f, 1e-4);

    // The requested duration is judged as given: 0 is refused even though joint 1's velocity would
    // have lengthened it to 0.4 s.
    auto refused =
        plan_quintic_trajectories(ctx, kSlave, starts, velocities, targets, 0.0f, joints);
    EXPECT_EQ(refused.error().message(), "Duration must be positive, got 0");
}

class ClampTest : public PlanningTest {
  protected:
    void SetUp() override {
        // Only the rows of kSlave are filled; a test using another slave has to set its own
        // limits.
        for (auto& pair : ctx.joint_limits[kSlave]) pair = {-10.0f, 90.0f};
    }
};

TEST_F(ClampTest, TargetsWithinFiveDegreesAreClampedAndFurtherOnesRefused) {
    struct Case {
        uint16_t joint;
        float target;
        // A float is the value expected back, a string the exact error message of a refusal.
        std::variant<float, std::string> expected;
    };
    // The tolerance is inclusive on both sides: 95 is 5 above the maximum and becomes 90, while
    // 95.01 is refused. Joint 20 is the last valid id. NaN needs a message of its own because it
    // compares false with either limit, so a plain range test would not catch it.
    const Case cases[] = {
        {0, 45.0f, 45.0f},
        {0, -10.0f, -10.0f},
        {0, 90.0f, 90.0f},
        {0, -15.0f, -10.0f},  // exactly 5 degrees out: clamped
        {20, 95.0f, 90.0f},
        {0, -15.01f, std::string("Joint 0 target -15.01° out of range [-10.0°, 90.0°]")},
        {7, 95.01f, std::string("Joint 7 target 95.01° out of range [-10.0°, 90.0°]")},
        {7, kInf, std::string("Joint 7 target inf° out of range [-10.0°, 90.0°]")},
        {7, -kInf, std::string("Joint 7 target -inf° out of range [-10.0°, 90.0°]")},
        {7, kNaN, std::string("Joint 7 target is NaN")},
        {21, 0.0f, std::string("Invalid joint_id 21: must be 0..20")},
    };
    for (const auto& c : cases) {
        auto r = clamp_joint_target(ctx, kSlave, c.joint, c.target);
        if (const auto* value = std::get_if<float>(&c.expected)) {
            ASSERT_TRUE(r.ok()) << c.joint << " " << c.target << ": " << r.error().message();
            EXPECT_EQ(*r, *value);
        } else {
            ASSERT_FALSE(r.ok()) << c.joint << " " << c.target;
            EXPECT_EQ(r.error().message(), std::get<std::string>(c.expected));
        }
    }
    // The joint and target here are fine, so the error can only come from the slave id.
    EXPECT_EQ(clamp_joint_target(ctx, 250, 0, 0.0f).error().message(),
              "slave_id must be 0..247, got 250");
}

TEST_F(ClampTest, AClampedTargetIsLoggedWithTheRequestedAndTheClampedValue) {
    testing::LogCapture logs;
    EXPECT_EQ(*clamp_joint_target(ctx, kSlave, 4, 93.0f), 90.0f);
    EXPECT_THAT(logs.messages(kTalu7TrajectoryTarget, log::Level::Debug),
                ElementsAre("Joint 4 target 93.00° out of range [-10.0°, 90.0°], clamped to "
                            "90.00°"));
}

TEST_F(ClampTest, AnInvertedOrNaNLimitPairMeansNoLimitAndIsReportedOnce) {
    // The warning is once per slave and joint for the process: slave 203 is
    // one no other test touches, so both warnings must come from here.
    constexpr uint8_t kUntouched = 203;
    ctx.joint_limits[kUntouched][13] = {50.0f, 10.0f};
    ctx.joint_limits[kUntouched][14] = {kNaN, 10.0f};
    // Capturing has to begin before the first clamp call, since later calls no longer repeat the
    // warning.
    testing::LogCapture logs;
    // Six calls over two rounds must yield just two warnings, one for each joint.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(*clamp_joint_target(ctx, kUntouched, 13, 70.0f), 70.0f);
        EXPECT_EQ(*clamp_joint_target(ctx, kUntouched, 13, 500.0f), 500.0f);
        EXPECT_EQ(*clamp_joint_target(ctx, kUntouched, 14, -300.0f), -300.0f);
    }
    EXPECT_THAT(logs.messages("dn_talu7_sdk::orvik::api::talu7_motor", log::Level::Warn),
                ElementsAre("Joint position limits of slave 203 joint 13 are unusable (min 50, "
                            "max 10); its targets are sent unclamped",
                            "Joint position limits of slave 203 joint 14 are unusable (min nan, "
                            "max 10); its targets are sent unclamped"));
    // Nothing was clamped, so the record that goes with a clamped target must not appear.
    EXPECT_THAT(logs.messages(kTalu7TrajectoryTarget), IsEmpty());
}

TEST_F(ClampTest, AHandListStopsAtTheFirstBadTargetAndCopiesEntriesPastTheTwentyFirst) {
    // Indexes 0 to 20 are joints, which makes index 21 the first entry without limits to check.
    std::vector<float> targets(22, 10.0f);
    targets[2] = 92.0f;
    targets[21] = 1000.0f;  // not a joint: copied unchecked
    auto clamped = clamp_hand_targets(ctx, kSlave, targets);
    ASSERT_TRUE(clamped.ok());
    EXPECT_EQ((*clamped)[2], 90.0f);
    EXPECT_EQ((*clamped)[21], 1000.0f);

    // Joints 6 and 9 are both more than 5 degrees out, but only the lower index is reported. Joint
    // 2 still holds 92, which is clamped to 90 and does not end the scan.
    targets[6] = 120.0f;
    targets[9] = 130.0f;
    EXPECT_EQ(clamp_hand_targets(ctx, kSlave, targets).error().message(),
              "Joint 6 target 120.00° out of range [-10.0°, 90.0°]");
}

}  // namespace
}  // namespace talu7
