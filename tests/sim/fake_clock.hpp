// A monotonic clock that moves only when a test says so, in effect while a
// FakeClock lives (the real clock runs otherwise). One process-wide source is
// installed on first use and kept: replacing the clock leaks the old one by
// design, so tests share this source instead of installing their own.
#pragma once

#include <atomic>
#include <chrono>

#include "utils/clock.hpp"

namespace talu7::sim {

class FakeClock {
  public:
    FakeClock() {
        install_once();
        ticks().store(0);
        enabled().store(true);
    }
    ~FakeClock() { enabled().store(false); }
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;

    Instant now() const { return monotonic_now(); }
    template <class Rep, class Period>
    void advance(std::chrono::duration<Rep, Period> d) {
        ticks().fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
    }

  private:
    static std::atomic<bool>& enabled() {
        static std::atomic<bool> flag{false};
        return flag;
    }
    static std::atomic<int64_t>& ticks() {
        static std::atomic<int64_t> count{0};
        return count;
    }
    static void install_once() {
        static const bool installed = [] {
            set_clock_for_testing([]() -> Instant {
                if (!enabled().load()) return std::chrono::steady_clock::now();
                // Far from the epoch, so that instants before "now" exist too.
                return Instant(std::chrono::hours(1) + std::chrono::nanoseconds(ticks().load()));
            });
            return true;
        }();
        (void)installed;
    }
};

}  // namespace talu7::sim
