// Control commands for the joint motion model (joint_dynamics.hpp), which
// the simulator attaches to the hand at its start:
//
//   motion on|off                  joints follow their MIT targets (on, the default)
//                                  or stand as their registers say (off)
//   obstacle SLAVE JOINT DEGREES   a wall the joint stops at, on the side it is on
//   stall SLAVE JOINT 0|1          sets or clears the joint's stall bit, whatever it does
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sim/joint_dynamics.hpp"
#include "sim/sim_hand.hpp"

namespace talu7::sim {

bool is_dynamics_command(const std::string& command);
std::string dynamics_command(SimHand& hand, std::unique_ptr<JointDynamics>& dynamics,
                             const std::string& command, const std::vector<std::string>& words);

}  // namespace talu7::sim
