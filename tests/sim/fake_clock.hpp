// A monotonic clock that moves only when a test says so. Installed for the
// whole process while it lives; the real clock comes back afterwards.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "utils/clock.hpp"

namespace talu7::sim {

class FakeClock {
  public:
    FakeClock() : ticks_(std::make_shared<std::atomic<int64_t>>(0)) {
        set_clock_for_testing([ticks = ticks_] {
            return Instant(std::chrono::nanoseconds(ticks->load()) + std::chrono::hours(1));
        });
    }
    ~FakeClock() { set_clock_for_testing(nullptr); }
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;

    Instant now() const { return monotonic_now(); }
    template <class Rep, class Period>
    void advance(std::chrono::duration<Rep, Period> d) {
        ticks_->fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
    }

  private:
    std::shared_ptr<std::atomic<int64_t>> ticks_;
};

}  // namespace talu7::sim
