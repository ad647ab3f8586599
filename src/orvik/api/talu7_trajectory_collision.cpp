/*
 * Compares measured positions, currents and stall flags with the planned motion and, when a
 * joint's violations pass the debounce, marks it and sends one protective command for the whole
 * hand. detect_collision drives the path: telemetry from the cache or a fresh read, the
 * sampling-period average, the violation history per joint, the marks in CollisionState and the
 * snapshot, then the gains and the write under a deadline. The marks outlive that call:
 * is_joint_collision_active reads and expires them, reset_collision_state drops them. State is
 * kept per slave id, so the id is checked before anything is indexed.
 */
#include "orvik/api/talu7_trajectory_collision.hpp"

#include <fmt/ranges.h>

#include <bit>
#include <cmath>
#include <mutex>

#include "modbus/device_ctx.hpp"
#include "orvik/api/talu7_motor_mit.hpp"
#include "orvik/api/talu7_motor_status.hpp"
#include "orvik/api/talu7_trajectory_planning.hpp"
#include "orvik/shared_state.hpp"
#include "utils/logging.hpp"
#include "utils/runtime.hpp"

namespace talu7 {

// "[3, 7]"
std::string joint_list_text(std::span<const uint16_t> joints) {
    return fmt::format("[{}]", fmt::join(joints, ", "));
}

// --- collision and stall protection ------------------------------------------------------------

namespace {

// Bit 8 of a joint's status word: 0x0130 counts as a stall, 0x0030 does not.
constexpr uint16_t kStallBit = 0x100;
// Past this limit detect_collision gives up on the write but still reports the collision.
constexpr auto kProtectiveCommandDeadline = std::chrono::milliseconds(120);
// Affects logging alone: a write that succeeds after 70 ms gets a warning and is otherwise treated
// as normal.
constexpr auto kSlowProtectiveCommand = std::chrono::milliseconds(60);
// Each measured gap is held between these two bounds before it enters the average, so a burst of
// reads or a long pause cannot distort the debounce count too far.
constexpr float kMinSamplePeriodMs = 2.0f;
constexpr float kMaxSamplePeriodMs = 500.0f;
// violation_history holds 32 bits, one per judged sample, so a wider window would have nothing
// more to count.
constexpr uint32_t kMaxDebounceWindow = 32;

std::mutex g_writer_mutex;
ProtectiveCommandWriter g_writer_for_testing;

// Returns a copy, so the mutex is released before the caller awaits the writer.
ProtectiveCommandWriter protective_writer() {
    std::lock_guard lock(g_writer_mutex);
    return g_writer_for_testing;
}

asio::awaitable<Result<void>> write_protective_command(DeviceContext& ctx, uint8_t slave_id,
                                                       std::vector<float> kp, std::vector<float> kd,
                                                       std::vector<float> positions) {
    // An empty writer converts to false and leads to the real block write below.
    if (auto writer = protective_writer()) {
        co_return co_await writer(ctx, slave_id, std::move(kp), std::move(kd),
                                  std::move(positions));
    }
    // The last two vectors are zero for every joint, so the command is shaped by the gains and
    // positions alone.
    co_return co_await write_hand_mit_block(
        ctx, slave_id, std::move(kp), std::move(kd), std::move(positions),
        std::vector<float>(kJointCount, 0.0f), std::vector<float>(kJointCount, 0.0f), false);
}

// Unknown values fall back to HoldActual, as they do in protective_gains and log_strategy; keep
// the three alike, or the log will name a strategy that was not applied.
const char* strategy_name(uint8_t strategy) {
    switch (static_cast<CollisionProtectionStrategy>(strategy)) {
        case CollisionProtectionStrategy::SoftStop:
            return "SoftStop";
        case CollisionProtectionStrategy::ZeroForce:
            return "ZeroForce";
        default:
            return "HoldActual";
    }
}

// The limits are strict, so a value equal to its maximum passes. The caller supplies error as an
// absolute value, while current keeps its sign until here: with max_current 500, a reading of -600
// violates. An unknown source counts the stall flag only.
bool violates(const CollisionProtectionConfig& config, float error, float current, bool stall) {
    const bool software =
        error > config.max_position_error || std::fabs(current) > config.max_current;
    switch (static_cast<CollisionDetectionSource>(config.source)) {
        case CollisionDetectionSource::SoftwareOnly:
            return software;
        case CollisionDetectionSource::Hybrid:
            return software || stall;
        default:
            return stall;
    }
}

// Samples needed within the debounce time at the current sampling period:
// round half away from zero, at least 2, saturating.
uint32_t debounce_samples(uint32_t debounce_ms, float average_ms) {
    // 100 ms at an average of 20 ms gives 5 samples; 30 ms gives 1.5, which rounds to 2.
    const float q = std::round(static_cast<float>(debounce_ms) / average_ms);
    uint32_t n = 0;
    // Tested before the cast, because converting a float beyond the uint32_t range is undefined
    // behaviour. A zero average makes q infinite and also ends here.
    if (q >= 4294967295.0f) {
        n = UINT32_MAX;
    } else if (q > 0.0f) {
        n = static_cast<uint32_t>(q);
    }
    // With a minimum of two, a single outlier cannot trigger a joint while debouncing is on.
    return n < 2 ? 2 : n;
}

// The protective command's gains for all 21 joints.
void protective_gains(uint8_t strategy, std::span<const uint16_t> joints, std::span<const float> kp,
                      std::span<const float> kd, std::vector<float>& out_kp,
                      std::vector<float>& out_kd) {
    switch (static_cast<CollisionProtectionStrategy>(strategy)) {
        case CollisionProtectionStrategy::SoftStop:
            // The two fixed strategies ignore the caller's gains and treat all joints alike,
            // triggered or not.
            out_kp.assign(kJointCount, 1.0f);
            out_kd.assign(kJointCount, 0.2f);
            return;
        case CollisionProtectionStrategy::ZeroForce:
            out_kp.assign(kJointCount, 0.0f);
            out_kd.assign(kJointCount, 0.0f);
            return;
        default:
            // Joints outside the caller's list get these default gains; the write covers the whole
            // hand, so they need some value too.
            out_kp.assign(kJointCount, 1.0f);
            out_kd.assign(kJointCount, 0.1f);
            // kp and kd are indexed by place in the list, the outputs by joint number: joints {3,
            // 7} with kp {2, 4} sets out_kp[3] = 2 and out_kp[7] = 4. Both spans must be as long
            // as joints, which detect_collision checks first.
            for (size_t i = 0; i < joints.size(); ++i) {
                if (joints[i] >= kJointCount) continue;
                out_kp[joints[i]] = kp[i];
                out_kd[joints[i]] = kd[i];
            }
    }
}

void log_strategy(uint8_t strategy, const std::string& triggered) {
    switch (static_cast<CollisionProtectionStrategy>(strategy)) {
        case CollisionProtectionStrategy::SoftStop:
            T7_WARN(kTalu7TrajectoryTarget,
                    "Collision strategy: SoftStop. Setting low stiffness stabilizing hold on {}.",
                    triggered);
            return;
        case CollisionProtectionStrategy::ZeroForce:
            T7_WARN(kTalu7TrajectoryTarget,
                    "Collision strategy: ZeroForce. Relaxing joints after collision on {}.",
                    triggered);
            return;
        default:
            T7_WARN(kTalu7TrajectoryTarget,
                    "Collision strategy: HoldActual. Holding current positions after collision "
                    "on {}.",
                    triggered);
    }
}

// The telemetry to judge: the cached record when young enough, else a fresh read.
asio::awaitable<std::optional<MotorStatusCacheEntry>> collision_telemetry(DeviceContext& ctx,
                                                                          uint8_t slave_id,
                                                                          uint32_t max_age_ms) {
    const auto& cached = ctx.motor_status_cache[slave_id];
    if (cached) {
        const Instant now = monotonic_now();
        // A record stamped later than now counts as age zero instead of giving a negative
        // duration.
        const auto age = now > cached->stored_at ? now - cached->stored_at : Instant::duration{};
        if (age <= std::chrono::milliseconds(max_age_ms)) co_return *cached;
    }
    // Only success or failure is taken from the result; the data comes from the cache, whose entry
    // also carries the sequence number that tells samples apart.
    auto read = co_await read_motor_status_bulk(ctx, slave_id);
    if (!read) {
        T7_WARN(kTalu7TrajectoryTarget, "Collision detection: telemetry read failed: {}",
                read.error().message());
        co_return std::nullopt;
    }
    const auto& fresh = ctx.motor_status_cache[slave_id];
    if (!fresh) {
        T7_WARN(kTalu7TrajectoryTarget,
                "Collision detection: motor status cache missing after fresh read");
        co_return std::nullopt;
    }
    co_return *fresh;
}

// A new sample updates the running average of the sampling period.
void note_sample(CollisionState& state, uint64_t sequence) {
    // The same cached record can be seen by several calls; counting it again would make the
    // sampling period look shorter than it is.
    if (sequence == state.last_sampled_sequence) return;
    const Instant now = monotonic_now();
    // The first sample has no predecessor, so it only sets the starting time and leaves the
    // average as it was.
    if (state.last_sample) {
        float ms = seconds_between(*state.last_sample, now) * 1000.0f;
        if (!(ms >= kMinSamplePeriodMs)) ms = kMinSamplePeriodMs;
        if (ms > kMaxSamplePeriodMs) ms = kMaxSamplePeriodMs;
        // Exponential average with one fifth weight on the new gap: an average of 20 ms and a gap
        // of 40 ms give 8 + 16 = 24 ms.
        state.sampling_period_avg_ms = 0.2f * ms + 0.8f * state.sampling_period_avg_ms;
    }
    state.last_sample = now;
    state.last_sampled_sequence = sequence;
}

}  // namespace

// Passing an empty writer restores the real block write.
void set_protective_command_writer_for_testing(ProtectiveCommandWriter writer) {
    std::lock_guard lock(g_writer_mutex);
    g_writer_for_testing = std::move(writer);
}

// Returns true only if this call triggered at least one joint. False also covers disabled
// protection, bad arguments, failed telemetry and a sample already judged, so it does not mean
// that no joint is marked; is_joint_collision_active answers that.
asio::awaitable<bool> detect_collision(DeviceContext& ctx, uint8_t slave_id,
                                       std::span<const uint16_t> joints, std::span<const float> kp,
                                       std::span<const float> kd,
                                       std::span<const float> planned_positions, bool drag) {
    if (!DeviceContext::is_valid_slave(slave_id)) {
        T7_WARN(kTalu7TrajectoryTarget, "Collision detection skipped: invalid slave_id {}",
                slave_id);
        co_return false;
    }
    if (joints.size() != planned_positions.size() || joints.size() != kp.size() ||
        joints.size() != kd.size()) {
        T7_WARN(kTalu7TrajectoryTarget,
                "Collision detection skipped: active_joints length {} does not match "
                "planned_positions length {}, kp {}, or kd {}",
                joints.size(), planned_positions.size(), kp.size(), kd.size());
        co_return false;
    }
    // Copied, so one set of limits and one strategy apply throughout, even if the stored
    // configuration changes while this coroutine is suspended.
    const CollisionProtectionConfig config = ctx.collision_config[slave_id];
    if (!config.enable) co_return false;

    auto telemetry = co_await collision_telemetry(ctx, slave_id, config.max_cached_status_age_ms);
    if (!telemetry) co_return false;
    const Talu7MotorStatusData& status = telemetry->status;
    const uint64_t sequence = telemetry->sequence;
    CollisionState& state = ctx.collision_state[slave_id];
    // Must come before the loop, since debounce_samples divides by the average updated here.
    note_sample(state, sequence);

    std::vector<uint16_t> triggered;
    for (size_t i = 0; i < joints.size(); ++i) {
        const uint16_t j = joints[i];
        if (j >= kJointCount || j >= status.positions.size()) continue;
        // Each sample is judged once per joint. Without this, a control loop running faster than
        // the telemetry would shift the same violation into the history repeatedly and defeat the
        // debounce.
        if (state.last_evaluated_sequence[j] == sequence) continue;
        state.last_evaluated_sequence[j] = sequence;
        const float error = std::fabs(planned_positions[i] - status.positions[j]);
        const float current = status.currents[j];
        const bool stall = (status.statuses[j] & kStallBit) != 0;
        const bool violation = violates(config, error, current, stall);
        // Without a debounce time one violating sample is enough, and the history is neither read
        // nor changed.
        if (config.debounce_time_ms == 0) {
            if (!violation) continue;
            T7_WARN(kTalu7TrajectoryTarget,
                    "Collision/Stall detected on Slave {}, Joint {}! Error: {:.2f} deg, Current: "
                    "{:.2f} mA. Stall flag: {}",
                    slave_id, j, error, current, stall);
            triggered.push_back(j);
            continue;
        }
        const uint32_t n = debounce_samples(config.debounce_time_ms, state.sampling_period_avg_ms);
        // The window is twice the needed count, so violations may be interrupted: with n = 5, any
        // 5 of the last 10 samples trigger. The product is taken in 64 bits because n may be
        // UINT32_MAX.
        uint64_t window = uint64_t{n} * 2;
        if (window < 4) window = 4;
        if (window > kMaxDebounceWindow) window = kMaxDebounceWindow;
        uint32_t& history = state.violation_history[j];
        // The newest sample enters at bit 0 and the oldest drops off the top.
        history = (history << 1) | (violation ? 1u : 0u);
        // Built in 64 bits, since shifting a 32-bit one by a window of 32 would be undefined.
        const uint64_t mask = (uint64_t{1} << window) - 1;
        const auto count = static_cast<uint32_t>(std::popcount(uint64_t{history} & mask));
        // For n = 40 the window is capped at 32, so all 32 samples must violate; without this
        // limit the count could never reach n.
        const uint64_t needed = n < window ? n : window;
        if (count < needed) continue;
        T7_WARN(kTalu7TrajectoryTarget,
                "Collision/Stall detected on Slave {}, Joint {}! Error: {:.2f} deg, Current: "
                "{:.2f} mA. Stall flag: {}. Density: {}/{} samples in sliding window",
                slave_id, j, error, current, stall, count, window);
        // Starting from an empty history, the joint needs a full new set of violations before it
        // can trigger again.
        history = 0;
        triggered.push_back(j);
    }
    if (triggered.empty()) co_return false;

    // The marks are set before the write is awaited, so they are already visible while it is
    // pending and remain if it fails or times out.
    for (uint16_t j : triggered) {
        const Instant at = monotonic_now();
        state.active[j] = true;
        state.trigger_times[j] = at;
        mark_collision_active(*ctx.collision_snapshot, slave_id, j, at);
    }
    const std::string triggered_text = joint_list_text(triggered);
    const char* strategy = strategy_name(config.strategy);
    if (drag) {
        T7_WARN(kTalu7TrajectoryTarget,
                "Collision/Stall marked active for drag joints {}; executing protection command "
                "{} to lock at stall position.",
                triggered_text, strategy);
    }
    std::vector<float> hold_kp, hold_kd;
    // Receives the full joint list, not just the triggered ones, so under HoldActual every listed
    // joint in range keeps its caller's gains.
    protective_gains(config.strategy, joints, kp, kd, hold_kp, hold_kd);
    log_strategy(config.strategy, triggered_text);
    // The targets are the measured positions rather than the planned ones, so the command does not
    // keep driving towards the obstacle. The resize gives the block exactly one entry per joint.
    std::vector<float> positions(status.positions.begin(), status.positions.end());
    positions.resize(kJointCount, 0.0f);

    const auto started = std::chrono::steady_clock::now();
    // The link's wait for an earlier request's late reply is not the command's.
    auto sent =
        co_await with_timeout(kProtectiveCommandDeadline,
                              write_protective_command(ctx, slave_id, std::move(hold_kp),
                                                       std::move(hold_kd), std::move(positions)),
                              ctx.link_deadlines());
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    // Two levels of failure: an empty outer value means the deadline passed, an inner error means
    // the write itself failed. Both are only logged.
    if (!sent) {
        T7_WARN(kTalu7TrajectoryTarget,
                "Collision protection command {} timed out after {}ms; collision_active remains "
                "set and control loop will handle transition",
                strategy, kProtectiveCommandDeadline.count());
    } else if (!*sent) {
        T7_WARN(kTalu7TrajectoryTarget,
                "Collision protection command {} failed after marking collision_active: {}",
                strategy, sent->error().message());
    } else if (took >= kSlowProtectiveCommand) {
        T7_WARN(kTalu7TrajectoryTarget, "Collision protection command {} completed slowly in {}ms",
                strategy, took.count());
    }
    // True whatever became of the write, because the joints are already marked.
    co_return true;
}

// --- collision-active state ----------------------------------------------------------------------

bool is_joint_collision_active(DeviceContext& ctx, uint8_t slave_id, uint16_t joint) {
    if (!DeviceContext::is_valid_slave(slave_id) || joint >= kJointCount) return false;
    CollisionState& state = ctx.collision_state[slave_id];
    if (!state.active[joint]) return false;
    const uint32_t auto_clear_ms = ctx.collision_config[slave_id].auto_clear_time_ms;
    // Expiry happens only when someone asks: no timer clears the mark, so this query also writes
    // state.
    if (!collision_mark_lapsed(state.trigger_times[joint], auto_clear_ms, monotonic_now())) {
        return true;
    }
    state.active[joint] = false;
    state.trigger_times[joint].reset();
    // Let the current sample be judged again; the violation history stays.
    state.last_evaluated_sequence[joint] = 0;
    // Keeps the snapshot in step, or it would go on showing the lapsed mark.
    reset_collision_entry(*ctx.collision_snapshot, slave_id, joint);
    return false;
}

void reset_collision_state(DeviceContext& ctx, uint8_t slave_id) {
    if (!DeviceContext::is_valid_slave(slave_id)) return;
    // Replaces the whole record, so the debounce histories and the sampling average return to
    // their defaults along with the marks. The slave's configuration is kept separately and stays
    // as it is.
    ctx.collision_state[slave_id] = CollisionState{};
    reset_slave_collision_entries(*ctx.collision_snapshot, slave_id);
}

}  // namespace talu7
