#include "orvik/api/talu7_motor_drag.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "orvik/api/talu7_motor_conversions.hpp"
#include "orvik/api/talu7_motor_servo.hpp"
#include "orvik/api/talu7_trajectory_collision.hpp"
#include "orvik/api/talu7_trajectory_planning.hpp"
#include "utils/logging.hpp"
#include "utils/runtime.hpp"

namespace talu7 {

using DragClock = std::chrono::steady_clock;

// The worker's sleep between ticks. Every start ends the sleep at once
// (wake), so that the new stream's first command does not wait out the
// interval of a stream that was (or still is) there.
struct ServoDragWake {
    explicit ServoDragWake(const asio::any_io_executor& strand) : timer(strand) {}
    // Under the context lock: a wake is on its way since the last tick setup,
    // so further starts before that tick need none of their own.
    bool posted = false;
    // On the worker's strand only: a wake that came before the sleep began
    // skips that sleep.
    asio::steady_timer timer;
    bool woken = false;
};

namespace {

// Ends the worker's sleep for a tick at once. The caller holds the context lock.
void wake_drag_worker(DeviceContext& ctx) {
    std::shared_ptr<ServoDragWake> wake = ctx.servo_drag_wake.lock();
    if (!wake || wake->posted) return;
    wake->posted = true;
    auto& timer = wake->timer;
    asio::post(timer.get_executor(), [wake = std::move(wake)] {
        wake->woken = true;
        wake->timer.cancel();
    });
}

// Sleeps `d` on the worker's strand, unless woken before or during the sleep.
asio::awaitable<void> drag_worker_sleep(ServoDragWake& wake, DragClock::duration d) {
    if (wake.woken) co_return;
    wake.timer.expires_after(d);
    auto [error] =
        co_await wake.timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    // The task's own cancellation still ends the worker, as any other sleep would.
    if (error && !wake.woken) throw asio::system_error(error);
}

constexpr auto kDragLockWait = std::chrono::milliseconds(500);
constexpr auto kDragOperationDeadline = std::chrono::milliseconds(500);
constexpr auto kDragLongWait = std::chrono::milliseconds(50);
constexpr auto kDragSlowOperation = std::chrono::milliseconds(120);
constexpr float kMinDragOmega = 0.0001f;
constexpr float kMaxDragOmega = 1000.0f;

int64_t whole_ms_since(DragClock::time_point since) {
    const auto elapsed = DragClock::now() - since;
    if (elapsed.count() < 0) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
}

// The collision guard of commands, for drags: protected slave and active joint.
bool drag_joint_collision_active(DeviceContext& ctx, uint8_t slave_id, uint16_t joint_id) {
    return DeviceContext::is_valid_slave(slave_id) && ctx.collision_config[slave_id].enable &&
           is_joint_collision_active(ctx, slave_id, joint_id);
}

std::string drag_collision_message(uint8_t slave_id, uint16_t joint_id) {
    return fmt::format(
        "collision protection is active on slave {} joint {}; reset collision state before "
        "sending regular control commands",
        slave_id, joint_id);
}

// A stream's command that failed, by an error or an exception: logged; the
// stream ends only when the joint is held by collision protection, and is
// tried again on the next tick otherwise.
void drag_command_failed(DeviceContext& ctx, uint8_t slave_id, uint16_t joint_id,
                         const DragTurn& turn, const std::string& message) {
    T7_WARN(kTalu7MotorTarget,
            "servo_drag J{} command failed: {}. from={:.2f}, to={:.2f}, delta={:.2f}, "
            "target_vel={:.2f}, kp={:.2f}, kd={:.2f}, interval={}ms, idle_elapsed={}ms, "
            "hold_sent={}, collision_active={}",
            joint_id, message, turn.from, turn.to, turn.to - turn.from, 0.0f, turn.stream.kp,
            turn.stream.kd, turn.stream.interval_ms, turn.idle_ms,
            turn.hold || turn.stream.hold_sent,
            drag_joint_collision_active(ctx, slave_id, joint_id));
    if (message.find("collision protection is active") != std::string::npos) {
        remove_servo_drag_stream(ctx, slave_id, joint_id);
    }
}

// The collision check and the command of a turn that sends, with the context locked.
asio::awaitable<void> drag_check_and_command(DeviceContext& ctx, uint8_t slave_id,
                                             uint16_t joint_id, const DragTurn& turn) {
    const float from = turn.from;
    const float to = turn.to;
    const float delta = to - from;
    const float kp = turn.stream.kp;
    const float kd = turn.stream.kd;

    // One-joint lists on this frame: with_timeout returns only once the check has ended.
    const float planned = to;
    const auto check_started = DragClock::now();
    // The link's wait for an earlier request's late reply is not this tick's.
    auto collided = co_await with_timeout(
        kDragOperationDeadline,
        detect_collision(ctx, slave_id, std::span(&joint_id, 1), std::span(&kp, 1),
                         std::span(&kd, 1), std::span(&planned, 1), true),
        ctx.link_deadlines());
    if (const int64_t took = whole_ms_since(check_started); took >= kDragSlowOperation.count()) {
        T7_WARN(kTalu7MotorTarget, "servo_drag J{} collision check took {}ms", joint_id, took);
    }
    if (!collided) {
        T7_WARN(kTalu7MotorTarget,
                "servo_drag J{} collision check timed out after {}ms; stopping stream", joint_id,
                kDragOperationDeadline.count());
        remove_servo_drag_stream(ctx, slave_id, joint_id);
        co_return;
    }
    if (*collided) {
        remove_servo_drag_stream(ctx, slave_id, joint_id);
        co_return;
    }

    const auto command_started = DragClock::now();
    auto sent = co_await with_timeout(kDragOperationDeadline,
                                      servo_joint(ctx, slave_id, joint_id, to, 0.0f, kp, kd),
                                      ctx.link_deadlines());
    if (const int64_t took = whole_ms_since(command_started); took >= kDragSlowOperation.count()) {
        T7_WARN(kTalu7MotorTarget, "servo_drag J{} command took {}ms", joint_id, took);
    }
    if (!sent) {
        T7_WARN(kTalu7MotorTarget,
                "servo_drag J{} command timed out after {}ms; stopping stream. from={:.2f}, "
                "to={:.2f}, delta={:.2f}",
                joint_id, kDragOperationDeadline.count(), from, to, delta);
        remove_servo_drag_stream(ctx, slave_id, joint_id);
        co_return;
    }
    if (!*sent) {
        drag_command_failed(ctx, slave_id, joint_id, turn, sent->error().message());
        co_return;
    }
    // Only a hold that went out counts as sent; a failed one goes again next tick.
    auto kept = ctx.servo_drag_streams.find({slave_id, joint_id});
    if (turn.hold && kept != ctx.servo_drag_streams.end()) kept->second.hold_sent = true;
}

// One stream's turn in a worker tick, with the context locked: the decision
// (plan_drag_turn), then the collision check and the command.
asio::awaitable<void> drag_stream_step(DeviceContext& ctx, uint8_t slave_id, uint16_t joint_id) {
    std::optional<ServoDragTarget> cached;
    {
        std::lock_guard lock(ctx.servo_drag_target_cache->lock);
        auto it = ctx.servo_drag_target_cache->entries.find({slave_id, joint_id});
        if (it != ctx.servo_drag_target_cache->entries.end()) cached = it->second;
    }
    auto found = ctx.servo_drag_streams.find({slave_id, joint_id});
    if (found == ctx.servo_drag_streams.end()) co_return;  // stopped or cancelled meanwhile
    const DragTurn turn = plan_drag_turn(found->second, cached, DragClock::now());
    found->second = turn.stream;
    if (!turn.send) co_return;
    // A transport that threw, or blocking work that was refused, fails this
    // command like any other failure: the worker goes on with the next one.
    std::string thrown;
    try {
        co_await drag_check_and_command(ctx, slave_id, joint_id, turn);
        co_return;
    } catch (const std::exception& e) {
        thrown = e.what();
    }
    drag_command_failed(ctx, slave_id, joint_id, turn, thrown);
}

}  // namespace

DragTurn plan_drag_turn(ServoDragStream stream, const std::optional<ServoDragTarget>& cached,
                        Instant now) {
    // Every update counts as a new target, even with the same value.
    if (cached && cached->updated_at > stream.target_time) {
        stream.target_pos = cached->target_pos;
        stream.target_time = cached->updated_at;
        stream.hold_sent = false;
    }
    DragTurn turn;
    turn.idle_ms =
        now > stream.target_time
            ? std::chrono::duration_cast<std::chrono::milliseconds>(now - stream.target_time)
                  .count()
            : 0;
    turn.from = stream.last_sent;
    turn.to = stream.target_pos;
    turn.hold = turn.to == turn.from;
    // A held target goes out once, then again only once idle for idle_timeout_ms.
    turn.send = !(turn.hold && stream.hold_sent &&
                  static_cast<uint64_t>(turn.idle_ms) < stream.idle_timeout_ms);
    if (turn.send) stream.last_sent = turn.to;  // a failed command counts as sent too
    turn.stream = stream;
    return turn;
}

Result<void> update_servo_drag_target(ServoDragTargetCache& cache, uint8_t slave_id,
                                      uint16_t joint_id, float target_pos) {
    if (auto joint = check_joint_id(joint_id); !joint) return joint;
    if (auto number = check_target_not_nan(joint_id, target_pos); !number) return number;
    const auto now = DragClock::now();
    std::lock_guard lock(cache.lock);
    auto it = cache.entries.find({slave_id, joint_id});
    if (it == cache.entries.end()) {
        return fail(
            fmt::format("servo_drag is not active for slave {} joint {}", slave_id, joint_id));
    }
    it->second.target_pos = target_pos;
    it->second.updated_at = now;
    return ok();
}

std::optional<ServoDragStream> remove_servo_drag_stream(DeviceContext& ctx, uint8_t slave_id,
                                                        uint16_t joint_id) {
    {
        std::lock_guard lock(ctx.servo_drag_target_cache->lock);
        ctx.servo_drag_target_cache->entries.erase({slave_id, joint_id});
    }
    auto it = ctx.servo_drag_streams.find({slave_id, joint_id});
    if (it == ctx.servo_drag_streams.end()) return std::nullopt;
    ServoDragStream removed = it->second;
    ctx.servo_drag_streams.erase(it);
    return removed;
}

void end_servo_drag_streams(DeviceContext& ctx) {
    {
        std::lock_guard lock(ctx.servo_drag_target_cache->lock);
        ctx.servo_drag_target_cache->entries.clear();
    }
    ctx.servo_drag_streams.clear();
    // The worker holds the context: it ends now, not after its interval.
    wake_drag_worker(ctx);
}

namespace {

// The worker's ticks, until a tick setup finds no stream and clears the flag.
asio::awaitable<void> drag_ticks(SharedDeviceContext& shared) {
    DeviceContext& ctx = shared->value;
    auto wake = std::make_shared<ServoDragWake>(co_await asio::this_coro::executor);
    while (true) {
        const auto setup_started = DragClock::now();
        auto guard = co_await shared->mutex.lock_for(kDragLockWait);
        if (!guard) {
            T7_WARN(kTalu7MotorTarget,
                    "servo_drag worker timed out waiting for DeviceContext lock before tick setup "
                    "after {}ms; retrying",
                    kDragLockWait.count());
            co_await sleep_for(kDragLockWait);
            continue;
        }
        if (const int64_t waited = whole_ms_since(setup_started); waited >= kDragLongWait.count()) {
            T7_WARN(kTalu7MotorTarget,
                    "servo_drag worker waited {}ms for DeviceContext lock before tick setup",
                    waited);
        }
        // A link closed under the streams (a CAN FD adapter closed by its own
        // function) would fail every command of every tick from now on.
        if (!ctx.servo_drag_streams.empty() && ctx.link_closed()) {
            T7_WARN(kTalu7MotorTarget, "servo_drag streams ended: {}", kLinkClosed);
            end_servo_drag_streams(ctx);
        }
        if (ctx.servo_drag_streams.empty()) {
            ctx.servo_drag_worker_active = false;
            ctx.servo_drag_wake.reset();
            co_return;
        }
        uint64_t period_ms = UINT64_MAX;
        std::vector<std::pair<uint8_t, uint16_t>> keys;
        keys.reserve(ctx.servo_drag_streams.size());
        for (const auto& [key, stream] : ctx.servo_drag_streams) {
            keys.push_back(key);
            if (stream.interval_ms < period_ms) period_ms = stream.interval_ms;
        }
        wake->posted = false;
        ctx.servo_drag_wake = wake;
        guard->release();
        const auto tick_started = DragClock::now();

        for (const auto& [slave_id, joint_id] : keys) {
            const auto step_started = DragClock::now();
            auto step_guard = co_await shared->mutex.lock_for(kDragLockWait);
            if (!step_guard) {
                T7_WARN(kTalu7MotorTarget,
                        "servo_drag J{} timed out waiting for DeviceContext lock after {}ms; "
                        "skipping this tick",
                        joint_id, kDragLockWait.count());
                continue;
            }
            if (const int64_t waited = whole_ms_since(step_started);
                waited >= kDragLongWait.count()) {
                T7_WARN(kTalu7MotorTarget, "servo_drag J{} waited {}ms for DeviceContext lock",
                        joint_id, waited);
            }
            co_await drag_stream_step(ctx, slave_id, joint_id);
        }

        // At least 1 ms; the milliseconds fit the clock whatever the interval.
        const auto period = std::chrono::milliseconds(
            static_cast<int64_t>(std::clamp<uint64_t>(period_ms, 1, 86'400'000)));
        const auto elapsed = DragClock::now() - tick_started;
        if (elapsed < period) co_await drag_worker_sleep(*wake, period - elapsed);
        wake->woken = false;
    }
}

}  // namespace

asio::awaitable<void> servo_drag(SharedDeviceContext shared) {
    std::string failure;
    try {
        co_await drag_ticks(shared);
        co_return;
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // The streams stay; the next start finds the flag clear and spawns a worker for them.
    T7_WARN(kTalu7MotorTarget, "servo_drag worker ended: {}", failure);
    auto guard = co_await shared->mutex.lock();
    shared->value.servo_drag_worker_active = false;
    shared->value.servo_drag_wake.reset();
}

asio::awaitable<Result<void>> start_servo_drag(SharedDeviceContext shared, uint8_t slave_id,
                                               uint16_t joint_id, float target_pos, float kp,
                                               float kd, float vel_cap_rpm, uint64_t interval_ms,
                                               uint64_t idle_timeout_ms, uint8_t filter_mode,
                                               float omega) {
    if (auto slave = DeviceContext::check_slave_id(slave_id); !slave) co_return slave;
    if (auto joint = check_joint_id(joint_id); !joint) co_return joint;
    if (interval_ms == 0) co_return fail("interval_ms must be positive");
    if (auto number = check_target_not_nan(joint_id, target_pos); !number) co_return number;
    const auto wait_started = DragClock::now();
    auto guard = co_await shared->mutex.lock_for(kDragLockWait);
    if (!guard) {
        co_return fail(
            fmt::format("start_servo_drag J{} timed out waiting for DeviceContext lock after {}ms",
                        joint_id, kDragLockWait.count()));
    }
    if (const int64_t waited = whole_ms_since(wait_started); waited >= kDragLongWait.count()) {
        T7_WARN(kTalu7MotorTarget, "start_servo_drag J{} waited {}ms for DeviceContext lock",
                joint_id, waited);
    }
    DeviceContext& ctx = shared->value;
    // Every tick would fail on a closed link, for as long as the stream ran.
    if (ctx.link_closed()) {
        co_return fail(fmt::format("start_servo_drag J{}: {}", joint_id, kLinkClosed));
    }
    // Context-wide servo settings, kept even when the start is then refused.
    ctx.servo_filter_mode = filter_mode;
    if (omega < kMinDragOmega) omega = kMinDragOmega;
    if (omega > kMaxDragOmega) omega = kMaxDragOmega;
    ctx.servo_damping_omega = omega;
    if (drag_joint_collision_active(ctx, slave_id, joint_id)) {
        co_return fail(drag_collision_message(slave_id, joint_id));
    }
    const auto now = DragClock::now();
    ServoDragStream stream;
    stream.target_time = now;
    stream.interval_ms = interval_ms;
    stream.idle_timeout_ms = idle_timeout_ms;
    stream.target_pos = target_pos;
    stream.last_sent = 0.0f;
    stream.kp = kp;
    stream.kd = kd;
    stream.vel_cap_rpm = std::fabs(vel_cap_rpm);
    stream.hold_sent = false;
    ctx.servo_drag_streams[{slave_id, joint_id}] = stream;
    {
        std::lock_guard lock(ctx.servo_drag_target_cache->lock);
        ctx.servo_drag_target_cache->entries[{slave_id, joint_id}] = {target_pos, now};
    }
    wake_drag_worker(ctx);
    const bool spawn_worker = !ctx.servo_drag_worker_active;
    ctx.servo_drag_worker_active = true;
    guard->release();
    if (spawn_worker) spawn_detached(servo_drag(std::move(shared)));
    co_return ok();
}

}  // namespace talu7
