// Tick timing of hand moves against the simulated hand on a pseudo-terminal,
// with and without collision protection (telemetry reused while younger than
// 50 ms): for dt = 10, 5, 2 and 1 ms, one move of 2 s each. Every tick is
// taken from the move itself (its start instant and the grid slot it began
// in, through the tick observer): the achieved tick rate beside 1/dt, each
// tick's lateness past its slot's instant start + k x period (p50, p99, max),
// the slots skipped (where k jumps by more than one) and the ticks that ran
// again in a slot already served (a flooded grid; never expected).
//
//   motion_tick_bench [SECONDS] [--no-protection | --protection]
//                                  (default 2 s per setting, both modes)
//
// Run it on an idle machine: a loaded one delays the ticks' timers.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "modbus/device_ctx.hpp"
#include "orvik/api/talu7_trajectory_moves.hpp"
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
    uint64_t repeated = 0;
    bool consistent = false;  // ticks - repeated + skipped == slots spanned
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

    std::mutex m;
    std::vector<MoveTick> ticks;
    ticks.reserve(static_cast<size_t>(seconds / dt) + 16);
    set_move_tick_observer_for_testing([&](const MoveTick& tick) {
        std::lock_guard lock(m);
        ticks.push_back(tick);
    });
    std::vector<float> targets(21, 10.0f);
    auto result =
        block_on(rt, move_hand_and_wait(shared, kSlave, targets, seconds, dt, 1.0f, 0.1f));
    set_move_tick_observer_for_testing(nullptr);
    if (!result) {
        fmt::print(stderr, "move failed: {}\n", result.error().chain());
        std::exit(1);
    }
    shared.reset();
    pty.stop();
    if (ticks.size() < 2) return {};

    Figures f;
    f.dt_ms = dt * 1000.0;
    f.ticks = ticks.size();
    std::vector<double> lateness;
    for (size_t i = 0; i < ticks.size(); ++i) {
        const MoveTick& t = ticks[i];
        const auto slot_at = t.grid_start + std::chrono::microseconds(t.slot * t.period_us);
        lateness.push_back(std::chrono::duration<double, std::milli>(t.at - slot_at).count());
        if (i == 0) continue;
        const uint64_t previous = ticks[i - 1].slot;
        if (t.slot == previous) ++f.repeated;
        if (t.slot > previous + 1) f.skipped += t.slot - previous - 1;
    }
    const uint64_t spanned = ticks.back().slot - ticks.front().slot + 1;
    f.consistent = f.ticks - f.repeated + f.skipped == spanned;
    const double span_s = std::chrono::duration<double>(ticks.back().at - ticks.front().at).count();
    f.achieved_hz = static_cast<double>(ticks.size() - 1) / span_s;
    f.p50_ms = percentile(lateness, 0.50);
    f.p99_ms = percentile(lateness, 0.99);
    f.max_ms = *std::max_element(lateness.begin(), lateness.end());
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    const float seconds = argc > 1 ? std::strtof(argv[1], nullptr) : 2.0f;
    const std::string mode = argc > 2 ? argv[2] : "";
    std::vector<bool> modes = {true, false};
    if (mode == "--no-protection") modes = {false};
    if (mode == "--protection") modes = {true};
    Runtime rt("bench-rt", 2);
    fmt::print("{:>10} {:>6} {:>6} {:>11} {:>8} {:>9} {:>9} {:>9} {:>7} {:>8} {:>5}\n",
               "protection", "dt ms", "ticks", "achieved Hz", "of 1/dt", "late p50", "late p99",
               "late max", "skipped", "repeated", "check");
    for (bool protection : modes) {
        for (float dt : {0.010f, 0.005f, 0.002f, 0.001f}) {
            const Figures f = run_setting(rt, dt, seconds, protection);
            fmt::print(
                "{:>10} {:>6.1f} {:>6} {:>11.1f} {:>7.2f}% {:>8.3f}m {:>8.3f}m {:>8.3f}m {:>7} "
                "{:>8} {:>5}\n",
                protection ? "on" : "off", f.dt_ms, f.ticks, f.achieved_hz,
                100.0 * f.achieved_hz * dt, f.p50_ms, f.p99_ms, f.max_ms, f.skipped, f.repeated,
                f.consistent ? "ok" : "BAD");
        }
    }
    rt.shutdown();
    return 0;
}
