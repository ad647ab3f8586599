// Costs of the two CAN FD adapter drivers against the simulated hand:
//  - one exchange (transmit + matching receive) through the USB adapter
//    driver on its fake adapter without latency, beside the same exchange
//    through the simulator's bare CAN FD handlers (the floor: no driver);
//  - the same exchange as a device context's read awaited on a runtime, which
//    runs it on a blocking thread so that the runtime's workers stay free
//    (against the floor above: the cost of the hop);
//  - the 111-register input read (four exchanges) over the ZQWL simulator on
//    a pseudo-terminal, whose median shows whether a 10 ms read timeout is
//    ever waited out while the reply is already there;
//  - the CPU share of a receive that waits for a silent slave (both drivers;
//    the USB fake sleeps its read timeouts like a real adapter).
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "can/dornalo.hpp"
#include "can/zqwl.hpp"
#include "modbus/canfd_ctx.hpp"
#include "modbus/device_ctx.hpp"
#include "sim/canfd_front.hpp"
#include "sim/fake_usb.hpp"
#include "sim/zqwl_sim.hpp"
#include "utils/runtime.hpp"

using namespace talu7;

namespace {

constexpr uint8_t kSlave = 1;
constexpr uint8_t kMaster = 1;

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Reads `count` input registers per iteration with `read`; reports the median
// and the slowest read in microseconds.
template <class Read>
void read_loop(benchmark::State& state, uint16_t count, Read read) {
    std::vector<double> us;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto values = read(count);
        us.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                .count());
        if (!values) {
            state.SkipWithError(values.error().message().c_str());
            break;
        }
        benchmark::DoNotOptimize(values->data());
    }
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["max_us"] = us.back();
}

// The exchanges alone, on the calling thread.
void read_loop(benchmark::State& state, uint16_t count) {
    read_loop(state, count,
              [](uint16_t n) { return canfd_read_registers(kMaster, kSlave, false, 2030, n); });
}

void BM_ExchangeBareHandlers(benchmark::State& state) {
    sim::SimHand hand{{kSlave}};
    sim::CanFdFront front(hand);
    sim::CanFdFrontInstaller installed(front);
    read_loop(state, 1);
}

void BM_ContextReadBareHandlers(benchmark::State& state) {
    static Runtime& rt = *new Runtime("bench", 2);  // kept: results come back from other threads
    sim::SimHand hand{{kSlave}};
    sim::CanFdFront front(hand);
    sim::CanFdFrontInstaller installed(front);
    auto ctx = *DeviceContext::create(OrvikProtocolType::CanFd, kMaster);
    read_loop(state, 1,
              [&](uint16_t n) { return block_on(rt, ctx.read_input_registers(kSlave, 2030, n)); });
}

void BM_ExchangeUsbDriver(benchmark::State& state) {
    sim::SimHand hand{{kSlave}};
    auto fake = sim::FakeUsbAdapter::install(hand);
    if (!dornalo::init_canfd(0, 1'000'000, 5'000'000)) state.SkipWithError("start failed");
    read_loop(state, 1);
    dornalo::close();
    sim::FakeUsbAdapter::uninstall();
}

void BM_ZqwlRead111(benchmark::State& state) {
    sim::SimHand hand{{kSlave}};
    sim::ZqwlSim adapter(hand);
    if (!zqwl::init_canfd(adapter.path(), 1'000'000, 5'000'000))
        state.SkipWithError("start failed");
    read_loop(state, 111);
    zqwl::close();
    clear_all_transport_slots();
}

// One receive that runs out of attempts; reports the calling thread's CPU
// time as a share of the wall time it took.
template <class Receive>
void silent_receive(benchmark::State& state, Receive receive) {
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = thread_cpu_seconds();
        benchmark::DoNotOptimize(receive());
        cpu += thread_cpu_seconds() - c0;
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    state.counters["cpu_share"] = wall > 0 ? cpu / wall : 0;
}

void BM_SilentReceiveZqwl(benchmark::State& state) {
    sim::SimHand hand{{kSlave}};
    sim::ZqwlSim adapter(hand);
    adapter.set_silent(true);
    if (!zqwl::init_canfd(adapter.path(), 1'000'000, 5'000'000))
        state.SkipWithError("start failed");
    silent_receive(state, [] { return zqwl::canfd_rx(kSlave, 0x010108); });
    zqwl::close();
    clear_all_transport_slots();
}

void BM_SilentReceiveUsb(benchmark::State& state) {
    sim::SimHand hand{{kSlave}};
    auto fake = sim::FakeUsbAdapter::install(hand);
    fake->set_real_timeouts(true);
    if (!dornalo::init_canfd(0, 1'000'000, 5'000'000)) state.SkipWithError("start failed");
    silent_receive(state, [] { return dornalo::canfd_rx(0, kSlave, 0x010108); });
    dornalo::close();
    sim::FakeUsbAdapter::uninstall();
}

}  // namespace

BENCHMARK(BM_ExchangeBareHandlers)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ContextReadBareHandlers)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ExchangeUsbDriver)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ZqwlRead111)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_SilentReceiveZqwl)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SilentReceiveUsb)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

BENCHMARK_MAIN();
