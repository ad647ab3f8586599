#include "sim/demo_preload.hpp"

#include <string_view>
#include <vector>

namespace talu7::sim {

std::vector<uint16_t> text_registers(std::string_view text) {
    std::vector<uint16_t> regs(10, 0);
    for (size_t i = 0; i < text.size() && i < 2 * regs.size(); ++i) {
        const auto byte = static_cast<uint8_t>(text[i]);
        regs[i / 2] |= static_cast<uint16_t>(i % 2 == 0 ? byte << 8 : byte);
    }
    return regs;
}

void preload_demo_registers(SimHand& hand, uint8_t slave) {
    hand.set_holding(slave, 2, std::vector<uint16_t>{0x0105, 0x0200, 0x0003});
    hand.set_holding(slave, 101, 1);      // hand type: right
    hand.set_holding(slave, 108, slave);  // the device's own slave id
    hand.set_holding(slave, 200, 1500);   // global protection current
    // System status: state 1, no error; 850 mA, 24 V, 20 W, 36 degrees C.
    hand.set_input(slave, 1800, std::vector<uint16_t>{0x0100, 850, 24, 20, 36});
    hand.set_input(slave, 3030, text_registers("FW-1.5.2"));
    hand.set_input(slave, 3040, text_registers("HW-2.1"));
    hand.set_input(slave, 3050, text_registers("DNQBR2400001"));
    // Joint position limits in centi-degrees (min at 240 + j, max at 270 + j):
    // fingers -15..15 (Abd_MCP) and 0..85, thumb 0..50, 0..85, 0..85, 0..110, 0..115.
    std::vector<uint16_t> minima(21, 0);
    std::vector<uint16_t> maxima(21, 8500);
    for (int finger = 0; finger < 4; ++finger) {
        minima[4 * finger] = static_cast<uint16_t>(-1500);
        maxima[4 * finger] = 1500;
    }
    maxima[16] = 5000;
    maxima[19] = 11000;
    maxima[20] = 11500;
    hand.set_holding(slave, 240, minima);
    hand.set_holding(slave, 270, maxima);
}

}  // namespace talu7::sim
