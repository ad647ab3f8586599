// Teach by hand guiding and replay, with the trajectory code of the device API
// (their records carry its log target).
//
// A run holds the context lock (taken by the caller) for its whole length,
// waits included. Step k runs, then waits until start + (k + 1) x period; a
// late step is never skipped, so the number of steps is fixed. Cancelling the
// awaiting task at a wait ends the run there, without the closing hold.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "utils/error.hpp"

namespace talu7 {

class DeviceContext;

// The step period of an interval of `dt` seconds: the moves' tick_period_us,
// saturated to the clock's durations.
std::chrono::microseconds step_period(float dt);

// ceil(duration / dt) in single precision, saturating; 0 when the quotient is
// 0 or NaN.
uint64_t teach_sample_count(float duration, float dt);

// start + (k + 1) x period, or nullopt when that instant cannot be represented.
std::optional<std::chrono::steady_clock::time_point> step_deadline(
    std::chrono::steady_clock::time_point start, std::chrono::microseconds period, uint64_t k);

// The most samples a recording reserves room for; longer ones are refused.
inline constexpr uint64_t kMaxTeachSamples = uint64_t{1} << 26;

// Makes the joint limp, samples its measured position every dt for duration
// seconds, then holds the last sample (kp 1.0, kd 0.2).
asio::awaitable<Result<std::vector<float>>> teach_joint(DeviceContext& ctx, uint8_t slave_id,
                                                        uint16_t joint_id, float dt,
                                                        float duration);
// The same for the whole hand: one frame of the 21 positions per sample.
asio::awaitable<Result<std::vector<std::vector<float>>>> teach_hand(DeviceContext& ctx,
                                                                    uint8_t slave_id, float dt,
                                                                    float duration);
// Streams the samples back, one MIT command every dt carrying the velocity
// towards the next sample, then holds the last one.
asio::awaitable<Result<void>> replay_joint(DeviceContext& ctx, uint8_t slave_id, uint16_t joint_id,
                                           std::vector<float> positions, float dt, float kp,
                                           float kd);
asio::awaitable<Result<void>> replay_hand(DeviceContext& ctx, uint8_t slave_id,
                                          std::vector<std::vector<float>> trajectory, float dt,
                                          float kp, float kd);

}  // namespace talu7
