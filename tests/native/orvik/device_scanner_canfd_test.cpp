// The CAN FD part of the scan: the channels of the maker's USB adapter (a
// fake behind the libusb seam), then the first ZQWL adapter with CAN FD (a
// simulated adapter on a pseudo-terminal), both in front of simulated hands.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "callback/callback_rs.hpp"
#include "can/dornalo.hpp"
#include "can/zqwl.hpp"
#include "native/support/log_capture.hpp"
#include "native/support/other_task.hpp"
#include "orvik/device_scanner.hpp"
#include "serial/base.hpp"
#include "sim/fake_usb.hpp"
#include "sim/hand_model.hpp"
#include "sim/pty_server.hpp"
#include "sim/zqwl_sim.hpp"
#include "utils/runtime.hpp"

namespace talu7 {
namespace {

using scanner::DetectedDevice;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using namespace std::chrono_literals;

constexpr uint32_t k1M = 1'000'000, k2M = 2'000'000, k4M = 4'000'000, k5M = 5'000'000;

class CanfdScan : public ::testing::Test {
  protected:
    CanfdScan() {
        for (uint8_t s : {0x7E, 0x7F}) {
            model.set_slave_id_register(s, s);
            model.set_serial_number(s, "DNDTR2400007");
            model.set_touch_vendor(s, 2);
        }
    }
    ~CanfdScan() override {
        set_serial_open_gate(nullptr);
        dornalo::close();
        zqwl::close();
        sim::FakeUsbAdapter::uninstall();
        clear_all_transport_slots();
    }
    std::vector<DetectedDevice> scan(AutoDetectOptions options) {
        options.protocol = options.protocol.value_or(OrvikProtocolType::CanFd);
        return block_on(rt_, run_auto_detect(std::move(options), make_stop_flag(),
                                             [](const DetectedDevice&) { return false; }));
    }
    // With both slots empty a CAN FD exchange has no way out.
    // What a CAN FD context's read says with no handler installed.
    static constexpr const char* kNoLink =
        "slave[126] read_holding_registers(address: 108, count: 1) failed: the device context's "
        "link is closed";
    std::string canfd_link_state() {
        auto ctx = *DeviceContext::create(OrvikProtocolType::CanFd, 1);
        auto read = block_on(rt_, ctx.read_holding_registers(0x7E, 108, 1));
        return read ? "answers" : read.error().message();
    }
    // A scan of the CAN FD adapters, cancelled once `probing` holds; the
    // task unwinds in its own time (wait_out).
    JoinHandle<std::vector<DetectedDevice>> scan_cancelled_once(
        const std::function<bool()>& probing) {
        AutoDetectOptions o;
        o.protocol = OrvikProtocolType::CanFd;
        auto task = spawn_on(
            rt_, run_auto_detect(o, make_stop_flag(), [](const DetectedDevice&) { return false; }));
        for (int i = 0; i < 10'000 && !probing(); ++i) std::this_thread::sleep_for(1ms);
        EXPECT_TRUE(probing()) << "the scan never reached a probe";
        task.cancel();
        return task;
    }
    static void wait_out(JoinHandle<std::vector<DetectedDevice>>& task) {
        try {
            (void)task.wait();
        } catch (const asio::system_error&) {
            // the usual end of a cancelled task
        }
    }
    // Counts opens per port name.
    std::map<std::string, int>& watch_opens() {
        set_serial_open_gate([this](const std::string& name) -> std::optional<std::string> {
            std::lock_guard lock(opens_m_);
            ++opens_[name];
            return std::nullopt;
        });
        return opens_;
    }

    // Kept for the process: the scan hands its result back from a blocking
    // thread, which may still be waking a worker after the task resumed.
    static Runtime& runtime(const char* name, unsigned threads) {
        return *new Runtime(name, threads);
    }
    static inline Runtime& rt_ = runtime("canfd-scan-test", 2);
    sim::SimHand hand{{0x7E}};
    sim::HandModel model{hand};
    std::mutex opens_m_;
    std::map<std::string, int> opens_;
};

TEST_F(CanfdScan, UsbChannelsInTurnAndTheRecordNamesChannelAndDataRate) {
    auto fake = sim::FakeUsbAdapter::install(hand, 2);
    fake->set_bus_rates(0, k1M, 3'000'000);  // a rate the scan never tries: channel 0 is silent
    fake->set_bus_rates(1, k1M, k2M);
    sim::FixedPortList no_serial_ports({});
    AutoDetectOptions o;
    o.slave_id = 0x7E;
    const auto found = scan(o);
    ASSERT_EQ(found.size(), 1u);
    const DetectedDevice& d = found[0];
    EXPECT_EQ(d.port_name, "dornalo:1");
    EXPECT_EQ(d.protocol_type, OrvikProtocolType::CanFd);
    EXPECT_EQ(d.baudrate, k1M);
    EXPECT_EQ(d.data_baudrate, k2M);
    EXPECT_EQ(d.slave_id, 0x7E);
    EXPECT_EQ(d.serial_number, "DNDTR2400007");
    EXPECT_EQ(d.touch_vendor, TouchVendor::Matrix);
    EXPECT_EQ(d.hardware_type, OrvikHardwareType::Talu7LumetTouch);
    EXPECT_FALSE(dornalo::is_open());
    EXPECT_EQ(canfd_link_state(), kNoLink);
}

TEST_F(CanfdScan, AUsbAdapterThatDoesNotOpenIsTriedOnChannelZeroAtEveryRate) {
    auto fake = sim::FakeUsbAdapter::install(hand, 2);
    auto spec = sim::FakeUsbAdapter::adapter_spec();
    spec.open_error = -3;  // access denied
    fake->set_devices({spec});
    sim::FixedPortList no_serial_ports({});
    testing::LogCapture logs;
    AutoDetectOptions o;
    o.slave_id = 0x7E;
    EXPECT_THAT(scan(o), IsEmpty());
    const auto debug = logs.messages(kDeviceScannerTarget, log::Level::Debug);
    ASSERT_EQ(debug.size(), 4u);
    EXPECT_THAT(debug[0],
                ::testing::StartsWith("Failed to init Dornalo CANFD channel 0 at 5000000 bps: "));
    EXPECT_THAT(debug[3],
                ::testing::StartsWith("Failed to init Dornalo CANFD channel 0 at 1000000 bps: "));
}

TEST_F(CanfdScan, BroadcastAnswersAreRecordedUnderZeroAndAgainUnderTheOwnId) {
    auto fake = sim::FakeUsbAdapter::install(hand, 1);
    hand.set_broadcast_policy(sim::BroadcastPolicy::Zero);
    sim::FixedPortList no_serial_ports({});
    AutoDetectOptions o;
    o.canfd_data_baudrate = k5M;
    const auto found = scan(o);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].slave_id, 0);
    EXPECT_EQ(found[1].slave_id, 0x7E);
    EXPECT_EQ(found[0].port_name, "dornalo:0");
}

TEST_F(CanfdScan, TheFirstCanFdZqwlAdapterIsScannedAndLeftClosedWithoutHandlers) {
    sim::ZqwlSim adapter(hand);
    adapter.set_bus_rates(k1M, k4M);
    const std::string can_only = "/dev/t7-can-only";
    sim::FixedPortList ports({sim::zqwl_port(can_only, 0x0102), sim::zqwl_port(adapter.path())});
    auto& opens = watch_opens();
    // Opened by the program at another rate before the scan: reconfigured, then closed.
    ASSERT_TRUE(zqwl::init_canfd(adapter.path(), k1M, k5M));
    AutoDetectOptions o;
    o.slave_id = 0x7E;
    const auto found = scan(o);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].port_name, adapter.path());
    EXPECT_EQ(found[0].data_baudrate, k4M);
    EXPECT_EQ(found[0].baudrate, k1M);
    EXPECT_EQ(opens.count(can_only), 0u) << "a CAN-only model is never started";
    EXPECT_EQ(zqwl::open_port_name(), std::nullopt);
    EXPECT_EQ(canfd_link_state(), kNoLink);

    // `port` naming the CAN-only model: no adapter qualifies.
    o.port = can_only;
    EXPECT_THAT(scan(o), IsEmpty());
    EXPECT_EQ(opens.count(can_only), 0u);
}

TEST_F(CanfdScan, AZqwlAdapterWithoutAHandIsLeftClosedWithoutHandlersToo) {
    sim::ZqwlSim adapter(hand);
    adapter.set_silent(true);
    sim::FixedPortList ports({sim::zqwl_port(adapter.path())});
    AutoDetectOptions o;
    o.slave_id = 0x7E;
    o.canfd_data_baudrate = k5M;
    EXPECT_THAT(scan(o), IsEmpty());
    EXPECT_EQ(zqwl::open_port_name(), std::nullopt);
    EXPECT_EQ(canfd_link_state(), kNoLink);
}

TEST_F(CanfdScan, SerialHandsComeFirstAndAFindOnTheSerialSideEndsAStopOnFirstScan) {
    sim::PtyServer pty(hand);
    auto fake = sim::FakeUsbAdapter::install(hand, 1);
    sim::FixedPortList no_listed_ports({});
    AutoDetectOptions o;
    o.protocol = OrvikProtocolType::Auto;
    o.port = pty.path();
    o.slave_id = 0x7E;
    o.modbus_baudrate = k5M;
    o.canfd_data_baudrate = k5M;
    const auto all = scan(o);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].protocol_type, OrvikProtocolType::Modbus);
    EXPECT_EQ(all[1].port_name, "dornalo:0");

    fake->clear_controls();
    o.stop_on_first = true;
    const auto first = scan(o);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].protocol_type, OrvikProtocolType::Modbus);
    EXPECT_THAT(fake->controls(), IsEmpty()) << "the USB adapter was never opened";
    pty.stop();
}

// Cancelled while a probe waits on an adapter channel: the scan unwinds, and
// the adapter it started is closed with both handler slots emptied, so a new
// CAN FD context finds no way out instead of a half-held adapter.
TEST_F(CanfdScan, ACancelledScanLeavesNoAdapterOpenAndNoHandlerInstalled) {
    sim::FixedPortList no_serial_ports({});
    auto cancel_during_a_probe = [&](const std::function<bool()>& probing) {
        auto task = scan_cancelled_once(probing);
        wait_out(task);
    };
    {
        auto fake = sim::FakeUsbAdapter::install(hand, 1);
        fake->set_no_reply(true);
        fake->set_real_timeouts(true);
        cancel_during_a_probe([&] { return !fake->sent_frames().empty(); });
        EXPECT_FALSE(dornalo::is_open());
        EXPECT_EQ(canfd_link_state(), kNoLink);
        sim::FakeUsbAdapter::uninstall();
    }
    sim::ZqwlSim adapter(hand);
    adapter.set_silent(true);
    sim::FixedPortList ports({sim::zqwl_port(adapter.path())});
    cancel_during_a_probe([&] { return adapter.can_records() > 0; });
    EXPECT_EQ(zqwl::open_port_name(), std::nullopt);
    EXPECT_EQ(canfd_link_state(), kNoLink);
}

// A cancelled scan unwinds only once its exchange is over, which may be after
// the program, told the scan is cancelled, has started the adapter itself:
// the scan must then close nothing of that start, neither the adapter nor its
// handlers.
TEST_F(CanfdScan, AnAdapterStartedRightAfterAScanWasCancelledStaysStarted) {
    sim::FixedPortList no_serial_ports({});
    auto cancel_then_start = [&](const std::function<bool()>& probing,
                                 const std::function<void()>& answer,
                                 const std::function<Result<void>()>& start) {
        auto task = scan_cancelled_once(probing);
        answer();
        auto started = start();
        EXPECT_TRUE(started) << started.error().message();
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(canfd_link_state(), "answers");
        wait_out(task);
        EXPECT_EQ(canfd_link_state(), "answers");
    };
    {
        auto fake = sim::FakeUsbAdapter::install(hand, 1);
        fake->set_no_reply(true);
        fake->set_real_timeouts(true);
        cancel_then_start([&] { return !fake->sent_frames().empty(); },
                          [&] { fake->set_no_reply(false); },
                          [] { return dornalo::init_canfd(0, k1M, k5M); });
        dornalo::close();
        sim::FakeUsbAdapter::uninstall();
    }
    sim::ZqwlSim adapter(hand);
    adapter.set_silent(true);
    sim::FixedPortList ports({sim::zqwl_port(adapter.path())});
    cancel_then_start([&] { return adapter.can_records() > 0; }, [&] { adapter.set_silent(false); },
                      [&] { return zqwl::init_canfd(adapter.path(), k1M, k5M); });
}

// The scan's exchanges block their thread; on a runtime of one worker they
// must leave that worker to the other tasks. Here the adapter's read waits
// until another task of the same runtime has run: on the worker it would wait
// in vain.
TEST_F(CanfdScan, TheOnlyWorkerOfTheScansRuntimeServesOtherTasksWhileAProbeWaits) {
    static Runtime& one = runtime("one-worker", 1);
    auto fake = sim::FakeUsbAdapter::install(hand, 1);
    fake->set_no_reply(true);
    testing::OtherTask other;
    fake->set_read_hook(other.hook());
    sim::FixedPortList no_serial_ports({});
    AutoDetectOptions o;
    o.protocol = OrvikProtocolType::CanFd;
    o.slave_id = 0x7E;
    o.canfd_data_baudrate = k5M;
    auto scan = spawn_on(
        one, run_auto_detect(o, make_stop_flag(), [](const DetectedDevice&) { return false; }));
    for (int i = 0; i < 10'000 && fake->sent_frames().empty(); ++i) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_FALSE(fake->sent_frames().empty()) << "the scan never reached a probe";
    EXPECT_TRUE(other.runs_on(one)) << "the other task did not run while the scan's probe waited";
    EXPECT_THAT(scan.wait(), IsEmpty());
    fake->set_read_hook(nullptr);
}

TEST(UsbAdapterPortNames, NameTheChannelOrTheFirstOne) {
    const std::pair<const char*, std::optional<uint8_t>> cases[] = {
        {"dornalo:1", 1},
        {"dornalo:+7", 7},
        {"dornalo:255", 255},
        {"dornalo", 0},
        {"dornalo:", 0},
        {"dornalo:x", 0},
        {"dornalo:300", 0},
        {"dornalo:+", 0},
        {"dornalo:-1", 0},
        {"dornalo:1a", 0},
        {"/dev/ttyACM0", std::nullopt},
        {"dornalox", std::nullopt},
        {"Dornalo:1", std::nullopt},
    };
    for (const auto& [name, channel] : cases) EXPECT_EQ(usb_adapter_channel(name), channel) << name;
    EXPECT_EQ(usb_adapter_port_name(3), "dornalo:3");
}

}  // namespace
}  // namespace talu7
