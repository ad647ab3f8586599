/*
 * Drives the adapter driver from opening and channel start through transmit, receive and register
 * traffic to closing, against a fake USB adapter backed by a simulated hand. Tests queue raw
 * adapter frames or arm failures, then check the recorded control requests, sent frames, read
 * counts and log lines. The USB backend, the open device, the CAN handler slots and the update
 * flag are process-wide, so the fixture installs a fresh fake for a test and resets the rest
 * afterwards. A channel has to be started before frames can travel; the last test leaves the
 * fixture out to reach the real backend.
 */
#include "can/dornalo.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "can/usb_backend.hpp"
#include "modbus/canfd_ctx.hpp"
#include "native/support/log_capture.hpp"
#include "orvik/dfu_flags.hpp"
#include "sim/fake_usb.hpp"
#include "utils/sensitive_payload.hpp"

namespace talu7 {
namespace {

using namespace std::chrono_literals;
using sim::FakeUsbAdapter;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Bytes = std::vector<uint8_t>;
using Control = FakeUsbAdapter::ControlRecord;

constexpr uint8_t kSlave = 1;
constexpr uint8_t kMaster = 5;
const char* const kTarget = dornalo::kDornaloTarget;

// Packs words as little-endian 32-bit values, the form in which the control payloads are recorded.
Bytes le(std::initializer_list<uint32_t> words) {
    Bytes out;
    for (uint32_t w : words) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
    }
    return out;
}

class DornaloDriver : public ::testing::Test {
  protected:
    // Registers 100 to 102 hold 11, 22 and 33, which the read tests rely on.
    DornaloDriver() { hand.set_holding(kSlave, 100, {std::vector<uint16_t>{11, 22, 33}}); }
    // The driver is closed first, while the fake is still its backend. The flag and the handler
    // slots are global and would otherwise carry over into the next test.
    ~DornaloDriver() override {
        dornalo::close();
        DORNALO_EXTENDED_RX_WAIT.store(0);
        FakeUsbAdapter::uninstall();
        clear_all_transport_slots();
    }
    void start(uint8_t channel = 0, uint32_t arb = 1'000'000, uint32_t data = 5'000'000) {
        // Opens the adapter if needed and starts the channel. The ASSERT below ends just this
        // helper, so after a failed start the calling test still runs on.
        auto started = dornalo::init_canfd(channel, arb, data);
        ASSERT_TRUE(started) << started.error().message();
    }
    // Goes through the register layer and so through the handlers that start() installed, not
    // straight to the driver; it needs a started channel.
    Result<std::vector<uint16_t>> read(uint16_t address, uint16_t count) {
        return canfd_read_registers(kMaster, kSlave, true, address, count);
    }
    // A reply frame from the bus for (slave, master) on `channel`.
    static Bytes bus_frame(uint8_t slave, uint8_t master, uint8_t channel = 0,
                           Bytes data = {1, 3, 2, 0, 7, 0xF9, 0x86}) {
        const uint32_t id = uint32_t{slave} << 16 | uint32_t{master} << 8 | 7;
        return sim::adapter_frame(0xFFFFFFFF, 0x80000000u | id, channel, std::move(data));
    }
    // Asks with 8 in the id's low byte while bus_frame() answers with 7, so the tests built on
    // this pair also depend on that byte not being compared. An id of 0 in the result means no
    // reply.
    CanFrame receive(uint8_t channel = 0) {
        return dornalo::canfd_rx(channel, kSlave,
                                 uint32_t{kSlave} << 16 | uint32_t{kMaster} << 8 | 8);
    }

    // Declared before the fake because members are initialised in order and install() is given
    // this hand.
    sim::SimHand hand{{kSlave}};
    std::shared_ptr<FakeUsbAdapter> fake = FakeUsbAdapter::install(hand);
};

TEST_F(DornaloDriver, StartAndCloseSendTheControlRequestsByteForByte) {
    start(1, 500'000, 2'000'000);
    dornalo::close();
    const uint8_t in = 0xC1, out = 0x41;
    // 0xC1 and 0x41 are vendor requests to the interface, in and out. The configuration is read
    // first, both timings precede the start of the channel (request 2 with mode 1), and closing
    // sends mode 0 to both channels although just channel 1 was started.
    EXPECT_THAT(fake->controls(),
                ElementsAre(Control{in, 5, 0, 0, Bytes{0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
                            Control{out, 1, 1, 0, le({0, 63, 16, 16, 2})},
                            Control{out, 7, 1, 0, le({0, 15, 4, 4, 2})},
                            Control{out, 2, 1, 0, le({1, 0x110})},
                            Control{out, 2, 0, 0, le({0, 0})}, Control{out, 2, 1, 0, le({0, 0})}));
    // The interface claimed on opening has to be given back exactly once.
    EXPECT_EQ(fake->claims(), 1);
    EXPECT_EQ(fake->releases(), 1);
    EXPECT_FALSE(dornalo::is_open());
}

TEST_F(DornaloDriver, UnsupportedRatesFallBackWithAWarning) {
    testing::LogCapture logs;
    start(0, 500'000, 4'000'000);
    EXPECT_THAT(logs.messages(kTarget, log::Level::Warn),
                ElementsAre("Unsupported data baudrate: 4000000, using 5Mbps"));
    // This line shows the requested rates in whole Mbps: 500,000 is cut down to 0, and data
    // appears as 4 although 5 Mbps was set.
    EXPECT_THAT(logs.messages(kTarget, log::Level::Debug),
                Contains("Dornalo baudrate configured: arb=0Mbps, data=4Mbps"));
    // The 20 payload bytes are the words 0, 12, 3, 3, 1, the 5 Mbps row that the fallback chose.
    EXPECT_THAT(
        logs.messages(kTarget, log::Level::Debug),
        Contains("Dornalo set_data_bittiming: channel=0, timing=[00, 00, 00, 00, 0C, 00, 00, "
                 "00, 03, 00, 00, 00, 03, 00, 00, 00, 01, 00, 00, 00]"));
    EXPECT_EQ(fake->channel_data_rate(0), 5'000'000u);
    logs.clear();
    // Starts again on the adapter that is already open. The log was cleared, so just the
    // arbitration warning may show up now.
    start(0, 125'000, 5'000'000);
    EXPECT_THAT(logs.messages(kTarget, log::Level::Warn),
                ElementsAre("Unsupported arbitration baudrate: 125000, using 1Mbps"));
}

TEST_F(DornaloDriver, CarriesRegisterTrafficInChunksOnAMatchingBus) {
    fake->set_bus_rates(0, 500'000, 2'000'000);
    start(0, 500'000, 2'000'000);
    std::vector<uint16_t> written(30);
    for (size_t i = 0; i < written.size(); ++i) written[i] = static_cast<uint16_t>(500 + i);
    // A write request has 7 bytes before the values and 2 of checksum, so 27 registers make 7 + 54
    // + 2 = 63 bytes and a 28th would pass 64. A read reply has 3 + 2 bytes around its values,
    // which allows 29.
    ASSERT_TRUE(canfd_write_registers(kMaster, kSlave, 300, written));  // 27 + 3
    auto back = read(300, 30);                                          // 29 + 1
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, written);
    const auto sent = fake->sent_frames();
    // Two write requests and two read requests.
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0][10], 0x06);  // flags
    EXPECT_EQ(sent[0][8], 15);     // 27 registers: a 64-byte frame
}

TEST_F(DornaloDriver, ABusAtOtherRatesOrAStoppedChannelGivesNoReply) {
    // The arbitration rates agree; the data rate alone (2 Mbps on the bus, 5 Mbps by default in
    // start()) is enough to lose the reply.
    fake->set_bus_rates(0, 1'000'000, 2'000'000);
    start();
    auto values = read(100, 1);
    ASSERT_FALSE(values);
    EXPECT_EQ(values.error().message(), "No response from slave");
}

TEST_F(DornaloDriver, EndpointsComeFromTheFirstSettingWithBulkInAndOut) {
    auto spec = FakeUsbAdapter::adapter_spec();
    // Endpoints are {address, type}: type 2 is bulk, 3 interrupt, and address bit 0x80 means IN.
    // The first setting of interface 1 lacks a bulk OUT, so the second is taken. Within it the
    // last bulk endpoint of each direction wins, 0x84 over 0x83 and 0x05 over 0x01, while 0x86 is
    // passed over as interrupt.
    spec.config.interfaces = {
        {{{0, {{0x81, 3}}}}},  // interrupt only
        {{{1, {{0x82, 2}}}, {1, {{0x83, 2}, {0x01, 2}, {0x84, 2}, {0x05, 2}, {0x86, 3}}}}},
        {{{2, {{0x87, 2}, {0x08, 2}}}}},  // later: never chosen
    };
    fake->set_devices({spec});
    testing::LogCapture logs;
    auto channels = dornalo::open();
    ASSERT_TRUE(channels);
    EXPECT_EQ(*channels, 2);
    EXPECT_THAT(
        logs.messages(kTarget),
        ElementsAre("Dornalo USB2CANFD opened: interface=1, ep_in=0x84, ep_out=0x05, channels=2"));

    dornalo::close();
    spec.config.interfaces = {{{{0, {{0x81, 2}, {0x82, 2}}}}}};  // two IN, no OUT
    fake->set_devices({spec});
    auto none = dornalo::open();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "USB error: No bulk endpoints found");
    EXPECT_FALSE(dornalo::is_open());
}

TEST_F(DornaloDriver, OpeningFailuresAreReportedAndLeaveItClosed) {
    // Each row makes a different step of opening fail; `error` is the full text the caller gets.
    struct Case {
        const char* name;
        std::function<void(FakeUsbAdapter&)> arrange;
        const char* error;
    };
    const Case cases[] = {
        {"no adapter",
         [](FakeUsbAdapter& f) { f.set_devices({FakeUsbAdapter::other_device_spec()}); },
         "Dornalo USB2CANFD device not found"},
        {"listing", [](FakeUsbAdapter& f) { f.set_list_error(-11); },
         "USB error: Insufficient memory"},
        {"first adapter unopenable, second never tried",
         [](FakeUsbAdapter& f) {
             // The second adapter would open, so getting the first one's error shows that there is
             // no move to the next.
             auto bad = FakeUsbAdapter::adapter_spec();
             bad.open_error = -3;
             f.set_devices({bad, FakeUsbAdapter::adapter_spec()});
         },
         "USB error: Access denied (insufficient permissions)"},
        {"configuration request", [](FakeUsbAdapter& f) { f.fail_control(5, -9); },
         "USB error: Pipe error"},
    };
    for (const auto& c : cases) {
        // A fresh fake per row keeps an armed failure from reaching the next one.
        auto f = FakeUsbAdapter::install(hand);
        c.arrange(*f);
        auto opened = dornalo::open();
        ASSERT_FALSE(opened) << c.name;
        EXPECT_EQ(opened.error().message(), c.error) << c.name;
        EXPECT_FALSE(dornalo::is_open()) << c.name;
        // Compares the two counts instead of fixing a number, since a row that finds no adapter
        // has nothing to claim, whereas a later failure must release what it claimed.
        EXPECT_EQ(f->claims(), f->releases()) << c.name;
    }
}

TEST_F(DornaloDriver, AFailedStartLeavesTheAdapterOpenAndTheHandlersAsTheyWere) {
    // Fails with a text of its own, so the call at the end can tell whether the start replaced it.
    set_can_tx_handler([](uint8_t, uint32_t, std::span<const uint8_t>) -> Result<void> {
        return fail("previous handler");
    });
    // Request 7, the data timing, follows opening and the arbitration timing, so the start breaks
    // off halfway. Handlers may therefore be installed only once the requests have succeeded.
    fake->fail_control(7, -4);
    auto started = dornalo::init_canfd(0, 1'000'000, 5'000'000);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(),
              "USB error: No such device (it may have been disconnected)");
    EXPECT_TRUE(dornalo::is_open());
    EXPECT_EQ(can_transmit(1, 0x10508, Bytes{1}).error().message(), "previous handler");
}

TEST_F(DornaloDriver, ListingReadsStringsWhereItCan) {
    auto plain = FakeUsbAdapter::adapter_spec();
    auto odd = FakeUsbAdapter::adapter_spec();
    // Three ways to lose a string, each expected to give nullopt: index 0, bytes that are not
    // UTF-8 (0xC3 needs a continuation byte and 0x28 is none), and a failing read.
    odd.descriptor.i_manufacturer = 0;        // no string
    odd.strings[2] = Bytes{'U', 0xC3, 0x28};  // not UTF-8
    odd.strings.erase(3);                     // read fails
    odd.bus = 4;
    odd.address = 9;
    auto locked = FakeUsbAdapter::adapter_spec();
    // An adapter that cannot be opened is still listed with its bus and address, just without
    // strings.
    locked.open_error = -3;
    locked.address = 11;
    auto unreadable = FakeUsbAdapter::other_device_spec();
    unreadable.descriptor_error = -1;
    // Of five devices three are adapters. The foreign one and the one whose descriptor cannot be
    // read are left out without failing the listing.
    fake->set_devices({FakeUsbAdapter::other_device_spec(), plain, unreadable, odd, locked});
    auto listed = dornalo::list_devices();
    ASSERT_TRUE(listed) << listed.error().message();
    ASSERT_EQ(listed->size(), 3u);
    EXPECT_EQ((*listed)[0].manufacturer, "Orvik");
    EXPECT_EQ((*listed)[0].product, "USB2CANFD");
    EXPECT_EQ((*listed)[0].serial_number, "DN0042");
    EXPECT_EQ((*listed)[0].bus_number, 3);
    EXPECT_EQ((*listed)[0].address, 7);
    EXPECT_EQ((*listed)[1].manufacturer, std::nullopt);
    EXPECT_EQ((*listed)[1].product, std::nullopt);
    EXPECT_EQ((*listed)[1].serial_number, std::nullopt);
    EXPECT_EQ((*listed)[1].bus_number, 4);
    EXPECT_EQ((*listed)[2].product, std::nullopt);
    EXPECT_EQ((*listed)[2].address, 11);
    EXPECT_FALSE(dornalo::is_open());

    // Failure of the enumeration itself, unlike trouble with a single device, is returned as an
    // error.
    fake->set_list_error(-1);
    auto failed = dornalo::list_devices();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "USB error: Input/Output Error");
}

TEST_F(DornaloDriver, TransmitWritesWholeFramesThroughPiecesAndPartialTimeouts) {
    fake->set_no_reply(true);
    start();
    // The frame is 80 bytes: 10 go out before the timeout, and the other 70 need three writes of
    // at most 30. Starting over after the timeout would send those 10 twice and shift the frame.
    fake->set_out_piece(30);
    fake->fail_out(usb::kErrorTimeout, 10);  // a timeout that moved 10 bytes counts them
    const Bytes data(12, 0xAB);
    ASSERT_TRUE(dornalo::canfd_tx(0, kSlave, 0x010508, data));
    auto sent = fake->sent_frames();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][8], 9);  // DLC code of 12 bytes
    EXPECT_EQ(Bytes(sent[0].begin() + 12, sent[0].begin() + 24), data);
    EXPECT_EQ(Bytes(sent[0].begin() + 24, sent[0].end()), Bytes(56, 0));

    // A timeout that moved nothing is final, so a stalled endpoint cannot keep the transmit
    // looping.
    fake->fail_out(usb::kErrorTimeout, 0);
    EXPECT_EQ(dornalo::canfd_tx(0, kSlave, 0x010508, data).error().message(),
              "USB error: Operation timed out");
    // Any progress excuses a timeout but not another error: 40 bytes went out and the transmit
    // still fails.
    fake->fail_out(-9, 40);
    EXPECT_EQ(dornalo::canfd_tx(0, kSlave, 0x010508, data).error().message(),
              "USB error: Pipe error");
    dornalo::close();
    EXPECT_EQ(dornalo::canfd_tx(0, kSlave, 0x010508, data).error().message(), "Device not open");
}

TEST_F(DornaloDriver, TransmitLinesHideASensitivePayload) {
    fake->set_no_reply(true);
    start();
    testing::LogCapture logs;
    {
        // Redaction lasts as long as this object, so the second transmit, outside the braces,
        // shows its bytes again.
        SensitivePayloadScope secret;
        ASSERT_TRUE(dornalo::canfd_tx(0, kSlave, 0x010508, Bytes{0xDE, 0xAD}));
    }
    ASSERT_TRUE(dornalo::canfd_tx(0, kSlave, 0x010508, Bytes{0xBE, 0xEF}));
    // One transmit writes two lines, and both have to hide the payload.
    EXPECT_THAT(logs.messages(kTarget),
                ElementsAre("Dornalo CANFD TX: slave_id=0x01, can_id=0x00010508, data=<redacted>",
                            "Dornalo TX: can_id=0x00010508, channel=0, data=<redacted>",
                            "Dornalo CANFD TX: slave_id=0x01, can_id=0x00010508, data=[BE, EF]",
                            "Dornalo TX: can_id=0x00010508, channel=0, data=[BE, EF]"));
    EXPECT_EQ(fake->sent_frames()[0][12], 0xDE);  // only the log hides it
}

TEST_F(DornaloDriver, TwoRepliesInOneReadServeTwoReceives) {
    start();
    // Both frames arrive in one 160-byte read, so the first receive has to keep what it does not
    // return.
    Bytes read = bus_frame(kSlave, kMaster);
    auto second = bus_frame(kSlave, kMaster, 0, {1, 3, 2, 0, 8, 0x38, 0x46});
    read.insert(read.end(), second.begin(), second.end());
    fake->queue_in(read);
    // Byte 4 is the low byte of the register value, 7 in the first frame and 8 in the second, and
    // so tells which one was taken.
    EXPECT_EQ(receive().second[4], 7);
    const int reads = fake->in_reads();
    EXPECT_EQ(receive().second[4], 8);  // from the buffer
    EXPECT_EQ(fake->in_reads(), reads);
}

TEST_F(DornaloDriver, EchoesAndErrorFramesAreNeverTakenForAReply) {
    start();
    testing::LogCapture logs;
    // The id matches what receive() asks for; echo id 0 in place of 0xFFFFFFFF is the one thing
    // that marks this frame as our own echo.
    Bytes read = sim::adapter_frame(0, 0x80000000u | (kSlave << 16 | kMaster << 8 | 7), 0, {9});
    // Bit 29 of the id marks an error frame, which has to be logged and skipped.
    auto error = sim::adapter_frame(0xFFFFFFFF, 0x20000004, 0, {0, 1});
    read.insert(read.end(), error.begin(), error.end());
    fake->queue_in(read);
    EXPECT_EQ(receive().first, 0u);
    EXPECT_THAT(logs.messages(kTarget),
                Contains("CAN RX: skipping error frame can_id=0x20000004, data=[00, 01]"));
}

TEST_F(DornaloDriver, AnotherChannelsFrameWaitsUntilItsReceiveATimeoutAStartOrClose) {
    start();
    // Kept for channel 1 while channel 0 waits, then taken there.
    fake->queue_in(bus_frame(kSlave, kMaster, 1));
    fake->queue_in(bus_frame(kSlave, kMaster, 0));
    EXPECT_NE(receive(0).first, 0u);
    EXPECT_NE(receive(1).first, 0u);

    // A timeout on channel 0 drops it.
    fake->queue_in(bus_frame(kSlave, kMaster, 1));
    EXPECT_EQ(receive(0).first, 0u);
    EXPECT_EQ(receive(1).first, 0u);

    // So does a start, and a close.
    for (auto drop : {std::function<void()>([&] { start(); }), std::function<void()>([&] {
                          dornalo::close();
                          start();
                      })}) {
        fake->queue_in(bus_frame(kSlave, kMaster, 1));
        // Channel 0 must receive successfully first: that moves channel 1's frame out of the fake
        // into the driver's buffer without a timeout dropping it, so its loss is down to drop().
        fake->queue_in(bus_frame(kSlave, kMaster, 0));
        EXPECT_NE(receive(0).first, 0u);
        drop();
        EXPECT_EQ(receive(1).first, 0u);
    }
}

TEST_F(DornaloDriver, MismatchesArePassedOverWithoutCostingAttemptsAndTheLengthByteIsNotCompared) {
    start();
    // Frames of another master or another hand, more than the receive has
    // attempts, fill one read: the reply right behind them is still taken.
    for (const int n : {7, 8, 21}) {
        SCOPED_TRACE(n);
        Bytes read;
        for (int i = 0; i < n; ++i) {
            // Even positions differ in the master, odd ones in the slave, so both parts of the id
            // are compared.
            auto f = i % 2 == 0 ? bus_frame(kSlave, static_cast<uint8_t>(kMaster + 1))
                                : bus_frame(static_cast<uint8_t>(kSlave + 1), kMaster);
            read.insert(read.end(), f.begin(), f.end());
        }
        fake->queue_in(read);
        fake->queue_in(bus_frame(kSlave, kMaster));
        EXPECT_EQ(receive().first, uint32_t{kSlave} << 16 | kMaster << 8 | 7);
    }
    // A bus of nothing but such frames ends the receive all the same.
    for (int i = 0; i < 400; ++i) fake->queue_in(bus_frame(kSlave, kMaster + 1));
    EXPECT_EQ(receive().first, 0u);

    // Slave and master match, the length byte (7, asked 8) does not matter.
    fake->queue_in(bus_frame(kSlave, kMaster));
    EXPECT_EQ(receive().first, uint32_t{kSlave} << 16 | kMaster << 8 | 7);
}

TEST_F(DornaloDriver, AttemptsAreEightOrTwoHundredDuringAnUpdate) {
    start();
    // With nothing queued an attempt is one read, which makes the growth of in_reads() the number
    // of attempts.
    const std::pair<uint8_t, int> cases[] = {{0, 8}, {1, 200}};
    for (const auto& [flag, attempts] : cases) {
        DORNALO_EXTENDED_RX_WAIT.store(flag);
        const int before = fake->in_reads();
        testing::LogCapture logs;
        EXPECT_EQ(receive().first, 0u);
        EXPECT_EQ(fake->in_reads() - before, attempts);
        EXPECT_THAT(logs.messages(kTarget), Contains(HasSubstr(flag ? "dfu=true" : "dfu=false")));
    }
}

TEST_F(DornaloDriver, AReplyAFewReadsLateStillArrivesAndAReadFailureEndsTheWait) {
    // Five reads late is still within the eight attempts of a normal receive.
    fake->set_reply_delay_reads(5);
    start();
    auto values = read(100, 3);
    ASSERT_TRUE(values) << values.error().message();
    EXPECT_THAT(*values, ElementsAre(11, 22, 33));

    testing::LogCapture logs;
    // The caller just sees the empty frame; the cause appears in the log alone.
    fake->fail_in(-4);
    EXPECT_EQ(receive().first, 0u);
    EXPECT_THAT(
        logs.messages(kTarget, log::Level::Warn),
        ElementsAre("Dornalo CANFD receive error: USB error: No such device (it may have been "
                    "disconnected)"));
}

TEST_F(DornaloDriver, ASecondChannelTakesTheHandlers) {
    fake->set_bus_rates(1, 1'000'000, 2'000'000);
    start(0);
    start(1, 1'000'000, 2'000'000);
    // The read names no channel. Byte 9 of the frame sent shows that it went out on channel 1, the
    // one started last, while channel 0 stays started.
    ASSERT_TRUE(read(100, 1));
    EXPECT_EQ(fake->sent_frames().back()[9], 1);
    EXPECT_TRUE(fake->channel_started(0));
}

// The slots hold another installer's handlers (another adapter's start): a
// close of this adapter leaves them.
TEST_F(DornaloDriver, ClosingANeverOpenedAdapterTouchesNoUsbNorHandlersItDidNotInstall) {
    // Removes the fixture's fake and fills the slots by hand, so the handlers do not come from
    // this driver.
    FakeUsbAdapter::uninstall();
    set_can_tx_handler([](uint8_t, uint32_t, std::span<const uint8_t>) { return ok(); });
    set_can_rx_handler([](uint8_t, uint32_t, uint32_t) {
        return Result<CanFrame>(CanFrame{1, {1}});
    });
    auto blocking = FakeUsbAdapter::install(hand);
    blocking->set_list_error(-99);  // a listing would show up as a call
    testing::LogCapture logs;
    // No control request may go out, yet both closing lines are still logged.
    dornalo::close();
    EXPECT_THAT(blocking->controls(), IsEmpty());
    EXPECT_THAT(logs.messages(kTarget, log::Level::Debug),
                ElementsAre("Dornalo USB2CANFD closed", "Dornalo CANFD device closed"));
    EXPECT_TRUE(can_transmit(1, 0x10508, Bytes{1}));
    auto received = can_receive(1, 0x10508);
    ASSERT_TRUE(received);
    // The id 1 comes from the stub above, so its handler is still in place.
    EXPECT_EQ(received->first, 1u);
}

TEST_F(DornaloDriver, ClosingDuringAReceiveEndsItWithNoReply) {
    // Without replies and with reads that take real time, the receive is still waiting when the
    // close comes.
    fake->set_no_reply(true);
    fake->set_real_timeouts(true);
    start();
    DORNALO_EXTENDED_RX_WAIT.store(1);  // a wait of seconds
    // launch::async forces a thread of its own. A deferred call would not start before get(), and
    // the loop below would wait for reads that do not come.
    auto waiting = std::async(std::launch::async, [&] { return receive(); });
    while (fake->in_reads() < 2) std::this_thread::sleep_for(1ms);  // the receive is under way
    dornalo::close();
    // It ends at its next attempt, long before its 200 attempts.
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waiting.get().first, 0u);
    // Fewer than 150 reads, against 200 attempts, shows that the close ended the receive and not
    // the limit.
    EXPECT_LT(fake->in_reads(), 150);
}

TEST(DornaloLibusb, TheRealBackendListsNoAdapterHere) {
    // A null backend selects the real libusb one. The test expects a machine with no such adapter
    // plugged in.
    usb::set_backend(nullptr);
    auto listed = dornalo::list_devices();
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_THAT(*listed, IsEmpty());
}

}  // namespace
}  // namespace talu7
