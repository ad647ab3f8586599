#include "sim/line_rate.hpp"

#include "serial/termios_linux.hpp"

namespace talu7::sim {

std::optional<std::vector<uint8_t>> LineRateGate::refuse(int fd) const {
    const uint32_t wanted = rate_.load();
    if (wanted == 0 || detail::line_rate(fd) == wanted) return std::nullopt;
    if (off_.load() == OffRate::Silent) return std::vector<uint8_t>{};
    // What a receiver at the wrong rate makes of a reply: bytes without a frame.
    return std::vector<uint8_t>{0xFF, 0x00, 0xE0, 0xFC, 0x1C};
}

}  // namespace talu7::sim
