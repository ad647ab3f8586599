#include "orvik/api/talu7_motor_drag.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <thread>

#include "native/support/log_capture.hpp"
#include "orvik/api/link_close.hpp"
#include "orvik/api/talu7_motor_conversions.hpp"
#include "orvik/api/talu7_trajectory_moves.hpp"
#include "orvik/api/talu7_trajectory_planning.hpp"
#include "pty_hand_fixture.hpp"

using namespace std::chrono_literals;

namespace talu7 {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class ServoDragTest : public test::PtyHandFixture {
  protected:
    ~ServoDragTest() override {
        // Ends the worker before the link goes away.
        run([&]() -> asio::awaitable<void> {
            auto guard = co_await shared->mutex.lock();
            for (auto key : std::vector(keys_of(ctx()))) {
                remove_servo_drag_stream(ctx(), key.first, key.second);
            }
        }());
        wait_for_worker_end();
    }
    static std::vector<std::pair<uint8_t, uint16_t>> keys_of(const DeviceContext& c) {
        std::vector<std::pair<uint8_t, uint16_t>> keys;
        for (const auto& [key, stream] : c.servo_drag_streams) keys.push_back(key);
        return keys;
    }
    Result<void> start(uint16_t joint, float target, uint64_t interval_ms, uint64_t idle_timeout_ms,
                       uint8_t slave = kSlave, uint8_t filter_mode = 0, float omega = 20.0f) {
        return run(start_servo_drag(shared, slave, joint, target, 1.0f, 0.1f, -30.0f, interval_ms,
                                    idle_timeout_ms, filter_mode, omega));
    }
    Result<void> update(uint16_t joint, float target, uint8_t slave = kSlave) {
        return update_servo_drag_target(*ctx().servo_drag_target_cache, slave, joint, target);
    }
    Result<void> remove(uint16_t joint) {
        return run([&]() -> asio::awaitable<Result<void>> {
            auto guard = co_await shared->mutex.lock();
            remove_servo_drag_stream(ctx(), kSlave, joint);
            co_return ok();
        }());
    }
    // Reads context fields under the context lock, as the worker changes them under it.
    template <class F>
    auto under_lock(F read) {
        return run([&]() -> asio::awaitable<decltype(read())> {
            auto guard = co_await shared->mutex.lock();
            co_return read();
        }());
    }
    bool worker_active() {
        return run([&]() -> asio::awaitable<bool> {
            auto guard = co_await shared->mutex.lock();
            co_return ctx().servo_drag_worker_active;
        }());
    }
    void wait_for_worker_end() {
        const auto give_up = std::chrono::steady_clock::now() + 5s;
        while (worker_active() && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(2ms);
        }
    }
    // Polls `done` until it holds or a generous time has passed.
    static bool eventually(const std::function<bool()>& done) {
        const auto give_up = std::chrono::steady_clock::now() + 5s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > give_up) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }
    // The commands that reached joint `j` of slave 1 on register 1050.
    std::vector<sim::CommandRecord> commands_of(uint16_t j) const {
        std::vector<sim::CommandRecord> out;
        for (const auto& r : dynamics.commands_to(1050)) {
            if (r.slave == kSlave && r.find(j) != nullptr) out.push_back(r);
        }
        return out;
    }
};

TEST(DragTurn, TheResendRuleByCase) {
    const Instant t0{std::chrono::hours(1)};
    struct Case {
        const char* what;
        float target, last_sent;
        bool hold_sent;
        uint64_t idle_timeout_ms;
        std::optional<ServoDragTarget> cached;
        std::chrono::milliseconds now;  // after the stream's target_time t0
        bool send, hold;
        float to;
        bool hold_sent_after;
        int64_t idle_ms;
    };
    const Case cases[] = {
        {"a moving target is sent", 5.0f, 2.0f, true, 1000, std::nullopt, 10ms, true, false, 5.0f,
         true, 10},
        {"a first unchanged target is sent once as a hold", 0.0f, 0.0f, false, 1000, std::nullopt,
         10ms, true, true, 0.0f, false, 10},
        {"a hold already sent waits for the idle time", 5.0f, 5.0f, true, 1000, std::nullopt, 999ms,
         false, true, 5.0f, true, 999},
        {"then refreshes every turn", 5.0f, 5.0f, true, 1000, std::nullopt, 1000ms, true, true,
         5.0f, true, 1000},
        {"idle 0 sends every turn", 5.0f, 5.0f, true, 0, std::nullopt, 0ms, true, true, 5.0f, true,
         0},
        {"a newer cached update is a new target, even the same value", 5.0f, 5.0f, true, 1000,
         ServoDragTarget{5.0f, t0 + 3ms}, 10ms, true, true, 5.0f, false, 7},
        {"a newer cached value is sent", 5.0f, 5.0f, true, 1000, ServoDragTarget{8.0f, t0 + 3ms},
         10ms, true, false, 8.0f, false, 7},
        {"an older cached value is not merged", 5.0f, 5.0f, true, 1000,
         ServoDragTarget{8.0f, t0 - 3ms}, 10ms, false, true, 5.0f, true, 10},
        {"a clock earlier than the target counts no idle time", 5.0f, 5.0f, true, 1000,
         ServoDragTarget{5.0f, t0 + 50ms}, 10ms, true, true, 5.0f, false, 0},
    };
    for (const auto& c : cases) {
        ServoDragStream stream;
        stream.target_time = t0;
        stream.target_pos = c.target;
        stream.last_sent = c.last_sent;
        stream.hold_sent = c.hold_sent;
        stream.idle_timeout_ms = c.idle_timeout_ms;
        const DragTurn turn = plan_drag_turn(stream, c.cached, t0 + c.now);
        EXPECT_EQ(turn.send, c.send) << c.what;
        EXPECT_EQ(turn.hold, c.hold) << c.what;
        EXPECT_EQ(turn.from, c.last_sent) << c.what;
        EXPECT_EQ(turn.to, c.to) << c.what;
        EXPECT_EQ(turn.idle_ms, c.idle_ms) << c.what;
        EXPECT_EQ(turn.stream.target_pos, c.to) << c.what;
        EXPECT_EQ(turn.stream.last_sent, c.send ? c.to : c.last_sent) << c.what;
        EXPECT_EQ(turn.stream.hold_sent, c.hold_sent_after) << c.what;
    }
}

TEST_F(ServoDragTest, StartRefusesBadArgumentsInTheirOrderBeforeWaitingForTheLock) {
    auto guard = hold_context_lock();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Each start is also wrong in every later way: the first check in the order decides.
    EXPECT_EQ(start(21, nan, 0, 100, 250).error().message(), "slave_id must be 0..247, got 250");
    EXPECT_EQ(start(21, nan, 0, 100).error().message(), "joint_id must be 0..20");
    EXPECT_EQ(start(5, nan, 0, 100).error().message(), "interval_ms must be positive");
    EXPECT_EQ(start(5, nan, 10, 100).error().message(), "Joint 5 target is NaN");
    EXPECT_TRUE(ctx().servo_drag_streams.empty());
    EXPECT_TRUE(ctx().servo_drag_target_cache->entries.empty());
}

TEST_F(ServoDragTest, ANaNUpdateIsRefusedAndLeavesTheCachedTargetAlone) {
    ASSERT_TRUE(start(3, 4.0f, 10, 10'000).ok());
    ASSERT_TRUE(eventually([&] { return commands_of(3).size() >= 2; }));  // change, hold
    const auto before = under_lock([&] {
        std::lock_guard lock(ctx().servo_drag_target_cache->lock);
        return ctx().servo_drag_target_cache->entries.at({kSlave, 3});
    });
    EXPECT_EQ(update(3, std::numeric_limits<float>::quiet_NaN()).error().message(),
              "Joint 3 target is NaN");
    std::this_thread::sleep_for(100ms);  // ten ticks: a NaN target would be sent on each
    const auto after = under_lock([&] {
        std::lock_guard lock(ctx().servo_drag_target_cache->lock);
        return ctx().servo_drag_target_cache->entries.at({kSlave, 3});
    });
    EXPECT_EQ(after.target_pos, 4.0f);
    EXPECT_EQ(after.updated_at, before.updated_at);
    EXPECT_EQ(commands_of(3).size(), 2u);
}

TEST_F(ServoDragTest, UpdateNeedsAnActiveStreamAndNeverWaitsForTheContext) {
    EXPECT_EQ(update(21, 1.0f).error().message(), "joint_id must be 0..20");
    EXPECT_EQ(update(3, 1.0f).error().message(), "servo_drag is not active for slave 1 joint 3");
    ASSERT_TRUE(start(3, 0.0f, 10, 10'000).ok());
    auto guard = run(shared->mutex.lock());
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_TRUE(update(3, 12.0f).ok());
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 500ms);  // the lock is held until after
    guard.release();
    ASSERT_TRUE(remove(3).ok());
    EXPECT_EQ(update(3, 1.0f).error().message(), "servo_drag is not active for slave 1 joint 3");
}

TEST_F(ServoDragTest, StartStoresTheServoSettingsEvenWhenItIsRefused) {
    ASSERT_TRUE(start(5, 0.0f, 10, 1000, kSlave, 3, 0.0f).ok());
    EXPECT_EQ(under_lock([&] { return ctx().servo_filter_mode; }), 3);
    EXPECT_EQ(under_lock([&] { return ctx().servo_damping_omega; }), 0.0001f);
    // The stream of joint 5 is running: its worker reads this state under the lock.
    run([&]() -> asio::awaitable<void> {
        auto guard = co_await shared->mutex.lock();
        ctx().collision_config[kSlave].enable = true;
        ctx().collision_state[kSlave].active[6] = true;
    }());
    EXPECT_EQ(start(6, 0.0f, 10, 1000, kSlave, 1, 5000.0f).error().message(),
              "collision protection is active on slave 1 joint 6; reset collision state before "
              "sending regular control commands");
    EXPECT_EQ(under_lock([&] { return ctx().servo_filter_mode; }), 1);
    EXPECT_EQ(under_lock([&] { return ctx().servo_damping_omega; }), 1000.0f);
    EXPECT_EQ(under_lock([&] { return ctx().servo_drag_streams.count({kSlave, 6}); }), 0u);
}

TEST_F(ServoDragTest, AStartSendsTheChangeThenOneHoldThenRefreshesAfterTheIdleTime) {
    // Bounds from the start call on, so that a slow machine can only make
    // ticks later, never make this test see a command too early.
    const auto begun = std::chrono::steady_clock::now();
    ASSERT_TRUE(start(5, 12.0f, 10, 300).ok());
    ASSERT_TRUE(eventually([&] { return commands_of(5).size() >= 5; }));
    const auto sent = commands_of(5);
    EXPECT_EQ(sent[0].find(5)->position, 12.0f);  // the change
    EXPECT_EQ(sent[0].find(5)->velocity, 0.0f);
    EXPECT_EQ(sent[1].find(5)->position, 12.0f);  // then one hold
    EXPECT_LT(sent[1].at - begun, 290ms);
    // then silence: the stream sends again only once it has been idle 300 ms,
    // and from then on on every tick.
    EXPECT_GE(sent[2].at - begun, 290ms);

    // A start with target 0 sends its hold on the first tick: nothing changed.
    ASSERT_TRUE(start(7, 0.0f, 10, 10'000).ok());
    ASSERT_TRUE(eventually([&] { return !commands_of(7).empty(); }));
    std::this_thread::sleep_for(100ms);  // ten more ticks, none of them for joint 7
    ASSERT_EQ(commands_of(7).size(), 1u);
    EXPECT_EQ(commands_of(7)[0].find(7)->position, 0.0f);
}

TEST_F(ServoDragTest, AMovingTargetIsFollowedAtTheStreamIntervalWithTheLatestValue) {
    ASSERT_TRUE(start(5, 0.0f, 15, 10'000).ok());
    const auto begun = std::chrono::steady_clock::now();
    int updates = 0;
    while (std::chrono::steady_clock::now() - begun < 300ms) {
        ASSERT_TRUE(update(5, static_cast<float>(++updates)).ok());
        std::this_thread::sleep_for(5ms);
    }
    const auto sent = commands_of(5);
    const auto span = std::chrono::steady_clock::now() - begun;
    // About one command per 15 ms (never more often on average), not one per update.
    EXPECT_GE(sent.size(), 8u);
    EXPECT_LE(sent.size(), static_cast<size_t>(span / 15ms) + 2);
    EXPECT_LT(sent.size(), static_cast<size_t>(updates));
    for (size_t i = 1; i < sent.size(); ++i) {
        EXPECT_GE(sent[i].find(5)->position, sent[i - 1].find(5)->position);
    }
}

TEST_F(ServoDragTest, EveryStreamIsServedAtTheSmallestInterval) {
    ASSERT_TRUE(start(3, 0.0f, 10, 0).ok());  // idle 0: every tick sends
    ASSERT_TRUE(start(4, 0.0f, 50, 0).ok());
    std::this_thread::sleep_for(300ms);
    const size_t fast = commands_of(3).size();
    const size_t slow = commands_of(4).size();
    EXPECT_GE(slow, 12u);  // far more than one per 50 ms
    EXPECT_GE(slow + 3, fast);
    EXPECT_TRUE(worker_active());
}

TEST_F(ServoDragTest, AShorterStreamWakesAWorkerAsleepForALongerOne) {
    // The worker sleeps 5 s after the slow stream's first tick; the fast
    // stream's first command must not wait for that sleep to end. The bounds
    // stay far below those 5 s but leave room for a loaded machine, where the
    // simulator was seen to take the woken tick's commands 200 ms late and the
    // slow stream's update to go out 1.9 s after the start.
    ASSERT_TRUE(start(3, 1.0f, 5000, 600'000).ok());
    ASSERT_TRUE(dynamics.wait_for_commands(1, 2s));
    std::this_thread::sleep_for(20ms);  // the worker is asleep now
    ASSERT_TRUE(start(4, 2.0f, 200, 600'000).ok());
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return !commands_of(4).empty(); }));
    EXPECT_LT(commands_of(4).front().at - started, 2s);
    // The fast interval holds from then on for both streams.
    ASSERT_TRUE(update(3, 5.0f).ok());
    // The command that carries the update, not the hold a later tick sends.
    const auto update_sent = [&]() -> std::optional<sim::CommandRecord> {
        for (const auto& r : commands_of(3)) {
            if (r.find(3)->position == 5.0f) return r;
        }
        return std::nullopt;
    };
    ASSERT_TRUE(eventually([&] { return update_sent().has_value(); }));
    EXPECT_LT(update_sent()->at - started, 3s);
}

TEST_F(ServoDragTest, EveryStartWakesTheSleepingWorkerWhateverItsInterval) {
    // The worker sleeps 5 s between ticks; no new stream's first command may
    // wait for that sleep to end, whether its interval is shorter or not and
    // whether the streams it slept for are still there. Bounds as above.
    ASSERT_TRUE(start(3, 1.0f, 5000, 600'000).ok());
    ASSERT_TRUE(eventually([&] { return !commands_of(3).empty(); }));
    struct Step {
        const char* what;
        bool stop_all_first;
        uint16_t joint;
        uint64_t interval_ms;
    };
    const Step steps[] = {{"an equal interval beside the sleeping stream", false, 4, 5000},
                          {"a longer interval", false, 5, 8000},
                          {"after every stream stopped", true, 6, 5000}};
    for (const auto& step : steps) {
        if (step.stop_all_first) {
            for (auto key : under_lock([&] { return keys_of(ctx()); })) {
                ASSERT_TRUE(remove(key.second).ok());
            }
        }
        std::this_thread::sleep_for(20ms);  // the worker is asleep now
        const auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(start(step.joint, 2.0f, step.interval_ms, 600'000).ok()) << step.what;
        ASSERT_TRUE(eventually([&] { return !commands_of(step.joint).empty(); })) << step.what;
        EXPECT_LT(commands_of(step.joint).front().at - started, 2s) << step.what;
    }
}

TEST_F(ServoDragTest, AfterAWakeTheWorkerSleepsItsIntervalAgain) {
    // Idle timeout 0: every tick sends. A worker that, once woken, no longer
    // slept would send thousands of commands a second instead of ten.
    const auto begun = std::chrono::steady_clock::now();
    ASSERT_TRUE(start(3, 1.0f, 100, 0).ok());
    ASSERT_TRUE(eventually([&] { return !commands_of(3).empty(); }));
    ASSERT_TRUE(start(4, 2.0f, 100, 0).ok());  // wakes the worker for a tick
    ASSERT_TRUE(eventually([&] { return !commands_of(4).empty(); }));
    std::this_thread::sleep_for(600ms);
    const size_t sent = commands_of(3).size();
    const auto span = std::chrono::steady_clock::now() - begun;
    // One per tick at most, ticks 100 ms apart, plus the woken tick.
    EXPECT_LE(sent, static_cast<size_t>(span / 100ms) + 2);
    EXPECT_GE(sent, 2u);
}

TEST_F(ServoDragTest, AnOperationThatThrowsIsAFailedCommandAndTheWorkerGoesOn) {
    // A transport that throws (a host callable that raised, blocking work that
    // was refused) in the command or in the collision check's status read:
    // once, then the hand answers again.
    struct Case {
        const char* what;
        bool in_check;
    };
    for (const Case& c : {Case{"the command", false}, Case{"the collision check", true}}) {
        SCOPED_TRACE(c.what);
        dynamics.clear_commands();
        run([&]() -> asio::awaitable<void> {
            auto guard = co_await shared->mutex.lock();
            ctx().collision_config[kSlave].enable = c.in_check;  // hardware source: no trigger
        }());
        if (c.in_check) {
            set_host_modbus_read_input(
                [](uint8_t, uint16_t, uint16_t) -> Result<std::vector<uint16_t>> {
                    set_host_modbus_read_input({});
                    throw std::runtime_error("the transport threw");
                });
        } else {
            set_host_modbus_write([](uint8_t, uint16_t, std::span<const uint16_t>) -> Result<void> {
                set_host_modbus_write({});
                throw std::runtime_error("the transport threw");
            });
        }
        testing::LogCapture logs;
        ASSERT_TRUE(start(5, 12.0f, 10, 0).ok());
        // The stream goes on at the next tick.
        ASSERT_TRUE(eventually([&] { return commands_of(5).size() >= 2; }));
        const auto warnings = logs.messages(kTalu7MotorTarget, log::Level::Warn);
        ASSERT_FALSE(warnings.empty());
        EXPECT_THAT(warnings[0], ::testing::StartsWith("servo_drag J5 command failed: the "
                                                       "transport threw. from=0.00, to=12.00, "));
        // A new start on the context is served.
        ASSERT_TRUE(start(6, 3.0f, 10, 0).ok());
        ASSERT_TRUE(eventually([&] { return !commands_of(6).empty(); }));
        EXPECT_TRUE(worker_active());
        for (uint16_t j : {5, 6}) ASSERT_TRUE(remove(j).ok());
        wait_for_worker_end();
        ASSERT_FALSE(worker_active());
    }
    clear_all_transport_slots();
}

TEST_F(ServoDragTest, AFailedHoldIsSentAgainOnTheNextTick) {
    testing::LogCapture logs;
    ASSERT_TRUE(start(5, 12.0f, 250, 10'000).ok());
    ASSERT_TRUE(dynamics.wait_for_commands(1, 2s));
    // The hold is the stream's second command, a whole 250 ms interval after
    // the first (room enough under sanitizers); the hand refuses it.
    hand.inject({sim::FaultKind::Exception, 4, 0ms, 1, 1, uint16_t{1050}});
    ASSERT_TRUE(eventually([&] { return commands_of(5).size() >= 3; }));
    std::this_thread::sleep_for(300ms);    // one more tick: nothing further
    EXPECT_EQ(commands_of(5).size(), 3u);  // change, refused hold, hold again
    const auto warnings = logs.messages(kTalu7MotorTarget, log::Level::Warn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0], ::testing::StartsWith("servo_drag J5 command failed: "));
    EXPECT_THAT(warnings[0],
                HasSubstr(". from=12.00, to=12.00, delta=0.00, target_vel=0.00, kp=1.00, "
                          "kd=0.10, interval=250ms, idle_elapsed="));
    EXPECT_THAT(warnings[0], ::testing::EndsWith("ms, hold_sent=true, collision_active=false"));
    EXPECT_EQ(under_lock([&] { return ctx().servo_drag_streams.count({kSlave, 5}); }), 1u);
}

TEST_F(ServoDragTest, ACollisionStopsTheStreamAndLaterStartsAreRefused) {
    auto& config = ctx().collision_config[kSlave];
    config.enable = true;
    config.debounce_time_ms = 0;  // the stall flag triggers at once
    dynamics.force_stall(kSlave, 5, true);
    testing::LogCapture logs;
    ASSERT_TRUE(start(5, 12.0f, 10, 10'000).ok());
    wait_for_worker_end();
    EXPECT_FALSE(worker_active());
    // The protective command has a short deadline: a hand that takes it late
    // (a loaded machine's simulator) does so after the worker has ended. It
    // takes commands in order, so any stream command would be logged by then.
    ASSERT_TRUE(eventually([&] { return !dynamics.commands_to(1100).empty(); }));
    // The protective command replaced the stream's own. Only a tick whose status
    // read got no reply in time (a loaded machine) checked nothing and sent it.
    const auto warnings = logs.messages(kTalu7TrajectoryTarget, log::Level::Warn);
    const auto unchecked_ticks =
        std::count_if(warnings.begin(), warnings.end(), [](const std::string& w) {
            return w.starts_with("Collision detection: telemetry read failed");
        });
    EXPECT_EQ(commands_of(5).size(), static_cast<size_t>(unchecked_ticks));
    EXPECT_EQ(dynamics.commands_to(1100).size(), 1u);
    EXPECT_THAT(warnings,
                Contains("Collision/Stall marked active for drag joints [5]; executing protection "
                         "command SoftStop to lock at stall position."));
    EXPECT_EQ(update(5, 1.0f).error().message(), "servo_drag is not active for slave 1 joint 5");
    EXPECT_THAT(start(5, 12.0f, 10, 10'000).error().message(),
                HasSubstr("collision protection is active on slave 1 joint 5"));
}

TEST_F(ServoDragTest, ACommandRefusedForAnActiveCollisionEndsTheStreamAndOtherFailuresDoNot) {
    ctx().collision_config[kSlave].enable = true;  // hardware source: no stall, no trigger
    ASSERT_TRUE(start(5, 12.0f, 10, 0).ok());
    ASSERT_TRUE(dynamics.wait_for_commands(1, 2s));
    testing::LogCapture logs;
    run([&]() -> asio::awaitable<void> {
        auto guard = co_await shared->mutex.lock();
        ctx().collision_state[kSlave].active[5] = true;  // marked by someone else
        ctx().collision_state[kSlave].trigger_times[5] = monotonic_now();
    }());
    wait_for_worker_end();
    EXPECT_EQ(under_lock([&] { return ctx().servo_drag_streams.count({kSlave, 5}); }), 0u);
    const auto warnings = logs.messages(kTalu7MotorTarget, log::Level::Warn);
    ASSERT_FALSE(warnings.empty());
    EXPECT_THAT(warnings.back(), HasSubstr("collision protection is active on slave 1 joint 5"));
    EXPECT_THAT(warnings.back(), ::testing::EndsWith("collision_active=true"));
}

TEST_F(ServoDragTest, EveryDragCommandEndsARunningMove) {
    auto move = on_runtime(
        [&] { return spawn_move_joint(shared, kSlave, 3, 40.0f, 5.0f, 0.01f, 1.0f, 0.1f); });
    ASSERT_TRUE(dynamics.wait_for_commands(1, 2s));
    const auto begun = std::chrono::steady_clock::now();
    ASSERT_TRUE(start(5, 12.0f, 10, 10'000).ok());
    EXPECT_TRUE(run(wait_for_move(std::move(move))).ok());
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);  // long before its 5 s
}

TEST_F(ServoDragTest, TheLastStreamsEndEndsTheWorkerAndANewStartSpawnsAnother) {
    ASSERT_TRUE(start(5, 1.0f, 10, 10'000).ok());
    ASSERT_TRUE(start(5, 2.0f, 20, 10'000).ok());  // a replacement, not a second worker
    ASSERT_TRUE(dynamics.wait_for_commands(1, 2s));
    ASSERT_TRUE(remove(5).ok());
    wait_for_worker_end();
    EXPECT_FALSE(worker_active());
    dynamics.clear_commands();
    ASSERT_TRUE(start(5, 3.0f, 10, 10'000).ok());
    EXPECT_TRUE(worker_active());
    ASSERT_TRUE(dynamics.wait_for_commands(1, 2s));
    EXPECT_EQ(commands_of(5).front().find(5)->position, 3.0f);
}

TEST_F(ServoDragTest, ClosingThePortEndsEveryStreamAndLaterStartsAreRefused) {
    ASSERT_TRUE(start(5, 1.0f, 5, 0).ok());
    ASSERT_TRUE(dynamics.wait_for_commands(1, 2s));
    ASSERT_TRUE(run([&]() -> asio::awaitable<Result<void>> {
                    auto guard = co_await shared->mutex.lock();
                    co_return co_await close_link(ctx());
                }())
                    .ok());
    wait_for_worker_end();
    EXPECT_TRUE(ctx().servo_drag_streams.empty());
    testing::LogCapture logs(log::LevelFilter::Warn);
    // Started, the stream would fail at every tick on the closed port.
    EXPECT_EQ(start(5, 2.0f, 5, 0).error().message(),
              "start_servo_drag J5: the device context's link is closed");
    EXPECT_FALSE(worker_active());
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(logs.records().empty());
}

TEST_F(ServoDragTest, LongWaitsForTheContextAreLoggedAndBounded) {
    ASSERT_TRUE(start(5, 0.0f, 10, 0).ok());
    ASSERT_TRUE(dynamics.wait_for_commands(1, 2s));
    testing::LogCapture logs;
    {
        auto guard = run(shared->mutex.lock());
        std::this_thread::sleep_for(700ms);
    }
    // A worker that gave up at tick setup sleeps 500 ms before it retries.
    std::this_thread::sleep_for(600ms);
    {
        auto guard = run(shared->mutex.lock());
        std::this_thread::sleep_for(100ms);
    }
    std::this_thread::sleep_for(50ms);
    const auto warnings = logs.messages(kTalu7MotorTarget, log::Level::Warn);
    const auto has = [&](const char* text) {
        for (const auto& w : warnings) {
            if (w.find(text) != std::string::npos) return true;
        }
        return false;
    };
    EXPECT_TRUE(has("timed out waiting for DeviceContext lock"))
        << ::testing::PrintToString(warnings);
    EXPECT_TRUE(has("ms for DeviceContext lock")) << ::testing::PrintToString(warnings);

    // The start's own wait is bounded too.
    auto guard = run(shared->mutex.lock());
    EXPECT_EQ(start(6, 0.0f, 10, 0).error().message(),
              "start_servo_drag J6 timed out waiting for DeviceContext lock after 500ms");
}

}  // namespace
}  // namespace talu7
