// The background moves of the hand on the device context: joint, hand,
// finger and thumb moves along quintic plans, one MIT command per control
// tick, and the waits for their end.
#pragma once

#include <array>
#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "utils/error.hpp"
#include "utils/runtime.hpp"

namespace talu7 {

class DeviceContext;
template <class T>
struct Locked;
using SharedDeviceContext = std::shared_ptr<Locked<DeviceContext>>;

// --- background moves ----------------------------------------------------------------------------
// Each starting operation builds a move and places it on the calling thread's
// runtime, else on the main runtime; the move holds its own reference to the
// context and runs to its own end whether or not anyone waits for it.
//
// A move checks its arguments before it locks the context (slave id, finger
// index, a NaN target, duration, dt, in that order); a refused move leaves
// the context alone. Under the lock it refuses collision-active joints and
// clamps its targets (clamp_joint_target), then ends every older move on the
// context (trajectory_session), reads the start state (falling back to the
// last commanded positions at rest when the read fails) and plans. Each
// control tick begins on a slot of the move's own grid, start + k x P with
// P = tick_period_us(dt) counted from the move's start (tick_deadline; a
// late tick skips the slots it missed, and the next one is on the grid
// again), evaluates the plans, locks the context, ends quietly when a newer
// move started, runs collision protection (detect_collision; a trigger ends
// the move with success), sends one MIT command and unlocks. At the end it
// holds the targets with velocity 0. The hand moves check their target count,
// duration and dt only after they have ended older moves and read the start
// state.
//
// Durations are in seconds (above 0, at most 86400), dt in (0, duration],
// speeds in rpm, targets in degrees, gains as the MIT commands take them.

// The control period in whole microseconds: dt x 10^6 truncated (saturating).
uint64_t tick_period_us(float dt);
// The instant of the tick after the one that began `elapsed` after `start`:
// start + P x k with k = floor(elapsed_us / P) + 1, counted on the grid of the
// period P actually slept (whole microseconds, so it may be shorter than dt):
// a late tick skips the slots it missed and lateness never accumulates.
// P = 0 gives `start` (no sleep).
std::chrono::steady_clock::time_point tick_deadline(std::chrono::steady_clock::time_point start,
                                                    uint64_t period_us,
                                                    std::chrono::steady_clock::duration elapsed);

// One control tick of a move as it began, for benchmarks and tests: the
// move's grid origin, the tick's start and the grid slot it began in
// (floor(elapsed_us / period_us); the slot's own instant is start + slot x P).
struct MoveTick {
    std::chrono::steady_clock::time_point grid_start;
    std::chrono::steady_clock::time_point at;
    uint64_t slot = 0;
    uint64_t period_us = 0;
};
// Called on the move's thread at every tick of every move; nullptr removes it.
using MoveTickObserver = std::function<void(const MoveTick&)>;
void set_move_tick_observer_for_testing(MoveTickObserver observer);

// How the caller follows the move: Awaited gives a handle to wait on
// (wait_for_move); Detached is for callers that return at once. A move's
// error that nobody takes, because the move was detached or its waiter has
// gone, is logged once at Warn ("{task}: background move ended with error: {}").
enum class MoveStart { Awaited, Detached };

namespace detail {
// Whether a move's error still has a waiter to take it, else who logs it.
class MoveWatch {
  public:
    MoveWatch(const char* name, bool waiter) : name_(name), waiter_gone_(!waiter) {}
    // The move ended with `error`: logged now when nobody waits, else kept.
    void ended_with(const Error& error);
    // The waiter has gone: an error kept for it is logged now, a later one at the end.
    void waiter_left();
    // The waiter took the result.
    void claimed();

  private:
    void log(const Error& error) const;
    const char* name_;
    std::mutex m_;
    bool waiter_gone_;
    std::optional<Error> unclaimed_;
};
}  // namespace detail

// A move's join handle, with the watch that decides who reports its error.
class MoveHandle : public JoinHandle<Result<void>> {
  public:
    MoveHandle(JoinHandle<Result<void>> join, std::shared_ptr<detail::MoveWatch> watch)
        : JoinHandle<Result<void>>(std::move(join)), watch_(std::move(watch)) {}
    detail::MoveWatch& watch() const { return *watch_; }

  private:
    std::shared_ptr<detail::MoveWatch> watch_;
};

MoveHandle spawn_move_joint(SharedDeviceContext ctx, uint8_t slave_id, uint16_t joint, float target,
                            float duration, float dt, float kp, float kd,
                            MoveStart start = MoveStart::Awaited);
// The duration is |clamped target - measured position| / (6 x speed), at
// least 0.05 s; refuses a speed that is not above 0 ("Speed must be
// positive") and a failed status read. Then runs spawn_move_joint to its end.
MoveHandle spawn_move_joint_with_speed(SharedDeviceContext ctx, uint8_t slave_id, uint16_t joint,
                                       float target, float speed_rpm, float dt, float kp, float kd,
                                       MoveStart start = MoveStart::Awaited);
// Targets of joints 0..20 (the move refuses any other count).
MoveHandle spawn_move_hand(SharedDeviceContext ctx, uint8_t slave_id, std::vector<float> targets,
                           float duration, float dt, float kp, float kd,
                           MoveStart start = MoveStart::Awaited);
// The duration is the largest |clamped target - start| / (6 x speed), at
// least 0.05 s. A speed that is not above 0 (NaN too) fails here with "Speed
// must be positive" and starts nothing.
Result<MoveHandle> spawn_move_hand_with_speed(SharedDeviceContext ctx, uint8_t slave_id,
                                              std::vector<float> targets, float speed_rpm, float dt,
                                              float kp, float kd,
                                              MoveStart start = MoveStart::Awaited);
// Thumb targets in joint order 16..20 (CMC_rotation, MCP, IP, CMC_abd, CMC_flex).
MoveHandle spawn_move_thumb(SharedDeviceContext ctx, uint8_t slave_id, std::array<float, 5> targets,
                            float duration, float dt, float kp, float kd,
                            MoveStart start = MoveStart::Awaited);
MoveHandle spawn_move_thumb_with_joint_gains(SharedDeviceContext ctx, uint8_t slave_id,
                                             std::array<float, 5> targets, float duration, float dt,
                                             std::array<float, 5> kp, std::array<float, 5> kd,
                                             MoveStart start = MoveStart::Awaited);
// Finger 1 index .. 4 pinky; targets of its Abd_MCP, MCP, PIP, DIP joints.
MoveHandle spawn_move_finger(SharedDeviceContext ctx, uint8_t slave_id, uint16_t finger_index,
                             std::array<float, 4> targets, float duration, float dt, float kp,
                             float kd, MoveStart start = MoveStart::Awaited);
// Its ticks run no collision detection (its start still refuses
// collision-active joints).
MoveHandle spawn_move_finger_with_joint_gains(SharedDeviceContext ctx, uint8_t slave_id,
                                              uint16_t finger_index, std::array<float, 4> targets,
                                              float duration, float dt, std::array<float, 4> kp,
                                              std::array<float, 4> kd,
                                              MoveStart start = MoveStart::Awaited);

// Tells, once the move's result is in, whether whoever waits for it has gone
// all the same (its own caller cancelled it as the move ended).
using WaiterGone = std::function<asio::awaitable<bool>()>;

// The move's own result; a move that did not end normally gives "task {} was
// cancelled" (or "task {} failed: {}"). Cancelling the wait leaves the move
// running; its error is then logged when it ends. `gone` defaults to the
// awaiting task's own cancellation state.
asio::awaitable<Result<void>> wait_for_move(MoveHandle handle, WaiterGone gone = nullptr);

// Start a move and wait for its end.
asio::awaitable<Result<void>> move_hand_and_wait(SharedDeviceContext ctx, uint8_t slave_id,
                                                 std::vector<float> targets, float duration,
                                                 float dt, float kp, float kd);
asio::awaitable<Result<void>> move_hand_with_speed_and_wait(SharedDeviceContext ctx,
                                                            uint8_t slave_id,
                                                            std::vector<float> targets,
                                                            float speed_rpm, float dt, float kp,
                                                            float kd);
asio::awaitable<Result<void>> move_finger_and_wait(SharedDeviceContext ctx, uint8_t slave_id,
                                                   uint16_t finger_index,
                                                   std::array<float, 4> targets, float duration,
                                                   float dt, float kp, float kd);

}  // namespace talu7
