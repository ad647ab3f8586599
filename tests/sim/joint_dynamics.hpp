// Joint motion of the simulated hand: each joint follows its latest MIT target
// with a first-order lag, advanced by the time elapsed at every request, and
// reports position, speed and current in the motor status registers. An
// obstacle stops a joint at a position; pushing against it raises the
// current and, after a while, sets the stall bit (0x100) of its status word.
// Every MIT command (registers 1050, 1100, 1520, 1550) goes into a command
// log with its arrival time and the decoded per-joint values, so tests can
// count ticks and read final holds and protective commands.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "sim/sim_hand.hpp"

namespace talu7::sim {

struct JointCommand {
    uint16_t joint = 0;
    float kp = 0.0f;
    float kd = 0.0f;
    float position = 0.0f;  // degrees
    float velocity = 0.0f;  // rpm
    float torque = 0.0f;
};

struct CommandRecord {
    std::chrono::steady_clock::time_point at;
    uint8_t slave = 0;
    uint16_t address = 0;              // 1050 one joint, 1100 hand, 1520 finger, 1550 thumb
    std::vector<JointCommand> joints;  // joint order for the thumb (decoded from the block order)

    // The command of `joint`, or nullptr when this record does not cover it.
    const JointCommand* find(uint16_t joint) const;
};

class JointDynamics {
  public:
    // Hooks into `hand`. Joint positions start from the hand's position
    // registers at the first request for a slave. The state is shared with
    // the hooks, so the hand may outlive this object.
    explicit JointDynamics(SimHand& hand);

    // Off: the hooks leave the hand alone and its joints stand as its
    // registers say; on again: each slave's joints restart from its position
    // registers (on at construction).
    void set_enabled(bool enabled);

    // The lag's time constant (0, the default: a joint reaches its target
    // at the next request).
    void set_time_constant(std::chrono::duration<double> tau);
    // A wall at `position` on the side the joint is on at the next request
    // (above it when the joint is on it). Takes effect at the next request.
    void set_obstacle(uint8_t slave, uint16_t joint, float position);
    void clear_obstacles();
    // How long a joint pushes against an obstacle before its stall bit sets
    // (default 50 ms).
    void set_stall_after(std::chrono::milliseconds d);
    // Sets or clears the stall bit on demand, whatever the joint does.
    void force_stall(uint8_t slave, uint16_t joint, bool stalled);
    // Moves a joint at the next request (and makes it the joint's target).
    void set_position(uint8_t slave, uint16_t joint, float degrees);

    // Reports this speed (rpm) for the joint until it is next commanded.
    void report_speed(uint8_t slave, uint16_t joint, float rpm);

    float position(uint8_t slave, uint16_t joint) const;

    std::vector<CommandRecord> commands() const;
    // Records of one start address.
    std::vector<CommandRecord> commands_to(uint16_t address) const;
    void clear_commands();
    // Waits until the log holds at least `count` records.
    bool wait_for_commands(size_t count, std::chrono::milliseconds timeout) const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace talu7::sim
