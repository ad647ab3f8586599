#include "utils/clock.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace talu7 {

namespace {

using ClockFn = std::function<Instant()>;

std::atomic<const ClockFn*> g_clock{nullptr};

// Replaced clocks are kept, not freed: a reader may still be calling the old
// one. Keeping them reachable also keeps leak checkers quiet.
void retire(const ClockFn* clock) {
    static std::mutex m;
    static auto* retired = new std::vector<std::unique_ptr<const ClockFn>>();
    std::lock_guard lock(m);
    retired->emplace_back(clock);
}

}  // namespace

float seconds_between(Instant from, Instant to) {
    if (to <= from) return 0.0f;
    const auto elapsed = to - from;
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole);
    return static_cast<float>(whole.count()) + static_cast<float>(nanos.count()) / 1e9f;
}

Instant monotonic_now() {
    const auto* clock = g_clock.load(std::memory_order_acquire);
    return clock != nullptr ? (*clock)() : std::chrono::steady_clock::now();
}

void set_clock_for_testing(std::function<Instant()> clock) {
    const ClockFn* next = clock ? new ClockFn(std::move(clock)) : nullptr;
    if (const ClockFn* previous = g_clock.exchange(next, std::memory_order_acq_rel)) {
        retire(previous);
    }
}

}  // namespace talu7
