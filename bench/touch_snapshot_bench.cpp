// Touch snapshots (get_all_touch_data) against the simulated hand over a
// pseudo-terminal, per path: Matrix with the enable mask and the point counts
// cached, Pressure tactile arrays, Pressure force summary. Beside each, the
// same register requests issued one by one through the device context in the
// same run; the ratio of the two is the snapshot's own cost.
//
//     touch_snapshot_bench [snapshots per round, default 50] [rounds, default 31]
//
// Rounds alternate snapshot and raw requests; the median round of each is
// reported, and the median of the per-pair ratios. Goals: a cached Matrix snapshot takes at most
// six requests, and every path costs at most 10% more than its raw requests.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "modbus/device_ctx.hpp"
#include "orvik/api/talu7_touch.hpp"
#include "sim/pty_server.hpp"
#include "sim/touch_model.hpp"
#include "utils/runtime.hpp"

using namespace talu7;

namespace {

constexpr uint8_t kSlave = 1;
constexpr uint32_t kBaudRate = 115200;  // a pseudo-terminal ignores the rate

using Step = std::function<asio::awaitable<bool>(DeviceContext&)>;

struct Read {
    bool holding;
    uint16_t address;
    uint16_t count;
};

// The raw requests of one snapshot, one after another; false on a failed read.
Step raw_reads(std::vector<Read> reads) {
    return [reads = std::move(reads)](DeviceContext& ctx) -> asio::awaitable<bool> {
        for (const Read& r : reads) {
            // No co_await inside a conditional expression: GCC 12 miscompiles it.
            Result<std::vector<uint16_t>> values = fail("not read");
            if (r.holding) {
                values =
                    co_await ctx.read_holding_registers_without_retry(kSlave, r.address, r.count);
            } else {
                values = co_await ctx.read_input_registers(kSlave, r.address, r.count);
            }
            if (!values || values->size() != r.count) co_return false;
        }
        co_return true;
    };
}

asio::awaitable<bool> snapshot(DeviceContext& ctx) {
    auto data = co_await get_all_touch_data(ctx, kSlave);
    co_return data && data->modules.size() == kTouchModuleCount;
}

// Seconds per step over `n` steps, run as one task as a caller on the runtime
// would; `failed` counts the steps with a failed read (a loaded machine can
// make an attempt miss its deadline).
asio::awaitable<double> time_steps(DeviceContext& ctx, const Step& step, int n, int& failed) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
        if (!co_await step(ctx)) ++failed;
    }
    co_return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / n;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Path {
    const char* name;
    std::function<void(DeviceContext&)> prepare;  // vendor and cached mode or caches
    std::vector<Read> raw;
};

std::vector<Path> paths() {
    std::vector<Read> matrix;
    for (uint16_t pair = 0; pair < 5; ++pair) {
        matrix.push_back({true, static_cast<uint16_t>(5240 + 120 * pair), 76});
    }
    matrix.push_back({true, 5840, 16});
    std::vector<Read> tactile;
    for (uint8_t m = 0; m < kTouchModuleCount; ++m) {
        tactile.push_back({false, kPressureArrayAddresses[m], kPressureArrayLengths[m]});
    }
    auto pressure = [](uint8_t mode) {
        return [mode](DeviceContext& ctx) {
            ctx.set_slave_touch_vendor(kSlave, static_cast<uint8_t>(TouchVendor::Pressure));
            ctx.set_slave_touch_data_mode(kSlave, mode);
        };
    };
    return {
        {"matrix, cached mask and counts",
         [](DeviceContext& ctx) {
             ctx.set_slave_touch_vendor(kSlave, static_cast<uint8_t>(TouchVendor::Matrix));
         },
         matrix},
        {"pressure, tactile arrays", pressure(0), tactile},
        {"pressure, force summary", pressure(1), {{false, 4100, 42}}},
    };
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 31;

    sim::SimHand hand{{kSlave}};
    sim::load_pressure_touch(hand, kSlave);
    sim::load_matrix_touch(hand, kSlave);
    sim::PtyServer server{hand};
    Runtime runtime("bench-worker", 1);
    auto ctx = DeviceContext::open(runtime.executor(), server.path(), kBaudRate, kSlave);
    if (!ctx) {
        fmt::print(stderr, "cannot open {}: {}\n", server.path(), ctx.error().message());
        return 1;
    }

    bool goals_met = true;
    for (const Path& path : paths()) {
        path.prepare(*ctx);
        block_on(runtime, snapshot(*ctx));  // warm-up; fills the Matrix caches
        hand.clear_requests();
        block_on(runtime, snapshot(*ctx));
        const size_t requests = hand.requests().size();

        std::vector<double> ours, raw, ratios;
        int failed = 0;
        const Step raw_step = raw_reads(path.raw);
        for (int r = 0; r < rounds; ++r) {
            ours.push_back(block_on(runtime, time_steps(*ctx, snapshot, n, failed)));
            raw.push_back(block_on(runtime, time_steps(*ctx, raw_step, n, failed)));
            // Paired rounds: a busy machine slows both sides of a pair alike.
            ratios.push_back(ours.back() / raw.back());
            hand.clear_requests();
        }
        const double t_ours = median(ours), t_raw = median(raw);
        const double ratio = median(ratios);
        const bool met = ratio <= 1.10 && requests <= path.raw.size();
        goals_met = goals_met && met;
        fmt::print(
            "{:32} {:8.0f} snapshots/s ({:7.1f} us), {:2} requests per snapshot; raw requests "
            "{:7.1f} us; ratio {:.3f} {}{}\n",
            path.name, 1.0 / t_ours, t_ours * 1e6, requests, t_raw * 1e6, ratio,
            met ? "met" : "MISSED",
            failed > 0 ? fmt::format(" ({} steps with a failed read)", failed) : "");
    }
    fmt::print("goals (matrix <= 6 requests, every path <= 1.10x raw): {}\n",
               goals_met ? "met" : "MISSED");
    return 0;
}
