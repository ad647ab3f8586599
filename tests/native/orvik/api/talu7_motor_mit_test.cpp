/*
 * Checks how MIT commands for a joint, a finger, the thumb and the whole hand are packed into
 * registers, and when the collision guard refuses them. The fixture holds one list per quantity;
 * tests alter those lists and send them with `send_hand`. Results are examined twice, as raw
 * registers in the recorded writes and as targets decoded by `model`. Gains travel as unsigned
 * hundredths, position and velocity as signed hundredths, and torque as a signed whole number. The
 * guard lets a command through despite a mark when its gains and torques are negligible.
 */
#include "orvik/api/talu7_motor_mit.hpp"

#include <cmath>
#include <limits>

#include "device_fixture.hpp"
#include "orvik/api/talu7_motor_conversions.hpp"
#include "orvik/api/talu7_motor_guards.hpp"

namespace talu7 {
namespace {

using Regs = std::vector<uint16_t>;
using Floats = std::vector<float>;

// Passes through int16_t so that a negative expectation becomes its two's complement register: -1
// gives 0xFFFF.
uint16_t reg(int v) {
    return static_cast<uint16_t>(static_cast<int16_t>(v));
}

// GoogleTest builds a new fixture for each test, so a test may change these lists without
// affecting the next. The five slopes differ so that a swapped or shifted value shows up: joint 20
// has kp 2.0, kd 0.2, position 10, velocity 40 and torque -20.
class MitBlocks : public test::DeviceFixture {
  protected:
    // Per joint j: kp j/10, kd j/100, position j - 10, velocity 2j, torque -j.
    Floats kp = series([](int j) { return static_cast<float>(j) / 10.0f; });
    Floats kd = series([](int j) { return static_cast<float>(j) / 100.0f; });
    Floats positions = series([](int j) { return static_cast<float>(j - 10); });
    Floats velocities = series([](int j) { return 2.0f * static_cast<float>(j); });
    Floats torques = series([](int j) { return -static_cast<float>(j); });

    // Static because the member initialisers above call it while the object is still being built.
    static Floats series(float (*f)(int)) {
        Floats out;
        for (int j = 0; j < kJointCount; ++j) out.push_back(f(j));
        return out;
    }
    // One entry point for both variants of the hand command, so a test can loop over `retry` and
    // demand the same checks from each.
    Result<void> send_hand(bool retry = true) {
        return run(retry ? hand_mit_control(ctx, kSlave, kp, kd, positions, velocities, torques)
                         : hand_mit_control_without_retry(ctx, kSlave, kp, kd, positions,
                                                          velocities, torques));
    }
};

TEST_F(MitBlocks, SingleJointBlockTruncatesTowardZero) {
    ASSERT_TRUE(run(joint_mit_control(ctx, kSlave, 7, 1.0f, 0.1f, -12.349f, 3.5f, 0.0f)).ok());
    const auto w = writes();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].address, 1050);
    // The joint number leads, then kp, kd, position, velocity and torque. -12.349 scales to
    // -1234.9 and is cut to -1234, which is 0xFB2E; rounding would have given -1235.
    EXPECT_EQ(w[0].values, (Regs{7, 100, 10, 0xFB2E, 350, 0}));
    const auto target = model.mit_target(kSlave, 7);
    ASSERT_TRUE(target);
    EXPECT_EQ(target->position, -12.34f);
}

TEST_F(MitBlocks, HandBlockInterleavesTheFiveValuesOfEachJoint) {
    ASSERT_TRUE(send_hand().ok());
    const auto w = writes();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].address, 1100);
    ASSERT_EQ(w[0].values.size(), 105u);
    for (int j = 0; j < kJointCount; ++j) {
        // Tenths and hundredths are not exact in a float, so the expected gains come from the
        // conversion itself. The other three are whole numbers and can be written out: joint 3
        // expects -700, 600 and -3.
        const Regs expected{float_to_centi_u16_saturating(kp[j]),
                            float_to_centi_u16_saturating(kd[j]), reg(100 * (j - 10)), reg(200 * j),
                            reg(-j)};
        // Joint j owns registers 5j to 5j + 4, so joint 20 fills the last five, 100 to 104.
        EXPECT_EQ(Regs(w[0].values.begin() + 5 * j, w[0].values.begin() + 5 * j + 5), expected)
            << "joint " << j;
        EXPECT_EQ(model.mit_target(kSlave, j)->position, static_cast<float>(j - 10));
        EXPECT_EQ(model.mit_target(kSlave, j)->torque, static_cast<float>(-j));
    }
}

TEST_F(MitBlocks, OutOfRangeValuesSaturate) {
    kp[0] = 700.0f;
    kd[0] = -1.0f;
    positions[0] = 400.0f;
    velocities[0] = std::numeric_limits<float>::quiet_NaN();
    torques[0] = -1e9f;
    ASSERT_TRUE(send_hand().ok());
    const Regs sent = writes().at(0).values;
    // In order: 70000 stops at 65535, a negative gain becomes 0, 40000 stops at 32767, NaN becomes
    // 0, and the torque stops at -32768.
    EXPECT_EQ(Regs(sent.begin(), sent.begin() + 5), (Regs{65535, 0, 32767, 0, reg(-32768)}));
}

TEST_F(MitBlocks, HandCommandsCheckTheListsInOrderBeforeSendingAnything) {
    struct Case {
        Floats* list;
        const char* message;
    };
    const Case cases[] = {{&kp, "kp must have 21 elements"},
                          {&kd, "kd must have 21 elements"},
                          {&positions, "positions must have 21 elements"},
                          {&velocities, "velocities must have 21 elements"},
                          {&torques, "torques must have 21 elements"}};
    for (const auto& c : cases) {
        const Floats saved = *c.list;
        // The pointer refers to the fixture's own list, so `send_hand` sees it one short while the
        // other four are right. The saved copy restores it before the next case.
        c.list->pop_back();
        for (bool retry : {true, false}) {
            auto sent = send_hand(retry);
            ASSERT_FALSE(sent.ok());
            EXPECT_EQ(sent.error().message(), c.message);
        }
        // The block writer beneath the commands makes the same length check when called directly.
        auto direct =
            run(write_hand_mit_block(ctx, kSlave, kp, kd, positions, velocities, torques, false));
        EXPECT_EQ(direct.error().message(), c.message);
        *c.list = saved;
    }
    // With several wrong lists, the first in order is named.
    kp.pop_back();
    // Torques now has 22 entries and kp has 20: too long is as wrong as too short, but kp is
    // checked first.
    torques.push_back(0.0f);
    EXPECT_EQ(send_hand().error().message(), "kp must have 21 elements");
    EXPECT_TRUE(writes().empty());
}

TEST_F(MitBlocks, FingerBlockCarriesTheIndexThenFourJointGroups) {
    FingerMitParams params{};
    // Each value equals its own index, so a decoded target reveals where it came from: group 1
    // holds 5 to 9, giving joint 9 kp 5, position 7 and torque 9.
    for (size_t i = 0; i < params.size(); ++i) params[i] = static_cast<float>(i);
    ASSERT_TRUE(run(finger_mit_control(ctx, kSlave, 2, params)).ok());
    const auto w = writes();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].address, 1520);
    ASSERT_EQ(w[0].values.size(), 21u);
    EXPECT_EQ(w[0].values[0], 2);
    // Middle finger (2) owns joints 8..11: Abd_MCP, MCP, PIP, DIP.
    for (int g = 0; g < 4; ++g) {
        const auto t = model.mit_target(kSlave, static_cast<uint16_t>(8 + g));
        ASSERT_TRUE(t) << g;
        EXPECT_EQ(t->kp, static_cast<float>(5 * g));
        EXPECT_EQ(t->position, static_cast<float>(5 * g + 2));
        EXPECT_EQ(t->torque, static_cast<float>(5 * g + 4));
    }
}

TEST_F(MitBlocks, FingerIndexOutsideOneToFourSendsNothing) {
    // Covers the values just below and just above the valid range, plus the largest 16-bit index.
    for (uint16_t index : {0, 5, 65535}) {
        auto sent = run(finger_mit_control(ctx, kSlave, index, FingerMitParams{}));
        ASSERT_FALSE(sent.ok());
        EXPECT_EQ(sent.error().message(), "finger_index must be 1..4");
    }
    EXPECT_TRUE(writes().empty());
}

TEST_F(MitBlocks, ThumbBlockPutsCmcFlexFirstAndIpLast) {
    ThumbMitParams params{};
    for (int i = 0; i < 5; ++i)
        params[5 * i] = static_cast<float>(i + 1);  // kp 1..5 in parameter order
    ASSERT_TRUE(run(thumb_mit_control(ctx, kSlave, params)).ok());
    const auto w = writes();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].address, 1550);
    ASSERT_EQ(w[0].values.size(), 25u);
    // The parameter groups, with kp 100 to 500, go out in the order 5, 4, 1, 2, 3. The hand undoes
    // that order, so joints 16 to 20 decode to kp 1 to 5 again.
    EXPECT_EQ(w[0].values[0], 500);   // CMC_flex
    EXPECT_EQ(w[0].values[5], 400);   // CMC_abd
    EXPECT_EQ(w[0].values[10], 100);  // CMC_rotation
    EXPECT_EQ(w[0].values[15], 200);  // MCP
    EXPECT_EQ(w[0].values[20], 300);  // IP
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(model.mit_target(kSlave, static_cast<uint16_t>(16 + i))->kp,
                  static_cast<float>(i + 1));
    }
}

TEST_F(MitBlocks, HandBlockSplitIntoChunksStillDecodes) {
    // Over CAN FD the 105 registers go out in chunks that split joint groups.
    const Regs block = [&] {
        Regs r;
        for (int j = 0; j < kJointCount; ++j) {
            // Every register gets a distinct value, so a misplaced one cannot pass: joint 5 holds
            // 50 to 54.
            for (int k = 0; k < 5; ++k) r.push_back(static_cast<uint16_t>(j * 10 + k));
        }
        return r;
    }();
    // 105 registers go out as 27, 27, 27 and 24. As 27 is not a multiple of 5, the first cut falls
    // inside joint 5, whose registers are 25 to 29.
    for (size_t at = 0; at < block.size(); at += 27) {
        const size_t n = std::min<size_t>(27, block.size() - at);
        hand.write_registers(kSlave, static_cast<uint16_t>(1100 + at),
                             std::span(block).subspan(at, n));
    }
    for (int j = 0; j < kJointCount; ++j) {
        EXPECT_EQ(model.mit_target(kSlave, j)->raw_torque, j * 10 + 4) << j;
        // A joint split over two chunks still counts as a single target write.
        EXPECT_EQ(model.mit_target(kSlave, j)->writes, 1u) << j;
    }
}

// --- the guard -------------------------------------------------------------------------------

TEST(MitGainExemption, NegligibleMeansAtMostTwoToTheMinus23AndNaNNeverIs) {
    EXPECT_TRUE(is_negligible(0.0f));
    EXPECT_TRUE(is_negligible(-0.0f));
    EXPECT_TRUE(is_negligible(1e-7f));
    // This is 2 to the power of -23 with the sign flipped; the bound itself still counts as
    // negligible, whatever the sign.
    EXPECT_TRUE(is_negligible(-1.1920929e-7f));
    EXPECT_FALSE(is_negligible(2e-7f));
    EXPECT_FALSE(is_negligible(std::numeric_limits<float>::quiet_NaN()));
    EXPECT_FALSE(is_negligible(std::numeric_limits<float>::infinity()));
    // Flat lists hold five values per joint, and only kp, kd and torque are judged. Large
    // positions and velocities therefore do not matter, while the 0.1 at index 6 below is the
    // second joint's kd.
    const float flat_ok[] = {0, 0, 45.0f, -30.0f, 1e-7f, 0, 0, 1e6f, 1e6f, 0};
    EXPECT_TRUE(mit_gains_negligible(flat_ok));
    const float flat_kd[] = {0, 0, 0, 0, 0, 0, 0.1f, 0, 0, 0};
    EXPECT_FALSE(mit_gains_negligible(flat_kd));
}

TEST_F(MitBlocks, GuardRefusesHandCommandsOnACollisionActiveJointUnlessGainsAreZero) {
    // The mark is on joint 3, but the gains raised below belong to joint 20: one value that is not
    // negligible anywhere in the hand ends the exemption, and the message still names the marked
    // joint.
    mark_collision(kSlave, 3);
    std::fill(kp.begin(), kp.end(), 0.0f);
    std::fill(kd.begin(), kd.end(), 0.0f);
    std::fill(torques.begin(), torques.end(), 0.0f);
    torques[12] = 1e-7f;
    EXPECT_TRUE(send_hand().ok());  // exempt: only positions and velocities are nonzero

    for (auto* list : {&kp, &kd, &torques}) {
        const Floats saved = *list;
        (*list)[20] = list == &torques ? 2e-7f : 0.1f;
        for (bool retry : {true, false}) {
            auto sent = send_hand(retry);
            ASSERT_FALSE(sent.ok());
            EXPECT_EQ(sent.error().message(), test::collision_message(kSlave, 3));
        }
        *list = saved;
    }
    // NaN is not negligible, so it ends the exemption instead of slipping past the comparison.
    kd[0] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(send_hand().ok());
    EXPECT_EQ(writes().size(), 1u);  // only the exempt command went out
}

TEST_F(MitBlocks, GuardIgnoresMarksWhileProtectionIsDisabledAndThePlainWritersNeverLook) {
    // Protection is still enabled for the next two calls, so their success shows that these
    // writers do not consult the mark. Only afterwards is it switched off for the guarded command.
    mark_collision(kSlave, 3);
    EXPECT_TRUE(
        run(write_hand_mit_block(ctx, kSlave, kp, kd, positions, velocities, torques, true)).ok());
    EXPECT_TRUE(run(joint_mit_control(ctx, kSlave, 3, 1, 1, 0, 0, 0)).ok());
    ctx.collision_config[kSlave].enable = false;
    EXPECT_TRUE(send_hand().ok());
    // Not cleared by the guard either.
    EXPECT_TRUE(ctx.collision_state[kSlave].active[3]);
}

}  // namespace
}  // namespace talu7
