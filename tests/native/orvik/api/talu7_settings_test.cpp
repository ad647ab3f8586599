// Settings registers of the hand: bit-rate codes, protection currents, the
// status block, the collision guard policies of the control commands, and
// the servo steps' refusal of slave ids without per-slave tables.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "device_fixture.hpp"
#include "orvik/api/talu7_motor_conversions.hpp"
#include "orvik/api/talu7_motor_guards.hpp"
#include "orvik/api/talu7_motor_servo.hpp"

namespace talu7 {
namespace {

// NaN is neither below nor above any number, so a check written as a plain comparison can let it
// slip through; the cases below expect it to be refused.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(BaudrateCodes, TranslateBothWaysAndRefuseCodesOutsideTheTables) {
    // The codes have a hole at 3, and 5 Mbps is 4 here but 3 on CANFD, so the two buses need
    // separate tables.
    const std::pair<Baudrate, uint16_t> rs485[] = {{Baudrate::Baud1Mbps, 0},
                                                   {Baudrate::Baud2Mbps, 1},
                                                   {Baudrate::Baud3Mbps, 2},
                                                   {Baudrate::Baud5Mbps, 4}};
    for (auto [rate, code] : rs485) {
        EXPECT_EQ(rs485_baudrate_code(rate), code);
        EXPECT_EQ(*rs485_baudrate_from_code(code), rate);
    }
    const std::pair<BaudrateCAN, uint16_t> canfd[] = {{BaudrateCAN::Baud1Mbps, 0},
                                                      {BaudrateCAN::Baud2Mbps, 1},
                                                      {BaudrateCAN::Baud4Mbps, 2},
                                                      {BaudrateCAN::Baud5Mbps, 3}};
    for (auto [rate, code] : canfd) {
        EXPECT_EQ(canfd_baudrate_code(rate), code);
        EXPECT_EQ(*canfd_baudrate_from_code(code), rate);
    }
    // 3 falls into the hole between two valid codes, 5 is just past the last one and 65535 is the
    // register's maximum.
    for (uint16_t code : {3, 5, 65535}) {
        EXPECT_EQ(rs485_baudrate_from_code(code).error().message(),
                  "Invalid RS485 baudrate register value: " + std::to_string(code));
    }
    // 4 is a valid RS485 code, so accepting it here would mean that the wrong table was searched.
    for (uint16_t code : {4, 65535}) {
        EXPECT_EQ(canfd_baudrate_from_code(code).error().message(),
                  "Invalid CANFD baudrate register value: " + std::to_string(code));
    }
}

TEST(ProtectCurrent, TruncatesAndSaturatesButRefusesNegativeAndNaN) {
    // Fractions are cut, not rounded, so 800.9 gives 800 and 0.99 gives 0. The ceiling is 32767,
    // the largest signed 16-bit value, although the register type is unsigned. Negative zero is
    // not below zero and passes.
    const std::pair<float, uint16_t> written[] = {
        {800.9f, 800}, {40000.0f, 32767}, {0.0f, 0}, {-0.0f, 0}, {0.99f, 0}};
    for (auto [milliamps, reg] : written) EXPECT_EQ(*protect_current_register(milliamps), reg);
    // Minus infinity is refused like other negative values and not clamped to 0, so the sign has
    // to be tested before saturation.
    const std::pair<float, const char*> refused[] = {
        {-1.5f, "current must be 0 or more, got -1.5"},
        {kNaN, "current must be 0 or more, got nan"},
        {-std::numeric_limits<float>::infinity(), "current must be 0 or more, got -inf"}};
    for (auto [milliamps, message] : refused) {
        EXPECT_EQ(protect_current_register(milliamps).error().message(), message);
    }
}

TEST(SystemStatus, SplitsTheFirstRegisterAndNeedsFiveValues) {
    // 258 is 0x0102: the high byte 1 is the system state and the low byte 2 the error code. 65535
    // must stay unsigned, and the sixth value is surplus that the decoder ignores.
    const uint16_t regs[] = {258, 1200, 24, 28, 65535, 9};
    auto status = system_status_from_registers(regs);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->system_state, 1);
    EXPECT_EQ(status->error_code, 2);
    EXPECT_EQ(status->current_ma, 1200);
    EXPECT_EQ(status->voltage_v, 24);
    EXPECT_EQ(status->power_w, 28);
    EXPECT_EQ(status->temperature_c, 65535);
    EXPECT_EQ(system_status_from_registers(std::span(regs, 4)).error().message(),
              "Reply too short: expected 5 values, got 4");
}

// --- collision guard policies -------------------------------------------------------------------

class GuardPolicies : public test::DeviceFixture {};

TEST_F(GuardPolicies, RefuseExactlyWhenProtectionIsOnTheJointIsActiveAndTheCommandIsNotNegligible) {
    constexpr uint16_t kActive = 7;
    // Values this close to zero count as negligible with either sign.
    const float negligible[] = {0.0f, 1e-7f, -1e-7f};
    // One value of 1e-6 makes the whole span count, even though the other is zero; the cut-off
    // therefore lies above 1e-7 and no higher than 1e-6.
    const float forceful[] = {0.0f, 1e-6f};
    const float with_nan[] = {kNaN};
    struct Case {
        GuardPolicy policy;
        // Half-open joint range: 4 to 8 covers active joint 7, while 8 to 12 does not. The
        // hand-wide cases pass an empty range and are still refused, so those policies do not
        // depend on it.
        uint16_t first, end;
        std::span<const float> values;
        bool refused_when_active;
    };
    // The plain Joint and Hand policies are refused even with negligible values, because they do
    // not look at the values; the UnlessNegligible variants do.
    const Case cases[] = {
        {GuardPolicy::None, kActive, kActive + 1, forceful, false},
        {GuardPolicy::Joint, kActive, kActive + 1, negligible, true},
        {GuardPolicy::Joint, kActive + 1, kActive + 2, forceful, false},  // another joint
        {GuardPolicy::Joint, 21, 22, forceful, false},                    // no such joint
        {GuardPolicy::JointUnlessNegligible, kActive, kActive + 1, negligible, false},
        {GuardPolicy::JointUnlessNegligible, kActive, kActive + 1, forceful, true},
        {GuardPolicy::JointUnlessNegligible, kActive, kActive + 1, with_nan, true},
        {GuardPolicy::Hand, 0, 0, negligible, true},
        {GuardPolicy::HandUnlessNegligible, 0, 0, negligible, false},
        {GuardPolicy::HandUnlessNegligible, 0, 0, forceful, true},
        {GuardPolicy::JointRange, 4, 8, forceful, true},
        {GuardPolicy::JointRange, 8, 12, forceful, false},
    };
    for (bool protection : {false, true}) {
        for (bool active : {false, true}) {
            // Starts from a fresh context so that no active joint or enable flag carries over from
            // the previous combination.
            ctx = DeviceContext::new_empty();
            ctx.collision_config[kSlave].enable = protection;
            if (active) {
                ctx.collision_state[kSlave].active[kActive] = true;
                // Flag and trigger time are set together, with the time at now, so the collision
                // counts as just raised.
                ctx.collision_state[kSlave].trigger_times[kActive] = monotonic_now();
            }
            for (const Case& c : cases) {
                const auto result =
                    apply_collision_guard(ctx, c.policy, kSlave, c.first, c.end, c.values);
                const bool refused = protection && active && c.refused_when_active;
                // The cases run in nested loops, so a failure needs the trace to tell which
                // combination it came from.
                SCOPED_TRACE(testing::Message()
                             << "policy " << static_cast<int>(c.policy) << " first " << c.first
                             << " protection " << protection << " active " << active);
                ASSERT_EQ(result.ok(), !refused);
                if (refused) {
                    // The message names joint 7 for the hand-wide policies as well, so the guard
                    // has to find the active joint itself.
                    EXPECT_EQ(result.error().message(), test::collision_message(1, 7));
                }
            }
        }
    }
    // Slave ids without a collision table pass every policy.
    EXPECT_TRUE(apply_collision_guard(ctx, GuardPolicy::Hand, 250, 0, 0, forceful));
}

// --- servo steps and slave ids ------------------------------------------------------------------

class ServoSlaveIds : public test::DeviceFixture {};

TEST_F(ServoSlaveIds, IdsWithoutTablesAreRefusedAfterTheSessionAdvanceAndBeforeAnyTraffic) {
    // The hand would answer for 250, so the refusals below cannot come from an unreachable slave.
    hand.set_slaves({kSlave, 250});
    const std::string refused = "slave_id must be 0..247, got 250";
    EXPECT_EQ(run(servo_joint(ctx, 250, 0, 1.0f, 0.0f, 1.0f, 0.1f)).error().message(), refused);
    // Before the hand step's own length tests.
    EXPECT_EQ(run(servo_hand(ctx, 250, {}, {}, 1.0f, 0.1f)).error().message(), refused);
    EXPECT_EQ(run(servo_finger(ctx, 250, 1, {}, {}, {1, 1, 1, 1}, {})).error().message(), refused);
    EXPECT_EQ(run(servo_thumb(ctx, 250, {}, {}, {1, 1, 1, 1, 1}, {})).error().message(), refused);
    // Each of the four refused calls advanced the session once, from 0 to 4, which places the
    // slave check after the advance.
    EXPECT_EQ(ctx.trajectory_session, 4u);
    // A bad finger index is still reported first and advances nothing.
    EXPECT_EQ(run(servo_finger(ctx, 250, 5, {}, {}, {}, {})).error().message(),
              "finger_index must be 1..4");
    EXPECT_EQ(ctx.trajectory_session, 4u);
    EXPECT_TRUE(hand.requests().empty());
}

TEST_F(ServoSlaveIds, AStoredModeAboveTwoFiltersFirstOrderInTheHandStep) {
    model.set_motor_position(kSlave, 3, 20.0f);
    // The context accepts a stored mode of 3, and the hand step then treats it as the first-order
    // filter.
    ctx.servo_filter_mode = 3;
    ctx.servo_lpf_alpha = 0.5f;
    std::vector<float> targets(kJointCount, 0.0f);
    targets[3] = 40.0f;
    ASSERT_TRUE(run(servo_hand(ctx, kSlave, targets, std::vector<float>(kJointCount), 1, 0)));
    // The filter starts at the measured 20 and covers half the way to 40: 20 + 0.5 * (40 - 20) =
    // 30.
    EXPECT_EQ(model.mit_target(kSlave, 3)->position, 30.0f);
    ASSERT_TRUE(run(servo_hand(ctx, kSlave, targets, std::vector<float>(kJointCount), 1, 0)));
    // The second step continues from the filtered 30: 30 + 0.5 * (40 - 30) = 35.
    EXPECT_EQ(model.mit_target(kSlave, 3)->position, 35.0f);
    // The damped filter keeps its state here; an empty container shows that it was never entered.
    EXPECT_TRUE(ctx.servo_damped_state.empty());
}

}  // namespace
}  // namespace talu7
