// Joint control commands and MIT parameter blocks as native device
// operations, against the simulated hand on a pseudo-terminal: per row, the
// block the hand received and what a silent hand costs (one request or two,
// a lost reply failing the call or not); then the refusals each command owns
// (collision guard, zero-force exemption, joint id, list lengths) and their
// order.
#include "orvik/api/talu7_motor_control.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "device_fixture.hpp"
#include "pty_hand_fixture.hpp"

using namespace std::chrono_literals;

namespace talu7 {
namespace {

// The tables' calls run on the fixture from outside it.
class MotorControlOnPty : public test::PtyHandFixture {
  public:
    using PtyHandFixture::ctx;
    using PtyHandFixture::run;

    // Protection on for the slave, `joint` collision-active now.
    void mark_collision(uint16_t joint) {
        // The mark alone refuses nothing: the guard also needs `enable`, as the end of the
        // collision test shows. The fields are written without the context lock, which works
        // because the tests here start no background task.
        ctx().collision_config[kSlave].enable = true;
        ctx().collision_state[kSlave].active[joint] = true;
        ctx().collision_state[kSlave].trigger_times[joint] = monotonic_now();
    }
};
using Fixture = MotorControlOnPty;
using Values = std::vector<uint16_t>;
using Floats = std::vector<float>;

// The table lambdas stand outside the class and cannot reach the fixture's protected kSlave, so
// they use this one; the test bodies find the class member. Both must name the same slave, or
// marks and commands would go to different ones.
constexpr uint8_t kSlave = 1;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

std::string collision(int joint) {
    return test::collision_message(kSlave, joint);
}

std::string outcome(const Result<void>& r) {
    return r ? "ok" : r.error().message();
}

// The five MIT lists of the block rows: joint j has kp j + 1, kd 0.5,
// position j, velocity -j and torque j.
struct MitLists {
    Floats kp, kd, positions, velocities, torques;
};
// Apart from kd, each list differs from joint to joint, so a shifted joint changes the expected
// block. Joint 2, for example, has kp 3, kd 0.5, position 2, velocity -2 and torque 2.
MitLists mit_lists() {
    MitLists l;
    for (int j = 0; j < kJointCount; ++j) {
        l.kp.push_back(static_cast<float>(j + 1));
        l.kd.push_back(0.5f);
        l.positions.push_back(static_cast<float>(j));
        l.velocities.push_back(static_cast<float>(-j));
        l.torques.push_back(static_cast<float>(j));
    }
    return l;
}
// Wraps modulo 65536, the form in which a negative value travels in a register: i16(-100) is
// 65436. A bare negative literal in a braced uint16_t list would be a narrowing error.
uint16_t i16(int v) {
    return static_cast<uint16_t>(v);
}
// Five registers a joint, in the order kp, kd, position, velocity, torque. All but the torque are
// scaled by 100: joint 1 gives 200, 50, 100, 65436, 1, at offsets 5 to 9.
Values interleaved_registers() {
    Values out;
    for (int j = 0; j < kJointCount; ++j) {
        out.insert(out.end(), {i16((j + 1) * 100), 50, i16(j * 100), i16(-j * 100), i16(j)});
    }
    return out;
}
// One run of 21 registers for each quantity, so joint j of run k sits at offset 21 x k + j. The
// runs start at offsets 0, 21, 42, 63 and 84, which is why the single-list commands are expected
// at 1300, 1321, 1342, 1363 and 1384.
Values grouped_registers() {
    Values out;
    for (int j = 0; j < kJointCount; ++j) out.push_back(i16((j + 1) * 100));
    out.insert(out.end(), kJointCount, 50);
    for (int j = 0; j < kJointCount; ++j) out.push_back(i16(j * 100));
    for (int j = 0; j < kJointCount; ++j) out.push_back(i16(-j * 100));
    for (int j = 0; j < kJointCount; ++j) out.push_back(i16(j));
    return out;
}

// --- what each command writes
// ---------------------------------------------------------------------

struct CommandCase {
    const char* name;
    // Called twice by the test, first with the hand answering and then with it silent, so it must
    // keep no state between calls.
    std::function<Result<void>(Fixture&)> call;
    uint16_t address;
    Values values;
    size_t silent_attempts;  // requests a silent hand gets
    bool silent_fails;       // whether the call then fails (a lost reply may count as delivered)
};

// Arguments are evaluated inside the lambda, each time the row runs. Since run blocks until the
// operation is done, temporary lists such as Floats(21, 4.0f) outlive it even if the operation
// only refers to them.
#define T7_CALL(op, ...) \
    [](Fixture& f) { return f.run(op(f.ctx(), kSlave __VA_OPT__(, ) __VA_ARGS__)); }
#define T7_MIT_LISTS(op)                                                                     \
    [](Fixture& f) {                                                                         \
        auto l = mit_lists();                                                                \
        return f.run(op(f.ctx(), kSlave, l.kp, l.kd, l.positions, l.velocities, l.torques)); \
    }

// Scaled values are multiplied by 100, truncated toward zero and clamped to the register's range:
// kp 0.53 gives 52, kp 700 gives 65535, position -0.015 gives -1. Torques, and values sent with
// mode 2, are not scaled. Mode 3 is treated like 0 and 1: unscaled, -400 would fit and not end at
// -32768. A joint's MIT parameters start at 1100 + 5 x joint, hence 1200 for joint 20.
const CommandCase kCommands[] = {
    // 2.1 x 100 is 209.99998 in single precision: truncated, not rounded.
    {"single_joint_control position",
     T7_CALL(single_joint_control, 3, 0, 2.1f),
     1000,
     {3, 0, 209},
     1,
     true},
    {"single_joint_control current: unscaled",
     T7_CALL(single_joint_control, 3, 2, 150.7f),
     1000,
     {3, 2, 150},
     1,
     true},
    {"single_joint_control speed saturates",
     T7_CALL(single_joint_control, 3, 1, 400.0f),
     1000,
     {3, 1, 32767},
     1,
     true},
    {"single_joint_control: neither joint nor mode range-tested",
     T7_CALL(single_joint_control, 21, 3, -400.0f),
     1000,
     {21, 3, i16(-32768)},
     1,
     true},
    {"single_joint_control NaN",
     T7_CALL(single_joint_control, 3, 1, kNaN),
     1000,
     {3, 1, 0},
     1,
     true},
    {"multi_joint_control", T7_CALL(multi_joint_control, 1, Floats(21, 4.0f)), 1010,
     [] {
         // The leading 1 is the argument before the list; one value per joint follows (4.0 x 100),
         // 22 registers in all.
         Values v{1};
         v.insert(v.end(), 21, 400);
         return v;
     }(),
     1, true},
    {"guarded_joint_mit",
     T7_CALL(guarded_joint_mit, 7, 0.53f, 700.0f, -0.015f, 400.0f, 150.9f),
     1050,
     {7, 52, 65535, i16(-1), 32767, 150},
     1,
     true},
    {"guarded_joint_mit negative kp",
     T7_CALL(guarded_joint_mit, 7, -1.0f, 0.1f, 0.0f, 0.0f, 0.0f),
     1050,
     {7, 0, 10, 0, 0, 0},
     1,
     true},
    {"set_joint_mit_params joint 0",
     T7_CALL(set_joint_mit_params, 0, 1.0f, 0.1f, 2.1f, -1.0f, 5.0f),
     1100,
     {100, 10, 209, i16(-100), 5},
     2,
     true},
    {"set_joint_mit_params joint 20",
     T7_CALL(set_joint_mit_params, 20, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f),
     1200,
     {0, 0, 100, 0, 0},
     2,
     true},
    {"hand_mit_control: interleaved", T7_MIT_LISTS(hand_mit_control), 1100, interleaved_registers(),
     2, true},
    {"hand_mit_control_without_retry", T7_MIT_LISTS(hand_mit_control_without_retry), 1100,
     interleaved_registers(), 1, false},
    {"set_all_mit_params: grouped", T7_MIT_LISTS(set_all_mit_params), 1300, grouped_registers(), 2,
     true},
    {"set_all_mit_params_without_retry", T7_MIT_LISTS(set_all_mit_params_without_retry), 1300,
     grouped_registers(), 1, false},
    {"set_all_mit_kp", T7_CALL(set_all_mit_kp, Floats(21, 0.53f)), 1300, Values(21, 52), 2, true},
    {"set_all_mit_kd", T7_CALL(set_all_mit_kd, Floats(21, 700.0f)), 1321, Values(21, 65535), 2,
     true},
    {"set_all_mit_positions", T7_CALL(set_all_mit_positions, Floats(21, -0.015f)), 1342,
     Values(21, i16(-1)), 2, true},
    {"set_all_mit_velocities", T7_CALL(set_all_mit_velocities, Floats(21, 400.0f)), 1363,
     Values(21, 32767), 2, true},
    {"set_all_mit_torques", T7_CALL(set_all_mit_torques, Floats(21, 150.9f)), 1384, Values(21, 150),
     2, true},
};

TEST_F(MotorControlOnPty, EveryCommandWritesItsBlockInOneRequestWithItsRetryPolicy) {
    for (const auto& c : kCommands) {
        SCOPED_TRACE(c.name);
        hand.clear_requests();
        EXPECT_EQ(outcome(c.call(*this)), "ok");
        const auto sent = hand.requests();
        // Fatal, because the lines below index sent[0]; a failure ends the whole test, later rows
        // included.
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].function, 16);
        EXPECT_EQ(sent[0].address, c.address);
        EXPECT_EQ(sent[0].values, c.values);
        for (size_t i = 0; i < c.values.size(); ++i) {
            EXPECT_EQ(hand.holding(kSlave, static_cast<uint16_t>(c.address + i)), c.values[i]);
        }

        hand.clear_requests();
        // The fault must outlast a retry: rows with silent_attempts 2 expect their second request
        // to go unanswered too. The hand still logs requests it does not answer, which makes the
        // attempts countable.
        hand.inject({sim::FaultKind::NoReply, 4, 0ms, 1, -1});
        const auto silent = c.call(*this);
        // Cleared before the next row, whose first call needs a reply to come out as "ok".
        hand.clear_faults();
        EXPECT_EQ(hand.requests().size(), c.silent_attempts);
        // For the commands without retry a lost reply is no failure: one request goes out and the
        // call still returns success.
        EXPECT_EQ(!silent.ok(), c.silent_fails) << outcome(silent);
    }
}

// Works two addresses out by hand, independently of the helpers that build the expected blocks.
// The interleaved block covers 1100 to 1204 and the grouped one 1300 to 1404, so the second write
// leaves the first one's registers alone and both can be read at the end.
TEST_F(MotorControlOnPty, AJointsVelocityLandsWhereEachMitBlockKeepsIt) {
    auto l = mit_lists();
    ASSERT_TRUE(
        run(hand_mit_control(ctx(), kSlave, l.kp, l.kd, l.positions, l.velocities, l.torques))
            .ok());
    ASSERT_TRUE(
        run(set_all_mit_params(ctx(), kSlave, l.kp, l.kd, l.positions, l.velocities, l.torques))
            .ok());
    EXPECT_EQ(hand.holding(kSlave, 1138), i16(-700));  // interleaved: 1100 + 5 x 7 + 3
    EXPECT_EQ(hand.holding(kSlave, 1370), i16(-700));  // grouped: 1363 + 7
}

// --- refusals ------------------------------------------------------------------------------------

struct RefusalCase {
    const char* name;
    std::function<Result<void>(Fixture&)> call;
    std::string outcome;  // "ok", or the refusal; a refused command writes nothing
};

const RefusalCase kWithJoints7And12Active[] = {
    {"single joint 7", T7_CALL(single_joint_control, 7, 0, 1.0f), collision(7)},
    {"single joint 12", T7_CALL(single_joint_control, 12, 0, 1.0f), collision(12)},
    {"single joint 8", T7_CALL(single_joint_control, 8, 0, 1.0f), "ok"},
    {"single joint 21: no guard", T7_CALL(single_joint_control, 21, 0, 1.0f), "ok"},
    {"multi: the lowest active joint", T7_CALL(multi_joint_control, 0, Floats(21, 1.0f)),
     collision(7)},
    {"multi: guard before length", T7_CALL(multi_joint_control, 0, Floats(20, 1.0f)), collision(7)},
    {"joint MIT", T7_CALL(guarded_joint_mit, 7, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f), collision(7)},
    {"joint MIT zero force", T7_CALL(guarded_joint_mit, 7, 0.0f, 0.0f, 30.0f, 5.0f, 1e-7f), "ok"},
    {"joint MIT torque 1e-6", T7_CALL(guarded_joint_mit, 7, 0.0f, 0.0f, 0.0f, 0.0f, 1e-6f),
     collision(7)},
    {"joint MIT NaN kd", T7_CALL(guarded_joint_mit, 7, 0.0f, kNaN, 0.0f, 0.0f, 0.0f), collision(7)},
    {"joint params 21: joint test first",
     T7_CALL(set_joint_mit_params, 21, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f), "joint_id must be 0..20"},
    {"joint params zero force", T7_CALL(set_joint_mit_params, 7, 0.0f, 0.0f, 30.0f, 5.0f, 0.0f),
     "ok"},
    {"joint params kd 0.01", T7_CALL(set_joint_mit_params, 7, 0.0f, 0.01f, 0.0f, 0.0f, 0.0f),
     collision(7)},
    {"hand block zero force",
     T7_CALL(hand_mit_control, Floats(21, 0.0f), Floats(21, 0.0f), Floats(21, 10.0f),
             Floats(21, 1.0f), Floats(21, 0.0f)),
     "ok"},
    {"hand block one kd",
     [](Fixture& f) {
         Floats kd(21, 0.0f);
         // Joint 3 is not marked, yet the refusal names joint 7: the exemption is judged on the
         // whole block, and one nonzero kd loses it for all joints.
         kd[3] = 0.01f;
         return f.run(hand_mit_control(f.ctx(), kSlave, Floats(21, 0.0f), kd, Floats(21, 0.0f),
                                       Floats(21, 0.0f), Floats(21, 0.0f)));
     },
     collision(7)},
    {"hand block: lengths before guard",
     T7_CALL(hand_mit_control_without_retry, Floats(20, 1.0f), Floats(21, 1.0f), Floats(21, 1.0f),
             Floats(21, 1.0f), Floats(20, 1.0f)),
     "kp must have 21 elements"},
    {"grouped block: lengths before guard",
     T7_CALL(set_all_mit_params, Floats(21, 1.0f), Floats(21, 1.0f), Floats(21, 1.0f),
             Floats(21, 1.0f), Floats(22, 1.0f)),
     "torques must have 21 elements"},
    {"grouped block zero force",
     T7_CALL(set_all_mit_params_without_retry, Floats(21, 0.0f), Floats(21, 0.0f),
             Floats(21, 10.0f), Floats(21, 1.0f), Floats(21, 0.0f)),
     "ok"},
    {"grouped block", T7_MIT_LISTS(set_all_mit_params), collision(7)},
    {"all kp zero", T7_CALL(set_all_mit_kp, Floats(21, 0.0f)), "ok"},
    {"all kp: guard before length", T7_CALL(set_all_mit_kp, Floats(5, 1.0f)), collision(7)},
    {"all kp zero, wrong length", T7_CALL(set_all_mit_kp, Floats(5, 0.0f)),
     "kp must have 21 elements"},
    {"all kd zero", T7_CALL(set_all_mit_kd, Floats(21, 0.0f)), "ok"},
    {"all torques zero", T7_CALL(set_all_mit_torques, Floats(21, 0.0f)), "ok"},
    {"all torques", T7_CALL(set_all_mit_torques, Floats(21, 1.0f)), collision(7)},
    {"all positions zero: always guarded", T7_CALL(set_all_mit_positions, Floats(21, 0.0f)),
     collision(7)},
    {"all velocities zero: always guarded", T7_CALL(set_all_mit_velocities, Floats(21, 0.0f)),
     collision(7)},
    {"all velocities: guard before length", T7_CALL(set_all_mit_velocities, Floats(3, 0.0f)),
     collision(7)},
};

TEST_F(MotorControlOnPty, CollisionActiveJointsRefuseEachCommandByItsOwnRuleAndOrder) {
    mark_collision(7);
    // The second mark shows which joint a whole-hand refusal names: the lowest active one, 7, and
    // not 12.
    mark_collision(12);
    for (const auto& c : kWithJoints7And12Active) {
        SCOPED_TRACE(c.name);
        hand.clear_requests();
        EXPECT_EQ(outcome(c.call(*this)), c.outcome);
        // A refusal comes before any traffic, and an accepted command costs exactly one request,
        // so the guard itself asks the hand nothing.
        EXPECT_EQ(hand.requests().size(), c.outcome == "ok" ? 1u : 0u);
    }
    // Protection off: the same marks refuse nothing.
    ctx().collision_config[kSlave].enable = false;
    hand.clear_requests();
    EXPECT_EQ(outcome(run(single_joint_control(ctx(), kSlave, 7, 0, 1.0f))), "ok");
    EXPECT_EQ(outcome(run(set_all_mit_positions(ctx(), kSlave, Floats(21, 0.0f)))), "ok");
    EXPECT_EQ(hand.requests().size(), 2u);
}

// No joint is marked here, so the length check alone decides. Both 20 and 22 values are refused,
// as the count must match exactly. Where two lists are wrong, the first in argument order is
// named: with 2 kd and 0 velocities the message is about kd.
TEST_F(MotorControlOnPty, ListLengthsAreRefusedWithoutTraffic) {
    const RefusalCase refused[] = {
        {"multi 20", T7_CALL(multi_joint_control, 0, Floats(20, 1.0f)),
         "params must have 21 elements"},
        {"multi 22", T7_CALL(multi_joint_control, 0, Floats(22, 1.0f)),
         "params must have 21 elements"},
        {"hand kd",
         T7_CALL(hand_mit_control, Floats(21), Floats(2), Floats(21), Floats(0), Floats(21)),
         "kd must have 21 elements"},
        {"grouped velocities",
         T7_CALL(set_all_mit_params, Floats(21), Floats(21), Floats(21), Floats(0), Floats(21)),
         "velocities must have 21 elements"},
        {"all kd", T7_CALL(set_all_mit_kd, Floats(22, 1.0f)), "kd must have 21 elements"},
        {"all positions", T7_CALL(set_all_mit_positions, Floats(20, 1.0f)),
         "positions must have 21 elements"},
        {"all torques", T7_CALL(set_all_mit_torques, Floats{}), "torques must have 21 elements"},
    };
    // Cleared once, before the loop, so the empty log at the end speaks for every row.
    hand.clear_requests();
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(c.call(*this)), c.outcome);
    }
    EXPECT_TRUE(hand.requests().empty());
}

#undef T7_MIT_LISTS
#undef T7_CALL

}  // namespace
}  // namespace talu7
