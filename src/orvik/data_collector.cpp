#include "orvik/data_collector.hpp"

#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "orvik/api/talu7_motor_status.hpp"
#include "orvik/api/talu7_touch.hpp"
#include "utils/forced_unwind.hpp"
#include "utils/logging.hpp"
#include "utils/runtime.hpp"

namespace talu7 {

namespace {

// A skipped or discarded sample; neither counts as a failure nor is logged.
constexpr const char* kStopped = "Collector stopped";
constexpr const char* kBusy = "Collector skipped: context busy";

constexpr uint64_t kWarnEvery = 100;    // failures of one kind per Warn record
constexpr uint64_t kStatsEvery = 1000;  // ticks per statistics record

// One sample: try the context lock (never wait for it), read with it held,
// release it, then push. A stop seen at any point discards the sample.
template <class T>
asio::awaitable<Result<void>> sample_into(CollectorCore& core, SharedBuffer<T>& buffer,
                                          size_t bound,
                                          asio::awaitable<Result<T>> (*read)(DeviceContext&,
                                                                             uint8_t)) {
    if (!core.running.load(std::memory_order_acquire)) co_return fail(kStopped);
    std::optional<AsyncMutex::Guard> guard = core.context->mutex.try_lock();
    if (!guard) co_return fail(kBusy);
    if (!core.running.load(std::memory_order_acquire)) co_return fail(kStopped);
    Result<T> record = co_await read(core.context->value, core.config.slave_id);
    guard->release();  // before the push: never the context and a buffer lock at once
    if (!record) co_return fail(std::move(record).error());
    if (!core.running.load(std::memory_order_acquire)) co_return fail(kStopped);
    buffer.push(std::move(*record), bound);
    co_return ok();
}

// Counts a step's outcome. Failures are matched on their outermost message.
void count_step(const Result<void>& outcome, uint64_t& ok_count, uint64_t& errors,
                const char* kind) {
    if (outcome) {
        ++ok_count;
        return;
    }
    const std::string& text = outcome.error().message();
    if (text.find(kStopped) != std::string::npos || text.find("context busy") != std::string::npos)
        return;
    if (errors % kWarnEvery == 0) {
        T7_WARN(kDataCollectorTarget, "Talu7 {} collection error: {}", kind, text);
    }
    ++errors;
}

}  // namespace

LoopPacing LoopPacing::real() {
    return LoopPacing{
        [] { return std::chrono::steady_clock::now(); },
        [](Instant deadline) {
            // The steady clock is CLOCK_MONOTONIC: sleep to the absolute time,
            // so an interruption or a late wake-up costs nothing further.
            const auto ns =
                std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch())
                    .count();
            timespec at{static_cast<time_t>(ns / 1'000'000'000),
                        static_cast<long>(ns % 1'000'000'000)};
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
            }
        },
    };
}

CollectorCore::CollectorCore(SharedDeviceContext ctx, CollectorBuffers b, CollectorConfig c)
    : context(std::move(ctx)),
      motor_frequency(c.motor_frequency),
      touch_frequency(c.touch_frequency),
      buffers(std::move(b)),
      config(c) {}

LoopCounters CollectorCore::counters() const {
    constexpr auto r = std::memory_order_relaxed;
    return LoopCounters{motor_ok_.load(r),     motor_errors_.load(r), touch_ok_.load(r),
                        touch_errors_.load(r), ticks_.load(r),        late_ticks_.load(r)};
}

void CollectorCore::publish(const LoopCounters& c) {
    constexpr auto r = std::memory_order_relaxed;
    motor_ok_.store(c.motor_ok, r);
    motor_errors_.store(c.motor_errors, r);
    touch_ok_.store(c.touch_ok, r);
    touch_errors_.store(c.touch_errors, r);
    late_ticks_.store(c.late_ticks, r);
    ticks_.store(c.ticks, std::memory_order_release);
}

std::chrono::microseconds tick_period(uint32_t frequency) {
    return std::chrono::microseconds(1'000'000 / std::max<uint32_t>(frequency, 1));
}

asio::awaitable<void> run_collector(std::shared_ptr<CollectorCore> core) {
    const CollectorConfig& config = core->config;
    T7_INFO(kDataCollectorTarget,
            "data collector started: slave_id={}, motor_frequency={}Hz, touch_frequency={}Hz",
            config.slave_id, config.motor_frequency, config.touch_frequency);
    LoopCounters c;
    core->publish(c);
    // Each tick begins at the previous one's deadline, so a sleep's overshoot
    // is absorbed by the next sleep instead of lengthening every period.
    Instant tick_start = core->pacing.now();
    while (core->running.load(std::memory_order_acquire)) {
        if (core->fault_at_next_tick.exchange(false)) {
            throw std::logic_error("collector fault injected by a test");
        }
        if (core->motor_frequency.load() != 0) {
            auto outcome = co_await sample_into(*core, core->buffers.motor, core->motor_bound,
                                                &read_motor_status_bulk);
            count_step(outcome, c.motor_ok, c.motor_errors, "motor");
        }
        const uint32_t touch = core->touch_frequency.load();
        if (core->buffers.touch && touch != 0) {
            const uint32_t motor = core->motor_frequency.load();
            if (motor == 0 || c.ticks % std::max<uint64_t>(motor / touch, 1) == 0) {
                auto outcome = co_await sample_into(*core, *core->buffers.touch, core->touch_bound,
                                                    &get_all_touch_data);
                count_step(outcome, c.touch_ok, c.touch_errors, "touch");
            }
        }
        ++c.ticks;
        if (c.ticks % kStatsEvery == 0 && config.enable_stats) {
            T7_DEBUG(kDataCollectorTarget,
                     "Talu7 collector stats: motor ok/errors={}/{}, touch ok/errors={}/{}",
                     c.motor_ok, c.motor_errors, c.touch_ok, c.touch_errors);
        }
        // Paced from the tick's start; an overrun is not made up later: the
        // next tick starts now, without a burst.
        const auto period =
            tick_period(std::max(core->motor_frequency.load(), core->touch_frequency.load()));
        const Instant deadline = tick_start + period;
        const Instant done = core->pacing.now();
        if (done < deadline) {
            core->publish(c);
            core->pacing.sleep_until(deadline);
            // A wake-up later than half a period (a thread held off the CPU,
            // say) re-anchors the grid instead of shortening the next tick.
            const Instant woke = core->pacing.now();
            tick_start = woke - deadline > period / 2 ? woke : deadline;
        } else {
            if (period.count() > 0) ++c.late_ticks;
            core->publish(c);
            tick_start = done;
        }
    }
    T7_INFO(kDataCollectorTarget, "Talu7 data collector stopped");
}

T7_CATCHES_FORCED_UNWIND bool run_collector_here(const std::shared_ptr<CollectorCore>& core) {
    try {
        // The default timer slack (50 us) would make every wake-up late by
        // that much; the grid absorbs it, but each tick would still jitter.
        prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        // Work the loop spawns lands on the collector runtime; the loop itself
        // and every completion it awaits run here.
        RuntimeScope scope(&collector_runtime());
        asio::io_context io(1);
        std::exception_ptr failure;
        bool returned = false;
        asio::co_spawn(io, run_collector(core), [&](std::exception_ptr e) {
            failure = std::move(e);
            returned = !failure;
            // The loop is over: no deadline the link withdrew may hold the
            // thread until its timer would have fired.
            io.stop();
        });
        io.run();
        return returned;
    } catch (const abi::__forced_unwind&) {
        throw;  // the thread is being ended by the system: let it go
    } catch (...) {
        return false;
    }
}

}  // namespace talu7
