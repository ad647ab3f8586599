/*
 * Checks a model that moves limp joints of the simulated hand along a timed script, and the
 * control lines that set it up. A command without gains starts the script of a joint, later reads
 * show the position for the time passed, and a command with gains ends it. The model also records
 * the positions it served.
 */
#include "sim/guide_model.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "sim/sim_control.hpp"

using namespace std::chrono_literals;

namespace talu7::sim {
namespace {

TEST(GuideModel, TheScriptIsPiecewiseLinearAndHeldOutsideItsPoints) {
    const GuideModel::Script script{{0, 10.0f}, {100, 30.0f}, {200, 30.0f}};
    EXPECT_EQ(GuideModel::position_at(script, -5), 10.0f);
    // Time 50 is halfway from 0 to 100, so the result is 10 + 0.5 * 20 = 20.
    EXPECT_EQ(GuideModel::position_at(script, 50), 20.0f);
    EXPECT_EQ(GuideModel::position_at(script, 150), 30.0f);
    EXPECT_EQ(GuideModel::position_at(script, 1e9), 30.0f);
}

TEST(GuideModel, ALimpJointFollowsItsScriptUntilAGainReachesIt) {
    SimHand hand({1});
    // The model reads this variable through the lambda, so adding to it moves the script on
    // without sleeping.
    auto now = std::chrono::steady_clock::time_point(1h);
    GuideModel guide(hand, [&now] { return now; });
    guide.script(1, 4, {{0, 0.0f}, {100, 10.0f}});
    const auto position = [&] { return hand.read_registers(1, false, 2060, 21).values[4]; };
    EXPECT_EQ(position(), 0);  // not limp yet: nothing served
    (void)hand.write_registers(1, 1050, std::vector<uint16_t>{4, 0, 0, 0, 0, 0});
    now += 50ms;
    // Halfway up the ramp to 10 the joint is at 5.0, and registers hold hundredths: 500.
    EXPECT_EQ(position(), 500);
    now += 10ms;
    (void)hand.write_registers(1, 1050,
                               std::vector<uint16_t>{4, 0, 0, 0, 0, 0});  // keeps its start
    now += 40ms;
    // 50 + 10 + 40 ms since the first limp command. Had the second one restarted the script, this
    // would be 400.
    EXPECT_EQ(position(), 1000);
    (void)hand.write_registers(1, 1050, std::vector<uint16_t>{4, 100, 20, 0, 0, 0});  // held
    now += 1s;
    EXPECT_EQ(position(), 1000);
    EXPECT_EQ(guide.served(1, 4), (std::vector<float>{5.0f, 10.0f}));
}

TEST(GuideModel, ControlLinesScriptAJointAndReportWhatItServed) {
    SimHand hand({1});
    SimControl control(hand);
    // Both points are at 50, so the answer does not depend on how much time passes before the
    // read.
    EXPECT_EQ(control.execute("guide 1 20 0:50 1000:50"), "ok");
    EXPECT_EQ(control.execute("served 1 20"), "ok");
    (void)hand.write_registers(1, 1100, std::vector<uint16_t>(105, 0));  // the whole hand limp
    (void)hand.read_registers(1, false, 2030, 111);
    EXPECT_EQ(control.execute("served 1 20"), "ok 50");
    for (const char* bad :
         {"guide 1 20", "guide 1 20 x:1", "guide 1 20 5", "guide 300 1 0:1", "served 1"}) {
        EXPECT_EQ(control.execute(bad).rfind("error: ", 0), 0u) << bad;
    }
}

}  // namespace
}  // namespace talu7::sim
