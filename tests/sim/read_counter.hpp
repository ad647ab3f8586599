// Counts the reads the simulated hand answers, per slave and first register,
// with the time of each, so that tests check sampling rates and ratios by
// counting instead of timing; and an optional latency added to every read.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

#include "sim/sim_hand.hpp"

namespace talu7::sim {

class ReadCounter {
  public:
    // Hooks into `hand`; the counts are shared with the hook, so the hand may
    // outlive the counter.
    explicit ReadCounter(SimHand& hand);

    // Reads of `address` (the first register of the request) on `slave`,
    // holding or input registers alike, and their times on the steady clock.
    uint64_t count(uint8_t slave, uint16_t address) const;
    std::vector<std::chrono::steady_clock::time_point> times(uint8_t slave, uint16_t address) const;
    void clear();

    // Every later read waits this long before it is answered.
    void set_latency(std::chrono::microseconds latency);

  private:
    struct State {
        mutable std::mutex m;
        std::map<std::tuple<uint8_t, uint16_t>, std::vector<std::chrono::steady_clock::time_point>>
            reads;
        std::chrono::microseconds latency{0};
    };
    std::shared_ptr<State> state_;
};

}  // namespace talu7::sim
