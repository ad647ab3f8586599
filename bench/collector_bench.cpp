// The data collector against the simulated hand on a pseudo-terminal: for
// motor frequencies of 60, 200, 500 and 1000 Hz (touch at 5 Hz throughout),
// the achieved motor sampling rate beside the configured one, the late ticks
// (ended past their deadline: no sleep before the next), the collector
// thread's CPU time over the wall time of the run, how late the pacing
// sleeps end on average (the next tick absorbs that), and what the ticks
// lost beyond their period, per tick: to late wake-ups (over half a period
// late, the grid re-anchors) and to overruns (work past the deadline, not
// made up).
//
//   collector_bench [SECONDS]      (default 10 per setting)
//
// Run it on an idle machine: pacing is a sleep of the collector's thread, so
// a loaded machine lowers the rate.
#include <fmt/format.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "orvik/data_collector.hpp"
#include "sim/pty_server.hpp"
#include "sim/sim_hand.hpp"
#include "utils/runtime.hpp"

using namespace talu7;

namespace {

constexpr uint8_t kSlave = 1;
constexpr uint32_t kTouchHz = 5;

double thread_cpu_seconds(std::thread& thread) {
    clockid_t clock{};
    if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0) return -1.0;
    timespec ts{};
    if (clock_gettime(clock, &ts) != 0) return -1.0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Figures {
    uint32_t motor_hz;
    double achieved_hz;
    uint64_t ticks;
    uint64_t late;
    uint64_t errors;
    double cpu_share;
    double overshoot_us;     // mean time a pacing sleep lasted beyond its deadline
    double lost_late_us;     // per tick: lost to wake-ups late enough to re-anchor
    double lost_overrun_us;  // per tick: lost to work that overran its deadline
};

// Wraps the loop's sleep: how late each one ends, and where the grid of
// deadlines loses time (the deadlines advance by exactly one period per tick
// unless a tick re-anchors after a late wake-up or overran).
struct Pacing {
    std::mutex m;
    std::chrono::nanoseconds period{};
    int64_t overshoot_ns = 0;
    uint64_t sleeps = 0;
    int64_t lost_late_ns = 0;
    int64_t lost_overrun_ns = 0;
    std::optional<Instant> last_deadline;
    uint64_t last_ticks = 0;
    std::chrono::nanoseconds last_overshoot{};

    void reset() {
        std::lock_guard lock(m);
        overshoot_ns = 0;
        sleeps = 0;
        lost_late_ns = 0;
        lost_overrun_ns = 0;
    }
    void note(Instant deadline, Instant woke, uint64_t ticks) {
        std::lock_guard lock(m);
        if (last_deadline) {
            const auto gap =
                deadline - *last_deadline - period * static_cast<int64_t>(ticks - last_ticks);
            auto late = std::chrono::nanoseconds::zero();
            if (last_overshoot > period / 2)
                late = std::min<std::chrono::nanoseconds>(gap, last_overshoot);
            lost_late_ns += late.count();
            lost_overrun_ns += (gap - late).count();
        }
        last_overshoot = woke - deadline;
        overshoot_ns += last_overshoot.count();
        ++sleeps;
        last_deadline = deadline;
        last_ticks = ticks;
    }
};

Figures run_setting(Runtime& io, sim::SimHand& hand, uint32_t motor_hz, double seconds) {
    sim::PtyServer pty(hand);
    auto ctx = DeviceContext::open(io.executor(), pty.path(), 5'000'000, kSlave);
    if (!ctx) {
        fmt::print(stderr, "cannot open {}: {}\n", pty.path(), ctx.error().chain());
        std::exit(1);
    }
    auto core =
        std::make_shared<CollectorCore>(make_shared_context(std::move(*ctx)),
                                        CollectorBuffers{SharedBuffer<Talu7MotorStatusData>(1000),
                                                         SharedBuffer<Talu7TouchData>(1000)},
                                        CollectorConfig{motor_hz, kTouchHz, kSlave, false});
    auto pacing = std::make_shared<Pacing>();
    pacing->period = tick_period(std::max(motor_hz, kTouchHz));
    const auto real = LoopPacing::real();
    core->pacing.sleep_until = [pacing, real,
                                weak = std::weak_ptr<CollectorCore>(core)](Instant deadline) {
        real.sleep_until(deadline);
        const Instant woke = std::chrono::steady_clock::now();
        const auto c = weak.lock();
        pacing->note(deadline, woke, c ? c->counters().ticks : 0);
    };
    core->running = true;
    std::thread thread([core] { run_collector_here(core); });

    // Measured over a window that starts after the first second, so the
    // thread's start and the first reads do not count.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const LoopCounters first = core->counters();
    pacing->reset();
    const double cpu_first = thread_cpu_seconds(thread);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const LoopCounters last = core->counters();
    const double cpu_last = thread_cpu_seconds(thread);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    core->running = false;
    thread.join();

    const double ticks = static_cast<double>(last.ticks - first.ticks);
    std::lock_guard lock(pacing->m);
    return Figures{
        motor_hz,
        static_cast<double>(last.motor_ok - first.motor_ok) / wall,
        last.ticks - first.ticks,
        last.late_ticks - first.late_ticks,
        (last.motor_errors - first.motor_errors) + (last.touch_errors - first.touch_errors),
        (cpu_last - cpu_first) / wall,
        pacing->sleeps == 0
            ? 0.0
            : static_cast<double>(pacing->overshoot_ns) / 1e3 / static_cast<double>(pacing->sleeps),
        ticks == 0 ? 0.0 : static_cast<double>(pacing->lost_late_ns) / 1e3 / ticks,
        ticks == 0 ? 0.0 : static_cast<double>(pacing->lost_overrun_ns) / 1e3 / ticks};
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    if (seconds <= 0) {
        fmt::print(stderr, "usage: collector_bench [SECONDS]\n");
        return 2;
    }
    sim::SimHand hand({kSlave});
    std::vector<uint16_t> status(111);
    for (size_t i = 0; i < status.size(); ++i) status[i] = static_cast<uint16_t>(i * 7);
    hand.set_input(kSlave, 2030, status);
    hand.set_holding(kSlave, 4023, 1);  // touch as a force summary: one read per sample
    Runtime io("bench-io", 1);          // serves the serial stream, as the bridge runtime does

    fmt::print("collector on a pseudo-terminal, touch {} Hz, {} s per setting\n", kTouchHz,
               seconds);
    fmt::print("{:>9} {:>12} {:>8} {:>8} {:>7} {:>7} {:>10} {:>13} {:>13} {:>13}\n", "motor Hz",
               "achieved Hz", "of rate", "ticks", "late", "errors", "CPU share", "overshoot us",
               "lost late us", "lost overrun");
    for (uint32_t hz : {60u, 200u, 500u, 1000u}) {
        const Figures f = run_setting(io, hand, hz, seconds);
        fmt::print(
            "{:>9} {:>12.2f} {:>7.2f}% {:>8} {:>7} {:>7} {:>9.2f}% {:>13.1f} {:>13.2f} "
            "{:>13.2f}\n",
            f.motor_hz, f.achieved_hz, 100.0 * f.achieved_hz / f.motor_hz, f.ticks, f.late,
            f.errors, 100.0 * f.cpu_share, f.overshoot_us, f.lost_late_us, f.lost_overrun_us);
    }
    return 0;
}
