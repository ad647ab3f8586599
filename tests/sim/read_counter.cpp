/*
 * Records a steady-clock time for each read the hand reports through its hook, filed under slave
 * and first register, so a count is the length of one of these lists. The hook and the counter
 * hold the same state, guarded by one mutex.
 */
#include "sim/read_counter.hpp"

#include <thread>

namespace talu7::sim {

ReadCounter::ReadCounter(SimHand& hand) : state_(std::make_shared<State>()) {
    hand.add_read_hook([state = state_](SimHand&, uint8_t slave, bool, uint16_t address, uint16_t) {
        std::chrono::microseconds latency{0};
        {
            std::lock_guard lock(state->m);
            state->reads[{slave, address}].push_back(std::chrono::steady_clock::now());
            latency = state->latency;
        }
        // The sleep comes after the lock is released, so count(), times() and clear() need not
        // wait out the latency. The stored time is the one before the delay.
        if (latency.count() > 0) std::this_thread::sleep_for(latency);
    });
}

uint64_t ReadCounter::count(uint8_t slave, uint16_t address) const {
    std::lock_guard lock(state_->m);
    auto it = state_->reads.find({slave, address});
    return it == state_->reads.end() ? 0 : it->second.size();
}

std::vector<std::chrono::steady_clock::time_point> ReadCounter::times(uint8_t slave,
                                                                      uint16_t address) const {
    std::lock_guard lock(state_->m);
    auto it = state_->reads.find({slave, address});
    if (it == state_->reads.end()) return {};
    return it->second;
}

void ReadCounter::clear() {
    std::lock_guard lock(state_->m);
    state_->reads.clear();
}

void ReadCounter::set_latency(std::chrono::microseconds latency) {
    std::lock_guard lock(state_->m);
    state_->latency = latency;
}

}  // namespace talu7::sim
