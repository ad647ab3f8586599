// The line rate of the simulated bus: a hand on RS-485 understands only
// frames sent at its own rate. The gate reads the rate that the client set on
// the pseudo-terminal and decides what a frame sent at another rate gets.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

namespace talu7::sim {

enum class OffRate { Silent, Garbage };

class LineRateGate {
  public:
    // 0 (the default) accepts every rate.
    void set(uint32_t bits_per_second, OffRate off = OffRate::Silent) {
        off_.store(off);
        rate_.store(bits_per_second);
    }
    // Nothing when a frame on `fd`'s line is understood; otherwise what the
    // bus carries back instead (empty: silence).
    std::optional<std::vector<uint8_t>> refuse(int fd) const;

  private:
    std::atomic<uint32_t> rate_{0};
    std::atomic<OffRate> off_{OffRate::Silent};
};

}  // namespace talu7::sim
