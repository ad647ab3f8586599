// The finger and thumb group commands and the motors' identity and
// temperature reads as device operations, against the simulated hand over a
// pseudo-terminal: the block each command writes, what the finger index and
// the group guards refuse, and the texts and values read.
#include "orvik/api/talu7_motor_fingers.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "callback/callback_rs.hpp"
#include "device_fixture.hpp"
#include "orvik/api/talu7_motor.hpp"
#include "pty_hand_fixture.hpp"

namespace talu7 {
namespace {

using Regs = std::vector<uint16_t>;
using Op = std::function<asio::awaitable<Result<void>>(DeviceContext&)>;

// Used both as a position target, which must reach the register as 0, and as a torque, which must
// keep a MIT command from counting as relaxed.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Goes through int16_t so that a negative expectation becomes its two's complement register:
// reg(-50) is 65486 (0xFFCE). Nothing is clamped here, so pass only values from -32768 to 32767.
uint16_t reg(int v) {
    return static_cast<uint16_t>(static_cast<int16_t>(v));
}

using test::collision_message;

// MIT groups (kp, kd, position, velocity, torque) of joint g: kp g + 1, kd
// (g + 1) / 10, position 10 g, velocity -g, torque 100 g; all-zero gains
// and torques when `relaxed`.
template <size_t N>
std::array<float, N> mit_groups(bool relaxed = false) {
    std::array<float, N> flat{};
    // Five floats per joint, so N = 20 fills the four joints of a finger and N = 25 the five of
    // the thumb.
    for (size_t g = 0; g < N / 5; ++g) {
        const float f = static_cast<float>(g);
        flat[5 * g] = relaxed ? 0.0f : f + 1.0f;
        flat[5 * g + 1] = relaxed ? 0.0f : (f + 1.0f) / 10.0f;
        // Position and velocity keep their values even when relaxed, so a relaxed set that passes
        // a collision guard shows that these two do not hold it back.
        flat[5 * g + 2] = 10.0f * f;
        flat[5 * g + 3] = -f;
        flat[5 * g + 4] = relaxed ? 0.0f : 100.0f * f;
    }
    return flat;
}

// The registers of group g of mit_groups.
Regs mit_group_registers(int g) {
    // For g = 2 this gives 300, 30, 2000, reg(-200) and 200: all but the torque are scaled by 100.
    // The gains use the conversion function so that fractions such as 0.3 round the way it rounds
    // them; the signed values are exact integers.
    return {float_to_centi_u16_saturating(static_cast<float>(g) + 1.0f),
            float_to_centi_u16_saturating((static_cast<float>(g) + 1.0f) / 10.0f), reg(1000 * g),
            reg(-100 * g), reg(100 * g)};
}

class FingerOperations : public test::PtyHandFixture {
  protected:
    FingerOperations() {
        dynamics.set_enabled(false);
        // Some tests check the whole request log without clearing it first, so it has to be empty
        // when they start.
        hand.clear_requests();
    }

    // Writes the collision straight into the context, without any traffic: detection enabled for
    // the slave, the joint active, and a trigger time of now. The joint is the hand-wide index
    // 0..20, not a position within a finger.
    void mark_collision(uint8_t slave, uint16_t joint) {
        ctx().collision_config[slave].enable = true;
        ctx().collision_state[slave].active[joint] = true;
        ctx().collision_state[slave].trigger_times[joint] = monotonic_now();
    }
};

// --- group commands
// ---------------------------------------------------------------------------------

struct Command {
    const char* name;
    // Held as a callable so that the command is created only inside the loop, after the log has
    // been cleared.
    Op op;
    uint16_t address;
    Regs values;
};

TEST_F(FingerOperations, EachGroupCommandWritesOneBlockInTheHandsOrder) {
    constexpr uint8_t s = kSlave;
    // The finger number leads the block, making 1 + 4 * 5 = 21 registers. The thumb block below
    // has no such prefix and is 25 registers long.
    Regs finger_mit{3};
    for (int g = 0; g < 4; ++g) {
        const Regs group = mit_group_registers(g);
        finger_mit.insert(finger_mit.end(), group.begin(), group.end());
    }
    Regs thumb_mit;
    // Each number is the caller's group, and its place in the list is the place in the block.
    // Group 4 (kp 5) goes out first and group 0 (kp 1) third, the same reordering that turns thumb
    // positions 1, 2, 3, 4, 5 into 500, 400, 100, 200, 300.
    for (int g : {4, 3, 0, 1, 2}) {  // CMC_flex, CMC_abd, CMC_rotation, MCP, IP
        const Regs group = mit_group_registers(g);
        thumb_mit.insert(thumb_mit.end(), group.begin(), group.end());
    }
    const Command commands[] = {
        {"finger positions x 100",
         [](DeviceContext& c) {
             return finger_control(c, s, 1, 0, {10.0f, 20.0f, 30.0f, 40.0f});
         },
         1500,
         {1, 0, 1000, 2000, 3000, 4000}},
        {"finger currents unscaled",
         [](DeviceContext& c) {
             return finger_control(c, s, 1, 2, {100.0f, -50.0f, 0, 0});
         },
         1500,
         {1, 2, 100, reg(-50), 0, 0}},
        {"finger, unknown mode scaled x 100, saturated, NaN 0",
         [](DeviceContext& c) {
             // 400 x 100 is 40000, above the signed 16-bit maximum; wrapping would give -25536 and
             // reverse the target, so the value has to stop at 32767. The unknown mode 7 itself is
             // sent unchanged.
             return finger_control(c, s, 4, 7, {1.5f, 400.0f, -400.0f, kNaN});
         },
         1500,
         {4, 7, 150, 32767, reg(-32768), 0}},
        {"thumb in the hand's order",
         [](DeviceContext& c) {
             return thumb_control(c, s, 0, {1.0f, 2.0f, 3.0f, 4.0f, 5.0f});
         },
         1510,
         {0, 500, 400, 100, 200, 300}},
        {"finger MIT",
         [](DeviceContext& c) { return guarded_finger_mit(c, s, 3, mit_groups<20>()); }, 1520,
         finger_mit},
        {"thumb MIT in the hand's order",
         [](DeviceContext& c) { return guarded_thumb_mit(c, s, mit_groups<25>()); }, 1550,
         thumb_mit},
    };
    for (const Command& c : commands) {
        SCOPED_TRACE(c.name);
        hand.clear_requests();
        auto sent = run(c.op(ctx()));
        ASSERT_TRUE(sent) << sent.error().message();
        const auto requests = hand.requests();
        // Has to stop the test on failure, since requests[0] is read next.
        ASSERT_EQ(requests.size(), 1u);
        // Function 16 is the Modbus write of multiple registers, so the whole block travels in one
        // request.
        EXPECT_EQ(requests[0].function, 16);
        EXPECT_EQ(requests[0].address, c.address);
        EXPECT_EQ(requests[0].values, c.values);
    }
    // The hand reads the thumb's first group as CMC_rotation (joint 16).
    EXPECT_EQ(model.mit_target(kSlave, 16)->kp, 1.0f);
    // Joint 20 holds the caller's group 4, whose position is 10 * 4, although that group is sent
    // first.
    EXPECT_EQ(model.mit_target(kSlave, 20)->position, 40.0f);
}

TEST_F(FingerOperations, FingerIndexAndGroupGuardsRefuseBeforeAnyTraffic) {
    constexpr uint8_t s = kSlave;
    // Zero targets in mode 0 are still refused on a colliding finger: being relaxed exempts MIT
    // commands only.
    const std::array<float, 4> four{};
    mark_collision(kSlave, 13);  // a joint of finger 1 (index): 12..15
    mark_collision(kSlave, 18);  // a thumb joint: 16..20
    const std::string finger_index = "finger_index must be 1..4";
    struct Refusal {
        const char* name;
        Op op;
        std::string message;
    };
    // The MIT case for finger 0 uses a relaxed set, which a collision guard would let through, so
    // its error can come only from the index check.
    const Refusal refused[] = {
        {"finger 0", [four](auto& c) { return finger_control(c, s, 0, 0, four); }, finger_index},
        {"finger 5", [four](auto& c) { return finger_control(c, s, 5, 0, four); }, finger_index},
        {"finger MIT 0, before its guard",
         [](DeviceContext& c) { return guarded_finger_mit(c, s, 0, mit_groups<20>(true)); },
         finger_index},
        {"finger MIT 5",
         [](DeviceContext& c) { return guarded_finger_mit(c, s, 5, mit_groups<20>()); },
         finger_index},
        {"finger 1", [four](auto& c) { return finger_control(c, s, 1, 0, four); },
         collision_message(1, 13)},
        {"finger 1 MIT",
         [](DeviceContext& c) { return guarded_finger_mit(c, s, 1, mit_groups<20>()); },
         collision_message(1, 13)},
        {"thumb", [](DeviceContext& c) { return thumb_control(c, s, 0, {}); },
         collision_message(1, 18)},
        {"thumb MIT", [](DeviceContext& c) { return guarded_thumb_mit(c, s, mit_groups<25>()); },
         collision_message(1, 18)},
    };
    for (const Refusal& r : refused) {
        SCOPED_TRACE(r.name);
        auto result = run(r.op(ctx()));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), r.message);
    }
    // Checked once after all the refusals: a single request from any of them would show up here.
    EXPECT_TRUE(hand.requests().empty());

    // Other fingers, relaxing MIT commands, another slave and slave ids
    // without a collision table go out.
    hand.set_slaves({kSlave, kOtherSlave, 250});
    std::array<float, 20> one_nan_torque = mit_groups<20>(true);
    // Element 19 is the torque of the finger's fourth joint (5 * 3 + 4) and the only difference
    // from a relaxed set. Comparisons with NaN are false, so a guard that merely asks whether the
    // torque exceeds a limit would let it pass.
    one_nan_torque[19] = kNaN;
    const Op sent[] = {
        [four](auto& c) { return finger_control(c, s, 2, 0, four); },
        [](DeviceContext& c) { return guarded_finger_mit(c, s, 2, mit_groups<20>()); },
        [](DeviceContext& c) { return guarded_finger_mit(c, s, 1, mit_groups<20>(true)); },
        [](DeviceContext& c) { return guarded_thumb_mit(c, s, mit_groups<25>(true)); },
        [four](auto& c) { return finger_control(c, kOtherSlave, 1, 0, four); },
        [](DeviceContext& c) { return thumb_control(c, 250, 0, {}); },
    };
    for (size_t i = 0; i < std::size(sent); ++i) {
        SCOPED_TRACE(i);
        auto result = run(sent[i](ctx()));
        EXPECT_TRUE(result) << result.error().message();
    }
    // One request per command, counted before the NaN case below, which is refused.
    EXPECT_EQ(hand.requests().size(), std::size(sent));
    // A NaN torque is never negligible.
    EXPECT_EQ(run(guarded_finger_mit(ctx(), kSlave, 1, one_nan_torque)).error().message(),
              collision_message(1, 13));
}

TEST_F(FingerOperations, ALostReplyFailsEveryGroupCommand) {
    constexpr uint8_t s = kSlave;
    // No collision is marked in this test, so the guards let these zero commands through and the
    // failure comes from the lost reply.
    const Op commands[] = {
        [](DeviceContext& c) { return finger_control(c, s, 1, 0, {}); },
        [](DeviceContext& c) { return thumb_control(c, s, 0, {}); },
        [](DeviceContext& c) { return guarded_finger_mit(c, s, 1, {}); },
        [](DeviceContext& c) { return guarded_thumb_mit(c, s, {}); },
    };
    for (size_t i = 0; i < std::size(commands); ++i) {
        SCOPED_TRACE(i);
        hand.clear_requests();
        // Armed anew for every command, because each needs its own lost reply.
        hand.inject({sim::FaultKind::NoReply});
        EXPECT_FALSE(run(commands[i](ctx())));
        settle();
        EXPECT_EQ(writes(), 1u);  // a single attempt
    }
}

// --- identity and temperatures
// ------------------------------------------------------------------------

TEST_F(FingerOperations, SerialNumbersAreReadMotorByMotorAndTheFirstFailureEndsTheCall) {
    // A different text for each motor makes a swapped or repeated read visible in the result.
    for (uint16_t m = 0; m < kJointCount; ++m)
        model.set_motor_sn(kSlave, m, "SN" + std::to_string(m));
    auto serials = run(get_all_motor_sns(ctx(), kSlave));
    ASSERT_TRUE(serials) << serials.error().message();
    ASSERT_EQ(serials->size(), 21u);
    EXPECT_EQ(serials->front(), "SN0");
    EXPECT_EQ(serials->back(), "SN20");
    auto requests = hand.requests();
    ASSERT_EQ(requests.size(), 21u);
    for (uint16_t m = 0; m < kJointCount; ++m) {
        EXPECT_EQ(requests[m].function, 4);
        // Ten registers per motor: motor 5 starts at 3060 + 50 = 3110, the address the fault below
        // is set on.
        EXPECT_EQ(requests[m].address, 3060 + 10 * m);
        EXPECT_EQ(requests[m].count, 10);
    }
    EXPECT_EQ(*run(get_motor_sn(ctx(), kSlave, 20)), "SN20");
    EXPECT_EQ(run(get_motor_sn(ctx(), kSlave, 21)).error().message(), "motor_id must be 0..20");

    // Motor 5 fails: motors 0..5 were asked, and the error is the lone read's.
    const sim::Fault motor5{
        .kind = sim::FaultKind::Exception, .exception_code = 2, .at_address = 3110};
    hand.clear_requests();
    hand.inject(motor5);
    auto failed = run(get_all_motor_sns(ctx(), kSlave));
    ASSERT_FALSE(failed);
    EXPECT_EQ(hand.requests().size(), 6u);
    // The fault is injected again so that the lone read fails in the same way; the two messages
    // are then compared with each other instead of being spelled out.
    hand.inject(motor5);
    EXPECT_EQ(failed.error().message(), run(get_motor_sn(ctx(), kSlave, 5)).error().message());
}

TEST_F(FingerOperations, VersionsAndTemperaturesAreOneValuePerRegister) {
    Regs versions(kJointCount);
    Regs temperatures(kJointCount);
    for (uint16_t m = 0; m < kJointCount; ++m) {
        // The high byte is the major number and the low byte the minor, each printed in decimal:
        // motor 20 holds 0x0114 and reads "1.20", while 0x0312 below reads "3.18".
        versions[m] = static_cast<uint16_t>(0x0100 + m);
        temperatures[m] = static_cast<uint16_t>(30 + m);
    }
    versions[1] = 0x0312;
    versions[2] = 0x0A00;
    // The top value must come back as 65535, which shows that temperatures are passed on unsigned
    // and that this one is not turned into an error.
    temperatures[20] = 0xFFFF;
    hand.set_input(kSlave, 3300, versions);
    hand.set_input(kSlave, 2150, temperatures);

    auto texts = run(get_motor_fw_versions(ctx(), kSlave));
    ASSERT_TRUE(texts);
    ASSERT_EQ(texts->size(), 21u);
    EXPECT_EQ((*texts)[0], "1.0");
    EXPECT_EQ((*texts)[1], "3.18");
    EXPECT_EQ((*texts)[2], "10.0");
    EXPECT_EQ((*texts)[20], "1.20");
    auto all = run(get_all_motor_temperatures(ctx(), kSlave));
    ASSERT_TRUE(all);
    EXPECT_EQ(*all, temperatures);
    EXPECT_EQ(*run(get_motor_temperature(ctx(), kSlave, 0)), 30);
    EXPECT_EQ(*run(get_motor_temperature(ctx(), kSlave, 20)), 65535);
    const auto requests = hand.requests();
    ASSERT_EQ(requests.size(), 4u);
    // The list reads fetch all 21 registers in one request; a single temperature fetches one
    // register at 2150 plus the joint, hence 2170 for joint 20.
    const std::tuple<uint16_t, uint16_t> read[] = {{3300, 21}, {2150, 21}, {2150, 1}, {2170, 1}};
    for (size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].function, 4);
        EXPECT_EQ(std::tuple(requests[i].address, requests[i].count), read[i]) << i;
    }

    // Clearing first lets the empty log below prove that joint 21 is refused before anything is
    // sent.
    hand.clear_requests();
    EXPECT_EQ(run(get_motor_temperature(ctx(), kSlave, 21)).error().message(),
              "joint_id must be 0..20");
    EXPECT_TRUE(hand.requests().empty());
}

// Replies shorter than asked come only from host read callbacks: RTU refuses them.
class MotorReadsFromHostReads : public test::DeviceFixture {
  protected:
    // Installs a host read that performs the real read through `front` and then cuts the reply to
    // `size` registers. Calling it again changes the length for later reads. The callback captures
    // the fixture, so it must not run after the fixture is gone.
    void reply_with(size_t size) {
        set_host_modbus_read_input([this, size](uint8_t slave, uint16_t address,
                                                uint16_t count) -> Result<std::vector<uint16_t>> {
            auto values = front.read_input_fn()(slave, address, count);
            // Errors pass through untouched; only a successful reply is resized. A size above the
            // count asked for would pad it with zeros.
            if (values) values->resize(size);
            return values;
        });
    }
};

TEST_F(MotorReadsFromHostReads, AReplyWithoutAValueFailsTheTemperatureAndShortensTheLists) {
    // Joint 4 is read at 2150 + 4.
    hand.set_input(kSlave, 2154, 41);
    hand.set_input(kSlave, 3300, 0x0312);
    reply_with(0);
    EXPECT_EQ(run(get_motor_temperature(ctx, kSlave, 4)).error().message(),
              "No values returned when reading register at address 2154 from slave 1");
    // The list reads report no error for a short reply: they return as many entries as arrived, so
    // the size tells a caller what is there.
    EXPECT_EQ(run(get_all_motor_temperatures(ctx, kSlave))->size(), 0u);
    reply_with(1);
    EXPECT_EQ(*run(get_motor_temperature(ctx, kSlave, 4)), 41);
    // One of the 21 registers asked for arrives, so the list holds motor 0 alone.
    EXPECT_EQ(*run(get_motor_fw_versions(ctx, kSlave)), std::vector<std::string>{"3.18"});
}

}  // namespace
}  // namespace talu7
