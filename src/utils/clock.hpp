// The monotonic clock used for collision expiry, servo timing and firmware
// update timing. Tests replace it so that time-based behaviour needs no sleeps.
#pragma once

#include <chrono>
#include <functional>

namespace talu7 {

using Instant = std::chrono::steady_clock::time_point;
using Millis = std::chrono::milliseconds;

Instant monotonic_now();

// Replaces the clock for the whole process (nullptr restores the real one).
void set_clock_for_testing(std::function<Instant()> clock);

}  // namespace talu7
