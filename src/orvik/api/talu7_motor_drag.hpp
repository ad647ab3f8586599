// The servo drag worker of the motor area and its streams.
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <optional>

#include "modbus/device_ctx.hpp"
#include "utils/clock.hpp"
#include "utils/error.hpp"

namespace talu7 {

// Event-driven target streams (a slider, a joystick): one background worker
// per context commands every active stream's latest target at the smallest
// stream interval through servo_joint with velocity 0, after a collision
// check. A moving target is sent every tick; an unchanged one once, then
// again every tick once idle_timeout_ms have passed since its last update.
// A stream ends by stop or cancel, a collision, a check or command taking
// over 500 ms, or a command refused for an active collision; never by idling.

// The native body of DeviceContext.talu7_start_servo_drag. Refuses a slave id
// above 247, a joint above 20, an interval of 0 and a NaN target, in that
// order, before waiting for the lock (at most 500 ms), and a context whose
// link is closed ("start_servo_drag J{}: the device context's link is
// closed", DeviceContext::link_closed) once it holds it. Stores filter_mode and
// omega (limited to 0.0001..1000) as the context's servo settings, then refuses a
// collision-active joint of a protected slave; otherwise inserts or replaces
// the (slave, joint) stream and its target-cache entry and, when no worker
// runs, spawns one (detached) after unlocking. A running worker is woken for
// a tick at once, whatever interval it sleeps.
asio::awaitable<Result<void>> start_servo_drag(SharedDeviceContext ctx, uint8_t slave_id,
                                               uint16_t joint_id, float target_pos, float kp,
                                               float kd, float vel_cap_rpm, uint64_t interval_ms,
                                               uint64_t idle_timeout_ms, uint8_t filter_mode,
                                               float omega);

// One stream's turn in a worker tick, decided from the stream, its cached
// target and now, without I/O: `stream` is the stream with a newer cached
// target merged in (which resets hold_sent) and, when a command goes out,
// last_sent set to it (a failed command counts as sent too). A moving target
// is sent every turn; an unchanged one (`hold`) once, then again every turn
// once idle_timeout_ms have passed since its last update. hold_sent becomes
// true only when the worker's hold went out.
struct DragTurn {
    ServoDragStream stream;
    bool send = false;
    bool hold = false;
    float from = 0.0f;  // last_sent before this turn
    float to = 0.0f;    // the target of the command
    int64_t idle_ms = 0;
};
DragTurn plan_drag_turn(ServoDragStream stream, const std::optional<ServoDragTarget>& cached,
                        Instant now);

// The latest target of an active stream, for the worker's next tick. Takes
// only the cache's own lock, briefly; never allocates for an existing stream.
// A NaN target is refused and leaves the cache alone.
Result<void> update_servo_drag_target(ServoDragTargetCache& cache, uint8_t slave_id,
                                      uint16_t joint_id, float target_pos);

// Removes the stream and its cache entry; yields the stream if there was one.
// The caller holds the context lock.
std::optional<ServoDragStream> remove_servo_drag_stream(DeviceContext& ctx, uint8_t slave_id,
                                                        uint16_t joint_id);

// Removes every stream of the context and its cache entries, as a close of
// the link does: nothing streams to a closed link. The worker is woken and
// ends at once. The caller holds the context lock.
void end_servo_drag_streams(DeviceContext& ctx);

// The worker: ticks until a tick finds no stream, then clears
// servo_drag_worker_active and ends. Every wait is bounded. An exception from
// a stream's collision check or command counts as that command's failure
// (logged; the stream goes on at the next tick); one that escapes the worker
// otherwise is logged, and the flag is cleared on that way out too, so that
// the next start spawns a worker.
asio::awaitable<void> servo_drag(SharedDeviceContext ctx);

}  // namespace talu7
