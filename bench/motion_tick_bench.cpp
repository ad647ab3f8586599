// Tick timing of hand moves against the simulated hand on a pseudo-terminal,
// with collision protection enabled (telemetry reused while younger than
// 50 ms): for dt = 10, 5, 2 and 1 ms, one move of 2 s each. From the
// simulator's command log (the arrival of every hand block) it reports the
// achieved tick rate beside 1/dt, the lateness of each tick against the
// start + period x k grid (p50, p99, max) and the slots skipped.
//
//   motion_tick_bench [SECONDS] [--no-protection]   (default 2 s per setting)
//
// --no-protection runs the same moves with collision protection off, so the
// cost of the telemetry reads shows beside them.
//
// Run it on an idle machine: a loaded one delays the ticks' timers.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "modbus/device_ctx.hpp"
#include "orvik/api/talu7_trajectory.hpp"
#include "sim/joint_dynamics.hpp"
#include "sim/pty_server.hpp"
#include "sim/sim_hand.hpp"
#include "utils/runtime.hpp"

using namespace talu7;

namespace {

constexpr uint8_t kSlave = 1;

struct Figures {
    double dt_ms = 0;
    size_t ticks = 0;
    double achieved_hz = 0;
    double p50_ms = 0, p99_ms = 0, max_ms = 0;
    uint64_t skipped = 0;
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t at = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
    return v[std::min(at, v.size() - 1)];
}

Figures run_setting(Runtime& rt, float dt, float seconds, bool protection) {
    sim::SimHand hand({kSlave});
    sim::JointDynamics dynamics(hand);
    sim::PtyServer pty(hand);
    auto opened = DeviceContext::open(rt.executor(), pty.path(), 5'000'000, kSlave);
    if (!opened) {
        fmt::print(stderr, "cannot open {}: {}\n", pty.path(), opened.error().chain());
        std::exit(1);
    }
    auto shared = make_shared_context(std::move(*opened));
    auto& config = shared->value.collision_config[kSlave];
    config.enable = protection;
    config.source = static_cast<uint8_t>(CollisionDetectionSource::Hybrid);
    config.max_cached_status_age_ms = 50;

    std::vector<float> targets(21, 10.0f);
    auto result =
        block_on(rt, move_hand_and_wait(shared, kSlave, targets, seconds, dt, 1.0f, 0.1f));
    if (!result) {
        fmt::print(stderr, "move failed: {}\n", result.error().chain());
        std::exit(1);
    }
    auto records = dynamics.commands_to(1100);
    if (records.size() < 2) return {};
    records.pop_back();  // the final hold is not a tick
    // Every command reaches the hand some transport time after its tick
    // began, and no tick runs early. The grid is therefore anchored where the
    // arrivals cluster: the arrival offsets modulo the period are searched for
    // the start of the densest twentieth of a period, and each tick's
    // lateness is its offset past that anchor (a tick later than a whole
    // period counts as a skipped slot).
    const auto t0 = records.front().at;
    const double period_ms = static_cast<double>(tick_period_us(dt)) / 1000.0;
    std::vector<double> arrivals, offsets;
    for (const auto& r : records) {
        const double at_ms = std::chrono::duration<double, std::milli>(r.at - t0).count();
        arrivals.push_back(at_ms);
        offsets.push_back(at_ms - period_ms * std::floor(at_ms / period_ms));
    }
    const auto past = [&](double offset, double anchor) {
        const double d = offset - anchor;
        return d < 0 ? d + period_ms : d;
    };
    double anchor = 0.0;
    size_t densest = 0;
    for (double candidate : offsets) {
        size_t n = 0;
        for (double o : offsets) n += past(o, candidate) < period_ms / 20;
        if (n > densest) densest = n, anchor = candidate;
    }
    Figures f;
    f.dt_ms = dt * 1000.0;
    std::vector<double> lateness;
    int64_t previous_slot = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        const double late = past(offsets[i], anchor);
        lateness.push_back(late);
        const int64_t slot = std::llround((arrivals[i] - anchor - late) / period_ms);
        if (i > 0 && slot > previous_slot + 1) {
            f.skipped += static_cast<uint64_t>(slot - previous_slot - 1);
        }
        previous_slot = slot;
    }
    const double span_s =
        std::chrono::duration<double>(records.back().at - t0).count() + period_ms / 1000.0;
    f.ticks = records.size();
    f.achieved_hz = static_cast<double>(records.size()) / span_s;
    f.p50_ms = percentile(lateness, 0.50);
    f.p99_ms = percentile(lateness, 0.99);
    f.max_ms = *std::max_element(lateness.begin(), lateness.end());
    shared.reset();
    pty.stop();
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    const float seconds = argc > 1 ? std::strtof(argv[1], nullptr) : 2.0f;
    const bool protection = !(argc > 2 && std::string(argv[2]) == "--no-protection");
    Runtime rt("bench-rt", 2);
    fmt::print("{:>7} {:>8} {:>11} {:>9} {:>9} {:>9} {:>9} {:>8}\n", "dt ms", "ticks",
               "achieved Hz", "1/dt Hz", "late p50", "late p99", "late max", "skipped");
    for (float dt : {0.010f, 0.005f, 0.002f, 0.001f}) {
        const Figures f = run_setting(rt, dt, seconds, protection);
        fmt::print("{:>7.1f} {:>8} {:>11.1f} {:>9.1f} {:>8.3f}m {:>8.3f}m {:>8.3f}m {:>8}\n",
                   f.dt_ms, f.ticks, f.achieved_hz, 1.0 / dt, f.p50_ms, f.p99_ms, f.max_ms,
                   f.skipped);
    }
    rt.shutdown();
    return 0;
}
