// Round trip of the bulk motor status read (111 input registers from 2030)
// against the simulated hand over a pseudo-terminal: through our device
// context and RTU client, and through libmodbus on the same simulator in the
// same run. Ends with the ratio of the two mean times (ours / libmodbus).
//
// Both sides open their port at 115200 bit/s: libmodbus takes only the
// classic termios rates, and a pseudo-terminal ignores the rate anyway, so the
// figures compare software overhead, not line time.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <modbus/modbus.h>

#include <map>
#include <string>
#include <vector>

#include "modbus/device_ctx.hpp"
#include "sim/pty_server.hpp"
#include "utils/runtime.hpp"

using namespace talu7;

namespace {

constexpr uint8_t kSlave = 1;
constexpr uint16_t kAddress = 2030;
constexpr uint16_t kCount = 111;
constexpr uint32_t kBaudRate = 115200;

// One simulated hand, one pseudo-terminal per client (each opens its port
// for exclusive use).
struct Simulator {
    Simulator() {
        std::vector<uint16_t> status(kCount);
        for (size_t i = 0; i < status.size(); ++i) status[i] = static_cast<uint16_t>(i * 3);
        hand.set_input(kSlave, kAddress, status);
    }
    sim::SimHand hand{{kSlave}};
    sim::PtyServer ours{hand};
    sim::PtyServer theirs{hand};
};

Simulator& simulator() {
    static Simulator* sim = new Simulator();
    return *sim;
}

asio::awaitable<void> read_loop(benchmark::State& state, DeviceContext& ctx) {
    for (auto _ : state) {
        auto values = co_await ctx.read_input_registers(kSlave, kAddress, kCount);
        if (!values || values->size() != kCount) {
            state.SkipWithError(values ? "short read" : values.error().message().c_str());
            break;
        }
        benchmark::DoNotOptimize(values->data());
    }
}

void BM_DeviceContextRead111(benchmark::State& state) {
    Runtime runtime("bench-worker", 1);
    auto ctx = DeviceContext::open(runtime.executor(), simulator().ours.path(), kBaudRate, kSlave);
    if (!ctx) {
        state.SkipWithError(ctx.error().message().c_str());
        return;
    }
    // The whole loop runs as one task, as a caller on the runtime would.
    block_on(runtime, read_loop(state, *ctx));
}
BENCHMARK(BM_DeviceContextRead111)->UseRealTime();

void BM_LibmodbusRead111(benchmark::State& state) {
    modbus_t* mb = modbus_new_rtu(simulator().theirs.path().c_str(), kBaudRate, 'N', 8, 1);
    if (mb == nullptr || modbus_set_slave(mb, kSlave) != 0 || modbus_connect(mb) != 0) {
        state.SkipWithError(modbus_strerror(errno));
        if (mb != nullptr) modbus_free(mb);
        return;
    }
    modbus_set_response_timeout(mb, 0, 100'000);
    uint16_t values[kCount];
    for (auto _ : state) {
        if (modbus_read_input_registers(mb, kAddress, kCount, values) != kCount) {
            state.SkipWithError(modbus_strerror(errno));
            break;
        }
        benchmark::DoNotOptimize(values);
    }
    modbus_close(mb);
    modbus_free(mb);
}
BENCHMARK(BM_LibmodbusRead111)->UseRealTime();

// The console output plus the mean real time of each benchmark: the mean
// aggregate when repetitions report one, else the average of the runs.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            Mean& m = means_[run.run_name.function_name];
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "mean") {
                m.aggregate = run.GetAdjustedRealTime();
            } else if (run.run_type == Run::RT_Iteration) {
                m.sum += run.GetAdjustedRealTime();
                ++m.runs;
            }
        }
    }
    double mean(const std::string& name) const {
        auto it = means_.find(name);
        if (it == means_.end()) return 0.0;
        const Mean& m = it->second;
        return m.aggregate > 0 ? m.aggregate : m.runs > 0 ? m.sum / m.runs : 0.0;
    }

  private:
    struct Mean {
        double aggregate = 0;
        double sum = 0;
        int runs = 0;
    };
    std::map<std::string, Mean> means_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const double ours = reporter.mean("BM_DeviceContextRead111");
    const double theirs = reporter.mean("BM_LibmodbusRead111");
    if (ours > 0 && theirs > 0) {
        fmt::print("ratio ours/libmodbus (111-register FC4 read): {:.2f}\n", ours / theirs);
    }
    return 0;
}
