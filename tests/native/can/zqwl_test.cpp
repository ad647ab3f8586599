/*
 * Runs the ZQWL driver against a simulated adapter with a simulated Modbus hand behind it, then
 * checks the port listing and the model table. A driver test starts the adapter with init_canfd,
 * after which register calls travel through the CAN handlers to the simulator and back. The
 * results are compared with the configuration frames the simulator recorded and with the captured
 * log lines. The open port, the extended-wait value, the handler slots and the two gates outlive a
 * single call, so the fixture's destructor or a scope guard resets them before the next test.
 */
#include "can/zqwl.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "can/adapters.hpp"
#include "can/zqwl_port.hpp"
#include "modbus/canfd_ctx.hpp"
#include "native/support/log_capture.hpp"
#include "orvik/device.hpp"
#include "serial/base.hpp"
#include "sim/zqwl_sim.hpp"
#include "utils/sensitive_payload.hpp"

namespace talu7 {
namespace {

using namespace std::chrono_literals;
using sim::ZqwlSim;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// With a request length of 8 bytes these two ids give 0x010508, the CAN id used where a test calls
// the transmit and receive handlers directly.
constexpr uint8_t kSlave = 1;
constexpr uint8_t kMaster = 5;

// Each test gets a fresh hand whose registers 100 to 102 hold 11, 22 and 33, so a read of one to
// three registers at 100 has a known answer.
class ZqwlDriver : public ::testing::Test {
  protected:
    ZqwlDriver() { hand.set_holding(kSlave, 100, {std::vector<uint16_t>{11, 22, 33}}); }
    // This body runs before the members are destroyed, so the driver lets go of the port while the
    // simulator behind it still exists. It also runs after a failed assertion, which keeps a
    // broken test from leaving an open port or a long receive wait to the next one.
    ~ZqwlDriver() override {
        zqwl::close();
        ZQWL_EXTENDED_RX_WAIT.store(0);
        clear_all_transport_slots();
    }

    // A failed ASSERT here returns from this helper only, so the calling test carries on with its
    // next line. The default rates are the ones the simulated bus runs at unless a test changes
    // them.
    void start(uint32_t arb = 1'000'000, uint32_t data = 5'000'000) {
        auto started = zqwl::init_canfd(sim.path(), arb, data);
        ASSERT_TRUE(started) << started.error().message();
    }
    // The true selects holding registers, the kind the constructor fills.
    Result<std::vector<uint16_t>> read(uint16_t address, uint16_t count) {
        return canfd_read_registers(kMaster, kSlave, true, address, count);
    }

    // The hand must stay declared before the simulator, which is constructed from it.
    sim::SimHand hand{{kSlave}};
    ZqwlSim sim{hand};
};

TEST_F(ZqwlDriver, UnsupportedRatesFailBeforeThePortIsTouched) {
    // Every serial open passes this gate, so it sees whether the port was touched.
    std::vector<std::string> opened;
    // Returning nullopt lets the open go ahead, so the gate only records names and the final start
    // can still succeed.
    set_serial_open_gate([&](const std::string& name) -> std::optional<std::string> {
        opened.push_back(name);
        return std::nullopt;
    });
    // Declared after the vector and so destroyed before it: the gate, which holds a reference to
    // the vector, is gone by the time the vector is, even when an ASSERT leaves the test early.
    struct GateRemoval {
        ~GateRemoval() { set_serial_open_gate(nullptr); }
    } gate_removal;
    // Each of the two calls pairs one unsupported rate with a supported one, so the message shows
    // which rate was refused.
    auto data = zqwl::init_canfd(sim.path(), 1'000'000, 3'000'000);
    ASSERT_FALSE(data);
    EXPECT_EQ(data.error().message(), "IO error: Unsupported data baudrate: 3000000");
    auto arb = zqwl::init_canfd(sim.path(), 2'000'000, 5'000'000);
    ASSERT_FALSE(arb);
    EXPECT_EQ(arb.error().message(), "IO error: Unsupported arbitration baudrate: 2000000");
    EXPECT_THAT(opened, IsEmpty());
    EXPECT_EQ(zqwl::open_port_name(), std::nullopt);
    EXPECT_THAT(sim.config_frames(), IsEmpty());

    // Without this start the empty list above would prove little; it shows that an open really
    // does reach the gate.
    start();  // a supported pair opens the port through the same gate
    EXPECT_THAT(opened, ElementsAre(sim.path()));
}

TEST_F(ZqwlDriver, StartConfiguresTheAdapterAt6MbaudAndCarriesRegisterTraffic) {
    const auto t0 = std::chrono::steady_clock::now();
    start(500'000, 2'000'000);
    // The settle sleeps alone take 210 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 210ms);
    EXPECT_EQ(sim.line_rate(), 6'000'000u);
    // The first argument follows the arbitration rate and the second the data rate: 500k/2M gives
    // 0x20 and 0x02 here, while 1M/2M gives 0x00 and 0x02 in the test that changes rates. The
    // channel is configured before it is started, and ElementsAre checks that order.
    EXPECT_THAT(sim.config_frames(),
                ElementsAre(zqwl::config_channel_frame(0x20, 0x02), zqwl::start_can_frame()));
    EXPECT_TRUE(sim.channel_started());
    EXPECT_EQ(zqwl::open_port_name(), sim.path());

    // The hand sits on a 500k/2M bus: the reply comes back through the handlers.
    sim.set_bus_rates(500'000, 2'000'000);
    auto values = read(100, 3);
    ASSERT_TRUE(values) << values.error().message();
    EXPECT_THAT(*values, ElementsAre(11, 22, 33));
}

TEST_F(ZqwlDriver, ReadsAndWritesInChunksAmongHeartbeats) {
    // Heartbeats put extra traffic on the line between the replies, which the driver has to pass
    // over without losing a chunk.
    sim.set_heartbeats(true);
    start();
    std::vector<uint16_t> written(30);
    for (size_t i = 0; i < written.size(); ++i) written[i] = static_cast<uint16_t>(1000 + i);
    ASSERT_TRUE(canfd_write_registers(kMaster, kSlave, 200, written));  // 27 + 3
    auto back = read(200, 30);                                          // 29 + 1
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, written);
    // The last register written is 200 + 29 = 229 and holds 1000 + 29 = 1029, so the second write
    // chunk landed at the right address.
    EXPECT_EQ(hand.holding(kSlave, 229), 1029);
    // Two write requests and two read requests; the heartbeats do not count, and no chunk was sent
    // twice.
    EXPECT_EQ(sim.can_records(), 4u);
}

TEST_F(ZqwlDriver, RatesOffTheBusGetNoReply) {
    start(1'000'000, 2'000'000);  // the hand's bus runs at 5 Mbit/s
    auto values = read(100, 1);
    ASSERT_FALSE(values);
    // A rate mismatch shows only as a missing reply, since both the start and the transmit
    // succeed.
    EXPECT_EQ(values.error().message(), "No response from slave");
}

TEST_F(ZqwlDriver, SameStartReusesThePortOtherRatesConfigureAgain) {
    start();
    // Created after the first start, so the captured lines belong to the second one.
    testing::LogCapture logs;
    start();
    // The two frames are the channel configuration and the start from the first call.
    EXPECT_EQ(sim.config_frames().size(), 2u);  // nothing sent again
    EXPECT_THAT(logs.messages(zqwl::kZqwlTarget),
                Contains("ZQWL device already open on " + sim.path() + ", reusing connection"));

    // Other rates on the same port take effect instead of keeping the old ones.
    sim.set_bus_rates(1'000'000, 2'000'000);
    // The bus has already moved to 2 Mbit/s, so the read at the end succeeds only if the adapter
    // really took the new rates.
    start(1'000'000, 2'000'000);
    auto frames = sim.config_frames();
    ASSERT_EQ(frames.size(), 4u);
    // Frames 0 and 1 come from the first start, so index 2 is the first frame of the second
    // configuration.
    EXPECT_EQ(frames[2], zqwl::config_channel_frame(0x00, 0x02));
    auto values = read(100, 1);
    ASSERT_TRUE(values) << values.error().message();
}

// Fails every write whose number (counted from 1) is in `failing`, with the
// text a dead line gives, until it goes out of scope.
class FailingWrites {
  public:
    explicit FailingWrites(std::vector<int> failing) {
        // The returned text becomes the write's error, while nullopt lets the write through. The
        // gate keeps a pointer to this object, which is why the destructor has to remove it.
        zqwl::set_zqwl_write_gate([this, failing = std::move(failing)](
                                      std::span<const uint8_t>) -> std::optional<std::string> {
            // Counting begins when the object is created, not when the port opens. A 1 therefore
            // means the next write from here on, whatever was written before.
            const int n = ++writes_;
            if (std::find(failing.begin(), failing.end(), n) == failing.end()) {
                return std::nullopt;
            }
            return "Input/output error (os error 5)";
        });
    }
    ~FailingWrites() { zqwl::set_zqwl_write_gate(nullptr); }
    // A copy would not own the gate, yet its destructor would remove it. Deleting the copy
    // operations also leaves the class without implicit moves, so the pointer held by the gate
    // stays valid.
    FailingWrites(const FailingWrites&) = delete;
    FailingWrites& operator=(const FailingWrites&) = delete;

  private:
    std::atomic<int> writes_{0};
};

TEST_F(ZqwlDriver, AStartThatFailsAfterOpeningClosesThePort) {
    const FailingWrites second_write_fails({2});  // start_can, after the port opened
    auto started = zqwl::init_canfd(sim.path(), 1'000'000, 5'000'000);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), "IO error: Input/output error (os error 5)");
    // Had the port stayed open, a later start with the same rates could have reused an adapter
    // whose channel was never started.
    EXPECT_EQ(zqwl::open_port_name(), std::nullopt);
}

// An adapter unplugged after a good start: the next start on the same port
// and rates must not take the dead line for a started adapter.
TEST_F(ZqwlDriver, AStartAfterTheLineHungUpDoesNotReportSuccess) {
    start();
    sim.hang_up();
    auto again = zqwl::init_canfd(sim.path(), 1'000'000, 5'000'000);
    ASSERT_FALSE(again) << "a dead port reported as started";
    // Only the prefix is compared, so the test does not depend on which step notices the dead line
    // or on its wording.
    EXPECT_THAT(again.error().message(), ::testing::StartsWith("IO error: "));
    EXPECT_EQ(zqwl::open_port_name(), std::nullopt);
}

// A failed exchange leaves the adapter as not started: the next start on the
// same port and rates configures it again instead of only flushing it.
TEST_F(ZqwlDriver, AFailedTransmitMakesTheNextStartConfigureAgain) {
    start();
    {
        // The start has already made its writes, so write number 1 is the read request itself.
        const FailingWrites next_write_fails({1});
        auto values = read(100, 1);
        ASSERT_FALSE(values);
    }
    start();
    // Two frames from the first start and two from the second; a mere reuse would have left the
    // count at 2.
    EXPECT_EQ(sim.config_frames().size(), 4u);
    auto values = read(100, 1);
    ASSERT_TRUE(values) << values.error().message();
}

// One way the adapter may answer the channel configuration, with the log lines that must show how
// the driver took it.
struct ConfigAnswerCase {
    ZqwlSim::ConfigAnswer answer;
    const char* debug_line;  // expected among the debug lines
    const char* warning;     // expected among the warnings, or nullptr
};

TEST_F(ZqwlDriver, MissingOrBrokenConfigAnswersDoNotFailTheStart) {
    const ConfigAnswerCase cases[] = {
        {ZqwlSim::ConfigAnswer::Echo, "config_can_channel: consumed config response", nullptr},
        {ZqwlSim::ConfigAnswer::Missing,
         "config_can_channel: no config response (OK, may arrive later)", nullptr},
        // The late answer is taken for the next request's.
        {ZqwlSim::ConfigAnswer::Late,
         "config_can_channel: no config response (OK, may arrive later)", nullptr},
        {ZqwlSim::ConfigAnswer::BadFooter,
         "config_can_channel: no config response (OK, may arrive later)",
         "Invalid config frame footer, skipping first byte"},
        {ZqwlSim::ConfigAnswer::BadFunction,
         "config_can_channel: no config response (OK, may arrive later)",
         "Failed to decode config frame: Invalid function code: 0x45"},
    };
    for (const auto& c : cases) {
        // A start with unchanged port and rates would reuse the open adapter and send no
        // configuration, so the answer under test would never be asked for.
        zqwl::close();
        sim.set_config_answer(c.answer);
        testing::LogCapture logs;
        start();
        EXPECT_THAT(logs.messages(zqwl::kZqwlTarget, log::Level::Debug), Contains(c.debug_line))
            << c.debug_line;
        if (c.warning != nullptr) {
            EXPECT_THAT(logs.messages(zqwl::kZqwlTarget, log::Level::Warn), Contains(c.warning));
        }
        // The exchange after the start must work as well, so leftover or late configuration bytes
        // may not spoil the reply that follows.
        auto values = read(100, 1);
        EXPECT_TRUE(values) << c.debug_line;
    }
}

TEST_F(ZqwlDriver, CloseLogsOnceAndLeavesHandlersThatFailOrGetNothing) {
    start();
    testing::LogCapture logs;
    zqwl::close();
    zqwl::close();
    // Both lines come from the first close; the second call finds nothing open and stays silent.
    EXPECT_THAT(logs.messages(zqwl::kZqwlTarget),
                ElementsAre("ZQWL device closed", "ZQWL CANFD device closed"));

    // A ready-made request to read one register at 100, with its CRC in the last two bytes. Its 8
    // bytes match the 0x08 at the end of the CAN id.
    const std::vector<uint8_t> frame = {1, 3, 0, 100, 0, 1, 0xC5, 0xD5};
    auto sent = can_transmit(kSlave, 0x010508, frame);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message(), "Device not open");
    // A receive on a closed device succeeds with CAN id 0, which the Modbus layer takes as no
    // response. The reason is only visible in the warning checked below.
    auto received = can_receive(kSlave, 0x010508);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->first, 0u);
    EXPECT_THAT(logs.messages(zqwl::kZqwlTarget, log::Level::Warn),
                ElementsAre("ZQWL CANFD receive error: Device not open"));
}

TEST_F(ZqwlDriver, TransmitLinesHideASensitivePayload) {
    start();
    testing::LogCapture logs;
    {
        // The scope covers just the first transmit, so the second proves that redaction ends with
        // it. Each transmit logs its payload on two lines, and both have to hide it.
        SensitivePayloadScope secret;
        ASSERT_TRUE(zqwl::canfd_tx(kSlave, 0x010508, std::vector<uint8_t>{0xDE, 0xAD}));
    }
    ASSERT_TRUE(zqwl::canfd_tx(kSlave, 0x010508, std::vector<uint8_t>{0xBE, 0xEF}));
    EXPECT_THAT(logs.messages(zqwl::kZqwlTarget, log::Level::Debug),
                ElementsAre("ZQWL CANFD TX: slave_id=0x01, can_id=0x00010508, data=<redacted>",
                            "Sending CAN frame - ID: 0x10508, Data: <redacted>",
                            "ZQWL CANFD TX: slave_id=0x01, can_id=0x00010508, data=[BE, EF]",
                            "Sending CAN frame - ID: 0x10508, Data: [BE, EF]"));
}

TEST_F(ZqwlDriver, RepliesMatchBySlaveAndByMasterRequestOneOrTheSlave) {
    start();
    // The master and slave ids the simulator puts into its reply; nullopt leaves the slave id as
    // it is.
    struct Case {
        ZqwlSim::ReplyMaster master;
        std::optional<uint8_t> slave;
        bool matches;
    };
    const Case cases[] = {
        {ZqwlSim::ReplyMaster::Request, std::nullopt, true},
        {ZqwlSim::ReplyMaster::One, std::nullopt, true},
        {ZqwlSim::ReplyMaster::Slave, std::nullopt, true},
        {ZqwlSim::ReplyMaster::Other, std::nullopt, false},
        {ZqwlSim::ReplyMaster::Request, uint8_t{9}, false},
    };
    for (const auto& c : cases) {
        sim.set_reply_master(c.master);
        // Set on every pass, including nullopt, so that no slave override carries over into
        // another case.
        sim.set_reply_slave(c.slave);
        testing::LogCapture logs;
        auto values = read(100, 1);
        EXPECT_EQ(values.ok(), c.matches) << static_cast<int>(c.master);
        if (!c.matches) {
            // One mismatch, then empty attempts up to the budget.
            EXPECT_THAT(logs.messages(zqwl::kZqwlTarget),
                        Contains(HasSubstr("ZQWL CANFD RX: frame not matched")));
            EXPECT_THAT(logs.messages(zqwl::kZqwlTarget),
                        Contains(HasSubstr("receive timeout after 20 attempts (~40ms)")));
        }
    }
}

TEST_F(ZqwlDriver, AFirmwareUpdateWaitsTenTimesLonger) {
    start();
    // Far beyond 20 attempts, well within 200.
    sim.set_reply_delay(1200ms);
    // Raises the budget from 20 attempts to 200; the fixture's destructor puts it back to 0.
    ZQWL_EXTENDED_RX_WAIT.store(1);
    auto values = read(100, 1);
    ASSERT_TRUE(values) << values.error().message();
}

TEST_F(ZqwlDriver, AReplyLaterThanTwentyAttemptsIsLost) {
    start();
    // The same delay that the firmware update test survives, so the two tests differ only in the
    // extended wait.
    sim.set_reply_delay(1200ms);
    testing::LogCapture logs;
    auto values = read(100, 1);
    ASSERT_FALSE(values);
    EXPECT_THAT(logs.messages(zqwl::kZqwlTarget),
                Contains(HasSubstr("receive timeout after 20 attempts (~40ms)")));
}

TEST_F(ZqwlDriver, ReachingCompletedInAFirmwareUpdateClosesTheAdapter) {
    can::install_adapter_close_hooks();
    start();
    DfuControl control;
    // The mutex is held across both state changes, and the port is already closed when the second
    // set_dfu_state returns. Moving to Transfer must leave it open.
    std::lock_guard lock(control.mutex);
    set_dfu_state(control, static_cast<uint8_t>(DfuState::Transfer));
    EXPECT_EQ(zqwl::open_port_name(), sim.path());
    set_dfu_state(control, static_cast<uint8_t>(DfuState::Completed));
    EXPECT_EQ(zqwl::open_port_name(), std::nullopt);
}

TEST(ZqwlListing, KeepsZqwlUsbPortsWithoutTheDotTtyNames) {
    using sim::zqwl_port;
    // Each of these two entries differs from an accepted port in one field, so exactly one rule
    // drops it.
    PortInfo other_vendor = zqwl_port("/dev/ttyUSB0");
    other_vendor.vid = 0x0403;
    PortInfo not_usb = zqwl_port("/dev/ttyS0");
    not_usb.kind = PortInfo::Kind::Pci;
    // Seven ports go in and three come out, in their original order. The tty. entry is dropped
    // because macOS lists the same device again under cu., and 0x0106 is dropped because the model
    // table has no such product.
    sim::FixedPortList ports(
        {zqwl_port("/dev/ttyACM0", 0x0100), zqwl_port("/dev/tty.usbmodem1", 0x0101),
         zqwl_port("/dev/cu.usbmodem1", 0x0101), zqwl_port("/dev/ttyACM1", 0x0106), other_vendor,
         not_usb, zqwl_port("/dev/ttyACM2", 0x0104)});
    auto listed = zqwl::list_devices();
    ASSERT_TRUE(listed);
    std::vector<std::pair<std::string, uint16_t>> seen;
    for (const auto& d : *listed) {
        seen.emplace_back(d.port_name, d.pid);
        EXPECT_EQ(d.model, d.pid);
        EXPECT_EQ(d.vid, 0x3562);
        EXPECT_EQ(d.serial_number, "ZQ0001");
    }
    EXPECT_THAT(seen, ElementsAre(std::pair<std::string, uint16_t>{"/dev/ttyACM0", 0x0100},
                                  std::pair<std::string, uint16_t>{"/dev/cu.usbmodem1", 0x0101},
                                  std::pair<std::string, uint16_t>{"/dev/ttyACM2", 0x0104}));
}

TEST(ZqwlListing, AnEnumerationFailureIsReported) {
    // The second argument makes the enumeration fail with that text, which must reach the caller
    // behind the driver's own prefix.
    sim::FixedPortList ports({}, "no sysfs");
    auto listed = zqwl::list_devices();
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message(), "IO error: Failed to list ports: no sysfs");
}

TEST(ZqwlListing, ModelTableNamesEveryProductId) {
    const std::tuple<uint16_t, const char*, int, bool> models[] = {
        {0x0100, "ZQWL-UCANFD-200 (2通道 CANFD)", 2, true},
        {0x0101, "ZQWL-UCANFD-100 (1通道 CANFD)", 1, true},
        {0x0102, "ZQWL-UCAN-201 (2通道 CAN)", 2, false},
        {0x0103, "ZQWL-UCAN-101 (1通道 CAN)", 1, false},
        {0x0104, "ZQWL-UCAN-401 (4通道 CAN)", 4, false},
        {0x0105, "ZQWL-UCANFD-400 (4通道 CANFD)", 4, true},
    };
    for (const auto& [pid, description, channels, canfd] : models) {
        const auto* m = zqwl::find_model(pid);
        ASSERT_NE(m, nullptr);
        EXPECT_STREQ(m->description, description);
        EXPECT_EQ(m->channels, channels);
        EXPECT_EQ(m->canfd, canfd);
    }
    // An unknown product id yields a null pointer, so callers have to check before they use the
    // model.
    EXPECT_EQ(zqwl::find_model(0x0106), nullptr);
}

}  // namespace
}  // namespace talu7
