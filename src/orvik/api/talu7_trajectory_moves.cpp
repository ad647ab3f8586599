/*
 * Drives joints along smooth timed paths to their targets, as detached coroutines that share one
 * locked device context. A spawn call packs its arguments into a MoveSpec, and run_move carries it
 * out: refusals, clamping and start state, then the plan, then one block command per tick and a
 * final hold. The context lock is taken anew for each stage and released while a tick sleeps. A
 * new move raises the context's session number, and an older loop that finds its own number
 * outdated stops. A MoveWatch shared with the handle settles whether a failure goes to a waiter or
 * to the log.
 */
#include "orvik/api/talu7_trajectory_moves.hpp"

#include <atomic>
#include <climits>
#include <cmath>
#include <mutex>

#include "modbus/device_ctx.hpp"
#include "orvik/api/talu7_motor_guards.hpp"
#include "orvik/api/talu7_motor_mit.hpp"
#include "orvik/api/talu7_motor_status.hpp"
#include "orvik/api/talu7_trajectory_collision.hpp"
#include "orvik/api/talu7_trajectory_planning.hpp"
#include "orvik/hand_layout.hpp"
#include "utils/logging.hpp"

namespace talu7 {

using SteadyClock = std::chrono::steady_clock;

namespace {
// Converts a non-negative float to u64 by truncation, saturating; NaN gives 0.
uint64_t saturating_u64(float value) {
    // Written as a negated comparison because each comparison with NaN is false, so NaN takes this
    // branch together with zero and negative values.
    if (!(value > 0.0f)) return 0;
    // The constant is 2^64, which a float holds exactly. Casting a value this large or larger to
    // uint64_t is undefined, so it has to be caught before the cast.
    if (value >= 18446744073709551616.0f) return UINT64_MAX;
    return static_cast<uint64_t>(value);
}
}  // namespace

// A dt of 0.02 s gives 20000. A dt below one microsecond truncates to 0, which tick_deadline and
// observe_tick treat as a case of its own.
uint64_t tick_period_us(float dt) {
    return saturating_u64(dt * 1000000.0f);
}

// Gives the first grid point strictly after the elapsed time, so missed slots are skipped and not
// made up in a burst. With a period of 20000 us and 45000 us elapsed, k is 45000 / 20000 + 1 = 3
// and the deadline is start + 60000 us. Exactly 40000 us elapsed also gives 60000.
std::chrono::steady_clock::time_point tick_deadline(std::chrono::steady_clock::time_point start,
                                                    uint64_t period_us,
                                                    std::chrono::steady_clock::duration elapsed) {
    // Keeps the division below from dividing by zero. The start is already past when the loop
    // asks, so sleep_until returns at once and the ticks follow each other without a pause.
    if (period_us == 0) return start;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
    const uint64_t k = (us > 0 ? static_cast<uint64_t>(us) / period_us : 0) + 1;
    // Far beyond any accepted move: such a tick never comes.
    constexpr uint64_t kMaxOffsetUs = uint64_t{INT64_MAX} / 1000 / 2;
    // The test divides, because period_us * k could itself overflow. Capping at half the range of
    // a 64-bit nanosecond count leaves the other half for the start time added below.
    const uint64_t offset = k > kMaxOffsetUs / period_us ? kMaxOffsetUs : period_us * k;
    return start + std::chrono::microseconds(static_cast<int64_t>(offset));
}

// --- background moves ----------------------------------------------------------------------------

namespace {

// Guards g_tick_observer, which ticks may copy while another thread replaces it.
std::mutex g_tick_observer_mutex;
MoveTickObserver g_tick_observer;
// Read on every tick: the observer's lock is taken only while one is set.
std::atomic<bool> g_tick_observed{false};

// Copies the observer under the lock and calls it after release, so an observer may itself replace
// the observer without a deadlock.
void observe_tick(SteadyClock::time_point grid_start, SteadyClock::time_point at,
                  uint64_t period_us) {
    // Relaxed order is enough: the flag only decides whether to look, and the observer itself is
    // read under the mutex.
    if (!g_tick_observed.load(std::memory_order_relaxed)) return;
    MoveTickObserver observer;
    {
        std::lock_guard lock(g_tick_observer_mutex);
        observer = g_tick_observer;
    }
    // The observer may have been removed between the flag test and the copy.
    if (!observer) return;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(at - grid_start).count();
    // The slot is the grid interval the tick fell into: at 45 ms with a 20 ms period it is 2.
    // Slots that were skipped show up as gaps in the numbers.
    const uint64_t slot = period_us == 0 || us <= 0 ? 0 : static_cast<uint64_t>(us) / period_us;
    observer(MoveTick{grid_start, at, slot, period_us});
}

// The joint move by speed has no kind of its own: it reads the joint's
// position, takes its duration from the distance and then runs a Joint move
// (run_move_joint_with_speed), whose row decides everything else.
enum class MoveKind {
    Joint,
    Hand,
    HandWithSpeed,
    Thumb,
    ThumbWithJointGains,
    Finger,
    FingerWithJointGains,
};

// Which joints a kind moves, and so how its lines name them and which block
// command carries them.
enum class JointSet { One, Hand, Thumb, Finger };

// Everything that sets one kind of move apart, in one row.
struct MoveKindTraits {
    const char* name;
    JointSet joints;
    // The hand moves check their target count, duration and dt only after
    // they have ended older moves and read the start state.
    bool checks_after_start;
    // The duration comes from the largest distance at the given speed.
    bool duration_from_speed;
    // Refuses collision-active joints at its start (the hand by speed leaves
    // them to its first tick).
    bool refuses_active_joints;
    // Runs collision detection on every tick.
    bool watches_collisions;
    // Its interruption line names the newer session.
    bool names_newer_session;
};

// A row is found by its position, so the rows must stand in the order of MoveKind; two swapped
// rows would give the moves each other's name, joints and checks.
constexpr MoveKindTraits kMoveKinds[] = {
    {.name = "spawn_move_joint",
     .joints = JointSet::One,
     .checks_after_start = false,
     .duration_from_speed = false,
     .refuses_active_joints = true,
     .watches_collisions = true,
     .names_newer_session = true},
    {.name = "spawn_move_hand",
     .joints = JointSet::Hand,
     .checks_after_start = true,
     .duration_from_speed = false,
     .refuses_active_joints = true,
     .watches_collisions = true,
     .names_newer_session = true},
    {.name = "spawn_move_hand_with_speed",
     .joints = JointSet::Hand,
     .checks_after_start = true,
     .duration_from_speed = true,
     .refuses_active_joints = false,
     .watches_collisions = true,
     .names_newer_session = false},
    {.name = "spawn_move_thumb",
     .joints = JointSet::Thumb,
     .checks_after_start = false,
     .duration_from_speed = false,
     .refuses_active_joints = true,
     .watches_collisions = true,
     .names_newer_session = false},
    {.name = "spawn_move_thumb_with_joint_gains",
     .joints = JointSet::Thumb,
     .checks_after_start = false,
     .duration_from_speed = false,
     .refuses_active_joints = true,
     .watches_collisions = true,
     .names_newer_session = false},
    {.name = "spawn_move_finger",
     .joints = JointSet::Finger,
     .checks_after_start = false,
     .duration_from_speed = false,
     .refuses_active_joints = true,
     .watches_collisions = true,
     .names_newer_session = false},
    {.name = "spawn_move_finger_with_joint_gains",
     .joints = JointSet::Finger,
     .checks_after_start = false,
     .duration_from_speed = false,
     .refuses_active_joints = true,
     .watches_collisions = false,
     .names_newer_session = false},
};

// Compares the number of rows, not their order. It relies on FingerWithJointGains being the last
// enumerator, so a new kind goes before it or this line changes too.
static_assert(std::size(kMoveKinds) == static_cast<size_t>(MoveKind::FingerWithJointGains) + 1,
              "one row per kind of move, in the enum's order");

const MoveKindTraits& traits(MoveKind kind) {
    return kMoveKinds[static_cast<size_t>(kind)];
}

// Longer moves are refused: their tick deadlines would leave the clock's range.
constexpr float kMaxMoveDuration = 86400.0f;
// The shortest duration computed from a speed. A joint already at its target has distance 0 and
// would otherwise get a duration of 0, which check_duration refuses.
constexpr float kMinSpeedDuration = 0.05f;

// What one move is asked to do. The joint set is in target order; kp and kd
// hold one gain per joint.
struct MoveSpec {
    MoveKind kind = MoveKind::Joint;
    uint8_t slave = 0;
    // Read for the finger kinds alone; the other kinds leave it 0.
    uint16_t finger = 0;
    std::vector<uint16_t> joints = {};
    std::vector<float> targets = {};  // as given (a hand list may have any length)
    // Stays 0 for the hand move by speed, whose duration is known only after the start positions
    // have been read. Code after the first lock must therefore use MoveStartState::duration.
    float duration = 0.0f;
    float dt = 0.0f;
    // In rpm, and read only for kinds whose row sets duration_from_speed.
    float speed = 0.0f;
    std::vector<float> kp = {};
    std::vector<float> kd = {};
};

std::vector<uint16_t> joint_range(uint16_t first, uint16_t count) {
    std::vector<uint16_t> joints(count);
    for (uint16_t i = 0; i < count; ++i) joints[i] = static_cast<uint16_t>(first + i);
    return joints;
}

// Both tests are negated so that NaN cannot slip through: NaN fails the first, infinity passes the
// first and fails the second.
Result<void> check_duration(float duration) {
    if (!(duration > 0.0f)) return fail("Duration must be positive");
    if (!(duration <= kMaxMoveDuration)) {
        return fail(fmt::format("Duration must be finite and at most 86400 s, got {}", duration));
    }
    return ok();
}

// Takes the duration as already checked, which both callers do first. A dt equal to the duration
// is allowed.
Result<void> check_dt(float dt, float duration) {
    if (!(dt > 0.0f) || !(dt <= duration) || !(dt <= kMaxMoveDuration)) {
        return fail("dt must be in (0, duration]");
    }
    return ok();
}

// The speed becomes a divisor later, so zero must be refused here; NaN is refused by the same
// test.
Result<void> check_speed(float speed) {
    if (!(speed > 0.0f)) return fail("Speed must be positive");
    return ok();
}

// The first NaN among the targets the clamp will see, with its joint.
Result<void> check_targets_not_nan(const MoveSpec& spec) {
    // A hand list may be shorter or longer than the joint list. The smaller size keeps both
    // indexes in range, and a wrong count is refused later, after the start state has been read.
    const size_t n = std::min(spec.targets.size(), spec.joints.size());
    for (size_t i = 0; i < n; ++i) {
        if (auto number = check_target_not_nan(spec.joints[i], spec.targets[i]); !number) {
            return number;
        }
    }
    return ok();
}

// The refusals made before the context is locked, in their order.
Result<void> check_before_lock(const MoveSpec& spec) {
    // Comes first because the id is later used as an index into last_positions.
    if (auto slave = DeviceContext::check_slave_id(spec.slave); !slave) return slave;
    const MoveKindTraits& kind = traits(spec.kind);
    // A bad finger index leaves the spec without joints, and later code calls front() on lists
    // built from them, so the move has to end here.
    if (kind.joints == JointSet::Finger) {
        if (auto index = check_finger_index(spec.finger); !index) return index;
    }
    if (auto nan = check_targets_not_nan(spec); !nan) return nan;
    // The hand by speed has no duration yet at this point: its spec still holds 0 and would be
    // refused.
    if (kind.checks_after_start) return ok();
    if (auto duration = check_duration(spec.duration); !duration) return duration;
    return check_dt(spec.dt, spec.duration);
}

// Gathers all active joints before refusing, so the message names the whole set. The test can also
// clear expired marks in the context, so the caller must hold the lock.
Result<void> check_not_collision_active(DeviceContext& ctx, const MoveSpec& spec) {
    if (!traits(spec.kind).refuses_active_joints) return ok();
    std::vector<uint16_t> active;
    for (uint16_t joint : spec.joints) {
        if (is_joint_collision_active(ctx, spec.slave, joint)) active.push_back(joint);
    }
    if (active.empty()) return ok();
    if (traits(spec.kind).joints == JointSet::One) {
        return fail(
            fmt::format("Cannot execute trajectory: joint {} is collision active", active.front()));
    }
    return fail(fmt::format("Cannot execute trajectory: joints {} are collision active",
                            joint_list_text(active)));
}

// The hand list is clamped as a whole, whatever its length. For the other sets target i belongs to
// joint i, so both lists must be equally long, and the first joint that fails refuses the whole
// move.
Result<std::vector<float>> clamp_targets(const DeviceContext& ctx, const MoveSpec& spec) {
    if (traits(spec.kind).joints == JointSet::Hand) {
        return clamp_hand_targets(ctx, spec.slave, spec.targets);
    }
    std::vector<float> out(spec.targets.size());
    for (size_t i = 0; i < spec.joints.size(); ++i) {
        auto clamped = clamp_joint_target(ctx, spec.slave, spec.joints[i], spec.targets[i]);
        if (!clamped) return fail(std::move(clamped).error());
        out[i] = *clamped;
    }
    return out;
}

// --- log lines of the moves -----------------------------------------------------------------

void log_start_fallback(const MoveSpec& spec, const Error& error, float fallback) {
    // The fallback value is printed for a single joint only; for a group it is merely the first
    // joint's position.
    const char* name = traits(spec.kind).name;
    switch (traits(spec.kind).joints) {
        case JointSet::One:
            T7_WARN(kTalu7TrajectoryTarget,
                    "{}: J{} read motor status failed ({}). Using robust fallback position {:.2f}°",
                    name, spec.joints[0], error.message(), fallback);
            return;
        case JointSet::Finger:
            T7_WARN(kTalu7TrajectoryTarget,
                    "{}: F{} read motor status failed ({}). Using robust fallback positions.", name,
                    spec.finger, error.message());
            return;
        case JointSet::Hand:
        case JointSet::Thumb:
            T7_WARN(kTalu7TrajectoryTarget,
                    "{}: read motor status failed ({}). Using robust fallback positions.", name,
                    error.message());
            return;
    }
}

// The duration is what the move settled on, the effective one is what the planner returned and the
// loop runs on. start, target and v0 describe the first joint and appear only in the single-joint
// line. The hand lines print the first gain for all joints, which holds because hand_spec fills
// the gains uniformly.
void log_move_start(const MoveSpec& spec, float duration, float start, float target, float v0,
                    float effective) {
    const MoveKindTraits& kind = traits(spec.kind);
    switch (kind.joints) {
        case JointSet::One:
            T7_DEBUG(kTalu7TrajectoryTarget,
                     "{} (Background): J{} {:.2f}° → {:.2f}°, v0={:.1f}°/s, T={:.2f}s, "
                     "dt={:.3f}s, Kp={}, Kd={}",
                     kind.name, spec.joints[0], start, target, v0, effective, spec.dt, spec.kp[0],
                     spec.kd[0]);
            return;
        case JointSet::Hand:
            if (kind.duration_from_speed) {
                T7_DEBUG(kTalu7TrajectoryTarget,
                         "{} (Background): {} joints, T={:.2f}s (eff={:.2f}s), speed={} rpm, "
                         "dt={:.3f}s, Kp={}, Kd={}",
                         kind.name, spec.joints.size(), duration, effective, spec.speed, spec.dt,
                         spec.kp[0], spec.kd[0]);
            } else {
                T7_DEBUG(kTalu7TrajectoryTarget,
                         "{} (Background): {} joints, T={:.2f}s (eff={:.2f}s), dt={:.3f}s, "
                         "Kp={}, Kd={}",
                         kind.name, spec.joints.size(), duration, effective, spec.dt, spec.kp[0],
                         spec.kd[0]);
            }
            return;
        case JointSet::Thumb:
            T7_DEBUG(kTalu7TrajectoryTarget,
                     "{} (Background): starting trajectory. T={:.2f}s (eff={:.2f}s), dt={:.3f}s",
                     kind.name, duration, effective, spec.dt);
            return;
        case JointSet::Finger:
            T7_INFO(kTalu7TrajectoryTarget,
                    "{} (Background): F{} starting trajectory. T={:.2f}s (eff={:.2f}s), "
                    "dt={:.3f}s",
                    kind.name, spec.finger, duration, effective, spec.dt);
            return;
    }
}

void log_interrupted(const MoveSpec& spec, uint64_t own, uint64_t current) {
    const MoveKindTraits& kind = traits(spec.kind);
    // Must be tested before names_newer_session: the single-joint row sets that flag too, and the
    // next branch would print its line without the joint number.
    if (kind.joints == JointSet::One) {
        T7_DEBUG(kTalu7TrajectoryTarget,
                 "{}: J{} trajectory session {} interrupted by session {}. Exiting loop.",
                 kind.name, spec.joints[0], own, current);
    } else if (kind.names_newer_session) {
        T7_DEBUG(kTalu7TrajectoryTarget, "{}: session {} interrupted by session {}. Exiting loop.",
                 kind.name, own, current);
    } else if (kind.joints == JointSet::Finger) {
        T7_DEBUG(kTalu7TrajectoryTarget, "{}: F{} session {} interrupted. Exiting loop.", kind.name,
                 spec.finger, own);
    } else {
        T7_DEBUG(kTalu7TrajectoryTarget, "{}: session {} interrupted. Exiting loop.", kind.name,
                 own);
    }
}

void log_complete(const MoveSpec& spec) {
    const char* name = traits(spec.kind).name;
    switch (traits(spec.kind).joints) {
        case JointSet::One:
            T7_DEBUG(kTalu7TrajectoryTarget, "{}: J{} trajectory complete", name, spec.joints[0]);
            return;
        case JointSet::Finger:
            T7_INFO(kTalu7TrajectoryTarget, "{}: F{} trajectory complete", name, spec.finger);
            return;
        case JointSet::Hand:
        case JointSet::Thumb:
            T7_DEBUG(kTalu7TrajectoryTarget, "{}: trajectory complete", name);
            return;
    }
}

// --- commands of the moves ------------------------------------------------------------------

// One block command to the move's joints: positions in degrees, velocities
// in rpm, torque 0. The hand's hold is the one command that retries.
asio::awaitable<Result<void>> send_move_block(DeviceContext& ctx, const MoveSpec& spec,
                                              std::vector<float> positions,
                                              std::vector<float> velocities, bool hold) {
    switch (traits(spec.kind).joints) {
        case JointSet::One:
            co_return co_await joint_mit_control(ctx, spec.slave, spec.joints[0], spec.kp[0],
                                                 spec.kd[0], positions[0], velocities[0], 0.0f);
        case JointSet::Hand:
            // A failed tick is not repeated: its error ends the move in run_move, and the context
            // lock is not held for further attempts. The hold is the last command the move sends,
            // so nothing would follow to replace it.
            if (hold) {
                co_return co_await hand_mit_control(ctx, spec.slave, spec.kp, spec.kd,
                                                    std::move(positions), std::move(velocities),
                                                    std::vector<float>(kJointCount, 0.0f));
            }
            co_return co_await hand_mit_control_without_retry(
                ctx, spec.slave, spec.kp, spec.kd, std::move(positions), std::move(velocities),
                std::vector<float>(kJointCount, 0.0f));
        case JointSet::Thumb:
            // The template count must match the number of joints in the set, and so the length of
            // the gains, positions and velocities: five for the thumb, four for a finger.
            co_return co_await thumb_mit_control(
                ctx, spec.slave, flat_mit_params<5>(spec.kp, spec.kd, positions, velocities));
        case JointSet::Finger:
            co_return co_await finger_mit_control(
                ctx, spec.slave, spec.finger,
                flat_mit_params<4>(spec.kp, spec.kd, positions, velocities));
    }
    // Each JointSet value returns from the switch; this line only gives the coroutine a result on
    // every path.
    co_return ok();
}

// --- tick timing -----------------------------------------------------------------------------

asio::awaitable<void> sleep_until(SteadyClock::time_point deadline) {
    // A tick that overran its slot goes straight on to the next one, without setting up a timer.
    if (deadline <= SteadyClock::now()) co_return;
    // If the wait is cancelled, use_awaitable turns that into an exception, which leaves the tick
    // loop. The loop calls this with the context lock released, so other work can reach the device
    // between ticks.
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
}

// --- the move ---------------------------------------------------------------------------------

// What the first lock found: the clamped targets, the start state, the
// session, and the duration the move settles on.
struct MoveStartState {
    std::vector<float> targets;  // clamped, one per joint
    // In degrees and in the order of the spec's joints, read from the device or taken from
    // last_positions when the read failed.
    std::vector<float> positions;
    std::vector<float> velocities;  // deg/s
    // The session number this move owns. While the context still holds the same number, no newer
    // move has started.
    uint64_t session = 0;
    // Equals the requested duration, except for the hand by speed, where it is computed from the
    // distance.
    float duration = 0.0f;
};

// The first lock: collision-active test, clamp, session, start state, and
// for the hand moves the checks that come after the read.
asio::awaitable<Result<MoveStartState>> start_move_locked(DeviceContext& ctx,
                                                          const MoveSpec& spec) {
    // This refusal and the clamp come before the session is raised, so a move refused by either
    // leaves a running move undisturbed.
    if (auto free = check_not_collision_active(ctx, spec); !free) co_return fail(free.error());
    auto clamped = clamp_targets(ctx, spec);
    if (!clamped) co_return fail(std::move(clamped).error());
    MoveStartState start;
    // From here on, older moves stop at their next tick. One counter serves the whole context, so
    // that includes moves of other joints and other slaves. A hand move refused after this point
    // has already ended them.
    start.session = ++ctx.trajectory_session;
    auto& last = ctx.last_positions[spec.slave];
    // A failed read does not fail the move; it falls back to the remembered positions below.
    auto status = co_await read_motor_status_bulk(ctx, spec.slave);
    for (uint16_t joint : spec.joints) {
        if (status) {
            start.positions.push_back(status->positions[joint]);
            // One rpm is 360 degrees in 60 s, or 6 deg/s, so a reported 10 rpm becomes 60 deg/s.
            start.velocities.push_back(status->velocities[joint] * 6.0f);
            last[joint] = status->positions[joint];
        } else {
            // The last position read or successfully commanded is the best guess left. With no
            // measured speed, the plan starts from rest.
            start.positions.push_back(last[joint]);
            start.velocities.push_back(0.0f);
        }
    }
    if (!status) log_start_fallback(spec, status.error(), start.positions.front());
    start.targets = std::move(*clamped);
    start.duration = spec.duration;
    if (traits(spec.kind).duration_from_speed) {
        // The loop below indexes kJointCount targets, so this kind cannot leave the count to
        // check_after_start.
        if (start.targets.size() != kJointCount) {
            co_return fail(fmt::format("target_positions must have {} elements, got {}",
                                       kJointCount, start.targets.size()));
        }
        float distance = 0.0f;
        for (size_t j = 0; j < kJointCount; ++j) {
            const float d = std::fabs(start.targets[j] - start.positions[j]);
            if (d > distance) distance = d;
        }
        // The joint with the farthest way sets the duration for all of them. At 10 rpm, a largest
        // distance of 90 degrees gives 90 / (6 * 10) = 1.5 s.
        start.duration = distance / (6.0f * spec.speed);
        // At 10 rpm a distance of 2 degrees gives about 0.033 s, which is raised to 0.05 s. The
        // negated test would raise a NaN as well.
        if (!(start.duration >= kMinSpeedDuration)) start.duration = kMinSpeedDuration;
    }
    co_return start;
}

// The hand moves' checks after the first lock (the hand by speed has
// checked its target count before it computed the duration).
Result<void> check_after_start(const MoveSpec& spec, const MoveStartState& start) {
    if (start.targets.size() != kJointCount) {
        return fail(fmt::format("target_positions must have {} elements, got {}", kJointCount,
                                start.targets.size()));
    }
    if (auto duration = check_duration(start.duration); !duration) return duration;
    // Tests dt against the settled duration, not the one in the spec. A hand by speed that is
    // almost at its target settles on 0.05 s, so a dt of 0.1 s is refused there although a longer
    // way would accept it.
    return check_dt(spec.dt, start.duration);
}

// The coroutine runs on after its caller has returned, so it owns its spec and holds a share of
// the context. Both live in its frame, which is what lets the ticks lend out spans of the joints
// and gains.
asio::awaitable<Result<void>> run_move(SharedDeviceContext shared, MoveSpec spec) {
    if (auto refused = check_before_lock(spec); !refused) co_return refused;
    DeviceContext& ctx = shared->value;
    AsyncMutex& mutex = shared->mutex;

    // A placeholder that lets the result outlive the lock's scope; it is overwritten before it is
    // read.
    Result<MoveStartState> started = fail("");
    {
        auto guard = co_await mutex.lock();
        started = co_await start_move_locked(ctx, spec);
    }
    if (!started) co_return fail(std::move(started).error());
    MoveStartState& start = *started;
    if (traits(spec.kind).checks_after_start) {
        if (auto checked = check_after_start(spec, start); !checked) co_return checked;
    }

    // The lock was free for a moment, so a newer move may have begun meanwhile. Nothing tests for
    // that here; the first tick's session test finds it.
    Result<QuinticPlanSet> planned = fail("");
    {
        auto guard = co_await mutex.lock();
        // The measured velocities go into the plan, so a move that takes over from another starts
        // from the speed the joints have and not from an assumed rest.
        planned = plan_quintic_trajectories(ctx, spec.slave, start.positions, start.velocities,
                                            start.targets, start.duration, spec.joints);
    }
    if (!planned) co_return fail(std::move(planned).error());
    const std::vector<QuinticPlan>& plans = planned->plans;
    const float effective = planned->effective_duration;
    log_move_start(spec, start.duration, start.positions.front(), start.targets.front(),
                   start.velocities.front(), effective);

    const bool watch_collisions = traits(spec.kind).watches_collisions;
    const uint64_t period_us = tick_period_us(spec.dt);
    // The time origin of both the path and the tick grid. It is taken after planning, so waiting
    // for the locks and reading the status use up none of the path.
    const auto started_at = SteadyClock::now();
    while (true) {
        // One reading serves the path time, the observer and the next deadline, so they agree on
        // which moment this tick stands for.
        const auto now = SteadyClock::now();
        const float e = seconds_between(started_at, now);
        // The end point itself is left to the hold below. With an effective duration of 0.1 s and
        // a dt of 0.02 s, punctual ticks fall at 0, 20, 40, 60 and 80 ms, and the wake-up at 100
        // ms leaves the loop.
        if (e >= effective) break;
        observe_tick(started_at, now, period_us);
        auto positions = evaluate_quintic_positions(plans, e);
        auto velocities = evaluate_quintic_velocities(plans, e);
        for (float& v : velocities) v /= 6.0f;  // deg/s to rpm
        {
            // Held from the session test until the command is sent. Otherwise a newer move could
            // start in between, and this tick would still send an outdated position after it.
            auto guard = co_await mutex.lock();
            // Being replaced is not an error, so the result is ok. No hold is sent, since it would
            // work against the newer move.
            if (ctx.trajectory_session != start.session) {
                log_interrupted(spec, start.session, ctx.trajectory_session);
                co_return ok();
            }
            // Runs before the tick's own command, so nothing follows the protective command, not
            // even the final hold. For a kind that does not watch collisions the call is skipped
            // altogether.
            if (watch_collisions && co_await detect_collision(ctx, spec.slave, spec.joints, spec.kp,
                                                              spec.kd, positions, false)) {
                co_return ok();
            }
            // The positions are passed as a copy because they are recorded below; the velocities
            // are not needed again and are moved.
            auto sent =
                co_await send_move_block(ctx, spec, positions, std::move(velocities), false);
            if (!sent) co_return sent;
            auto& last = ctx.last_positions[spec.slave];
            // Recorded only after a successful send. A later move starts from these values if its
            // status read fails.
            for (size_t i = 0; i < spec.joints.size(); ++i) last[spec.joints[i]] = positions[i];
        }
        // The deadline counts from the start of this tick, not its end. With a 20 ms period, a
        // tick that starts at 0 and takes 35 ms is followed at once by one at 35 ms, which then
        // aims for 40 ms.
        co_await sleep_until(tick_deadline(started_at, period_us, now - started_at));
    }

    auto guard = co_await mutex.lock();
    // A newer move may have started during the last sleep, and a hold sent now would pull the
    // joints back to this move's targets.
    if (ctx.trajectory_session != start.session) co_return ok();
    // The last tick lies short of the end of the path, so this command is what brings the joints
    // to the exact clamped targets, with velocity 0.
    auto held = co_await send_move_block(ctx, spec, start.targets,
                                         std::vector<float>(spec.joints.size(), 0.0f), true);
    if (!held) co_return held;
    log_complete(spec);
    co_return ok();
}

// The watch is shared between the error callback and the returned handle, so it lives on if either
// goes away first. An error therefore reaches it even when the caller has dropped the handle.
MoveHandle start_move(asio::awaitable<Result<void>> move, const char* name, MoveStart how) {
    auto watch = std::make_shared<detail::MoveWatch>(name, how == MoveStart::Awaited);
    auto join = spawn_detached_reporting(
        std::move(move), [watch](uint64_t, const Error& error) { watch->ended_with(error); });
    return MoveHandle(std::move(join), std::move(watch));
}

MoveHandle start_move(SharedDeviceContext ctx, MoveSpec spec, MoveStart how) {
    // Read before the spec is moved away. The pointer leads into the constant table, so it stays
    // valid however long the move runs.
    const char* name = traits(spec.kind).name;
    return start_move(run_move(std::move(ctx), std::move(spec)), name, how);
}

// Sizes the gains by the joint list, so the joints must be filled in first. A refused finger index
// gives empty gains, which the move never reaches.
MoveSpec uniform_gains(MoveSpec spec, float kp, float kd) {
    spec.kp.assign(spec.joints.size(), kp);
    spec.kd.assign(spec.joints.size(), kd);
    return spec;
}

// Leaves duration and speed at 0; the caller sets the one its kind uses. The targets keep the
// length they were given.
MoveSpec hand_spec(MoveKind kind, uint8_t slave_id, std::vector<float> targets, float dt, float kp,
                   float kd) {
    MoveSpec spec{kind, slave_id, 0, joint_range(0, kJointCount), std::move(targets)};
    spec.dt = dt;
    return uniform_gains(std::move(spec), kp, kd);
}

MoveSpec thumb_spec(MoveKind kind, uint8_t slave_id, std::array<float, 5> targets, float duration,
                    float dt) {
    MoveSpec spec{kind, slave_id, 0, joint_range(kThumbFirstJoint, kThumbJointCount),
                  std::vector<float>(targets.begin(), targets.end())};
    spec.duration = duration;
    spec.dt = dt;
    return spec;
}

MoveSpec finger_spec(MoveKind kind, uint8_t slave_id, uint16_t finger_index,
                     std::array<float, 4> targets, float duration, float dt) {
    // A finger index out of range is refused by the move; no joints then.
    MoveSpec spec{kind, slave_id, finger_index,
                  check_finger_index(finger_index)
                      ? joint_range(finger_first_joint(finger_index), kJointsPerFinger)
                      : std::vector<uint16_t>{},
                  std::vector<float>(targets.begin(), targets.end())};
    spec.duration = duration;
    spec.dt = dt;
    return spec;
}

// The joint move by speed: the duration comes from a status read, then the
// joint move runs to its end.
asio::awaitable<Result<void>> run_move_joint_with_speed(SharedDeviceContext shared,
                                                        uint8_t slave_id, uint16_t joint,
                                                        float target, float speed, float dt,
                                                        float kp, float kd) {
    if (auto slave = DeviceContext::check_slave_id(slave_id); !slave) co_return slave;
    if (auto number = check_target_not_nan(joint, target); !number) co_return number;
    if (auto checked = check_speed(speed); !checked) co_return checked;
    float clamped = 0.0f;
    float current = 0.0f;
    {
        // The scope must close before the joint move is awaited below: that move takes the same
        // lock, and each would wait for the other forever.
        auto guard = co_await shared->mutex.lock();
        DeviceContext& ctx = shared->value;
        auto clamp = clamp_joint_target(ctx, slave_id, joint, target);
        if (!clamp) co_return fail(std::move(clamp).error());
        clamped = *clamp;
        auto status = co_await read_motor_status_bulk(ctx, slave_id);
        // Unlike the start of a planned move, a failed read is an error here, because the duration
        // depends on where the joint really is.
        if (!status) co_return fail(std::move(status).error());
        current = status->positions[joint];
    }
    // The way in degrees over the speed in deg/s: 45 degrees at 15 rpm takes 45 / 90 = 0.5 s.
    float duration = std::fabs(clamped - current) / (6.0f * speed);
    if (!(duration >= kMinSpeedDuration)) duration = kMinSpeedDuration;
    // The session is raised only inside this joint move, so the refusals above leave an older move
    // running. The inner move's error comes back as this coroutine's own result and reaches the
    // outer handle under the outer name.
    co_return co_await wait_for_move(
        spawn_move_joint(std::move(shared), slave_id, joint, clamped, duration, dt, kp, kd));
}

}  // namespace

void set_move_tick_observer_for_testing(MoveTickObserver observer) {
    std::lock_guard lock(g_tick_observer_mutex);
    // Reads the observer before it is moved from, as its state afterwards is unspecified. An empty
    // observer clears the flag and turns reporting off.
    g_tick_observed.store(static_cast<bool>(observer), std::memory_order_relaxed);
    g_tick_observer = std::move(observer);
}

MoveHandle spawn_move_joint(SharedDeviceContext ctx, uint8_t slave_id, uint16_t joint, float target,
                            float duration, float dt, float kp, float kd, MoveStart start) {
    // Filled by position, in the order of MoveSpec's fields; the 0 after the slave is the finger
    // and the 0.0f after dt is the speed. Reordering the fields would put values in the wrong
    // place.
    MoveSpec spec{MoveKind::Joint, slave_id, 0, {joint}, {target}, duration, dt, 0.0f, {kp}, {kd}};
    return start_move(std::move(ctx), std::move(spec), start);
}

MoveHandle spawn_move_joint_with_speed(SharedDeviceContext ctx, uint8_t slave_id, uint16_t joint,
                                       float target, float speed_rpm, float dt, float kp, float kd,
                                       MoveStart start) {
    return start_move(
        run_move_joint_with_speed(std::move(ctx), slave_id, joint, target, speed_rpm, dt, kp, kd),
        "spawn_move_joint_with_speed", start);
}

// Does not refuse anything itself: a wrong target count or duration comes back through the handle,
// and by then older moves have been ended.
MoveHandle spawn_move_hand(SharedDeviceContext ctx, uint8_t slave_id, std::vector<float> targets,
                           float duration, float dt, float kp, float kd, MoveStart start) {
    MoveSpec spec = hand_spec(MoveKind::Hand, slave_id, std::move(targets), dt, kp, kd);
    spec.duration = duration;
    return start_move(std::move(ctx), std::move(spec), start);
}

// A bad speed is refused at once, before anything is spawned, so a running move goes on. Other
// refusals come through the handle.
Result<MoveHandle> spawn_move_hand_with_speed(SharedDeviceContext ctx, uint8_t slave_id,
                                              std::vector<float> targets, float speed_rpm, float dt,
                                              float kp, float kd, MoveStart start) {
    if (auto checked = check_speed(speed_rpm); !checked) return fail(std::move(checked).error());
    MoveSpec spec = hand_spec(MoveKind::HandWithSpeed, slave_id, std::move(targets), dt, kp, kd);
    spec.speed = speed_rpm;
    return start_move(std::move(ctx), std::move(spec), start);
}

MoveHandle spawn_move_thumb(SharedDeviceContext ctx, uint8_t slave_id, std::array<float, 5> targets,
                            float duration, float dt, float kp, float kd, MoveStart start) {
    auto spec = thumb_spec(MoveKind::Thumb, slave_id, targets, duration, dt);
    return start_move(std::move(ctx), uniform_gains(std::move(spec), kp, kd), start);
}

// Gains, like targets, go by position: entry i of each array belongs to the thumb's joint i.
MoveHandle spawn_move_thumb_with_joint_gains(SharedDeviceContext ctx, uint8_t slave_id,
                                             std::array<float, 5> targets, float duration, float dt,
                                             std::array<float, 5> kp, std::array<float, 5> kd,
                                             MoveStart start) {
    auto spec = thumb_spec(MoveKind::ThumbWithJointGains, slave_id, targets, duration, dt);
    spec.kp.assign(kp.begin(), kp.end());
    spec.kd.assign(kd.begin(), kd.end());
    return start_move(std::move(ctx), std::move(spec), start);
}

// A finger index out of range still yields a handle; the refusal arrives as the move's result.
MoveHandle spawn_move_finger(SharedDeviceContext ctx, uint8_t slave_id, uint16_t finger_index,
                             std::array<float, 4> targets, float duration, float dt, float kp,
                             float kd, MoveStart start) {
    auto spec = finger_spec(MoveKind::Finger, slave_id, finger_index, targets, duration, dt);
    return start_move(std::move(ctx), uniform_gains(std::move(spec), kp, kd), start);
}

// The row of this kind turns off collision detection during the ticks. Joints already marked
// collision-active are still refused at the start.
MoveHandle spawn_move_finger_with_joint_gains(SharedDeviceContext ctx, uint8_t slave_id,
                                              uint16_t finger_index, std::array<float, 4> targets,
                                              float duration, float dt, std::array<float, 4> kp,
                                              std::array<float, 4> kd, MoveStart start) {
    auto spec =
        finger_spec(MoveKind::FingerWithJointGains, slave_id, finger_index, targets, duration, dt);
    spec.kp.assign(kp.begin(), kp.end());
    spec.kd.assign(kd.begin(), kd.end());
    return start_move(std::move(ctx), std::move(spec), start);
}

namespace detail {

// The failure of the move and the departure of its waiter can come in either order. While a waiter
// may still fetch the error it is parked here; once the waiter is gone it is logged directly.
void MoveWatch::ended_with(const Error& error) {
    {
        std::lock_guard lock(m_);
        if (!waiter_gone_) {
            unclaimed_ = error;
            return;
        }
    }
    log(error);  // outside the lock: a log record may wait for the interpreter lock
}

void MoveWatch::waiter_left() {
    std::optional<Error> unclaimed;
    {
        std::lock_guard lock(m_);
        waiter_gone_ = true;
        // Taking the error out under the lock means that a second call finds nothing, so it is
        // logged once.
        unclaimed.swap(unclaimed_);
    }
    if (unclaimed) log(*unclaimed);
}

// The waiter has the result in hand, so the parked copy is dropped and a later waiter_left has
// nothing to log.
void MoveWatch::claimed() {
    std::lock_guard lock(m_);
    unclaimed_.reset();
}

void MoveWatch::log(const Error& error) const {
    T7_WARN(kTalu7TrajectoryTarget, "{}: background move ended with error: {}", name_,
            error.message());
}

}  // namespace detail

// The handle is a parameter of the coroutine and so lives in its frame, which keeps the watch
// reference valid across the awaits.
asio::awaitable<Result<void>> wait_for_move(MoveHandle handle, WaiterGone gone) {
    detail::MoveWatch& watch = handle.watch();
    std::optional<Result<void>> result;
    try {
        // Joins through a copy of the handle's join part, so the handle itself stays whole and its
        // watch usable.
        result.emplace(co_await join_result(JoinHandle<Result<void>>(handle)));
    } catch (...) {
        // The wait ended without a result, for example by cancellation. The move's error, whether
        // already parked or still to come, then goes to the log.
        watch.waiter_left();
        throw;
    }
    // The result may come in as the waiter is cancelled: nobody will see it then.
    bool left = false;
    // A caller's own test, when given, takes the place of the coroutine's cancellation state.
    if (gone) {
        left = co_await gone();
    } else {
        const auto state = co_await asio::this_coro::cancellation_state;
        left = state.cancelled() != asio::cancellation_type::none;
    }
    if (left) {
        watch.waiter_left();
    } else {
        watch.claimed();
    }
    // The result is returned even if the waiter has left; the log line above then only adds to it.
    co_return std::move(*result);
}

// An ok result does not prove that the targets were reached: run_move also ends with ok when a
// newer move replaces it or a collision stops it.
asio::awaitable<Result<void>> move_hand_and_wait(SharedDeviceContext ctx, uint8_t slave_id,
                                                 std::vector<float> targets, float duration,
                                                 float dt, float kp, float kd) {
    co_return co_await wait_for_move(
        spawn_move_hand(std::move(ctx), slave_id, std::move(targets), duration, dt, kp, kd));
}

asio::awaitable<Result<void>> move_hand_with_speed_and_wait(SharedDeviceContext ctx,
                                                            uint8_t slave_id,
                                                            std::vector<float> targets,
                                                            float speed_rpm, float dt, float kp,
                                                            float kd) {
    auto handle = spawn_move_hand_with_speed(std::move(ctx), slave_id, std::move(targets),
                                             speed_rpm, dt, kp, kd);
    // There is no handle to wait on when the speed was refused, so the error is passed on
    // directly.
    if (!handle) co_return fail(std::move(handle).error());
    co_return co_await wait_for_move(std::move(*handle));
}

asio::awaitable<Result<void>> move_finger_and_wait(SharedDeviceContext ctx, uint8_t slave_id,
                                                   uint16_t finger_index,
                                                   std::array<float, 4> targets, float duration,
                                                   float dt, float kp, float kd) {
    co_return co_await wait_for_move(
        spawn_move_finger(std::move(ctx), slave_id, finger_index, targets, duration, dt, kp, kd));
}

}  // namespace talu7
