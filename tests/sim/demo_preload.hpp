// Plausible register contents for the standalone simulator and the demo, so
// that a first read shows something meaningful.
#pragma once

#include <cstdint>

#include "sim/sim_hand.hpp"

namespace talu7::sim {

void preload_demo_registers(SimHand& hand, uint8_t slave);

}  // namespace talu7::sim
