/*
 * Checks how quintic motion plans are timed, built, limit-checked and evaluated. The tests build
 * plans from start, end and duration, optionally with a start velocity, then sample position and
 * velocity at chosen times. Values that should be passed through or clamped are compared exactly,
 * while computed ones get a small tolerance.
 */
#include "algo/quintic.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace talu7 {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(Quintic, EffectiveDurationLengthensOnlyForAJointFasterThanOneDegreePerSecond) {
    struct Case {
        float duration;
        std::vector<float> velocities;
        float expected;
    };
    // The expected value is the largest of the requested duration, 0.1 s and 2 x speed / 500, once
    // a joint moves faster than 1 deg/s. At 1.01 deg/s the formula gives only about 0.004 s, so
    // the 0.1 s floor decides; at 150 it gives 0.6 s.
    const Case cases[] = {
        {0.05f, {}, 0.05f},
        {0.05f, {0.5f, -1.0f}, 0.05f},  // at most 1 deg/s: at rest, even below 0.1 s
        {0.05f, {1.0f}, 0.05f},
        {0.05f, {1.01f}, 0.1f},                 // moving: at least 0.1 s
        {0.05f, {0.0f, 100.0f}, 0.4f},          // 2 x 100 / 500 for the whole set
        {0.05f, {-100.0f}, 0.4f},               // by magnitude
        {0.2f, {180.0f}, 0.72f},                // 30 rpm
        {1.0f, {100.0f}, 1.0f},                 // already long enough
        {0.05f, {kNaN, 2.0f * 250.0f}, 2.0f},   // NaN contributes nothing
        {0.3f, {50.0f, -150.0f, 20.0f}, 0.6f},  // the fastest joint decides
    };
    for (const auto& c : cases) {
        EXPECT_FLOAT_EQ(effective_duration(c.duration, c.velocities), c.expected)
            << "duration " << c.duration;
    }
}

TEST(Quintic, APlanFromRestStartsAndEndsAtRestOnItsEndPoints) {
    auto plan = quintic_from_rest(10.0f, 40.0f, 0.5f);
    ASSERT_TRUE(plan.ok());
    EXPECT_EQ(plan->c1, 0.0f);
    EXPECT_EQ(plan->c2, 0.0f);
    EXPECT_EQ(plan->duration, 0.5f);
    EXPECT_EQ(plan->position(0.0f), 10.0f);
    EXPECT_EQ(plan->velocity(0.0f), 0.0f);
    EXPECT_NEAR(plan->position(0.25f), 25.0f, 1e-4);  // symmetric: halfway at half time
    EXPECT_NEAR(plan->position(0.5f), 40.0f, 1e-4);
    EXPECT_NEAR(plan->velocity(0.5f), 0.0f, 1e-3);
    // Before the start the start, after the end the end point.
    EXPECT_EQ(plan->position(-1.0f), 10.0f);
    // A NaN time must fall back to the start point, not spread into the position.
    EXPECT_EQ(plan->position(kNaN), 10.0f);
    // Times past the end are clamped to the duration, so both calls evaluate the same time and
    // must agree exactly.
    EXPECT_EQ(plan->position(7.0f), plan->position(0.5f));
    EXPECT_EQ(plan->velocity(7.0f), plan->velocity(0.5f));
}

TEST(Quintic, ABlendedPlanKeepsTheStartVelocityAndStopsAtTheTarget) {
    auto plan = quintic_blended(0.0f, 60.0f, 20.0f, 0.8f);
    ASSERT_TRUE(plan.ok());
    EXPECT_EQ(plan->c1, 60.0f);
    EXPECT_EQ(plan->velocity(0.0f), 60.0f);
    EXPECT_NEAR(plan->position(0.8f), 20.0f, 1e-4);
    EXPECT_NEAR(plan->velocity(0.8f), 0.0f, 1e-3);
    // Zero acceleration at the end: the velocity flattens out.
    EXPECT_NEAR(plan->velocity(0.79f), 0.0f, 0.05f);
}

TEST(Quintic, BuildingAPlanNeedsAPositiveDuration) {
    // NaN is its own case because it compares false with everything: a test for duration <= 0
    // alone would let it through.
    for (float duration : {0.0f, -1.0f, kNaN}) {
        auto rest = quintic_from_rest(0.0f, 1.0f, duration);
        auto blended = quintic_blended(0.0f, 5.0f, 1.0f, duration);
        const std::string expected = fmt::format("Duration must be positive, got {}", duration);
        EXPECT_EQ(rest.error().message(), expected);
        EXPECT_EQ(blended.error().message(), expected);
    }
}

TEST(Quintic, TheLimitCheckPassesASampleExactlyOnABound) {
    auto still = quintic_from_rest(10.0f, 10.0f, 0.2f);  // every sample is exactly 10
    ASSERT_TRUE(still.ok());
    EXPECT_TRUE(quintic_stays_within(*still, 0.0f, 10.0f));
    EXPECT_TRUE(quintic_stays_within(*still, 10.0f, 20.0f));
    // nextafter gives the float adjacent to 10, so the smallest possible overshoot must already
    // fail: the check has no tolerance.
    EXPECT_FALSE(quintic_stays_within(*still, 0.0f, std::nextafter(10.0f, 0.0f)));
    EXPECT_FALSE(quintic_stays_within(*still, std::nextafter(10.0f, 20.0f), 20.0f));
}

TEST(Quintic, EvaluationGivesEachPlansPositionAndVelocityAtTheSameTime) {
    // Dereferencing without an ok() check relies on the duration of 1 being positive.
    std::vector<QuinticPlan> plans{*quintic_from_rest(0.0f, 10.0f, 1.0f),
                                   *quintic_from_rest(5.0f, -5.0f, 1.0f)};
    const auto start = evaluate_quintic_positions(plans, -0.5f);
    EXPECT_EQ(start, (std::vector<float>{0.0f, 5.0f}));
    const auto mid = evaluate_quintic_positions(plans, 0.5f);
    EXPECT_NEAR(mid[0], 5.0f, 1e-4);
    EXPECT_NEAR(mid[1], 0.0f, 1e-4);
    const auto speeds = evaluate_quintic_velocities(plans, 0.5f);
    EXPECT_NEAR(speeds[0], 18.75f, 1e-3);  // 15/8 x distance / duration at the middle
    // The second plan travels -10 in 1 s, so 15/8 x -10 / 1 = -18.75.
    EXPECT_NEAR(speeds[1], -18.75f, 1e-3);
}

}  // namespace
}  // namespace talu7
