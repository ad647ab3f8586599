#include "utils/clock.hpp"

#include <atomic>

namespace talu7 {

namespace {
// Replaced clocks are leaked on purpose: a reader may still be calling the old one.
std::atomic<const std::function<Instant()>*> g_clock{nullptr};
}  // namespace

Instant monotonic_now() {
    const auto* clock = g_clock.load(std::memory_order_acquire);
    return clock != nullptr ? (*clock)() : std::chrono::steady_clock::now();
}

void set_clock_for_testing(std::function<Instant()> clock) {
    g_clock.store(clock ? new std::function<Instant()>(std::move(clock)) : nullptr,
                  std::memory_order_release);
}

}  // namespace talu7
