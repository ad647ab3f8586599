// The data collector's sampling loop: on a thread of its own it reads a hand's
// motor status (and optionally its touch data) at frequencies that may change
// at any time, and pushes every sample into shared buffers that the program
// drains. It never waits for the device context: a busy context skips the
// sample, so commands and moves take precedence.
//
// One tick: the motor step when the motor frequency is not 0; the touch step
// when there is a touch buffer and a touch frequency, on every
// max(motor / touch, 1)-th tick (every tick when the motor frequency is 0);
// then a blocking sleep until one period of max(motor, touch) Hz has passed
// since the tick began. A tick begins at the previous tick's deadline (or at
// once when that tick overran it, or woke more than half a period late), so
// sleep overshoots do not add up; a late tick is never made up.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "modbus/device_ctx.hpp"
#include "orvik/shared_buffer.hpp"
#include "orvik/structs.hpp"
#include "utils/clock.hpp"

namespace talu7 {

inline constexpr const char* kDataCollectorTarget = "dn_talu7_sdk::orvik::data_collector";

// What a collector was built with; the "started" record shows these values.
struct CollectorConfig {
    uint32_t motor_frequency = 60;  // Hz
    uint32_t touch_frequency = 5;   // Hz; 0 for a collector without touch buffer
    uint8_t slave_id = 1;
    bool enable_stats = true;  // a Debug statistics record every 1000 ticks
};

struct CollectorBuffers {
    SharedBuffer<Talu7MotorStatusData> motor;
    std::optional<SharedBuffer<Talu7TouchData>> touch;  // absent: motor sampling only
};

// How the loop reads the time and waits out the rest of a tick; tests
// replace both so that pacing is checked without real time passing.
struct LoopPacing {
    std::function<Instant()> now;
    std::function<void(Instant deadline)> sleep_until;
    // The steady clock and a blocking sleep of the calling thread to an
    // absolute time of the monotonic clock.
    static LoopPacing real();
};

// The counters of one run; a new run starts them at 0.
struct LoopCounters {
    uint64_t motor_ok = 0;
    uint64_t motor_errors = 0;
    uint64_t touch_ok = 0;
    uint64_t touch_errors = 0;
    uint64_t ticks = 0;
    // Ticks that ended at or past their deadline, so the next began at once
    // without a sleep: their work, after a wake-up up to half a period late,
    // took the rest of the period.
    uint64_t late_ticks = 0;
};

// The state a collector shares with its loop thread.
struct CollectorCore {
    CollectorCore(SharedDeviceContext ctx, CollectorBuffers buffers, CollectorConfig config);

    SharedDeviceContext context;
    std::atomic<bool> running{false};
    std::atomic<uint32_t> motor_frequency;
    std::atomic<uint32_t> touch_frequency;
    CollectorBuffers buffers;
    size_t motor_bound = kCollectorBufferBound;
    size_t touch_bound = kCollectorBufferBound;
    CollectorConfig config;
    LoopPacing pacing = LoopPacing::real();

    // The current run's counters as the loop last published them (after each
    // step and tick); for tests and the benchmark.
    LoopCounters counters() const;
    void publish(const LoopCounters& c);

    // Tests: the next tick of the loop breaks an invariant (throws).
    std::atomic<bool> fault_at_next_tick{false};

  private:
    std::atomic<uint64_t> motor_ok_{0}, motor_errors_{0}, touch_ok_{0}, touch_errors_{0}, ticks_{0},
        late_ticks_{0};
};

// Microseconds per tick at `frequency` Hz: 1 s for 0 and 1, 0 above 1 MHz.
std::chrono::microseconds tick_period(uint32_t frequency);

// The sampling loop; returns once `running` is false at the start of a tick.
// Runs every step on the executor it is awaited on.
asio::awaitable<void> run_collector(std::shared_ptr<CollectorCore> core);

// Runs the loop to completion on the calling thread (an io_context of its own
// receives every completion, so no step runs elsewhere). False when the loop
// ended by a fault instead of returning; no exception escapes (only the
// system's forced unwinding of the thread passes through).
bool run_collector_here(const std::shared_ptr<CollectorCore>& core);

}  // namespace talu7
