// Control commands for the joint motion model (joint_dynamics.hpp), attached
// to the hand at the first of them:
//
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
