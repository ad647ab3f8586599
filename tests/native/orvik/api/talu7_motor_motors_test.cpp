// The motor commands and reads as device operations, against the simulated
// hand over a pseudo-terminal: the registers each command writes, what the
// guards, the limit clamp and the slave-id check refuse, and the motor
// status blocks as read and converted.
#include "orvik/api/talu7_motor_motors.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "callback/callback_rs.hpp"
#include "device_fixture.hpp"
#include "orvik/api/talu7_motor.hpp"
#include "pty_hand_fixture.hpp"

namespace talu7 {
namespace {

using Regs = std::vector<uint16_t>;
using Floats = std::vector<float>;
using Op = std::function<asio::awaitable<Result<void>>(DeviceContext&)>;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Gives the register image of a signed value, for example -50 as 0xFFCE.
uint16_t reg(int v) {
    return static_cast<uint16_t>(static_cast<int16_t>(v));
}

using test::collision_message;

// Here the context is reached through `ctx()`, and requests cross a serial link before `hand`
// records them, so an empty request list means the operation stopped before sending.
class MotorOperations : public test::PtyHandFixture {
  protected:
    // The joints stand as their registers say.
    MotorOperations() { dynamics.set_enabled(false); }

    // Enables protection for the slave and marks `joint` collision-active now.
    void mark_collision(uint8_t slave, uint16_t joint) {
        // All three fields matter: a guard ignores marks while protection is off, and clears a
        // mark that has grown too old instead of refusing, so the trigger time must be the
        // present.
        ctx().collision_config[slave].enable = true;
        ctx().collision_state[slave].active[joint] = true;
        ctx().collision_state[slave].trigger_times[joint] = monotonic_now();
    }

    // Picks the Modbus writes, function 6 for one register and 16 for a block, in the order they
    // were recorded, so reads do not disturb the counts.
    std::vector<sim::RequestRecord> write_requests() const {
        std::vector<sim::RequestRecord> out;
        for (auto& r : hand.requests()) {
            if (r.function == 6 || r.function == 16) out.push_back(r);
        }
        return out;
    }
};

// --- commands
// -------------------------------------------------------------------------------------

struct Command {
    // Shown by SCOPED_TRACE when a row fails, since all rows share the same checks.
    const char* name;
    // Takes the context as an argument, so a table row can be built first and run later with the
    // fixture's context.
    Op op;
    uint8_t function;  // 6 one register, 16 a block
    uint16_t address;
    Regs values;
};

TEST_F(MotorOperations, EachCommandWritesItsBlockOnceAsTheHandDecodesIt) {
    constexpr uint8_t s = kSlave;
    Floats thirty(30);
    for (size_t i = 0; i < thirty.size(); ++i) thirty[i] = static_cast<float>(i);
    // Mode 1 followed by 21 scaled values, the last being 2000; entries 21 to 29 of the input must
    // not appear.
    Regs thirty_sent{1};
    for (int i = 0; i < kJointCount; ++i) thirty_sent.push_back(reg(100 * i));
    // The mode word is 0 for position, 1 for velocity and 2 for current. Positions and velocities
    // are sent in hundredths, cut toward zero and saturated: -1.239 becomes -123, which is 0xFF85,
    // and 500 degrees stops at 32767. The MIT row shows that the argument order differs from the
    // register order: position 30, velocity 5, current 100, kp -1 and kd 20 go out as kp 0, kd
    // 2000, 3000, 500 and 100.
    const Command commands[] = {
        // One motor: [motor, mode, value] at 1000; positions clamped to the default limits.
        {"position above the joint's max",
         [](auto& c) { return set_motor_position(c, s, 0, 20.0f); },
         16,
         1000,
         {0, 0, 1500}},
        {"position below the joint's min",
         [](auto& c) { return set_motor_position(c, s, 1, -5.0f); },
         16,
         1000,
         {1, 0, 0}},
        {"position inside the limits",
         [](auto& c) { return set_motor_position(c, s, 2, 12.34f); },
         16,
         1000,
         {2, 0, 1234}},
        {"position of a motor without a joint: unclamped, saturated",
         [](auto& c) { return set_motor_position(c, s, 21, 500.0f); },
         16,
         1000,
         {21, 0, 32767}},
        {"position NaN",
         [](auto& c) { return set_motor_position(c, s, 4, kNaN); },
         16,
         1000,
         {4, 0, 0}},
        {"velocity, unclamped, truncated toward zero",
         [](auto& c) { return set_motor_velocity(c, s, 3, -1.239f); },
         16,
         1000,
         {3, 1, 0xFF85}},
        {"velocity above any limit",
         [](auto& c) { return set_motor_velocity(c, s, 0, 100.0f); },
         16,
         1000,
         {0, 1, 10000}},
        {"current, unscaled and saturated",
         [](auto& c) { return set_motor_current(c, s, 5, 4e4f); },
         16,
         1000,
         {5, 2, 32767}},
        {"current NaN",
         [](auto& c) { return set_motor_current(c, s, 5, kNaN); },
         16,
         1000,
         {5, 2, 0}},
        // One motor's MIT command: [motor, kp, kd, position, velocity, current] at 1050, unclamped.
        {"MIT",
         [](auto& c) { return set_motor_mit(c, s, 2, 30.0f, 5.0f, 100.0f, -1.0f, 20.0f); },
         16,
         1050,
         {2, 0, 2000, 3000, 500, 100}},
        // All motors: [mode, values...] at 1010, at most 21 values.
        {"no positions", [](auto& c) { return set_all_motor_positions(c, s, {}); }, 16, 1010, {0}},
        {"three positions, each clamped to its joint",
         [](auto& c) {
             // Value i is held to the limits of joint i: 20 falls to 15, -5 rises to 0 and 12.34
             // stays. The block is only as long as the list plus the mode word.
             return set_all_motor_positions(c, s, {20.0f, -5.0f, 12.34f});
         },
         16,
         1010,
         {0, 1500, 0, 1234}},
        {"thirty velocities: the first 21 go out, unclamped",
         [thirty](auto& c) { return set_all_motor_velocities(c, s, thirty); }, 16, 1010,
         thirty_sent},
        {"currents, unscaled",
         [](auto& c) {
             // Currents are sent as whole numbers without the factor of 100, so -50 stays -50 in
             // two's complement.
             return set_all_motor_currents(c, s, {100.0f, -50.0f});
         },
         16,
         1010,
         {2, 100, reg(-50)}},
        // Settings and the clear command: one register, function code 6.
        {"calibration current",
         [](auto& c) { return set_calibration_current(c, s, -3.9f); },
         6,
         114,
         {0xFFFD}},
        {"max continuous current",
         [](auto& c) { return set_max_continuous_current(c, s, 800.7f); },
         6,
         116,
         {800}},
        {"clear motor errors", [](auto& c) { return clear_motor_errors(c, s); }, 6, 117, {1}},
    };
    for (const Command& c : commands) {
        SCOPED_TRACE(c.name);
        // Each row starts with an empty record, so the size check below means one request per
        // command. A position command that first read its limits from the hand would fail here; it
        // has to use the cached ones.
        hand.clear_requests();
        auto sent = run(c.op(ctx()));
        ASSERT_TRUE(sent) << sent.error().message();
        const auto requests = hand.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].function, c.function);
        EXPECT_EQ(requests[0].address, c.address);
        EXPECT_EQ(requests[0].values, c.values);
    }
    // The MIT command reached joint 2 as given: no clamp of the position.
    EXPECT_EQ(model.mit_target(kSlave, 2)->position, 30.0f);
}

TEST_F(MotorOperations, PositionsAreClampedToTheSlavesCachedLimitsOnly) {
    // The same joint gets different limits on two slaves. The target 5.0 must become 2.0 (200) on
    // the first and stay 5.0 (500) on the second, which shows that the lookup goes by slave id.
    ctx().joint_limits[kSlave][3] = {-1.0f, 2.0f};
    ctx().joint_limits[kOtherSlave][3] = {-50.0f, 50.0f};
    ASSERT_TRUE(run(set_motor_position(ctx(), kSlave, 3, 5.0f)));
    ASSERT_TRUE(run(set_motor_position(ctx(), kOtherSlave, 3, 5.0f)));
    // Only the fourth value belongs to joint 3; it rises from -7.5 to the minimum of -1, sent as
    // -100. The zeros are within the limits of their joints.
    ASSERT_TRUE(run(set_all_motor_positions(ctx(), kSlave, {0, 0, 0, -7.5f, 0})));
    // An unusable pair (min above max) lets the target through.
    ctx().joint_limits[kSlave][3] = {10.0f, 2.0f};
    ASSERT_TRUE(run(set_motor_position(ctx(), kSlave, 3, 5.0f)));
    const auto w = write_requests();
    // Both slaves share one record, so the writes are checked in the order in which the commands
    // ran.
    ASSERT_EQ(w.size(), 4u);
    EXPECT_EQ(w[0].values, (Regs{3, 0, 200}));
    EXPECT_EQ(w[1].values, (Regs{3, 0, 500}));
    EXPECT_EQ(w[2].values, (Regs{0, 0, 0, 0, reg(-100), 0}));
    EXPECT_EQ(w[3].values, (Regs{3, 0, 500}));
}

struct Refusal {
    // Labels the row in failure output; `message` below must match the error text exactly.
    const char* name;
    Op op;
    std::string message;
};

TEST_F(MotorOperations, GuardsRefuseBeforeAnyTrafficAndLetTheRestThrough) {
    constexpr uint8_t s = kSlave;
    // Only joint 7 of this slave is marked, so each refusal by a guard must name it, including
    // those for whole-hand commands.
    mark_collision(kSlave, 7);
    const std::string joint7 = collision_message(1, 7);
    // A plain current of 0 is still refused; only MIT commands have an exemption. There a kd of
    // 1e-6 is already too large, as the bound is about 1.19e-7, and NaN does not qualify. Slave
    // 250 has no collision entry, so its refusals come from the missing limit table instead.
    const Refusal refused[] = {
        {"position", [](auto& c) { return set_motor_position(c, s, 7, 10.0f); }, joint7},
        {"velocity", [](auto& c) { return set_motor_velocity(c, s, 7, 1.0f); }, joint7},
        {"current", [](auto& c) { return set_motor_current(c, s, 7, 0.0f); }, joint7},
        {"MIT with kp", [](auto& c) { return set_motor_mit(c, s, 7, 10.0f, 0, 0, 1.0f, 0); },
         joint7},
        {"MIT with kd", [](auto& c) { return set_motor_mit(c, s, 7, 0, 0, 0, 0, 1e-6f); }, joint7},
        {"MIT with current", [](auto& c) { return set_motor_mit(c, s, 7, 0, 0, 5.0f, 0, 0); },
         joint7},
        {"MIT with a NaN gain", [](auto& c) { return set_motor_mit(c, s, 7, 0, 0, 0, kNaN, 0); },
         joint7},
        // The whole hand is asked, whatever the list holds.
        {"all positions", [](auto& c) { return set_all_motor_positions(c, s, {}); }, joint7},
        {"all velocities", [](auto& c) { return set_all_motor_velocities(c, s, {1.0f}); }, joint7},
        {"all currents", [](auto& c) { return set_all_motor_currents(c, s, Floats(21)); }, joint7},
        // Slave ids without a limit table: refused for positions of motors 0..20.
        {"position, slave 250", [](auto& c) { return set_motor_position(c, 250, 0, 1.0f); },
         "slave_id must be 0..247, got 250"},
        {"all positions, slave 250",
         [](auto& c) { return set_all_motor_positions(c, 250, {1.0f}); },
         "slave_id must be 0..247, got 250"},
    };
    for (const Refusal& r : refused) {
        SCOPED_TRACE(r.name);
        auto result = run(r.op(ctx()));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), r.message);
    }
    // Checked once after the whole loop: not one of the refused commands may have reached the
    // hand, not even with a read.
    EXPECT_TRUE(hand.requests().empty());

    // Id 250 must answer from here on, or the accepted commands sent to it would fail for lack of
    // a reply.
    hand.set_slaves({kSlave, kOtherSlave, 250});
    // Each entry sits just outside a refusal: an unmarked neighbour, a motor without a joint, MIT
    // gains of 1e-7 on the marked joint, settings that no guard covers, and a slave without marks.
    // For slave 250, motor 21, an empty list and currents need no limits, so the missing table
    // does not matter.
    const Op sent[] = {
        [](auto& c) { return set_motor_position(c, s, 6, 10.0f); },
        [](auto& c) { return set_motor_velocity(c, s, 21, 1.0f); },  // no joint 21 to guard
        [](auto& c) { return set_motor_mit(c, s, 7, 10.0f, 3.0f, 1e-7f, -1e-7f, 0); },
        [](auto& c) { return set_calibration_current(c, s, 100.0f); },
        [](auto& c) { return set_max_continuous_current(c, s, 100.0f); },
        [](auto& c) { return clear_motor_errors(c, s); },
        [](auto& c) { return set_all_motor_positions(c, kOtherSlave, {1.0f}); },
        [](auto& c) { return set_motor_position(c, 250, 21, 1.0f); },
        [](auto& c) { return set_all_motor_positions(c, 250, {}); },
        [](auto& c) { return set_all_motor_currents(c, 250, {1.0f}); },
    };
    for (size_t i = 0; i < std::size(sent); ++i) {
        SCOPED_TRACE(i);
        auto result = run(sent[i](ctx()));
        EXPECT_TRUE(result) << result.error().message();
    }
    // Every accepted command sends exactly one write, so the total equals the length of the table.
    EXPECT_EQ(write_requests().size(), std::size(sent));

    // Protection off: nothing is refused, whatever the collision state.
    ctx().collision_config[kSlave].enable = false;
    // Joint 7 is still marked at this point; the same kind of command was refused above and passes
    // only because protection is off.
    EXPECT_TRUE(run(set_motor_position(ctx(), kSlave, 7, 10.0f)));
    EXPECT_TRUE(run(set_all_motor_velocities(ctx(), kSlave, {1.0f})));
}

TEST_F(MotorOperations, ALostReplyFailsEveryCommand) {
    constexpr uint8_t s = kSlave;
    const Op commands[] = {
        [](auto& c) { return set_motor_position(c, s, 0, 1.0f); },
        [](auto& c) { return set_motor_mit(c, s, 0, 1.0f, 0, 0, 1.0f, 0); },
        [](auto& c) { return set_all_motor_currents(c, s, {1.0f}); },
        [](auto& c) { return set_calibration_current(c, s, 1.0f); },
        [](auto& c) { return clear_motor_errors(c, s); },
    };
    // One representative of each write form is enough here: single motor, MIT, whole hand, a
    // setting and the clear command.
    for (size_t i = 0; i < std::size(commands); ++i) {
        SCOPED_TRACE(i);
        hand.clear_requests();
        // The fault swallows one reply. A second attempt would be answered and the command would
        // succeed, so the failure together with a single recorded write shows that no retry takes
        // place.
        hand.inject({sim::FaultKind::NoReply});
        EXPECT_FALSE(run(commands[i](ctx())));
        // A single attempt.
        EXPECT_EQ(write_requests().size(), 1u);
    }
}

// --- reads
// ------------------------------------------------------------------------------------------

TEST_F(MotorOperations, MotorBlocksReadTwentyOneInputRegistersAndConvertEach) {
    // The ramps include negative values so that a lost sign is noticed: joint 0 has speed -5.5,
    // and joint 20 has position -5.0 and current -940. Each block also has its own slope, so
    // reading the wrong one cannot match.
    for (uint16_t j = 0; j < kJointCount; ++j) {
        hand.set_input(kSlave, 2030 + j, reg(100 * j - 550));  // speeds, rpm x 100
        hand.set_input(kSlave, 2060 + j, reg(-25 * j));        // positions, degrees x 100
        hand.set_input(kSlave, 2090 + j, reg(1000 - 97 * j));  // currents, mA
        hand.set_input(kSlave, 2120 + j, static_cast<uint16_t>(0xFF00 + j));
    }
    using FloatRead = asio::awaitable<Result<Floats>> (*)(DeviceContext&, uint8_t);
    using WordRead = asio::awaitable<Result<Regs>> (*)(DeviceContext&, uint8_t);
    // The reads share one signature, so plain function pointers let a single loop check them all;
    // only the address and the conversion differ.
    struct FloatCase {
        const char* name;
        FloatRead read;
        uint16_t address;
        // Repeats the division by 100 on the same whole numbers, which is why exact float
        // comparison works below.
        std::function<float(int)> expected;
    };
    const FloatCase floats[] = {
        {"positions", get_all_motor_positions, 2060,
         [](int j) { return static_cast<float>(-25 * j) / 100.0f; }},
        {"velocities", get_all_motor_velocities, 2030,
         [](int j) { return static_cast<float>(100 * j - 550) / 100.0f; }},
        {"currents", get_all_motor_currents, 2090,
         [](int j) { return static_cast<float>(1000 - 97 * j); }},
    };
    for (const FloatCase& c : floats) {
        SCOPED_TRACE(c.name);
        hand.clear_requests();
        auto values = run(c.read(ctx(), kSlave));
        ASSERT_TRUE(values) << values.error().message();
        ASSERT_EQ(values->size(), 21u);
        for (int j = 0; j < kJointCount; ++j) EXPECT_EQ((*values)[j], c.expected(j)) << j;
        const auto requests = hand.requests();
        ASSERT_EQ(requests.size(), 1u);
        // Function 4 reads input registers. One request for 21 of them covers the whole hand, so
        // all values of a reply come from the same read.
        EXPECT_EQ(requests[0].function, 4);
        EXPECT_EQ(requests[0].address, c.address);
        EXPECT_EQ(requests[0].count, 21);
    }
    // Both functions read the same block at 2120 and hand back its words unchanged, so the values
    // are compared as raw registers: 0xFF00 for joint 0 up to 0xFF14 for joint 20.
    for (WordRead read : {get_all_motor_status, get_all_motor_errors}) {
        hand.clear_requests();
        auto words = run(read(ctx(), kSlave));
        ASSERT_TRUE(words);
        ASSERT_EQ(words->size(), 21u);
        EXPECT_EQ(words->front(), 0xFF00);
        EXPECT_EQ(words->back(), 0xFF14);
        EXPECT_EQ(hand.requests().at(0).address, 2120);
    }
    // The bulk record holds the same values.
    auto bulk = run(read_motor_status_bulk(ctx(), kSlave));
    ASSERT_TRUE(bulk);
    // The lists come from separate reads and can only be equal because the registers stand still:
    // the fixture's constructor has switched the dynamics off.
    EXPECT_EQ(bulk->positions, *run(get_all_motor_positions(ctx(), kSlave)));
    EXPECT_EQ(bulk->errors, *run(get_all_motor_errors(ctx(), kSlave)));
}

TEST_F(MotorOperations, AFailedReadEndsWithTheReadsOwnError) {
    const sim::Fault refused{.kind = sim::FaultKind::Exception, .exception_code = 2};
    hand.inject(refused);
    auto failed = run(get_all_motor_positions(ctx(), kSlave));
    ASSERT_FALSE(failed);
    // Each injected fault is spent on one request, so a second one is needed to make the direct
    // read below fail the same way. Comparing the two messages shows that the operation passes the
    // read's error on without rewording it.
    hand.inject(refused);
    EXPECT_EQ(failed.error().message(),
              run(ctx().read_input_registers(kSlave, 2060, 21)).error().message());
}

// Replies shorter than asked come only from host read callbacks: RTU refuses them.
class MotorBlocksFromHostReads : public test::DeviceFixture {};

TEST_F(MotorBlocksFromHostReads, AShortReplyYieldsTheValuesThatCame) {
    // Only motor 0 gets a known current, because the first value is the one that survives the
    // shorter non-empty reply.
    model.set_motor_current(kSlave, 0, -10);
    // One reply lacks the last three motors and the other is empty; neither may turn into an
    // error.
    for (size_t size : {18u, 0u}) {
        SCOPED_TRACE(size);
        // Wraps the usual read callback and trims its answer, so the surviving values are real
        // ones. A failed read is passed on as it is, since there is no list to trim.
        set_host_modbus_read_input([this, size](uint8_t slave, uint16_t address,
                                                uint16_t count) -> Result<std::vector<uint16_t>> {
            auto values = front.read_input_fn()(slave, address, count);
            if (values) values->resize(size);
            return values;
        });
        auto currents = run(get_all_motor_currents(ctx, kSlave));
        ASSERT_TRUE(currents) << currents.error().message();
        // The result is as long as the reply, without padding to 21, so a caller must check the
        // size before indexing by joint.
        ASSERT_EQ(currents->size(), size);
        // Calling `front()` on an empty vector is undefined, so the value is checked only when
        // something came back.
        if (size > 0) {
            EXPECT_EQ(currents->front(), -10.0f);
        }
    }
}

}  // namespace
}  // namespace talu7
