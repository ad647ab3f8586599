// Discovery against the simulators, one scan per iteration, wall time:
//  - finding one hand on one pseudo-terminal at 5 Mbit/s with the one-shot
//    scan's defaults (stop at the first hand, broadcast probe first),
//    identity read included; goal under 50 ms. The hand answers the
//    broadcast under 0 or under its own id, or ignores it; and the same
//    hand without the broadcast probe. `vs_goal` is the time over 50 ms.
//  - a default scan of one silent pseudo-terminal against its budget of
//    4 rates x 3 ids x 150 ms = 1.8 s (2 ids, 1.2 s, without the broadcast
//    probe), and a quick detection of one silent port against
//    4 rates x 2 ids x 200 ms = 1.6 s. `vs_budget` is the time over the budget.
//  - the CAN FD scan at each data rate on each simulated adapter (the USB
//    adapter's fake with real receive timeouts, the ZQWL simulator on a
//    pseudo-terminal): the hand found at that rate, and a silent bus. The
//    hand ignores the broadcast probe, which comes first.
//  - two hands on one CAN FD bus at 5 Mbit/s, each adapter, both answering
//    the broadcast probe under their own id (the second 20 ms after the
//    first): the whole scan, and on a context of its own the first request
//    to each hand right after a probe of slave 0 (`first_7E_ms`,
//    `first_7F_ms`; the probe's own time `probe_ms`), which pays the
//    late-reply window (about 300 ms) when nothing settles that hand's probe.
// Run: cmake -DT7_BUILD_BENCH=ON, build discovery_bench, run it alone.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "callback/callback_rs.hpp"
#include "can/dornalo.hpp"
#include "can/zqwl.hpp"
#include "modbus/device_ctx.hpp"
#include "orvik/device_scanner.hpp"
#include "orvik/quick_detect.hpp"
#include "sim/fake_usb.hpp"
#include "sim/hand_model.hpp"
#include "sim/pty_server.hpp"
#include "sim/zqwl_sim.hpp"
#include "utils/runtime.hpp"

using namespace talu7;
using namespace std::chrono_literals;

namespace {

constexpr uint8_t kHandId = 0x7E;
constexpr uint8_t kOtherHandId = 0x7F;  // the scan's other default id
constexpr uint32_t k1M = 1'000'000;
constexpr uint32_t k5M = 5'000'000;

Runtime& runtime() {
    static Runtime rt("discovery-bench", 2);
    return rt;
}

// Seconds per iteration of `scan`, which must report whether it found what it should.
template <class Scan>
double timed_scans(benchmark::State& state, Scan scan) {
    double total = 0;
    int n = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const bool as_expected = scan();
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ++n;
        if (!as_expected) {
            state.SkipWithError("the scan did not give the expected result");
            break;
        }
    }
    return n ? total / n : 0;
}

std::vector<scanner::DetectedDevice> scan(AutoDetectOptions options) {
    return block_on(runtime(),
                    run_auto_detect(std::move(options), make_stop_flag(),
                                    [](const scanner::DetectedDevice&) { return false; }));
}

// A bus on a pseudo-terminal at 5 Mbit/s, listed as the one serial port under
// a USB serial alias (the listing drops pseudo-terminal names).
struct SerialBus {
    explicit SerialBus(std::set<uint8_t> slaves)
        : hand(std::move(slaves)),
          model(hand),
          pty(hand),
          alias(std::filesystem::temp_directory_path() /
                ("usbserial-bench-" + std::to_string(::getpid()))) {
        model.set_slave_id_register(kHandId, kHandId);
        model.set_serial_number(kHandId, "DNKTR2400001");
        pty.set_line_rate(k5M);
        std::filesystem::remove(alias);
        std::filesystem::create_symlink(pty.path(), alias);
        PortInfo port;
        port.name = alias.string();  // kind unknown: kept for its "usbserial" name
        ports.emplace(std::vector<PortInfo>{port});
    }
    ~SerialBus() {
        ports.reset();
        pty.stop();
        std::filesystem::remove(alias);
    }
    sim::SimHand hand;
    sim::HandModel model;
    sim::PtyServer pty;
    std::filesystem::path alias;
    std::optional<sim::FixedPortList> ports;
};

// range(0): how the hand answers the broadcast probe (0 under 0, 1 under its
// own id, 2 not at all); 3: no broadcast probe.
void BM_FindOneHand(benchmark::State& state) {
    SerialBus bus({kHandId});
    const auto how = state.range(0);
    const sim::BroadcastPolicy policies[] = {
        sim::BroadcastPolicy::Zero, sim::BroadcastPolicy::OwnId, sim::BroadcastPolicy::Silent};
    if (how < 3) bus.hand.set_broadcast_policy(policies[how]);
    AutoDetectOptions options;
    options.stop_on_first = true;
    options.broadcast = how < 3;
    const double seconds = timed_scans(state, [&] {
        const auto found = scan(options);
        return found.size() == 1 && found[0].slave_id == kHandId && found[0].serial_number;
    });
    state.counters["vs_goal"] = seconds / 0.050;
}

// range(0): 1 with the broadcast probe (budget 1.8 s), 0 without (1.2 s).
void BM_SilentPortScan(benchmark::State& state) {
    SerialBus bus({});
    AutoDetectOptions options;
    options.stop_on_first = true;
    options.protocol = OrvikProtocolType::Modbus;
    options.broadcast = state.range(0) != 0;
    const double seconds = timed_scans(state, [&] { return scan(options).empty(); });
    state.counters["vs_budget"] = seconds / (options.broadcast ? 1.8 : 1.2);
}

void BM_SilentPortQuickDetection(benchmark::State& state) {
    SerialBus bus({});
    const double seconds = timed_scans(
        state, [&] { return !block_on(runtime(), detect_modbus_device(std::nullopt, true)); });
    state.counters["vs_budget"] = seconds / 1.6;
}

// range(0): the data rate in Mbit/s; range(1): 1 when the hand sits on the
// bus at that rate, 0 when the bus runs at another rate (silent).
AutoDetectOptions canfd_options(benchmark::State& state) {
    AutoDetectOptions options;
    options.stop_on_first = true;
    options.protocol = OrvikProtocolType::CanFd;
    options.canfd_data_baudrate = static_cast<uint32_t>(state.range(0)) * k1M;
    return options;
}

bool found_as_expected(benchmark::State& state, const std::vector<scanner::DetectedDevice>& found) {
    return state.range(1) ? found.size() == 1 && found[0].slave_id == kHandId : found.empty();
}

// The bus's data rate: the scan's rate, or 3 Mbit/s (a rate no scan tries)
// for a silent bus. The USB adapter runs its 4 Mbit/s step at 5 Mbit/s.
uint32_t bus_rate(benchmark::State& state, bool usb) {
    if (!state.range(1)) return 3 * k1M;
    const auto rate = static_cast<uint32_t>(state.range(0)) * k1M;
    return usb && rate == 4 * k1M ? k5M : rate;
}

// Hands on one CAN FD bus at arbitration 1 Mbit/s and `data_rate` behind one
// simulated adapter: the USB adapter's fake with real receive timeouts, or the
// ZQWL simulator on a pseudo-terminal, listed as the one serial port. Each
// hand's slave-id register holds its id.
class CanFdBus {
  public:
    CanFdBus(bool zqwl, std::set<uint8_t> hands, uint32_t data_rate)
        : hand_(hands), model_(hand_), data_rate_(data_rate) {
        for (const uint8_t id : hands) model_.set_slave_id_register(id, id);
        if (zqwl) {
            zqwl_.emplace(hand_);
            zqwl_->set_bus_rates(k1M, data_rate);
            ports_.emplace(std::vector<PortInfo>{sim::zqwl_port(zqwl_->path())});
        } else {
            usb_ = sim::FakeUsbAdapter::install(hand_, 1);
            usb_->set_real_timeouts(true);
            usb_->set_bus_rates(0, k1M, data_rate);
            ports_.emplace(std::vector<PortInfo>{});
        }
    }
    ~CanFdBus() {
        if (usb_) {
            dornalo::close();
            sim::FakeUsbAdapter::uninstall();
        } else {
            zqwl::close();
        }
        clear_all_transport_slots();
    }
    // The hands answer a probe of slave 0 under their own id, each after its
    // delay, and the adapter passes on every hand's answer, not the first only.
    void answer_probes_under_own_id(std::vector<sim::SimHand::BroadcastAnswer> answers) {
        hand_.set_broadcast_policy(sim::BroadcastPolicy::OwnId);
        hand_.set_broadcast_answers(std::move(answers));
        if (zqwl_) {
            zqwl_->set_broadcast_answers_later(true);
        } else {
            usb_->set_broadcast_answers_later(true);
        }
    }
    // Starts the adapter at the bus's rates, for a context of the caller's own.
    bool start() {
        return zqwl_ ? bool(zqwl::init_canfd(zqwl_->path(), k1M, data_rate_))
                     : bool(dornalo::init_canfd(0, k1M, data_rate_));
    }

  private:
    sim::SimHand hand_;
    sim::HandModel model_;
    uint32_t data_rate_;
    std::shared_ptr<sim::FakeUsbAdapter> usb_;
    std::optional<sim::ZqwlSim> zqwl_;
    std::optional<sim::FixedPortList> ports_;
};

void canfd_scan(benchmark::State& state, bool zqwl) {
    CanFdBus bus(zqwl, {kHandId}, bus_rate(state, !zqwl));
    const auto options = canfd_options(state);
    timed_scans(state, [&] { return found_as_expected(state, scan(options)); });
}

void BM_CanFdScanUsb(benchmark::State& state) {
    canfd_scan(state, false);
}

void BM_CanFdScanZqwl(benchmark::State& state) {
    canfd_scan(state, true);
}

void canfd_rates(benchmark::internal::Benchmark* b) {
    for (int hand : {1, 0}) {
        for (int rate : {5, 4, 2, 1}) b->Args({rate, hand});
    }
}

// Two hands at 5 Mbit/s on one adapter (range(0): 0 the USB adapter's fake,
// 1 the ZQWL simulator), answering the broadcast probe under their own id.
struct TwoHandBus : CanFdBus {
    explicit TwoHandBus(bool zqwl) : CanFdBus(zqwl, {kHandId, kOtherHandId}, k5M) {
        // One after the other: answers at once would garble each other.
        answer_probes_under_own_id({{kHandId, 0ms}, {kOtherHandId, 20ms}});
    }
};

void BM_CanFdTwoHandScan(benchmark::State& state) {
    TwoHandBus bus(state.range(0) != 0);
    AutoDetectOptions options;
    options.protocol = OrvikProtocolType::CanFd;
    options.canfd_data_baudrate = k5M;
    timed_scans(state, [&] {
        const auto found = scan(options);
        const auto has = [&](uint8_t id) {
            return std::any_of(found.begin(), found.end(),
                               [&](const auto& d) { return d.slave_id == id; });
        };
        return has(kHandId) && has(kOtherHandId);
    });
}

// Per iteration: a probe of slave 0, then one slave-id read of each hand
// (range(1): 0 the first hand first, 1 the other first), each timed; the
// iterations 400 ms apart.
void BM_CanFdFirstRequestAfterProbe(benchmark::State& state) {
    TwoHandBus bus(state.range(0) != 0);
    if (!bus.start()) {
        state.SkipWithError("the adapter did not start");
        return;
    }
    auto ctx = DeviceContext::create(OrvikProtocolType::CanFd, 1);
    if (!ctx) {
        state.SkipWithError("no CAN FD context");
        return;
    }
    const auto probe = [&](uint8_t id, uint64_t timeout_ms) {
        return block_on(runtime(),
                        probe_canfd_device_id(*ctx, std::vector<uint8_t>{id}, timeout_ms));
    };
    const uint8_t order[2][2] = {{kHandId, kOtherHandId}, {kOtherHandId, kHandId}};
    double total[2] = {0, 0};
    double probes = 0;
    int n = 0;
    for (auto _ : state) {
        // Untimed: the previous probe's window (a probe of 0 owes answers
        // from hands it cannot count) ends before this probe goes out.
        state.PauseTiming();
        std::this_thread::sleep_for(400ms);
        state.ResumeTiming();
        const auto p0 = std::chrono::steady_clock::now();
        (void)probe(0, 150);
        probes += std::chrono::duration<double>(std::chrono::steady_clock::now() - p0).count();
        for (int i = 0; i < 2; ++i) {
            const uint8_t id = order[state.range(1)][i];
            const auto t0 = std::chrono::steady_clock::now();
            const auto got = probe(id, 1000);
            total[id == kOtherHandId] +=
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            if (got != id) {
                state.SkipWithError("a hand did not answer its own id");
                return;
            }
        }
        ++n;
    }
    if (n) {
        state.counters["first_7E_ms"] = total[0] / n * 1e3;
        state.counters["first_7F_ms"] = total[1] / n * 1e3;
        state.counters["probe_ms"] = probes / n * 1e3;
    }
}

}  // namespace

BENCHMARK(BM_FindOneHand)
    ->DenseRange(0, 3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);
BENCHMARK(BM_SilentPortScan)
    ->Arg(1)
    ->Arg(0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK(BM_SilentPortQuickDetection)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_CanFdScanUsb)
    ->Apply(canfd_rates)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_CanFdScanZqwl)
    ->Apply(canfd_rates)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

BENCHMARK(BM_CanFdTwoHandScan)
    ->DenseRange(0, 1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(BM_CanFdFirstRequestAfterProbe)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

BENCHMARK_MAIN();
