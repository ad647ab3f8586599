// Round trip of the bulk motor status read (111 input registers from 2030)
// against the simulated hand over a pseudo-terminal: through our device
// context and RTU client, and through libmodbus on the same simulator in the
// same run. Ends with the ratio of the two mean times (ours / libmodbus).
//
// A paired run gives the steadier figure: one thread takes turns with a read
// of each, so that the machine's drift falls on both alike, and with a third
// read as the floor of any client on Asio's reactor: the request written
// and the reply read, with nothing checked and no deadline.
//
// Both sides open their port at 115200 bit/s: libmodbus takes only the
// classic termios rates, and a pseudo-terminal ignores the rate anyway, so the
// figures compare software overhead, not line time.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <modbus/modbus.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "modbus/device_ctx.hpp"
#include "modbus/rtu_frame.hpp"
#include "serial/base.hpp"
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
    sim::PtyServer floor{hand};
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

modbus_t* open_libmodbus(benchmark::State& state) {
    modbus_t* mb = modbus_new_rtu(simulator().theirs.path().c_str(), kBaudRate, 'N', 8, 1);
    if (mb == nullptr || modbus_set_slave(mb, kSlave) != 0 || modbus_connect(mb) != 0) {
        state.SkipWithError(modbus_strerror(errno));
        if (mb != nullptr) modbus_free(mb);
        return nullptr;
    }
    modbus_set_response_timeout(mb, 0, 100'000);
    return mb;
}

void close_libmodbus(modbus_t* mb) {
    modbus_close(mb);
    modbus_free(mb);
}

bool libmodbus_read(benchmark::State& state, modbus_t* mb) {
    uint16_t values[kCount];
    if (modbus_read_input_registers(mb, kAddress, kCount, values) != kCount) {
        state.SkipWithError(modbus_strerror(errno));
        return false;
    }
    benchmark::DoNotOptimize(values);
    return true;
}

void BM_LibmodbusRead111(benchmark::State& state) {
    modbus_t* mb = open_libmodbus(state);
    if (mb == nullptr) return;
    for (auto _ : state) {
        if (!libmodbus_read(state, mb)) break;
    }
    close_libmodbus(mb);
}
BENCHMARK(BM_LibmodbusRead111)->UseRealTime();

// The floor: the request written, then the reply read until it is all there.
struct BareClient {
    asio::posix::stream_descriptor port;
    std::vector<uint8_t> request;
    std::array<uint8_t, 256> reply{};
};

constexpr size_t kReplySize = 5 + 2 * kCount;

asio::awaitable<bool> bare_read(BareClient& bare) {
    if (::write(bare.port.native_handle(), bare.request.data(), bare.request.size()) !=
        static_cast<ssize_t>(bare.request.size())) {
        co_return false;
    }
    for (size_t got = 0; got < kReplySize;) {
        got += co_await bare.port.async_read_some(
            asio::buffer(bare.reply.data() + got, bare.reply.size() - got), asio::use_awaitable);
    }
    co_return true;
}

// Our context and the floor run on an io_context that this thread drives;
// libmodbus blocks it. Each iteration reads once with each, in an order that
// turns every iteration. The counters are each side's mean time per read and
// the ratios to libmodbus's.
asio::awaitable<void> paired_loop(benchmark::State& state, DeviceContext& ctx, modbus_t* mb,
                                  BareClient& bare) {
    using Clock = std::chrono::steady_clock;
    std::array<Clock::duration, 3> spent{};  // ours, libmodbus, the floor
    size_t turn = 0;
    for (auto _ : state) {
        for (size_t step = 0; step < spent.size(); ++step) {
            const size_t side = (turn + step) % spent.size();
            const auto start = Clock::now();
            if (side == 0) {
                auto values = co_await ctx.read_input_registers(kSlave, kAddress, kCount);
                if (!values || values->size() != kCount) {
                    state.SkipWithError(values ? "short read" : values.error().message().c_str());
                    co_return;
                }
                benchmark::DoNotOptimize(values->data());
            } else if (side == 1) {
                if (!libmodbus_read(state, mb)) co_return;
            } else if (!co_await bare_read(bare)) {
                state.SkipWithError("the floor's write failed");
                co_return;
            }
            spent[side] += Clock::now() - start;
        }
        turn = (turn + 1) % spent.size();
    }
    const double reads = static_cast<double>(state.iterations());
    const auto us = [reads](Clock::duration d) {
        return std::chrono::duration<double, std::micro>(d).count() / reads;
    };
    state.counters["ours_us"] = us(spent[0]);
    state.counters["libmodbus_us"] = us(spent[1]);
    state.counters["ratio"] = us(spent[0]) / us(spent[1]);
    state.counters["floor_ratio"] = us(spent[2]) / us(spent[1]);
}

void BM_PairedRead111(benchmark::State& state) {
    asio::io_context io;
    auto ctx = DeviceContext::open(io.get_executor(), simulator().ours.path(), kBaudRate, kSlave);
    auto port = open_serial_port(io.get_executor(), simulator().floor.path(), kBaudRate);
    auto request = encode_rtu_request(ReadInputRegisters{kAddress, kCount}, kSlave);
    if (!ctx || !port || !request) {
        state.SkipWithError(!ctx ? ctx.error().message().c_str() : "the floor's port failed");
        return;
    }
    modbus_t* mb = open_libmodbus(state);
    if (mb == nullptr) return;
    BareClient bare{std::move(*port), std::move(*request)};
    asio::co_spawn(io, paired_loop(state, *ctx, mb, bare), asio::detached);
    io.run();
    close_libmodbus(mb);
}
BENCHMARK(BM_PairedRead111)->UseRealTime();

// The console output plus the mean of each benchmark's real time and
// counters: the mean aggregate when repetitions report one, else the average
// of the runs.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const bool aggregate = run.run_type == Run::RT_Aggregate;
            if (aggregate && run.aggregate_name != "mean") continue;
            auto& of_benchmark = means_[run.run_name.function_name];
            of_benchmark["time"].add(run.GetAdjustedRealTime(), aggregate);
            for (const auto& [name, counter] : run.counters) {
                of_benchmark[name].add(counter.value, aggregate);
            }
        }
    }
    // The mean of "time" or of a counter; 0 when the benchmark did not run.
    double mean(const std::string& benchmark, const std::string& quantity = "time") const {
        auto it = means_.find(benchmark);
        if (it == means_.end()) return 0.0;
        auto q = it->second.find(quantity);
        return q == it->second.end() ? 0.0 : q->second.value();
    }

  private:
    struct Mean {
        double aggregate = 0;
        double sum = 0;
        int runs = 0;
        void add(double v, bool is_aggregate) {
            if (is_aggregate) {
                aggregate = v;
            } else {
                sum += v;
                ++runs;
            }
        }
        double value() const { return aggregate > 0 ? aggregate : runs > 0 ? sum / runs : 0.0; }
    };
    std::map<std::string, std::map<std::string, Mean>> means_;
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
    if (const double paired = reporter.mean("BM_PairedRead111", "ratio"); paired > 0) {
        fmt::print(
            "paired on one thread, ours/libmodbus: {:.3f}; the floor on Asio's reactor: {:.3f}\n",
            paired, reporter.mean("BM_PairedRead111", "floor_ratio"));
    }
    return 0;
}
