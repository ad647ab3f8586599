// Motor operations of the hand: register value conversions, the bulk status
// read, the MIT parameter blocks, motor identity and joint limits, the
// collision guards of commands, and the servo steps.
//
// Device operations take the device context (its lock held by the caller for
// the whole call) and a slave id. List arguments are taken by value so that a
// spawned operation never refers to its caller's storage.
#pragma once

#include <array>
#include <asio.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "modbus/device_ctx.hpp"
#include "orvik/structs.hpp"
#include "proto/orvik/enums.hpp"
#include "utils/error.hpp"

namespace talu7 {

inline constexpr const char* kTalu7MotorTarget = "dn_talu7_sdk::orvik::api::talu7_motor";

// --- register value conversions -----------------------------------------------------------
// Writes scale in single precision, truncate toward zero, turn NaN into 0 and
// saturate; reads divide by 100 in single precision.
uint16_t float_to_centi_i16_saturating(float value);  // value x 100, signed
uint16_t float_to_centi_u16_saturating(float value);  // value x 100, unsigned (negatives give 0)
uint16_t float_to_i16_saturating(float value);        // unscaled, signed
float centi_i16_to_float(uint16_t reg);
float i16_to_float(uint16_t reg);

std::vector<uint16_t> floats_to_centi_i16_saturating(std::span<const float> values);
std::vector<uint16_t> floats_to_centi_i16(std::span<const float> values);  // same rule as above
std::vector<uint16_t> floats_to_i16_saturating(std::span<const float> values);
std::vector<uint16_t> floats_to_centi_u16_saturating(std::span<const float> values);
std::vector<float> centi_i16s_to_floats(std::span<const uint16_t> registers);
std::vector<float> i16s_to_floats(std::span<const uint16_t> registers);

// --- bulk motor status -----------------------------------------------------------------------
// Speeds, positions, currents and status words of all joints in one read of
// input registers 2030..2140; the record is also left in the status cache.
asio::awaitable<Result<Talu7MotorStatusData>> read_motor_status_bulk(DeviceContext& ctx,
                                                                     uint8_t slave_id);

// --- MIT parameter blocks ----------------------------------------------------------------------
// Per joint: kp, kd (gains x 100, unsigned), position (degrees), velocity
// (rpm, both x 100, signed), feed-forward torque (mA, unscaled).
inline constexpr int kMitValuesPerJoint = 5;
inline constexpr int kHandMitRegisterCount = kJointCount * kMitValuesPerJoint;

// The flat (kp, kd, position, velocity, torque 0) groups of joints 0..N-1 of
// the lists, as the finger and thumb blocks take them.
template <size_t N>
std::array<float, N * kMitValuesPerJoint> flat_mit_params(std::span<const float> kp,
                                                          std::span<const float> kd,
                                                          std::span<const float> positions,
                                                          std::span<const float> velocities) {
    std::array<float, N * kMitValuesPerJoint> flat{};
    for (size_t j = 0; j < N; ++j) {
        const size_t at = j * kMitValuesPerJoint;
        flat[at] = kp[j];
        flat[at + 1] = kd[j];
        flat[at + 2] = positions[j];
        flat[at + 3] = velocities[j];
        flat[at + 4] = 0.0f;
    }
    return flat;
}

using FingerMitParams = std::array<float, 4 * kMitValuesPerJoint>;  // Abd_MCP, MCP, PIP, DIP
using ThumbMitParams = std::array<float, 5 * kMitValuesPerJoint>;   // CMC_rotation .. CMC_flex

// The plain writers never consult collision protection. They make a single
// attempt; by default a lost reply counts as delivered (streaming callers),
// one-shot commands pass LostReply::Fails.
asio::awaitable<Result<void>> joint_mit_control(DeviceContext& ctx, uint8_t slave_id,
                                                uint16_t joint_id, float kp, float kd,
                                                float position, float velocity, float torque,
                                                LostReply lost_reply = LostReply::Tolerated);
asio::awaitable<Result<void>> write_hand_mit_block(DeviceContext& ctx, uint8_t slave_id,
                                                   std::vector<float> kp, std::vector<float> kd,
                                                   std::vector<float> positions,
                                                   std::vector<float> velocities,
                                                   std::vector<float> torques, bool retry);
asio::awaitable<Result<void>> finger_mit_control(DeviceContext& ctx, uint8_t slave_id,
                                                 uint16_t finger_index, FingerMitParams params,
                                                 LostReply lost_reply = LostReply::Tolerated);
// Takes the thumb joints in parameter order; the block on the hand is ordered
// CMC_flex, CMC_abd, CMC_rotation, MCP, IP.
asio::awaitable<Result<void>> thumb_mit_control(DeviceContext& ctx, uint8_t slave_id,
                                                ThumbMitParams params,
                                                LostReply lost_reply = LostReply::Tolerated);
// The five lists of a hand block, tested in this order: "kp must have 21
// elements", then kd, positions, velocities, torques.
Result<void> check_hand_mit_lists(std::span<const float> kp, std::span<const float> kd,
                                  std::span<const float> positions,
                                  std::span<const float> velocities,
                                  std::span<const float> torques);
// An empty buffer with room for exactly the hand block.
std::vector<uint16_t> new_hand_mit_buffer();

// Guarded hand commands: lengths, then the collision guard unless every kp,
// kd and torque is negligible, then the block (with or without retry).
asio::awaitable<Result<void>> hand_mit_control(DeviceContext& ctx, uint8_t slave_id,
                                               std::vector<float> kp, std::vector<float> kd,
                                               std::vector<float> positions,
                                               std::vector<float> velocities,
                                               std::vector<float> torques);
asio::awaitable<Result<void>> hand_mit_control_without_retry(
    DeviceContext& ctx, uint8_t slave_id, std::vector<float> kp, std::vector<float> kd,
    std::vector<float> positions, std::vector<float> velocities, std::vector<float> torques);

// "Negligible" is a magnitude of at most 2^-23; NaN is never negligible.
// Commands whose gains (and torques) are all negligible skip the collision guard.
bool is_negligible(float value);
bool all_negligible(std::span<const float> values);
// The kp, kd and torque of every joint of a flat (kp, kd, position, velocity,
// torque) list are negligible.
bool mit_gains_negligible(std::span<const float> flat_params);

// --- motor identity and commands -----------------------------------------------------------------
// Ten input registers of text at `address`.
asio::awaitable<Result<std::string>> read_input_text(DeviceContext& ctx, uint8_t slave_id,
                                                     uint16_t address);
asio::awaitable<Result<std::string>> get_motor_sn(DeviceContext& ctx, uint8_t slave_id,
                                                  uint16_t motor_id);
asio::awaitable<Result<std::string>> get_hardware_version(DeviceContext& ctx, uint8_t slave_id);
asio::awaitable<Result<void>> clear_motor_errors(DeviceContext& ctx, uint8_t slave_id);

// --- joint position limits -------------------------------------------------------------------
struct JointPositionLimits {
    std::vector<float> minima;  // degrees, as read
    std::vector<float> maxima;
};
// Reads all limits and updates the slave's limit cache (only when both reads succeed).
asio::awaitable<Result<JointPositionLimits>> get_all_joint_position_limits(DeviceContext& ctx,
                                                                           uint8_t slave_id);
asio::awaitable<Result<void>> refresh_joint_position_limits_cache(DeviceContext& ctx,
                                                                  uint8_t slave_id);
// Clamps to the cached limits; NaN stays NaN. A target goes out unclamped
// when its joint has no cached limits (slave id above 247, joint above 20)
// or when the cached pair is unusable (min above max, or NaN; logged once).
float clamp_to_joint_limit(const DeviceContext& ctx, uint8_t slave_id, uint16_t joint,
                           float target);
// Entry i goes with joint i; entries from 21 on are copied unchanged.
std::vector<float> clamp_to_joint_limits(const DeviceContext& ctx, uint8_t slave_id,
                                         std::span<const float> targets);

// --- settings registers ----------------------------------------------------------------------
// "joint_id must be 0..20" above joint 20.
Result<void> check_joint_id(uint16_t joint_id);
// A protection current in mA, truncated and saturated like any signed value.
// A negative or NaN current is refused ("current must be 0 or more, got {}"):
// its two's complement would set a threshold near the register's top.
Result<uint16_t> protect_current_register(float milliamps);
// The hand keeps bit rates as codes: RS-485 1, 2, 3, 5 Mbit/s as 0, 1, 2, 4
// (no code 3); CAN FD 1, 2, 4, 5 Mbit/s as 0, 1, 2, 3.
uint16_t rs485_baudrate_code(Baudrate rate);
Result<Baudrate> rs485_baudrate_from_code(uint16_t code);
uint16_t canfd_baudrate_code(BaudrateCAN rate);
Result<BaudrateCAN> canfd_baudrate_from_code(uint16_t code);
// Registers 1800..1804: state (high byte) and error code (low byte), current,
// voltage, power, temperature. Needs five values.
Result<Talu7SystemStatus> system_status_from_registers(std::span<const uint16_t> registers);

// --- collision guards ---------------------------------------------------------------------------
// Each passes when the slave id is above 247 or protection is disabled for
// the slave; otherwise it fails naming the first collision-active joint.
// Checking clears marks whose auto-clear time has passed.
Result<void> ensure_joint_not_collision_active(DeviceContext& ctx, uint8_t slave_id,
                                               uint16_t joint);
Result<void> ensure_joint_range_not_collision_active(DeviceContext& ctx, uint8_t slave_id,
                                                     uint16_t first, uint16_t end);
Result<void> ensure_hand_not_collision_active(DeviceContext& ctx, uint8_t slave_id);

// Which joints a command's guard asks about, and whether a command whose
// given values (gains and torques) are all negligible skips it.
enum class GuardPolicy {
    None,
    Joint,                  // joint `first`
    JointUnlessNegligible,  // joint `first`, skipped when every value is negligible
    Hand,                   // joints 0..20
    HandUnlessNegligible,   // joints 0..20, skipped when every value is negligible
    JointRange,             // joints `first` .. `end` - 1
};
Result<void> apply_collision_guard(DeviceContext& ctx, GuardPolicy policy, uint8_t slave_id,
                                   uint16_t first, uint16_t end,
                                   std::span<const float> skip_values);

// --- servo steps -------------------------------------------------------------------------------
// One real-time step: ends any running trajectory on the context, refuses
// collision-active joints (unless every kp and kd is negligible), clamps the
// targets to the joint limits, smooths them with the context's servo filter,
// and sends one MIT command with a single attempt and torque 0.
asio::awaitable<Result<void>> servo_joint(DeviceContext& ctx, uint8_t slave_id, uint16_t joint_id,
                                          float target_position, float target_velocity, float kp,
                                          float kd);
asio::awaitable<Result<void>> servo_hand(DeviceContext& ctx, uint8_t slave_id,
                                         std::vector<float> target_positions,
                                         std::vector<float> target_velocities, float kp, float kd);
asio::awaitable<Result<void>> servo_finger(DeviceContext& ctx, uint8_t slave_id,
                                           uint16_t finger_index,
                                           std::array<float, 4> target_positions,
                                           std::array<float, 4> target_velocities,
                                           std::array<float, 4> kp, std::array<float, 4> kd);
// In thumb parameter order (CMC_rotation first).
asio::awaitable<Result<void>> servo_thumb(DeviceContext& ctx, uint8_t slave_id,
                                          std::array<float, 5> target_positions,
                                          std::array<float, 5> target_velocities,
                                          std::array<float, 5> kp, std::array<float, 5> kd);

// --- servo drag ------------------------------------------------------------------------------
// Event-driven target streams (a slider, a joystick): one background worker
// per context commands every active stream's latest target at the smallest
// stream interval through servo_joint with velocity 0, after a collision
// check. A moving target is sent every tick; an unchanged one once, then
// again every tick once idle_timeout_ms have passed since its last update.
// A stream ends by stop or cancel, a collision, a check or command taking
// over 500 ms, or a command refused for an active collision; never by idling.

// The native body of DeviceContext.talu7_start_servo_drag. Refuses a slave id
// above 247, a joint above 20, an interval of 0 and a NaN target, in that
// order, before waiting for the lock (at most 500 ms). Stores filter_mode and omega (limited to
// 0.0001..1000) as the context's servo settings, then refuses a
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
// the link does: nothing streams to a closed link. The worker ends at its next
// tick setup. The caller holds the context lock.
void end_servo_drag_streams(DeviceContext& ctx);

// The worker: ticks until a tick finds no stream, then clears
// servo_drag_worker_active and ends. Every wait is bounded. An exception from
// a stream's collision check or command counts as that command's failure
// (logged; the stream goes on at the next tick); one that escapes the worker
// otherwise is logged, and the flag is cleared on that way out too, so that
// the next start spawns a worker.
asio::awaitable<void> servo_drag(SharedDeviceContext ctx);

}  // namespace talu7
