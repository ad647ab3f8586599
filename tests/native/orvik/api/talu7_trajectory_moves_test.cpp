#include "orvik/api/talu7_trajectory_moves.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

#include "native/support/log_capture.hpp"
#include "orvik/api/talu7_trajectory_collision.hpp"
#include "orvik/api/talu7_trajectory_planning.hpp"
#include "pty_hand_fixture.hpp"

using namespace std::chrono_literals;

namespace talu7 {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

enum class Task { Joint, JointSpeed, Hand, HandSpeed, Thumb, ThumbGains, Finger, FingerGains };

const char* task_name(Task t) {
    switch (t) {
        case Task::Joint:
            return "joint";
        case Task::JointSpeed:
            return "joint by speed";
        case Task::Hand:
            return "hand";
        case Task::HandSpeed:
            return "hand by speed";
        case Task::Thumb:
            return "thumb";
        case Task::ThumbGains:
            return "thumb with joint gains";
        case Task::Finger:
            return "finger";
        case Task::FingerGains:
            return "finger with joint gains";
    }
    return "";
}

bool by_speed(Task t) {
    return t == Task::JointSpeed || t == Task::HandSpeed;
}
bool hand_task(Task t) {
    return t == Task::Hand || t == Task::HandSpeed;
}
bool finger_task(Task t) {
    return t == Task::Finger || t == Task::FingerGains;
}

// The arguments of any move; each task takes the ones it has.
struct MoveArgs {
    uint8_t slave = 1;
    uint16_t joint = 5;
    uint16_t finger = 2;  // joints 8..11
    float target = 10.0f;
    size_t hand_count = 21;
    float duration = 0.1f;
    float dt = 0.02f;
    float speed = 10.0f;
};

// The first joint a task moves (the one its first target belongs to).
uint16_t first_joint(Task t, const MoveArgs& a) {
    if (hand_task(t)) return 0;
    if (t == Task::Thumb || t == Task::ThumbGains) return 16;
    if (finger_task(t)) return static_cast<uint16_t>(16 - 4 * a.finger);
    return a.joint;
}

Result<MoveHandle> launch(SharedDeviceContext ctx, Task t, const MoveArgs& a,
                          MoveStart how = MoveStart::Awaited) {
    const float kp = 1.0f, kd = 0.1f;
    std::vector<float> hand(a.hand_count, 0.0f);
    if (!hand.empty()) hand[0] = a.target;
    const std::array<float, 5> thumb{a.target, 0, 0, 0, 0};
    const std::array<float, 4> finger{a.target, 0, 0, 0};
    switch (t) {
        case Task::Joint:
            return spawn_move_joint(ctx, a.slave, a.joint, a.target, a.duration, a.dt, kp, kd, how);
        case Task::JointSpeed:
            return spawn_move_joint_with_speed(ctx, a.slave, a.joint, a.target, a.speed, a.dt, kp,
                                               kd, how);
        case Task::Hand:
            return spawn_move_hand(ctx, a.slave, hand, a.duration, a.dt, kp, kd, how);
        case Task::HandSpeed:
            return spawn_move_hand_with_speed(ctx, a.slave, hand, a.speed, a.dt, kp, kd, how);
        case Task::Thumb:
            return spawn_move_thumb(ctx, a.slave, thumb, a.duration, a.dt, kp, kd, how);
        case Task::ThumbGains:
            return spawn_move_thumb_with_joint_gains(ctx, a.slave, thumb, a.duration, a.dt,
                                                     {1, 1, 1, 1, 1},
                                                     {0.1f, 0.1f, 0.1f, 0.1f, 0.1f}, how);
        case Task::Finger:
            return spawn_move_finger(ctx, a.slave, a.finger, finger, a.duration, a.dt, kp, kd, how);
        case Task::FingerGains:
            return spawn_move_finger_with_joint_gains(ctx, a.slave, a.finger, finger, a.duration,
                                                      a.dt, {1, 1, 1, 1}, {0.1f, 0.1f, 0.1f, 0.1f},
                                                      how);
    }
    return fail("unknown task");
}

class MoveTest : public test::PtyHandFixture {
  protected:
    void SetUp() override {
        for (auto& pair : ctx().joint_limits[kSlave]) pair = {-10.0f, 90.0f};
    }
    Result<MoveHandle> start(Task t, const MoveArgs& a, MoveStart how = MoveStart::Awaited) {
        return on_runtime([&] { return launch(shared, t, a, how); });
    }
    // Starts the move and waits for its end.
    Result<void> move(Task t, const MoveArgs& a) {
        auto handle = start(t, a);
        if (!handle) return fail(std::move(handle).error());
        return run(wait_for_move(std::move(*handle)));
    }
    // The single-joint or block commands of slave 1 that carried joint `j`.
    std::vector<sim::JointCommand> commands_of(uint16_t j, uint8_t slave = kSlave) const {
        std::vector<sim::JointCommand> out;
        for (const auto& r : dynamics.commands()) {
            if (r.slave != slave) continue;
            if (const auto* c = r.find(j)) out.push_back(*c);
        }
        return out;
    }
};

// --- refusals at the start ---------------------------------------------------------------------

TEST_F(MoveTest, EveryTaskRefusesBadArgumentsWithItsMessageAndLeavesTheContextAlone) {
    struct Case {
        const char* what;
        std::function<void(MoveArgs&)> edit;
        std::function<std::string(Task, const MoveArgs&)> message;  // "" = not for this task
        bool before_lock;
    };
    const auto always = [](std::string m) { return [m](Task, const MoveArgs&) { return m; }; };
    const auto timed = [](std::string m) {  // tasks that take a duration
        return [m](Task t, const MoveArgs&) { return by_speed(t) ? std::string() : m; };
    };
    const std::vector<Case> cases = {
        {"slave 250", [](MoveArgs& a) { a.slave = 250; },
         always("slave_id must be 0..247, got 250"), true},
        {"NaN target", [](MoveArgs& a) { a.target = kNaN; },
         [](Task t, const MoveArgs& a) {
             return fmt::format("Joint {} target is NaN", first_joint(t, a));
         },
         true},
        {"infinite duration", [](MoveArgs& a) { a.duration = kInf; },
         timed("Duration must be finite and at most 86400 s, got inf"), true},
        {"too long duration", [](MoveArgs& a) { a.duration = 86401.0f; },
         timed("Duration must be finite and at most 86400 s, got 86401"), true},
        {"zero duration", [](MoveArgs& a) { a.duration = 0.0f; },
         timed("Duration must be positive"), true},
        {"NaN dt", [](MoveArgs& a) { a.dt = kNaN; }, always("dt must be in (0, duration]"), true},
        {"infinite dt", [](MoveArgs& a) { a.dt = kInf; }, always("dt must be in (0, duration]"),
         true},
        {"dt above duration", [](MoveArgs& a) { a.dt = 0.2f; },
         timed("dt must be in (0, duration]"), true},
        {"finger 0", [](MoveArgs& a) { a.finger = 0; },
         [](Task t, const MoveArgs&) {
             return finger_task(t) ? std::string("finger_index must be 1..4") : std::string();
         },
         true},
        {"finger 5", [](MoveArgs& a) { a.finger = 5; },
         [](Task t, const MoveArgs&) {
             return finger_task(t) ? std::string("finger_index must be 1..4") : std::string();
         },
         true},
        {"joint 21", [](MoveArgs& a) { a.joint = 21; },
         [](Task t, const MoveArgs&) {
             return t == Task::Joint || t == Task::JointSpeed
                        ? std::string("Invalid joint_id 21: must be 0..20")
                        : std::string();
         },
         false},
        {"target 6 degrees out", [](MoveArgs& a) { a.target = 96.0f; },
         [](Task t, const MoveArgs& a) {
             return fmt::format("Joint {} target 96.00° out of range [-10.0°, 90.0°]",
                                first_joint(t, a));
         },
         false},
        {"speed 0", [](MoveArgs& a) { a.speed = 0.0f; },
         [](Task t, const MoveArgs&) {
             return by_speed(t) ? std::string("Speed must be positive") : std::string();
         },
         true},
        {"speed NaN", [](MoveArgs& a) { a.speed = kNaN; },
         [](Task t, const MoveArgs&) {
             return by_speed(t) ? std::string("Speed must be positive") : std::string();
         },
         true},
        {"20 hand targets", [](MoveArgs& a) { a.hand_count = 20; },
         [](Task t, const MoveArgs&) {
             return hand_task(t) ? std::string("target_positions must have 21 elements, got 20")
                                 : std::string();
         },
         false},
    };
    const Task tasks[] = {Task::Joint, Task::JointSpeed, Task::Hand,   Task::HandSpeed,
                          Task::Thumb, Task::ThumbGains, Task::Finger, Task::FingerGains};
    for (const auto& c : cases) {
        for (Task t : tasks) {
            MoveArgs args;
            c.edit(args);
            const std::string expected = c.message(t, args);
            if (expected.empty()) continue;
            SCOPED_TRACE(std::string(c.what) + ", " + task_name(t));
            // The hand moves check count, duration and dt after reading the start
            // state (and ending older moves); the joint move by speed hands its dt
            // to the joint move it starts after its own status read.
            const std::string what = c.what;
            const bool timing = what.find("duration") != std::string::npos ||
                                what.find("dt") != std::string::npos || what == "20 hand targets";
            const bool hand_after_start = hand_task(t) && timing;
            const bool inner_refusal = t == Task::JointSpeed && timing;
            const bool pre_lock = c.before_lock && !hand_after_start && !inner_refusal;
            const size_t reads = hand_after_start || inner_refusal ? 1 : 0;
            hand.clear_requests();
            const uint64_t session = ctx().trajectory_session;
            Result<void> result = ok();
            if (pre_lock) {
                // Refused before the lock: returns while the test holds it.
                auto guard = hold_context_lock();
                result = move(t, args);
            } else {
                result = move(t, args);
            }
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error().message(), expected);
            EXPECT_EQ(writes(), 0u);
            EXPECT_EQ(status_reads(), reads);
            EXPECT_EQ(ctx().trajectory_session, session + (hand_after_start ? 1 : 0));
        }
    }
}

TEST_F(MoveTest, ACollisionActiveJointRefusesEveryMoveButTheHandBySpeed) {
    ctx().collision_config[kSlave].enable = true;
    for (uint16_t j : {0, 5, 8, 16}) {
        ctx().collision_state[kSlave].active[j] = true;
        ctx().collision_state[kSlave].trigger_times[j] = monotonic_now();
    }
    ctx().collision_state[kSlave].active[17] = true;
    ctx().collision_state[kSlave].trigger_times[17] = monotonic_now();
    struct Case {
        Task task;
        std::string message;
        size_t status_reads;
    };
    const Case cases[] = {
        {Task::Joint, "Cannot execute trajectory: joint 5 is collision active", 0},
        // By speed, the joint move it starts refuses after its own status read.
        {Task::JointSpeed, "Cannot execute trajectory: joint 5 is collision active", 1},
        {Task::Hand, "Cannot execute trajectory: joints [0, 5, 8, 16, 17] are collision active", 0},
        {Task::Thumb, "Cannot execute trajectory: joints [16, 17] are collision active", 0},
        {Task::ThumbGains, "Cannot execute trajectory: joints [16, 17] are collision active", 0},
        {Task::Finger, "Cannot execute trajectory: joints [8] are collision active", 0},
        {Task::FingerGains, "Cannot execute trajectory: joints [8] are collision active", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(task_name(c.task));
        hand.clear_requests();
        const uint64_t session = ctx().trajectory_session;
        auto result = move(c.task, MoveArgs{});
        EXPECT_EQ(result.error().message(), c.message);
        EXPECT_EQ(writes(), 0u);
        EXPECT_EQ(status_reads(), c.status_reads);
        EXPECT_EQ(ctx().trajectory_session, session);
    }
    // The hand by speed is not refused at its start: the guard of its first
    // tick's command is what ends it.
    hand.clear_requests();
    auto by_speed_result = move(Task::HandSpeed, MoveArgs{});
    EXPECT_THAT(by_speed_result.error().message(),
                HasSubstr("collision protection is active on slave 1 joint 0"));
    EXPECT_EQ(writes(), 0u);
}

TEST_F(MoveTest, EveryMoveButTheFingerWithJointGainsStopsAtAnObstacle) {
    // One of the move's joints meets an obstacle at 20 degrees on its way to
    // 60: a move that watches for collisions marks the joint, sends one
    // protective command (SoftStop: kd 0.2 on every joint) and no hold.
    struct Case {
        Task task;
        bool stops;
    };
    const Case cases[] = {
        {Task::Joint, true},     {Task::JointSpeed, true},   {Task::Hand, true},
        {Task::HandSpeed, true}, {Task::Thumb, true},        {Task::ThumbGains, true},
        {Task::Finger, true},    {Task::FingerGains, false},
    };
    auto& config = ctx().collision_config[kSlave];
    config.enable = true;
    config.source = static_cast<uint8_t>(CollisionDetectionSource::SoftwareOnly);
    config.debounce_time_ms = 0;
    config.strategy = static_cast<uint8_t>(CollisionProtectionStrategy::SoftStop);
    for (const Case& c : cases) {
        // 60 degrees at 20 rpm (120 deg/s) take 0.5 s, as the timed moves do.
        const MoveArgs args{.target = 60.0f, .duration = 0.5f, .dt = 0.01f, .speed = 20.0f};
        const uint16_t j = first_joint(c.task, args);
        dynamics.clear_obstacles();
        for (uint16_t k = 0; k < 21; ++k) dynamics.set_position(kSlave, k, 0.0f);
        dynamics.set_obstacle(kSlave, j, 20.0f);
        dynamics.clear_commands();
        reset_collision_state(ctx(), kSlave);
        ASSERT_TRUE(move(c.task, args).ok()) << task_name(c.task);
        size_t protective = 0;
        for (const auto& r : dynamics.commands_to(1100)) protective += r.find(j)->kd == 0.2f;
        EXPECT_EQ(protective, c.stops ? 1u : 0u) << task_name(c.task);
        EXPECT_EQ(ctx().collision_state[kSlave].active[j], c.stops) << task_name(c.task);
        const auto sent = commands_of(j);
        ASSERT_FALSE(sent.empty()) << task_name(c.task);
        // The last command to the joint: the move's own, or the protective
        // hold where the joint stood: at the obstacle, or short of it when a
        // loaded machine let the move's ticks fall behind and the tracking
        // error stop it early (seen: 17.02); never past it.
        if (c.stops) {
            EXPECT_EQ(sent.back().kd, 0.2f) << task_name(c.task);
            EXPECT_GT(sent.back().position, 0.0f) << task_name(c.task);
            EXPECT_LE(sent.back().position, 20.0f) << task_name(c.task);
        } else {
            EXPECT_EQ(sent.back().position, 60.0f) << task_name(c.task);
        }
    }
}

TEST_F(MoveTest, ADetachedMoveThatFailsLogsItsErrorOnce) {
    ctx().collision_config[kSlave].enable = true;
    ctx().collision_state[kSlave].active[5] = true;
    testing::LogCapture logs;
    auto handle = start(Task::Joint, MoveArgs{}, MoveStart::Detached);
    ASSERT_TRUE(handle.ok());
    (void)handle->wait();
    EXPECT_THAT(logs.messages(kTalu7TrajectoryTarget, log::Level::Warn),
                ElementsAre("spawn_move_joint: background move ended with error: Cannot execute "
                            "trajectory: joint 5 is collision active"));

    logs.clear();
    auto fine = start(Task::Joint, MoveArgs{.joint = 6}, MoveStart::Detached);
    ASSERT_TRUE(fine->wait().ok());
    EXPECT_TRUE(logs.messages(kTalu7TrajectoryTarget, log::Level::Warn).empty());
}

TEST_F(MoveTest, AMoveWhoseWaiterHasGoneLogsItsErrorOnce) {
    testing::LogCapture logs;
    dynamics.set_position(kSlave, 5, 0.0f);
    auto move = start(Task::Joint, MoveArgs{.target = 20.0f, .duration = 2.0f, .dt = 0.02f});
    ASSERT_TRUE(move.ok());
    auto waiter = on_runtime([&] { return spawn_task(wait_for_move(*move)); });
    ASSERT_TRUE(dynamics.wait_for_commands(1, 2s));
    // The waiter goes while the move runs on; a later command of the move then fails.
    waiter.cancel();
    EXPECT_THROW((void)waiter.wait(), std::exception);
    hand.inject({sim::FaultKind::Exception, 4, 0ms, 1, 1, uint16_t{1050}});
    EXPECT_FALSE(move->wait().ok());
    const auto warnings = logs.messages(kTalu7TrajectoryTarget, log::Level::Warn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0],
                ::testing::StartsWith("spawn_move_joint: background move ended with error: "));

    // The end and the cancel race: the error comes in as the waiter learns it
    // has gone (logged, once), or while it is still there (its own, not logged).
    ctx().collision_config[kSlave].enable = true;
    ctx().collision_state[kSlave].active[5] = true;
    for (const bool gone : {true, false}) {
        logs.clear();
        auto refused = start(Task::Joint, MoveArgs{});
        ASSERT_TRUE(refused.ok());
        auto result =
            run(wait_for_move(*refused, [gone]() -> asio::awaitable<bool> { co_return gone; }));
        EXPECT_EQ(result.error().message(),
                  "Cannot execute trajectory: joint 5 is collision active");
        EXPECT_EQ(logs.messages(kTalu7TrajectoryTarget, log::Level::Warn).size(), gone ? 1u : 0u)
            << "gone " << gone;
    }
}

// --- ticks -------------------------------------------------------------------------------------

TEST(TickTiming, DeadlinesLieOnTheGridOfThePeriodActuallySlept) {
    const auto start = std::chrono::steady_clock::time_point{} + 1h;
    EXPECT_EQ(tick_period_us(0.0125f), 12500u);
    EXPECT_EQ(tick_period_us(0.0000015f), 1u);
    EXPECT_EQ(tick_period_us(0.0000005f), 0u);
    // 7.9 ms truncates to 7899 us: the slots are counted on that grid, not on dt's.
    EXPECT_EQ(tick_period_us(0.0079f), 7899u);
    struct Case {
        uint64_t period_us;
        std::chrono::microseconds elapsed;
        std::chrono::microseconds deadline;
    };
    const Case cases[] = {
        {20000, 0us, 20000us},
        {20000, 19900us, 20000us},
        {20000, 20000us, 40000us},
        // A tick that began 2.5 periods in sleeps to the next whole multiple.
        {20000, 50000us, 60000us},
        // A tick woken on its slot of the 7899 us grid (slot 200, where dt's own
        // grid would still count slot 199) sleeps a whole period, not zero.
        {7899, 7899us * 200, 7899us * 201},
        {7899, 7899us * 200 + 5us, 7899us * 201},
        // Below one microsecond the period is zero: every deadline is the start.
        {0, 4000us, 0us},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tick_deadline(start, c.period_us, c.elapsed), start + c.deadline)
            << "P " << c.period_us << " elapsed " << c.elapsed.count();
    }
}

TEST_F(MoveTest, APeriodShorterThanDtKeepsItsSchedule) {
    // dt 7.9 ms sleeps 7899 us; counted on dt's grid, every slot past the
    // wake-up latency got a second tick at once and the bus flooded.
    dynamics.set_position(kSlave, 5, 0.0f);
    const float duration = 2.0f, dt = 0.0079f;
    ASSERT_TRUE(move(Task::Joint, MoveArgs{.target = 20.0f, .duration = duration, .dt = dt}).ok());
    const auto ticks = dynamics.commands_to(1050).size();  // the ticks and the hold
    const auto bound = static_cast<size_t>(std::ceil(duration / dt)) + 2;
    EXPECT_LE(ticks, bound);
    EXPECT_GE(ticks, 2u);
}

TEST_F(MoveTest, ALateTickSkipsTheSlotsItMissed) {
    // The first command's reply comes 50 ms late: the next tick sleeps to the
    // 60 ms slot instead of catching up on the 20 and 40 ms ones.
    dynamics.set_position(kSlave, 5, 0.0f);
    hand.inject({sim::FaultKind::LateReply, 4, 50ms, 1, 1, uint16_t{1050}});
    ASSERT_TRUE(move(Task::Joint, MoveArgs{.target = 20.0f, .duration = 0.1f, .dt = 0.02f}).ok());
    const auto records = dynamics.commands_to(1050);
    EXPECT_LE(records.size(), 5u);  // at most 4 ticks and the hold
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records.back().joints[0].position, 20.0f);
}

TEST_F(MoveTest, AfterAStallTheTicksBeginOnTheirSlotsAgain) {
    // One tick stalls 2.5 periods. The tick after it begins at once, off the
    // grid; every later one begins on its slot of the move's own grid, not a
    // period after the stalled tick (that drift would cost a command per stall).
    constexpr auto kPeriod = 40ms;
    std::mutex m;
    std::vector<MoveTick> ticks;
    set_move_tick_observer_for_testing([&](const MoveTick& tick) {
        size_t seen = 0;
        {
            std::lock_guard lock(m);
            ticks.push_back(tick);
            seen = ticks.size();
        }
        if (seen == 3) std::this_thread::sleep_for(100ms);
    });
    struct Unset {
        ~Unset() { set_move_tick_observer_for_testing(nullptr); }
    } unset;
    dynamics.set_position(kSlave, 5, 0.0f);
    ASSERT_TRUE(move(Task::Joint, MoveArgs{.target = 20.0f, .duration = 1.0f, .dt = 0.04f}).ok());
    set_move_tick_observer_for_testing(nullptr);
    std::lock_guard lock(m);
    ASSERT_GE(ticks.size(), 10u);
    // Each later tick's distance from its slot's instant; the median, so one
    // tick held off the CPU on a loaded machine does not decide.
    std::vector<std::chrono::steady_clock::duration> off_slot;
    for (size_t i = 4; i < ticks.size(); ++i) {
        const MoveTick& t = ticks[i];
        ASSERT_EQ(t.period_us, 40000u);
        off_slot.push_back(t.at - (t.grid_start + std::chrono::microseconds(t.slot * t.period_us)));
    }
    std::nth_element(off_slot.begin(), off_slot.begin() + off_slot.size() / 2, off_slot.end());
    EXPECT_LT(off_slot[off_slot.size() / 2], kPeriod / 4);
}

TEST_F(MoveTest, TicksFollowTheGridAndTheHoldComesAtTheEnd) {
    dynamics.set_position(kSlave, 5, 0.0f);
    const auto called = std::chrono::steady_clock::now();
    ASSERT_TRUE(move(Task::Joint, MoveArgs{.target = 20.0f, .duration = 0.1f, .dt = 0.02f}).ok());
    const auto records = dynamics.commands_to(1050);
    ASSERT_GE(records.size(), 2u);  // at least one tick and the hold
    // The grid starts after the call, so these bounds hold on a machine of any load.
    const auto ms = [&](const sim::CommandRecord& r) {
        return std::chrono::duration<double, std::milli>(r.at - called).count();
    };
    // Ticks at 0, 20, 40, 60 and 80 ms on the grid, one per slot and never early: the i-th
    // tick cannot come before slot i, and there are at most five (a late tick skips slots).
    EXPECT_LE(records.size(), 6u);
    for (size_t i = 0; i + 1 < records.size(); ++i) {
        EXPECT_GE(ms(records[i]), 20.0 * static_cast<double>(i)) << "tick " << i;
        EXPECT_EQ(records[i].joints[0].kp, 1.0f);
    }
    // The hold: the clamped target at rest, once the 100 ms have passed.
    const auto& hold = records.back().joints[0];
    EXPECT_EQ(hold.position, 20.0f);
    EXPECT_EQ(hold.velocity, 0.0f);
    EXPECT_GE(ms(records.back()), 100.0);
    // Planned positions rise monotonically towards the target.
    for (size_t i = 1; i < records.size(); ++i) {
        EXPECT_GE(records[i].joints[0].position, records[i - 1].joints[0].position);
    }
}

TEST_F(MoveTest, AJointMovingAtTheStartStretchesTheMove) {
    dynamics.set_position(kSlave, 5, 10.0f);
    dynamics.report_speed(kSlave, 5, 30.0f);  // 180 deg/s
    testing::LogCapture logs;
    const auto begun = std::chrono::steady_clock::now();
    ASSERT_TRUE(move(Task::Joint, MoveArgs{.target = 10.5f, .duration = 0.2f, .dt = 0.02f}).ok());
    const auto warnings = logs.messages(kTalu7TrajectoryTarget, log::Level::Warn);
    if (!warnings.empty()) {
        // The start read missed its 100 ms attempt (an overloaded machine): the
        // move started from rest, which the fallback test covers.
        GTEST_SKIP() << warnings.front();
    }
    EXPECT_GE(std::chrono::steady_clock::now() - begun, 700ms);
    const auto messages = logs.messages(kTalu7TrajectoryTarget, log::Level::Debug);
    EXPECT_THAT(messages, ::testing::Contains(HasSubstr("v0=180.0°/s, T=0.72s, dt=0.020s")));
    const auto records = dynamics.commands_to(1050);
    ASSERT_GE(records.size(), 2u);
    EXPECT_GE(records.back().at - records.front().at, 700ms);
}

TEST_F(MoveTest, SpeedsTurnIntoDurationsWithAFloor) {
    testing::LogCapture logs;
    dynamics.set_position(kSlave, 5, 0.0f);
    ASSERT_TRUE(move(Task::JointSpeed, MoveArgs{.target = 30.0f, .dt = 0.1f, .speed = 10.0f}).ok());
    dynamics.set_position(kSlave, 5, 29.5f);
    ASSERT_TRUE(
        move(Task::JointSpeed, MoveArgs{.target = 30.0f, .dt = 0.01f, .speed = 10.0f}).ok());
    const auto starts = logs.messages(kTalu7TrajectoryTarget, log::Level::Debug);
    EXPECT_THAT(starts,
                ::testing::Contains("spawn_move_joint (Background): J5 0.00° → 30.00°, v0=0.0°/s, "
                                    "T=0.50s, dt=0.100s, Kp=1, Kd=0.1"));
    EXPECT_THAT(starts,
                ::testing::Contains("spawn_move_joint (Background): J5 29.50° → 30.00°, v0=0.0°/s, "
                                    "T=0.05s, dt=0.010s, Kp=1, Kd=0.1"));

    // The hand: the largest distance decides; with every joint at its target
    // the 0.05 s floor leaves no room for a 0.1 s dt.
    std::vector<float> zeros(21, 0.0f);
    for (uint16_t j = 0; j < 21; ++j) dynamics.set_position(kSlave, j, 0.0f);
    logs.clear();
    auto spread = zeros;
    spread[7] = 30.0f;
    spread[3] = -5.0f;
    auto handle = on_runtime([&] {
        return spawn_move_hand_with_speed(shared, kSlave, spread, 10.0f, 0.1f, 1.0f, 0.1f);
    });
    ASSERT_TRUE(run(wait_for_move(std::move(*handle))).ok());
    EXPECT_THAT(logs.messages(kTalu7TrajectoryTarget, log::Level::Debug),
                ::testing::Contains("spawn_move_hand_with_speed (Background): 21 joints, "
                                    "T=0.50s (eff=0.50s), speed=10 rpm, dt=0.100s, Kp=1, Kd=0.1"));
    auto still = run(move_hand_with_speed_and_wait(shared, kSlave, spread, 10.0f, 0.1f, 1, 0.1f));
    EXPECT_EQ(still.error().message(), "dt must be in (0, duration]");
}

TEST_F(MoveTest, AFailedStartReadFallsBackToTheLastCommandedPositionsAtRest) {
    testing::LogCapture logs;
    hand.inject({sim::FaultKind::Exception, 4, 0ms, 1, 1, uint16_t{2030}});
    ASSERT_TRUE(move(Task::Joint, MoveArgs{.target = 10.0f, .duration = 0.04f, .dt = 0.02f}).ok());
    const auto warnings = logs.messages(kTalu7TrajectoryTarget, log::Level::Warn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0],
                ::testing::StartsWith("spawn_move_joint: J5 read motor status failed ("));
    EXPECT_THAT(warnings[0], ::testing::EndsWith("). Using robust fallback position 0.00°"));
    // The first tick starts from 0 degrees (a fresh context's last position).
    EXPECT_EQ(commands_of(5).front().position, 0.0f);

    logs.clear();
    dynamics.clear_commands();
    hand.inject({sim::FaultKind::Exception, 4, 0ms, 1, 1, uint16_t{2030}});
    const std::array<float, 5> thumb{5, 5, 5, 5, 5};
    ASSERT_TRUE(run(wait_for_move(on_runtime([&] {
                    return spawn_move_thumb(shared, kSlave, thumb, 0.04f, 0.02f, 1, 0.1f);
                }))).ok());
    const auto thumb_warnings = logs.messages(kTalu7TrajectoryTarget, log::Level::Warn);
    ASSERT_EQ(thumb_warnings.size(), 1u);
    EXPECT_THAT(thumb_warnings[0],
                ::testing::StartsWith("spawn_move_thumb: read motor status failed ("));
    EXPECT_THAT(thumb_warnings[0], ::testing::EndsWith("). Using robust fallback positions."));
    EXPECT_EQ(commands_of(16).back().position, 5.0f);
}

TEST_F(MoveTest, ANewerMoveOnAnotherJointOrSlaveEndsTheOlderOneWithoutItsHold) {
    for (uint8_t other_slave : {kSlave, kOtherSlave}) {
        SCOPED_TRACE(int(other_slave));
        dynamics.clear_commands();
        testing::LogCapture logs;
        auto older = on_runtime(
            [&] { return spawn_move_joint(shared, kSlave, 5, 40.0f, 1.0f, 0.01f, 1.0f, 0.1f); });
        ASSERT_TRUE(dynamics.wait_for_commands(2, 5s));
        const uint64_t own = ctx().trajectory_session;  // read between ticks: the move's own
        auto newer = on_runtime([&] {
            return spawn_move_joint(shared, other_slave, 3, 5.0f, 0.05f, 0.01f, 1.0f, 0.1f);
        });
        EXPECT_TRUE(run(wait_for_move(std::move(older))).ok());
        EXPECT_TRUE(run(wait_for_move(std::move(newer))).ok());
        EXPECT_THAT(logs.messages(kTalu7TrajectoryTarget, log::Level::Debug),
                    ::testing::Contains(fmt::format(
                        "spawn_move_joint: J5 trajectory session {} interrupted by session {}. "
                        "Exiting loop.",
                        own, own + 1)));
        // The older move never held its target.
        for (const auto& c : commands_of(5)) EXPECT_LT(c.position, 40.0f);
        EXPECT_EQ(commands_of(3, other_slave).back().position, 5.0f);
    }
}

TEST_F(MoveTest, MultiJointMovesCommandTheirJointsInOneBlockPerTick) {
    for (uint16_t j = 0; j < 21; ++j) dynamics.set_position(kSlave, j, 0.0f);
    std::vector<float> targets(21, 0.0f);
    targets[20] = 30.0f;
    ASSERT_TRUE(run(move_hand_and_wait(shared, kSlave, targets, 0.06f, 0.02f, 2.0f, 0.3f)).ok());
    const auto hand_blocks = dynamics.commands_to(1100);
    ASSERT_GE(hand_blocks.size(), 2u);
    for (const auto& r : hand_blocks) ASSERT_EQ(r.joints.size(), 21u);
    EXPECT_EQ(hand_blocks.back().find(20)->position, 30.0f);
    EXPECT_EQ(hand_blocks.back().find(20)->kp, 2.0f);
    EXPECT_EQ(hand_blocks.back().find(20)->kd, 0.3f);

    testing::LogCapture logs;
    ASSERT_TRUE(
        run(move_finger_and_wait(shared, kSlave, 2, {1, 2, 3, 4}, 0.04f, 0.02f, 1, 0.1f)).ok());
    const auto finger_blocks = dynamics.commands_to(1520);
    ASSERT_GE(finger_blocks.size(), 2u);
    std::vector<uint16_t> joints;
    for (const auto& c : finger_blocks.back().joints) joints.push_back(c.joint);
    EXPECT_THAT(joints, ElementsAre(8, 9, 10, 11));
    EXPECT_EQ(finger_blocks.back().find(11)->position, 4.0f);
    // The finger moves log their start and end at Info.
    const auto infos = logs.messages(kTalu7TrajectoryTarget, log::Level::Info);
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_THAT(infos[0], ::testing::StartsWith(
                              "spawn_move_finger (Background): F2 starting trajectory. T=0.04s"));
    EXPECT_EQ(infos[1], "spawn_move_finger: F2 trajectory complete");

    const std::array<float, 5> thumb{1, 2, 3, 4, 5};
    ASSERT_TRUE(run(wait_for_move(on_runtime([&] {
                    return spawn_move_thumb_with_joint_gains(shared, kSlave, thumb, 0.04f, 0.02f,
                                                             {1, 2, 3, 4, 5}, {0, 0, 0, 0, 0.5f});
                }))).ok());
    const auto last_thumb = dynamics.commands_to(1550).back();
    for (uint16_t j = 16; j <= 20; ++j) {
        EXPECT_EQ(last_thumb.find(j)->position, float(j - 15));
        EXPECT_EQ(last_thumb.find(j)->kp, float(j - 15));
    }
    EXPECT_EQ(last_thumb.find(20)->kd, 0.5f);
}

TEST_F(MoveTest, AWaitThatIsCancelledLeavesTheMoveRunning) {
    auto handle = on_runtime(
        [&] { return spawn_move_joint(shared, kSlave, 5, 20.0f, 0.2f, 0.02f, 1.0f, 0.1f); });
    const uint64_t id = handle.id();
    auto waiter = spawn_on(rt, wait_for_move(handle));
    std::this_thread::sleep_for(20ms);
    waiter.cancel();
    EXPECT_THROW((void)waiter.wait(), asio::system_error);
    EXPECT_TRUE(handle.wait().ok());  // ran on to its own end, hold included
    EXPECT_EQ(commands_of(5).back().position, 20.0f);

    auto cancelled = on_runtime(
        [&] { return spawn_move_joint(shared, kSlave, 5, 0.0f, 1.0f, 0.02f, 1.0f, 0.1f); });
    cancelled.cancel();
    EXPECT_EQ(run(wait_for_move(cancelled)).error().message(),
              fmt::format("task {} was cancelled", cancelled.id()));
    EXPECT_GT(cancelled.id(), id);
}

}  // namespace
}  // namespace talu7
