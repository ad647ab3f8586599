// The monotonic clock used for collision expiry, servo timing and firmware
// update timing. Tests replace it so that time-based behaviour needs no sleeps.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

namespace talu7 {

using Instant = std::chrono::steady_clock::time_point;
using Millis = std::chrono::milliseconds;

Instant monotonic_now();

// The time from `from` to `to` in seconds, single precision: whole seconds
// plus nanoseconds / 10^9. Zero when `to` is not after `from`.
float seconds_between(Instant from, Instant to);

// Replaces the clock for the whole process (nullptr restores the real one).
void set_clock_for_testing(std::function<Instant()> clock);

// The real steady clock's instant `d` from now (a negative `d` counts as 0),
// or nullopt when the sum cannot be represented: such a deadline never passes.
// For the runtime's timers, which run on the real clock.
template <class Rep, class Period>
std::optional<std::chrono::steady_clock::time_point> steady_deadline(
    std::chrono::duration<Rep, Period> d) {
    using clock = std::chrono::steady_clock;
    const auto now = clock::now();
    if (d <= d.zero()) return now;
    // Compared in floating point: `d` itself may not fit the clock's ticks.
    const std::chrono::duration<double> room = clock::time_point::max() - now;
    if (std::chrono::duration<double>(d) >= room) return std::nullopt;
    return now + std::chrono::duration_cast<clock::duration>(d);
}

}  // namespace talu7
