/*
 * Records joint positions while the hand is guided and plays such recordings back, for one joint
 * or for all joints at once. Teaching validates its arguments, fixes the sample count, reserves
 * memory, sends zero gains, and then loops over read, zero gains again and wait before the closing
 * hold. Replay sends each sample with the velocity towards its successor and closes with the final
 * sample at velocity 0. The four coroutines pace themselves with a StepClock, whose deadlines come
 * from step_period and step_deadline. An error at any step returns at once, so neither the
 * remaining steps nor the closing hold are sent.
 */
#include "orvik/api/talu7_teach.hpp"

#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

#include "modbus/device_ctx.hpp"
#include "orvik/api/talu7_motor_guards.hpp"
#include "orvik/api/talu7_motor_mit.hpp"
#include "orvik/api/talu7_motor_status.hpp"
#include "orvik/api/talu7_trajectory_moves.hpp"
#include "orvik/api/talu7_trajectory_planning.hpp"
#include "utils/logging.hpp"

namespace talu7 {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Gains of the closing hold after teaching; the replays hold with the gains their caller passed.
constexpr float kHoldKp = 1.0f;
constexpr float kHoldKd = 0.2f;
// One turn is 360 degrees and a minute 60 seconds, so the factor is 60 / 360 = 1/6: 90 degrees per
// second become 15 rpm.
constexpr float kDegreesPerSecondToRpm = 0.16666667f;

// The comparisons are negated so that NaN, which compares false with everything, is refused along
// with zero and negative values.
Result<void> check_duration_and_dt(float duration, float dt) {
    if (!(duration > 0.0f)) return fail("Duration must be positive");
    if (!(dt > 0.0f)) return fail("dt must be positive");
    return ok();
}

// The sample count of a recording, refused when it would record nothing
// (the closing hold would then drive the joints to 0) or is too long to keep.
Result<uint64_t> recording_length(float duration, float dt) {
    // Duration 1.0 s with dt 0.3 s gives 1.0 / 0.3 = 3.33, rounded up to 4 samples.
    const uint64_t n = teach_sample_count(duration, dt);
    if (n == 0) {
        return fail(
            fmt::format("Teach would record no samples (duration {} s, dt {} s)", duration, dt));
    }
    // The limit is 2^26 = 67108864 samples. It also catches the saturated count that
    // teach_sample_count returns for a quotient beyond 64 bits.
    if (n > kMaxTeachSamples) {
        return fail(fmt::format("Cannot reserve {} samples for the recording (at most {})", n,
                                kMaxTeachSamples));
    }
    return n;
}

// Turns the two exceptions of reserve into an error result. The teach coroutines call it before
// their first motor command, so a refused allocation leaves the motors as they were. For hand
// frames this reserves the outer vector; the joint values of a frame come with its status record.
template <class Samples>
Result<void> reserve_samples(Samples& samples, uint64_t n) {
    try {
        samples.reserve(static_cast<size_t>(n));
    } catch (const std::bad_alloc&) {
        return fail(fmt::format("Cannot reserve {} samples for the recording", n));
    } catch (const std::length_error&) {
        return fail(fmt::format("Cannot reserve {} samples for the recording", n));
    }
    return ok();
}

// The wait that ends step k: until start + (k + 1) x period, at once when
// that instant has passed. An instant beyond the clock's range fails the run
// before the wait; a cancelled task stops here (operation_aborted).
class StepClock {
  public:
    // The schedule starts at construction, so a run creates its clock after the preparatory
    // command and just before its loop.
    explicit StepClock(float dt) : period_(step_period(dt)), start_(SteadyClock::now()) {}

    asio::awaitable<Result<void>> wait_after(uint64_t k) const {
        const auto deadline = step_deadline(start_, period_, k);
        if (!deadline) {
            co_return fail(fmt::format("Step {} would end beyond the clock's range (period {} us)",
                                       k, period_.count()));
        }
        // A step that is already late returns below without touching the timer, so cancellation
        // has to be looked up here for such steps to notice it.
        const auto cancelled = co_await asio::this_coro::cancellation_state;
        if (cancelled.cancelled() != asio::cancellation_type::none) {
            throw asio::system_error(asio::error::operation_aborted);
        }
        // Deadlines count from the start, not from the previous step, so delays do not add up.
        // With a 10 ms period step 2 ends at 30 ms; if its work takes until 34 ms it returns at
        // once, and step 3 still aims for 40 ms.
        if (SteadyClock::now() >= *deadline) co_return ok();
        asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
        co_await timer.async_wait(asio::use_awaitable);
        co_return ok();
    }

  private:
    std::chrono::microseconds period_;
    SteadyClock::time_point start_;
};

// Builds the per-joint argument vectors of hand_mit_control, with the same value for every joint.
std::vector<float> repeated(float value) {
    return std::vector<float>(kJointCount, value);
}

// Per joint (next - this) / dt in rpm; zeros for the last frame.
std::vector<float> velocities_towards(const std::vector<float>& from, const std::vector<float>* to,
                                      float dt) {
    std::vector<float> out = repeated(0.0f);
    if (to == nullptr) return out;
    for (int j = 0; j < kJointCount; ++j) {
        // Both frames must hold kJointCount values, which replay_hand checks beforehand. A joint
        // going from 10 to 13 degrees in 0.02 s moves at 150 degrees per second, hence 25 rpm.
        out[j] = ((*to)[j] - from[j]) / dt * kDegreesPerSecondToRpm;
    }
    return out;
}

// Guards the per-joint indexing in velocities_towards; the index i must lie within the trajectory.
Result<void> check_frame(const std::vector<std::vector<float>>& trajectory, size_t i) {
    if (trajectory[i].size() == kJointCount) return ok();
    return fail(
        fmt::format("Frame {} has {} joints, expected {}", i, trajectory[i].size(), kJointCount));
}

}  // namespace

std::chrono::microseconds step_period(float dt) {
    // The moves' period, within the range of the clock's durations.
    const uint64_t us = tick_period_us(dt);
    // The tick period is unsigned while the chrono count is signed. Without this cap a huge period
    // could turn negative and put the deadlines in the past.
    constexpr auto kMax = static_cast<uint64_t>(std::chrono::microseconds::max().count());
    return std::chrono::microseconds(static_cast<int64_t>(us < kMax ? us : kMax));
}

uint64_t teach_sample_count(float duration, float dt) {
    const float samples = std::ceil(duration / dt);
    // Written as a negation so that a NaN quotient, for example infinity divided by infinity, ends
    // here as well.
    if (!(samples > 0.0f)) return 0;
    // The literal is 2^64, the first value a uint64_t cannot hold. Converting a float that large
    // is undefined, so it saturates instead; an infinite quotient takes this path too.
    if (samples >= 18446744073709551616.0f) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(samples);
}

std::optional<SteadyClock::time_point> step_deadline(SteadyClock::time_point start,
                                                     std::chrono::microseconds period, uint64_t k) {
    using Rep = SteadyClock::duration::rep;
    // Keeps k + 1 within the signed tick type before the cast below.
    if (k >= static_cast<uint64_t>(std::numeric_limits<Rep>::max())) return std::nullopt;
    constexpr Rep kTicksPerMicro =
        std::chrono::duration_cast<SteadyClock::duration>(std::chrono::microseconds(1)).count();
    Rep micros = 0;
    Rep ticks = 0;
    Rep at = 0;
    // Each builtin returns true on overflow, and the chain stops at the first one. With k = 2 and
    // a period of 10000 us the offset is 30000 us, which is 30000000 ticks on a nanosecond clock,
    // added to the start.
    if (__builtin_mul_overflow(static_cast<Rep>(k + 1), period.count(), &micros) ||
        __builtin_mul_overflow(micros, kTicksPerMicro, &ticks) ||
        __builtin_add_overflow(start.time_since_epoch().count(), ticks, &at)) {
        return std::nullopt;
    }
    return SteadyClock::time_point(SteadyClock::duration(at));
}

// Arguments, sample count and memory are settled before the first command, so a refused request
// never makes the joint limp. A failure inside the loop discards the samples taken so far.
asio::awaitable<Result<std::vector<float>>> teach_joint(DeviceContext& ctx, uint8_t slave_id,
                                                        uint16_t joint_id, float dt,
                                                        float duration) {
    if (joint_id >= kJointCount) co_return fail("joint_id must be 0..20");
    if (auto valid = check_duration_and_dt(duration, dt); !valid) co_return fail(valid.error());
    auto n = recording_length(duration, dt);
    if (!n) co_return fail(std::move(n).error());
    std::vector<float> recording;
    if (auto reserved = reserve_samples(recording, *n); !reserved) {
        co_return fail(reserved.error());
    }
    T7_INFO(kTalu7TrajectoryTarget,
            "teach_joint: J{} entering teaching mode, T={:.1f}s, dt={:.3f}s", joint_id, duration,
            dt);
    // Zero gains leave the motor no position or speed target to pursue, so the zero position here
    // does not pull the joint to 0.
    auto limp = [&]() { return joint_mit_control(ctx, slave_id, joint_id, 0, 0, 0, 0, 0); };
    if (auto sent = co_await limp(); !sent) co_return fail(sent.error());
    const StepClock clock(dt);
    for (uint64_t k = 0; k < *n; ++k) {
        // The bulk read fetches the whole hand even though a single joint's position is kept.
        auto status = co_await read_motor_status_bulk(ctx, slave_id);
        if (!status) co_return fail(std::move(status).error());
        recording.push_back(status->positions[joint_id]);
        if (auto sent = co_await limp(); !sent) co_return fail(sent.error());
        if (auto waited = co_await clock.wait_after(k); !waited) co_return fail(waited.error());
    }
    // There is at least one sample here, because recording_length refuses a count of 0.
    const float hold = recording.back();
    auto held = co_await joint_mit_control(ctx, slave_id, joint_id, kHoldKp, kHoldKd, hold, 0, 0);
    if (!held) co_return fail(held.error());
    T7_INFO(kTalu7TrajectoryTarget, "teach_joint: J{} recorded {} samples, final pos: {:.2f}°",
            joint_id, recording.size(), hold);
    co_return recording;
}

// Follows the same sequence as teach_joint, with a whole frame per sample and the hand-wide
// command in place of the single-joint one.
asio::awaitable<Result<std::vector<std::vector<float>>>> teach_hand(DeviceContext& ctx,
                                                                    uint8_t slave_id, float dt,
                                                                    float duration) {
    if (auto valid = check_duration_and_dt(duration, dt); !valid) co_return fail(valid.error());
    auto n = recording_length(duration, dt);
    if (!n) co_return fail(std::move(n).error());
    std::vector<std::vector<float>> frames;
    if (auto reserved = reserve_samples(frames, *n); !reserved) co_return fail(reserved.error());
    T7_INFO(kTalu7TrajectoryTarget,
            "teach_hand: entering full-hand teaching mode ({} joints), T={:.1f}s, dt={:.3f}s",
            kJointCount, duration, dt);
    auto limp = [&]() {
        return hand_mit_control(ctx, slave_id, repeated(0), repeated(0), repeated(0), repeated(0),
                                repeated(0));
    };
    if (auto sent = co_await limp(); !sent) co_return fail(sent.error());
    const StepClock clock(dt);
    for (uint64_t k = 0; k < *n; ++k) {
        auto status = co_await read_motor_status_bulk(ctx, slave_id);
        if (!status) co_return fail(std::move(status).error());
        // The record belongs to this iteration, so its position vector is moved into the recording
        // instead of copied.
        frames.push_back(std::move(status->positions));
        if (auto sent = co_await limp(); !sent) co_return fail(sent.error());
        if (auto waited = co_await clock.wait_after(k); !waited) co_return fail(waited.error());
    }
    auto held = co_await hand_mit_control(ctx, slave_id, repeated(kHoldKp), repeated(kHoldKd),
                                          frames.back(), repeated(0), repeated(0));
    if (!held) co_return fail(held.error());
    // The logged time is samples x dt and can exceed the requested duration: 1.0 s at 0.3 s
    // records 4 samples, logged as 1.2 s.
    T7_INFO(kTalu7TrajectoryTarget, "teach_hand: recorded {} samples ({:.1f}s)", frames.size(),
            dt * static_cast<float>(frames.size()));
    co_return frames;
}

// The samples are taken by value, so they live in the coroutine frame and stay valid across its
// suspensions.
asio::awaitable<Result<void>> replay_joint(DeviceContext& ctx, uint8_t slave_id, uint16_t joint_id,
                                           std::vector<float> positions, float dt, float kp,
                                           float kd) {
    if (positions.empty()) co_return fail("positions must not be empty");
    if (!(dt > 0.0f)) co_return fail("dt must be positive");
    T7_INFO(kTalu7TrajectoryTarget, "replay_joint: J{} playing {} samples at dt={:.3f}s", joint_id,
            positions.size(), dt);
    const StepClock clock(dt);
    for (size_t i = 0; i < positions.size(); ++i) {
        // Same formula as velocities_towards: 0.5 degrees in 0.01 s is 50 degrees per second,
        // about 8.33 rpm. The last sample has no successor and gets 0.
        const float velocity = i + 1 < positions.size()
                                   ? (positions[i + 1] - positions[i]) / dt * kDegreesPerSecondToRpm
                                   : 0.0f;
        auto sent =
            co_await joint_mit_control(ctx, slave_id, joint_id, kp, kd, positions[i], velocity, 0);
        if (!sent) co_return sent;
        // The wait also follows the last sample, so it gets its full period before the closing
        // hold.
        if (auto waited = co_await clock.wait_after(i); !waited) co_return waited;
    }
    auto held = co_await joint_mit_control(ctx, slave_id, joint_id, kp, kd, positions.back(), 0, 0);
    if (!held) co_return held;
    T7_INFO(kTalu7TrajectoryTarget, "replay_joint: J{} playback complete", joint_id);
    co_return ok();
}

asio::awaitable<Result<void>> replay_hand(DeviceContext& ctx, uint8_t slave_id,
                                          std::vector<std::vector<float>> trajectory, float dt,
                                          float kp, float kd) {
    if (trajectory.empty()) co_return fail("trajectory must not be empty");
    if (!(dt > 0.0f)) co_return fail("dt must be positive");
    T7_INFO(kTalu7TrajectoryTarget, "replay_hand: playing {} frames at dt={:.3f}s ({} joints)",
            trajectory.size(), dt, kJointCount);
    const StepClock clock(dt);
    for (size_t i = 0; i < trajectory.size(); ++i) {
        // Each frame is checked when it is reached: the frames before a bad one go out.
        if (auto frame = check_frame(trajectory, i); !frame) co_return frame;
        const bool last = i + 1 == trajectory.size();
        if (!last) {
            // The velocity of frame i needs frame i + 1, so that one is checked before frame i is
            // sent. If frame 5 has a wrong size, the run ends at i = 4 with frames 0 to 3 sent.
            if (auto next = check_frame(trajectory, i + 1); !next) co_return next;
        }
        auto velocities =
            velocities_towards(trajectory[i], last ? nullptr : &trajectory[i + 1], dt);
        auto sent = co_await hand_mit_control(ctx, slave_id, repeated(kp), repeated(kd),
                                              trajectory[i], std::move(velocities), repeated(0));
        if (!sent) co_return sent;
        if (auto waited = co_await clock.wait_after(i); !waited) co_return waited;
    }
    // The last frame was validated in the final pass of the loop, so it can be sent again without
    // another check.
    auto held = co_await hand_mit_control(ctx, slave_id, repeated(kp), repeated(kd),
                                          trajectory.back(), repeated(0), repeated(0));
    if (!held) co_return held;
    T7_INFO(kTalu7TrajectoryTarget, "replay_hand: playback complete");
    co_return ok();
}

}  // namespace talu7
