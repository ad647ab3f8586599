// Plausible register contents for the standalone simulator and the demo, so
// that a first read shows something meaningful.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "sim/sim_hand.hpp"

namespace talu7::sim {

void preload_demo_registers(SimHand& hand, uint8_t slave);

// Ten text registers, two characters each, high byte first, NUL padded.
std::vector<uint16_t> text_registers(std::string_view text);

}  // namespace talu7::sim
