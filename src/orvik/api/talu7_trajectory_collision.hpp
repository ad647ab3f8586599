// Collision and stall protection on the device context: the detection that
// the running loops call every tick, the collision-active test that every
// guard and move consults, and the reset of a slave's collision state.
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "utils/error.hpp"

namespace talu7 {

class DeviceContext;

// --- collision and stall protection ------------------------------------------------------------
// Judges the joints commanded this tick against the slave's telemetry (the
// cached status when young enough, else a fresh read), each sample once per
// joint, with the slave's debounce. On a trigger it marks the joints
// collision-active, sends one protective command to the whole hand (one
// attempt, 120 ms) and yields true: the caller then sends nothing further.
// Never fails: bad input and failed reads are logged and count as no
// collision. The lists are parallel; the caller holds the context lock.
// The lists are borrowed: they must outlive the awaited call (the caller's own
// state, so a control tick copies nothing).
asio::awaitable<bool> detect_collision(DeviceContext& ctx, uint8_t slave_id,
                                       std::span<const uint16_t> joints, std::span<const float> kp,
                                       std::span<const float> kd,
                                       std::span<const float> planned_positions, bool drag);

// The protective command's writer (register 1100, one attempt). Tests
// replace it to reach the 120 ms deadline; nullptr restores the real one.
using ProtectiveCommandWriter = std::function<asio::awaitable<Result<void>>(
    DeviceContext& ctx, uint8_t slave_id, std::vector<float> kp, std::vector<float> kd,
    std::vector<float> positions)>;
void set_protective_command_writer_for_testing(ProtectiveCommandWriter writer);

// --- collision-active state ----------------------------------------------------------------------
// True while the joint is marked collision-active. A mark whose auto-clear
// time has passed is cleared here (in the context and in the shared
// snapshot) and reads false. Ignores whether protection is enabled; the
// guards check that. Slave ids above 247 and joints above 20 are never active.
bool is_joint_collision_active(DeviceContext& ctx, uint8_t slave_id, uint16_t joint);

// Clears the slave's whole collision working state and its snapshot row. The
// configuration (auto-clear time included) stays. Ids above 247: nothing.
void reset_collision_state(DeviceContext& ctx, uint8_t slave_id);

// The joints of a collision line or refusal: "[3, 7]".
std::string joint_list_text(std::span<const uint16_t> joints);

}  // namespace talu7
