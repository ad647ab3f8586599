#include "orvik/data_collector.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "callback/callback_rs.hpp"
#include "sim/callback_front.hpp"
#include "sim/hand_model.hpp"
#include "sim/log_capture.hpp"
#include "sim/sim_hand.hpp"

namespace talu7 {
namespace {

using std::chrono::microseconds;
using ::testing::Each;
using ::testing::ElementsAre;

constexpr uint8_t kSlave = 1;
constexpr uint16_t kMotorBlock = 2030;    // the bulk motor status read
constexpr uint16_t kTouchSummary = 4100;  // the touch read of a force-summary hand

// A collector on the simulated hand (host-callback front) whose loop runs on
// the test's own thread with a fake clock: reads take no time unless a test
// says so, and each pacing sleep only moves the clock. `trace` tells what
// happened tick by tick: "M" a motor read, "T" a touch read, "|" a sleep.
class Collector : public ::testing::Test {
  protected:
    Collector() {
        hand.set_holding(kSlave, 4023, 1);  // force summary: one touch read per sample
        model.set_motor_position(kSlave, 3, 12.5f);
        hand.add_read_hook(
            [this](sim::SimHand&, uint8_t, bool holding, uint16_t address, uint16_t) {
                if (!holding && address == kMotorBlock) on_read('M');
                if (!holding && address == kTouchSummary) on_read('T');
            });
    }

    // Builds the collector; `touch` false gives a motor-only collector.
    void build(uint32_t motor_hz, uint32_t touch_hz, bool touch = true, bool stats = true) {
        CollectorBuffers buffers{motor_buffer, std::nullopt};
        if (touch) buffers.touch = touch_buffer;
        core = std::make_shared<CollectorCore>(
            context, std::move(buffers),
            CollectorConfig{motor_hz, touch ? touch_hz : 0, kSlave, stats});
        core->pacing.now = [this] { return now; };
        core->pacing.sleep_until = [this](Instant deadline) {
            trace += '|';
            sleeps.push_back(std::chrono::duration_cast<microseconds>(deadline - now));
            now = deadline + overshoot;
            if (sleeps.size() >= stop_after_sleeps) core->running = false;
        };
    }

    // Runs the loop until `reads` reads (or `sleeps` sleeps) have happened.
    bool run(size_t reads, size_t sleeps_limit = 1000000) {
        stop_after_reads = reads;
        stop_after_sleeps = sleeps_limit;
        core->running = true;
        return run_collector_here(core);
    }

    void on_read(char kind) {
        trace += kind;
        read_times.push_back(now);
        ++reads_seen;
        if (read_hook) read_hook(kind);
        if (reads_seen >= stop_after_reads) core->running = false;
    }

    sim::SimHand hand{{kSlave}};
    sim::HandModel model{hand};
    sim::CallbackFront front{hand};
    sim::CallbackFrontInstaller installer{front, false};
    SharedDeviceContext context = make_shared_context(DeviceContext::new_empty());
    SharedBuffer<Talu7MotorStatusData> motor_buffer{10};
    SharedBuffer<Talu7TouchData> touch_buffer{10};
    std::shared_ptr<CollectorCore> core;
    sim::LogCapture logs;

    Instant now{std::chrono::hours(1)};
    // How much later than asked each sleep ends.
    std::chrono::steady_clock::duration overshoot{};
    std::vector<Instant> read_times;
    std::string trace;
    std::vector<microseconds> sleeps;
    std::function<void(char)> read_hook;
    size_t reads_seen = 0;
    size_t stop_after_reads = 0;
    size_t stop_after_sleeps = 0;
};

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Which ticks sample touch, and how long each tick lasts, by frequency pair.
struct Pacing {
    const char* name;
    uint32_t motor_hz, touch_hz;
    size_t reads;  // the run stops after this many reads
    std::string trace;
    microseconds period;
};

class Paces : public Collector, public ::testing::WithParamInterface<Pacing> {};

TEST_P(Paces, TouchTicksAndPeriod) {
    const Pacing& c = GetParam();
    build(c.motor_hz, c.touch_hz);
    ASSERT_TRUE(run(c.reads));
    EXPECT_EQ(trace, c.trace);
    if (c.period.count() == 0) {
        EXPECT_TRUE(sleeps.empty());
    } else {
        EXPECT_THAT(sleeps, Each(c.period));
    }
    const LoopCounters counters = core->counters();
    EXPECT_EQ(counters.motor_ok, motor_buffer.len());
    EXPECT_EQ(counters.touch_ok, touch_buffer.len());
    EXPECT_EQ(counters.motor_errors + counters.touch_errors, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    DataCollector, Paces,
    ::testing::Values(
        // Defaults: touch on ticks 0, 12, 24.
        Pacing{"defaults_60_5", 60, 5, 28,
               "MT|" + repeat("M|", 11) + "MT|" + repeat("M|", 11) + "MT|", microseconds(16666)},
        // 60 / 7 rounds down to every 8th tick.
        Pacing{"every_8th_tick", 60, 7, 20,
               "MT|" + repeat("M|", 7) + "MT|" + repeat("M|", 7) + "MT|", microseconds(16666)},
        // Touch faster than motor: both on every tick, at the touch rate.
        Pacing{"touch_above_motor", 10, 100, 6, "MT|MT|MT|", microseconds(10000)},
        // Motor off: touch on every tick at its own rate.
        Pacing{"motor_off", 0, 5, 3, "T|T|T|", microseconds(200000)},
        // Above 1 MHz the period is 0: no sleep at all.
        Pacing{"above_one_megahertz", 2'000'000, 5, 5, "MTMMM", microseconds(0)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Collector, BothFrequenciesZeroTickOncePerSecondAndReadNothing) {
    build(0, 0);
    ASSERT_TRUE(run(1, /*sleeps_limit=*/3));
    EXPECT_EQ(trace, "|||");
    EXPECT_THAT(sleeps, Each(microseconds(1'000'000)));
    EXPECT_EQ(core->counters().ticks, 3u);
    EXPECT_EQ(motor_buffer.sequence() + touch_buffer.sequence(), 0u);
}

TEST_F(Collector, AMotorOnlyCollectorIsPacedByItsTouchFrequencyToo) {
    build(60, 0, /*touch=*/false);
    core->touch_frequency = 100;
    ASSERT_TRUE(run(4));
    EXPECT_EQ(trace, "M|M|M|M|");
    EXPECT_THAT(sleeps, Each(microseconds(10000)));
    EXPECT_EQ(touch_buffer.sequence(), 0u);
}

TEST_F(Collector, FrequenciesAreReadAfreshWithinATick) {
    // Motor sampling is switched off during tick 2's motor read: that tick's
    // touch step already sees motor 0 (touch on every tick) and its sleep the
    // touch period.
    build(60, 5);
    read_hook = [this](char kind) {
        if (kind == 'M' && reads_seen == 4) core->motor_frequency = 0;
    };
    ASSERT_TRUE(run(6));
    EXPECT_EQ(trace, "MT|M|MT|T|");
    EXPECT_THAT(sleeps, ElementsAre(microseconds(16666), microseconds(16666), microseconds(200000),
                                    microseconds(200000)));
}

TEST_F(Collector, ASlowTickIsNotMadeUp) {
    // Reads take 20 ms of fake time at 60 Hz (16.666 ms): no sleep and a
    // late tick each; then 5 ms reads sleep the rest of their own period only.
    build(60, 0, /*touch=*/false);
    read_hook = [this](char) { now += std::chrono::milliseconds(reads_seen <= 3 ? 20 : 5); };
    ASSERT_TRUE(run(5));
    EXPECT_EQ(trace, "MMMM|M|");
    EXPECT_THAT(sleeps, Each(microseconds(11666)));
    EXPECT_EQ(core->counters().late_ticks, 3u);
}

TEST_F(Collector, SleepOvershootIsAbsorbedByTheNextTick) {
    // Every sleep ends 300 us late at 1000 Hz: the ticks keep the 1 ms grid on
    // average, and none comes closer than 1 ms minus the overshoot.
    constexpr auto kOvershoot = std::chrono::microseconds(300);
    overshoot = kOvershoot;
    build(1000, 0, /*touch=*/false);
    ASSERT_TRUE(run(101));
    ASSERT_EQ(read_times.size(), 101u);
    const auto span = read_times.back() - read_times.front();
    EXPECT_LE(span, std::chrono::milliseconds(100) + kOvershoot);
    for (size_t i = 1; i < read_times.size(); ++i) {
        EXPECT_GE(read_times[i] - read_times[i - 1], std::chrono::milliseconds(1) - kOvershoot)
            << "tick " << i;
    }
    // A slow tick (3 ms of work) is still not made up: no tick follows it at once twice.
    read_times.clear();
    reads_seen = 0;
    read_hook = [this](char) {
        if (reads_seen == 5) now += std::chrono::milliseconds(3);
    };
    ASSERT_TRUE(run(10));
    EXPECT_EQ(core->counters().late_ticks, 1u);
    for (size_t i = 1; i < read_times.size(); ++i) {
        EXPECT_GE(read_times[i] - read_times[i - 1], std::chrono::milliseconds(1) - kOvershoot)
            << "tick " << i;
    }
}

TEST_F(Collector, ALateWakeUpReanchorsInsteadOfBursting) {
    // One sleep ends 5 ms late at 1000 Hz: the next tick sleeps a whole period
    // from its late start instead of running the missed slots back to back.
    build(1000, 0, /*touch=*/false);
    read_hook = [this](char) {
        overshoot =
            reads_seen == 3 ? std::chrono::microseconds(5000) : std::chrono::microseconds(0);
    };
    ASSERT_TRUE(run(6));
    EXPECT_EQ(trace, "M|M|M|M|M|M|");
    EXPECT_THAT(sleeps, Each(microseconds(1000)));
}

TEST_F(Collector, SamplesAreWhatTheDeviceOperationsRead) {
    build(60, 5);
    ASSERT_TRUE(run(3));  // tick 0's two samples; tick 1's is discarded by the stop
    auto motor = motor_buffer.pop_all();
    ASSERT_EQ(motor.size(), 1u);
    EXPECT_FLOAT_EQ(motor[0].positions.at(3), 12.5f);
    // The read also refreshed the status cache that collision protection reuses.
    ASSERT_TRUE(context->value.motor_status_cache.at(kSlave).has_value());
    EXPECT_FLOAT_EQ(context->value.motor_status_cache.at(kSlave)->status.positions.at(3), 12.5f);
    ASSERT_EQ(touch_buffer.len(), 1u);
    EXPECT_EQ(touch_buffer.peek_latest()->summary.size(), 42u);
}

TEST_F(Collector, ABusyContextSkipsSilently) {
    build(60, 5);
    auto held = context->mutex.try_lock();
    ASSERT_TRUE(held);
    ASSERT_TRUE(run(1, /*sleeps_limit=*/30));
    EXPECT_EQ(trace, repeat("|", 30));
    const LoopCounters counters = core->counters();
    EXPECT_EQ(counters.ticks, 30u);
    EXPECT_EQ(counters.motor_ok + counters.motor_errors + counters.touch_ok + counters.touch_errors,
              0u);
    EXPECT_EQ(logs.count_target(kDataCollectorTarget), 2u);  // started and stopped only
}

TEST_F(Collector, EveryHundredthFailureOfAKindIsLoggedAndTheLoopRunsOn) {
    build(2'000'000, 0, /*touch=*/false);
    set_host_modbus_read_input(
        [this](uint8_t, uint16_t, uint16_t) -> Result<std::vector<uint16_t>> {
            on_read('M');
            return fail("register model is unplugged");
        });
    ASSERT_TRUE(run(205));
    const LoopCounters counters = core->counters();
    EXPECT_EQ(counters.motor_errors, 205u);
    EXPECT_EQ(counters.motor_ok, 0u);
    // The outermost message only, without its cause.
    const std::string warn =
        "Talu7 motor collection error: CommError: Failed to perform bulk "
        "read for motor status";
    EXPECT_EQ(logs.count(log::Level::Warn, kDataCollectorTarget, warn), 3u);  // 1st, 101st, 201st
    EXPECT_TRUE(motor_buffer.is_empty());
}

TEST_F(Collector, AStopDuringAReadDiscardsItsSample) {
    build(60, 5);
    read_hook = [this](char) { core->running = false; };
    ASSERT_TRUE(run(100));
    EXPECT_EQ(trace, "M|");
    EXPECT_EQ(motor_buffer.sequence(), 0u);
    const LoopCounters counters = core->counters();
    EXPECT_EQ(counters.motor_ok + counters.motor_errors, 0u);
    EXPECT_EQ(logs.count(log::Level::Info, kDataCollectorTarget, "Talu7 data collector stopped"),
              1u);
}

TEST_F(Collector, StatisticsEveryThousandTicksWhenEnabled) {
    for (bool stats : {true, false}) {
        SCOPED_TRACE(stats);
        sim::LogCapture captured;
        build(2'000'000, 0, /*touch=*/false, stats);
        reads_seen = 0;
        ASSERT_TRUE(run(2001));  // the last read is discarded by the stop
        const std::string first =
            "Talu7 collector stats: motor ok/errors=1000/0, touch ok/errors=0/0";
        const std::string second =
            "Talu7 collector stats: motor ok/errors=2000/0, touch ok/errors=0/0";
        const size_t expected = stats ? 1 : 0;
        EXPECT_EQ(captured.count(log::Level::Debug, kDataCollectorTarget, first), expected);
        EXPECT_EQ(captured.count(log::Level::Debug, kDataCollectorTarget, second), expected);
    }
}

TEST_F(Collector, TheStartedRecordShowsTheConstructionFrequencies) {
    build(60, 5);
    core->touch_frequency = 9;
    ASSERT_TRUE(run(1));
    EXPECT_EQ(logs.count(log::Level::Info, kDataCollectorTarget,
                         "data collector started: slave_id=1, motor_frequency=60Hz, "
                         "touch_frequency=5Hz"),
              1u);
}

TEST_F(Collector, AFaultEndsTheRunAndIsReportedNotThrown) {
    build(60, 5);
    core->fault_at_next_tick = true;
    EXPECT_FALSE(run(1));
    EXPECT_TRUE(core->running);  // the flag stays set until somebody stops it
    EXPECT_EQ(logs.count(log::Level::Info, kDataCollectorTarget, "Talu7 data collector stopped"),
              0u);
}

TEST(RealPacing, ASleepEndsAtItsDeadlineOfTheSteadyClock) {
    // The sleep goes to an absolute time: on any clock but the steady one
    // that time lies decades back and the collector would never sleep.
    const LoopPacing real = LoopPacing::real();
    for (auto d : {std::chrono::milliseconds(30), std::chrono::milliseconds(5)}) {
        const Instant begun = real.now();
        real.sleep_until(begun + d);
        const auto slept = std::chrono::steady_clock::now() - begun;
        EXPECT_GE(slept, d);
        EXPECT_LT(slept, d + std::chrono::seconds(1));  // generous: only a hang fails here
    }
    const Instant begun = real.now();
    real.sleep_until(begun - std::chrono::milliseconds(30));  // passed: at once
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(1));
}

TEST(TickPeriod, MicrosecondsPerTick) {
    EXPECT_EQ(tick_period(0), microseconds(1'000'000));
    EXPECT_EQ(tick_period(1), microseconds(1'000'000));
    EXPECT_EQ(tick_period(60), microseconds(16666));
    EXPECT_EQ(tick_period(1'000'000), microseconds(1));
    EXPECT_EQ(tick_period(1'000'001), microseconds(0));
}

}  // namespace
}  // namespace talu7
