// The device scanner: its option lists and log formats, its records, and the
// serial scan against simulated hands on pseudo-terminals reached through
// port aliases (the listing keeps only names of USB serial ports).
#include "orvik/device_scanner.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <list>
#include <map>
#include <thread>

#include "native/support/log_capture.hpp"
#include "orvik/quick_detect.hpp"
#include "serial/base.hpp"
#include "serial/serialport.hpp"
#include "sim/hand_model.hpp"
#include "sim/pty_server.hpp"
#include "utils/runtime.hpp"

namespace talu7 {
namespace {

using scanner::DetectedDevice;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Ids = std::vector<uint8_t>;

// Rates in bits per second, listed in the order in which a Modbus scan without a given rate tries
// them.
constexpr uint32_t k5M = 5'000'000, k1M = 1'000'000, k2M = 2'000'000, k3M = 3'000'000;

// --- option lists and formats ---------------------------------------------------------------

TEST(ScanOptions, ProbeIdsFollowSlaveIdThenBroadcast) {
    // A given id replaces the whole list. Without one, broadcast only decides whether id 0 goes in
    // front of 0x7E and 0x7F, so the two defaults are probed either way.
    struct Case {
        std::optional<uint8_t> slave_id;
        bool broadcast;
        Ids ids;
    };
    const Case cases[] = {
        {std::nullopt, true, {0, 0x7E, 0x7F}},
        {std::nullopt, false, {0x7E, 0x7F}},
        {5, true, {5}},  // a given id alone, broadcast notwithstanding
        {0, false, {0}},
    };
    for (const Case& c : cases) {
        // Fresh options for each case, so an id set by an earlier row cannot carry over.
        AutoDetectOptions o;
        o.slave_id = c.slave_id;
        o.broadcast = c.broadcast;
        EXPECT_EQ(probe_ids(o), c.ids);
    }
}

TEST(ScanOptions, RatesAreTheGivenOneElseTheDefaultOrder) {
    AutoDetectOptions o;
    // The two links have different default orders: Modbus goes 5, 1, 2, 3 Mbit/s and CAN FD data
    // goes 5, 4, 2, 1. The order matters because a port's remaining rates are not tried once a
    // hand has been found.
    EXPECT_EQ(modbus_rates(o), (std::vector<uint32_t>{k5M, k1M, k2M, k3M}));
    EXPECT_EQ(canfd_data_rates(o), (std::vector<uint32_t>{k5M, 4'000'000, k2M, k1M}));
    // A given rate replaces the list; it is not merely moved to the front.
    o.modbus_baudrate = k2M;
    o.canfd_data_baudrate = 4'000'000;
    EXPECT_EQ(modbus_rates(o), (std::vector<uint32_t>{k2M}));
    EXPECT_EQ(canfd_data_rates(o), (std::vector<uint32_t>{4'000'000}));
}

TEST(ScanOptions, TheOptionsLineNamesEveryOptionOrAny) {
    // Whole millions are shortened to "M" and other values are printed in full with "bps". 1500000
    // is not a multiple of a million, so it stays long, while 0 is one and gives "0M".
    EXPECT_EQ(format_scan_rate(std::nullopt), "any");
    EXPECT_EQ(format_scan_rate(k5M), "5M");
    EXPECT_EQ(format_scan_rate(1'500'000), "1500000 bps");
    EXPECT_EQ(format_scan_rate(0), "0M");

    EXPECT_EQ(describe_options(AutoDetectOptions{}),
              "Talu7 auto-detect: stop_on_first=false, port=any, protocol=any, slave_id=any, "
              "modbus_baudrate=any, canfd_data_baudrate=any, broadcast=true");
    // Filled by position: stop_on_first, port, protocol, slave_id, modbus_baudrate,
    // canfd_data_baudrate, broadcast. Reordering the fields of AutoDetectOptions would change what
    // this line sets.
    AutoDetectOptions o{true,      "/dev/ttyUSB0", OrvikProtocolType::CanFd, 0x7E, k1M,
                        4'000'000, false};
    EXPECT_EQ(describe_options(o),
              "Talu7 auto-detect: stop_on_first=true, port=/dev/ttyUSB0, protocol=CanFd, "
              "slave_id=0x7E, modbus_baudrate=1M, canfd_data_baudrate=4M, broadcast=false");
    // A small id shows the padding: 5 is printed as 0x05, with two hex digits.
    o.slave_id = 5;
    o.protocol = OrvikProtocolType::EtherCAT;
    EXPECT_THAT(describe_options(o), ::testing::HasSubstr("protocol=EtherCAT, slave_id=0x05"));
}

// --- records --------------------------------------------------------------------------------

DeviceInfo identity(OrvikHardwareType type) {
    // Only the hardware type varies. The fixed strings and the SKU are what the full records below
    // are compared with.
    DeviceInfo info;
    info.serial_number = "SN-1";
    info.firmware_version = "FW";
    info.hardware_version = "HW";
    info.sku_type = SkuType::MediumLeft;
    info.hardware_type = type;
    return info;
}

TEST(ScanRecords, TouchEditionsReadAsPlainWhileTheVendorIsUnknown) {
    using H = OrvikHardwareType;
    // The read type is what the hand's identity says; the reported type is what ends up in the
    // record. With an unknown vendor Talu7KrelTouch becomes Talu7Krel, and with Pressure it stays
    // as read. The SeerisTouch edition keeps its type even without a vendor, and a plain type is
    // never raised to a Touch one.
    struct Case {
        H read;
        TouchVendor vendor;
        H reported;
    };
    const Case cases[] = {
        {H::Talu7QoralTouch, TouchVendor::Unknown, H::Talu7Qoral},
        {H::Talu7KrelTouch, TouchVendor::Unknown, H::Talu7Krel},
        {H::Talu7LumetTouch, TouchVendor::Unknown, H::Talu7Lumet},
        {H::Talu7QoralSeerisTouch, TouchVendor::Unknown, H::Talu7QoralSeerisTouch},
        {H::Talu7KrelTouch, TouchVendor::Pressure, H::Talu7KrelTouch},
        {H::Talu7LumetTouch, TouchVendor::Matrix, H::Talu7LumetTouch},
        {H::Talu7Krel, TouchVendor::Unknown, H::Talu7Krel},
    };
    for (const Case& c : cases) {
        // The same identity goes through both record builders, since the serial and the CAN FD
        // path must apply the same rule.
        const auto serial = detected_modbus_device("/dev/x", 0x7E, k2M, identity(c.read), c.vendor);
        const auto canfd =
            detected_canfd_device("dornalo:1", 0, k1M, 4'000'000, identity(c.read), c.vendor);
        EXPECT_EQ(serial.hardware_type, c.reported) << static_cast<int>(c.read);
        EXPECT_EQ(canfd.hardware_type, c.reported) << static_cast<int>(c.read);
        // The vendor is recorded as given, including Unknown; only the hardware type is adjusted.
        EXPECT_EQ(serial.touch_vendor, c.vendor);
    }
}

TEST(ScanRecords, FullAndMinimalRecordsOfEachLink) {
    DetectedDevice serial = detected_modbus_device(
        "/dev/x", 0x7E, k2M, identity(OrvikHardwareType::Talu7Krel), TouchVendor::Pressure);
    // Built by position, with the two rates after the three identity strings. A Modbus record has
    // no data rate, so the second one is 0.
    EXPECT_EQ(serial, (DetectedDevice{"/dev/x", "SN-1", "FW", "HW", k2M, 0, TouchVendor::Pressure,
                                      OrvikProtocolType::Modbus, SkuType::MediumLeft,
                                      OrvikHardwareType::Talu7Krel, 0x7E}));
    DetectedDevice canfd =
        detected_canfd_device("dornalo:1", 0, k1M, 4'000'000,
                              identity(OrvikHardwareType::Talu7Krel), TouchVendor::Matrix);
    // Here both rates are set: 1 Mbit/s first, then the 4 Mbit/s data rate. Slave id 0 is kept as
    // passed in.
    EXPECT_EQ(canfd, (DetectedDevice{"dornalo:1", "SN-1", "FW", "HW", k1M, 4'000'000,
                                     TouchVendor::Matrix, OrvikProtocolType::CanFd,
                                     SkuType::MediumLeft, OrvikHardwareType::Talu7Krel, 0}));
    // A minimal record knows only port, id, rate and protocol. The identity strings are nullopt,
    // while the SKU and hardware type have no empty value and get MediumRight and Talu7Qoral, so
    // those two say nothing about the actual hand.
    EXPECT_EQ(minimal_modbus_device("/dev/x", 250, k3M),
              (DetectedDevice{"/dev/x", std::nullopt, std::nullopt, std::nullopt, k3M, 0,
                              TouchVendor::Unknown, OrvikProtocolType::Modbus, SkuType::MediumRight,
                              OrvikHardwareType::Talu7Qoral, 250}));
    EXPECT_EQ(minimal_canfd_device("COM9", 0x7F, k1M, k2M),
              (DetectedDevice{"COM9", std::nullopt, std::nullopt, std::nullopt, k1M, k2M,
                              TouchVendor::Unknown, OrvikProtocolType::CanFd, SkuType::MediumRight,
                              OrvikHardwareType::Talu7Qoral, 0x7F}));
}

// --- the serial scan ------------------------------------------------------------------------

class FedPorts : public PortEnumerator {
  public:
    // The names are fixed at construction. A test that changes the set of ports has to install a
    // new enumerator, as add_bus does.
    explicit FedPorts(std::vector<std::string> names) : names_(std::move(names)) {}
    Result<std::vector<PortInfo>> enumerate() override {
        // Ports come out in the order they were given, and the tests rely on that order when they
        // expect port(0) to be scanned before port(1).
        std::vector<PortInfo> out;
        for (const auto& n : names_) {
            PortInfo info;
            info.name = n;  // kind Unknown: kept for its "usbserial" name
            out.push_back(std::move(info));
        }
        return out;
    }

  private:
    std::vector<std::string> names_;
};

// One simulated bus on its own pseudo-terminal, with its hands.
struct Bus {
    // The ids are moved into the hand, so the body must not read slaves again; it asks the hand
    // through hand_ids instead.
    explicit Bus(std::set<uint8_t> slaves) : hand(std::move(slaves)), model(hand), pty(hand) {
        for (uint8_t s : hand_ids()) {
            // By default every id reports itself. Tests overwrite this register to make a hand
            // claim another id than the one it answers to.
            model.set_slave_id_register(s, s);
            model.set_serial_number(s, "DNKTR2400001");
            model.set_firmware_version(s, "FW-2");
            model.set_hardware_version(s, "HW-3");
            // Vendor value 1 is read back as TouchVendor::Pressure, which lets the record keep its
            // Touch edition.
            model.set_touch_vendor(s, 1);
        }
    }
    std::vector<uint8_t> hand_ids() {
        std::vector<uint8_t> ids;
        // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would
        // never end. The ids come out in ascending order.
        for (int s = 0; s < 256; ++s) {
            if (hand.answers(static_cast<uint8_t>(s))) ids.push_back(static_cast<uint8_t>(s));
        }
        return ids;
    }
    // The hand comes first because model and pty are constructed from it, and members are
    // initialised in declaration order whatever the initialiser list says.
    sim::SimHand hand;
    sim::HandModel model;
    sim::PtyServer pty;
};

// Runs the real scanner against simulated buses. A test adds its buses, adjusts the hands, then
// calls scan and compares the records found with the ids probed and the rates opened, both of
// which are recovered from the log. A LogCapture has to exist before the scan whose messages it is
// to hold.
class SerialScan : public ::testing::Test {
  protected:
    ~SerialScan() override {
        // These three settings belong to no object and would outlive the test. Resetting them in
        // the destructor also covers a test body left early by a failed ASSERT.
        set_port_enumerator(nullptr);
        set_serial_open_gate(nullptr);
        set_skip_device_info_query(false);
        for (auto& bus : buses_) bus.pty.stop();
        std::filesystem::remove_all(dir_);
        rt_.shutdown();
    }

    // A bus whose port is listed under a USB serial alias.
    Bus& add_bus(std::set<uint8_t> slaves, uint32_t rate = k5M) {
        Bus& bus = buses_.emplace_back(std::move(slaves));
        // A hand is heard only when the port is opened at this rate; 0 means it answers at any
        // rate.
        bus.pty.set_line_rate(rate);
        // The bus is already in the list here, so the aliases count from 1: port(0) is
        // usbserial-sim1.
        const auto alias = dir_ / ("usbserial-sim" + std::to_string(buses_.size()));
        // The terminal's own path has no USB serial name and would be dropped from the listing,
        // hence the link.
        std::filesystem::create_symlink(bus.pty.path(), alias);
        names_.push_back(alias.string());
        // FedPorts keeps its own copy of the names, so each new bus needs a new enumerator that
        // lists all buses so far.
        set_port_enumerator(std::make_shared<FedPorts>(names_));
        return bus;
    }
    // An index without a bus throws instead of reading past the end.
    const std::string& port(size_t i) const { return names_.at(i); }

    std::vector<DetectedDevice> scan(AutoDetectOptions options, StopFlag stop = make_stop_flag(),
                                     FoundDeviceCallback found = nullptr) {
        // The callback's result tells the scan whether to stop. The default returns false, so the
        // options alone decide when it ends.
        if (!found) found = [](const DetectedDevice&) { return false; };
        // Blocks the test thread until the scan has returned, so the records are complete when the
        // test looks at them.
        return block_on(rt_, run_auto_detect(std::move(options), stop, std::move(found)));
    }

    // The slave ids probed (slave-id register reads), in order.
    static Ids probed(const testing::LogCapture& logs) {
        Ids ids;
        for (const auto& m : logs.messages(kDeviceCtxTarget, log::Level::Trace)) {
            // Only reads of register 108 count as probes. Identity reads use other addresses and
            // are passed over, so the result has one entry per id asked, whether it answered or
            // not.
            if (m.find("] read_holding_registers(address: 108,") == std::string::npos) continue;
            // The id is the number after the first bracket: "[126] read_holding_registers(address:
            // 108," gives 126, as stoi stops at the closing bracket.
            ids.push_back(static_cast<uint8_t>(std::stoi(m.substr(m.find('[') + 1))));
        }
        return ids;
    }
    // The rates opened, in order.
    static std::vector<std::string> opened(const testing::LogCapture& logs) {
        std::vector<std::string> out;
        for (const auto& m : logs.messages(kSerialBaseTarget, log::Level::Debug)) {
            const auto at = m.rfind("baudrate: ");
            // rfind with position 0 tests for a prefix, so other messages are ignored. The 10 is
            // the length of "baudrate: ", which leaves text such as "5 Mbps".
            if (m.rfind("opening serial_port", 0) == 0) out.push_back(m.substr(at + 10));
        }
        return out;
    }

    // Limits the scan to Modbus. Broadcast keeps its default of true, so tests that want only the
    // hands' own ids probed switch it off themselves.
    static AutoDetectOptions modbus(bool stop_on_first = false) {
        AutoDetectOptions o;
        o.stop_on_first = stop_on_first;
        o.protocol = OrvikProtocolType::Modbus;
        return o;
    }

    Runtime rt_{"scan-test", 2};
    // The process id and a counter make the directory unique, so neither parallel test processes
    // nor successive tests in one process meet each other's aliases.
    std::filesystem::path dir_ = [] {
        static int serial = 0;
        auto d = std::filesystem::temp_directory_path() /
                 ("t7-scan-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
        std::filesystem::create_directories(d);
        return d;
    }();
    // A list, because add_bus hands out references that must stay valid when later buses are
    // added; a vector would move its elements.
    std::list<Bus> buses_;
    std::vector<std::string> names_;
};

TEST_F(SerialScan, BroadcastFindsTheHandWhoseOwnIdIsThenSkippedAndOtherRatesAreNotTried) {
    Bus& bus = add_bus({0x7E});
    bus.hand.set_broadcast_policy(sim::BroadcastPolicy::Zero);
    testing::LogCapture logs;
    const auto found = scan(modbus());
    ASSERT_EQ(found.size(), 1u);
    // The hand answered under id 0, yet the record has 0x7E: the id is taken from the slave-id
    // register and not from the probe.
    EXPECT_EQ(found[0].slave_id, 0x7E);
    EXPECT_EQ(found[0].port_name, port(0));
    EXPECT_EQ(found[0].baudrate, k5M);
    EXPECT_EQ(found[0].serial_number, "DNKTR2400001");
    EXPECT_EQ(found[0].hardware_type, OrvikHardwareType::Talu7KrelTouch);
    EXPECT_EQ(found[0].touch_vendor, TouchVendor::Pressure);
    // Finding a hand does not end the ids at this rate, as stop_on_first is off: 0x7F is still
    // asked.
    EXPECT_THAT(probed(logs), ElementsAre(0, 0x7F));  // 0x7E skipped as already found
    // One open only. The ids of a rate are finished first, and a rate that found a hand is the
    // last one tried on that port.
    EXPECT_THAT(opened(logs), ElementsAre("5 Mbps"));
    EXPECT_THAT(
        logs.messages(kDeviceScannerTarget, log::Level::Info),
        ElementsAre(::testing::StartsWith("Talu7 auto-detect: stop_on_first=false"),
                    "Found Talu7 Modbus device: port=" + port(0) + ", slave_id=0x7E, baudrate=5M"));
}

TEST_F(SerialScan, WithDefaultOptionsAHandIsFoundOnceWhateverItMakesOfTheBroadcastProbe) {
    // A hand that answers the probe of id 0, under 0 or under its own id, is
    // found there and not probed again. One that ignores it is found by its
    // own id: the wait for a late reply to the broadcast costs that probe
    // none of its 150 ms.
    struct Case {
        // Added to each failure message, as all cases share the same assertions.
        const char* what;
        sim::BroadcastPolicy policy;
        Ids probes;
    };
    const Case cases[] = {
        {"answered under 0", sim::BroadcastPolicy::Zero, {0, 0x7F}},
        {"answered under its own id", sim::BroadcastPolicy::OwnId, {0, 0x7F}},
        {"ignored", sim::BroadcastPolicy::Silent, {0, 0x7E, 0x7F}},
    };
    // One bus serves all cases; only the hand's broadcast policy changes between scans.
    Bus& bus = add_bus({0x7E});
    for (const auto& c : cases) {
        bus.hand.set_broadcast_policy(c.policy);
        // Created anew in each pass, so it holds the messages of that scan only.
        testing::LogCapture logs;
        const auto found = scan(modbus());
        ASSERT_EQ(found.size(), 1u) << c.what;
        EXPECT_EQ(found[0].slave_id, 0x7E) << c.what;
        EXPECT_EQ(found[0].baudrate, k5M) << c.what;
        EXPECT_EQ(found[0].serial_number, "DNKTR2400001") << c.what;
        // The silent case has three probes because nothing was found under 0, so there is no
        // reason to skip 0x7E.
        EXPECT_EQ(probed(logs), c.probes) << c.what;
        EXPECT_THAT(opened(logs), ElementsAre("5 Mbps")) << c.what;
    }
}

TEST_F(SerialScan, TwoHandsGarblingTheBroadcastReplyAreEachFoundByTheirOwnId) {
    // Both answer the probe of id 0 at once: the reply fails its check, that
    // probe finds nothing, and each hand then answers its own id.
    Bus& bus = add_bus({0x7E, 0x7F});
    bus.hand.set_broadcast_policy(sim::BroadcastPolicy::Zero);
    testing::LogCapture logs;
    const auto found = scan(modbus());
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].slave_id, 0x7E);
    EXPECT_EQ(found[1].slave_id, 0x7F);
    EXPECT_EQ(found[1].baudrate, k5M);
    // No id is skipped here, unlike with a single hand, because the garbled reply recorded
    // nothing.
    EXPECT_THAT(probed(logs), ElementsAre(0, 0x7E, 0x7F));
    EXPECT_THAT(opened(logs), ElementsAre("5 Mbps"));
}

TEST_F(SerialScan, AHandAnsweringUnderAnotherIdIsRecordedOnceUnderTheIdItReports) {
    Bus& bus = add_bus({0x7E, 0x7F});
    bus.model.set_slave_id_register(0x7F, 0x7E);  // a second hand claiming the first one's id
    testing::LogCapture logs;
    AutoDetectOptions o = modbus();
    // Without the broadcast the first probe is 0x7E, which records the hand; the probe of 0x7F
    // then reports 0x7E again and is the duplicate.
    o.broadcast = false;
    const auto found = scan(o);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].slave_id, 0x7E);
    // Duplicates are recognised by the reported id, and the message gives it in decimal: 126 is
    // 0x7E.
    EXPECT_THAT(logs.messages(kDeviceScannerTarget, log::Level::Debug),
                ElementsAre("Device with slave ID 126 already found on port " + port(0) +
                            ", skipping duplicate entry"));
}

TEST_F(SerialScan, TwoHandsAtOneRateGiveTwoRecordsAndStopOnFirstGivesOne) {
    add_bus({0x7E, 0x7F}, k2M);
    AutoDetectOptions o = modbus();
    o.broadcast = false;
    // With the rate given, the scan goes straight to 2 Mbit/s and both ids are asked there.
    o.modbus_baudrate = k2M;
    const auto all = scan(o);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].slave_id, 0x7E);
    EXPECT_EQ(all[1].slave_id, 0x7F);
    EXPECT_EQ(all[1].baudrate, k2M);

    // Default rates: 5 and 1 Mbit/s stay silent, 2 Mbit/s answers and ends the scan.
    testing::LogCapture logs;
    o.modbus_baudrate.reset();
    o.stop_on_first = true;
    int calls = 0;
    const auto first = scan(o, make_stop_flag(), [&](const DetectedDevice&) {
        ++calls;
        // Returning false shows that stop_on_first ends the scan by itself, without help from the
        // callback.
        return false;
    });
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].baudrate, k2M);
    EXPECT_EQ(calls, 1);
    // Two unanswered probes at 5 Mbit/s, two at 1 Mbit/s, then 0x7E answers at 2 Mbit/s. The
    // second hand on the bus, 0x7F, is not asked any more.
    EXPECT_THAT(probed(logs), ElementsAre(0x7E, 0x7F, 0x7E, 0x7F, 0x7E));
    EXPECT_THAT(opened(logs), ElementsAre("5 Mbps", "1 Mbps", "2 Mbps"));
}

TEST_F(SerialScan, AHandReportingIdZeroIsNeverFound) {
    Bus& bus = add_bus({0x7E});
    // The hand still answers to 0x7E but reports 0 as its id, and 0 is the broadcast id.
    bus.model.set_slave_id_register(0x7E, 0);
    AutoDetectOptions o = modbus();
    o.slave_id = 0x7E;
    testing::LogCapture logs;
    EXPECT_THAT(scan(o), IsEmpty());
    // The answer at 5 Mbit/s counts as no find, so the scan goes on through all four rates.
    EXPECT_THAT(opened(logs), ElementsAre("5 Mbps", "1 Mbps", "2 Mbps", "3 Mbps"));
}

TEST_F(SerialScan, MinimalRecordsWhenIdentityIsSkippedTooSlowOrHasNoSlaveEntry) {
    // Port and id are placeholders that expect_minimal replaces for each case. The remaining
    // fields must match exactly.
    const DetectedDevice minimal{"",
                                 std::nullopt,
                                 std::nullopt,
                                 std::nullopt,
                                 k5M,
                                 0,
                                 TouchVendor::Unknown,
                                 OrvikProtocolType::Modbus,
                                 SkuType::MediumRight,
                                 OrvikHardwareType::Talu7Qoral,
                                 0x7E};
    auto expect_minimal = [&](const std::vector<DetectedDevice>& found, uint8_t id,
                              const std::string& why) {
        // A failed ASSERT leaves only this lambda, before found[0] is touched; the cases after it
        // still run.
        ASSERT_EQ(found.size(), 1u) << why;
        DetectedDevice want = minimal;
        // The port name is taken from the result, so this comparison does not check it.
        want.port_name = found[0].port_name;
        want.slave_id = id;
        EXPECT_EQ(found[0], want) << why;
    };
    Bus& bus = add_bus({0x7E});
    AutoDetectOptions o = modbus();
    o.slave_id = 0x7E;

    set_skip_device_info_query(true);
    // Empties the request list so that the count below covers this scan alone.
    bus.hand.clear_requests();
    expect_minimal(scan(o), 0x7E, "skipped");
    EXPECT_EQ(bus.hand.requests().size(), 1u) << "only the probe";
    // Must be off again, or the next cases would give minimal records for this reason and not
    // their own.
    set_skip_device_info_query(false);

    // An id without a per-slave entry is recorded without identity reads.
    bus.model.set_slave_id_register(0x7E, 250);
    bus.hand.clear_requests();
    expect_minimal(scan(o), 250, "id above 247");
    EXPECT_EQ(bus.hand.requests().size(), 1u) << "only the probe";
    // Back to a valid id, so that only slowness can explain the last minimal record.
    bus.model.set_slave_id_register(0x7E, 0x7E);

    // Each identity read takes 60 ms: the seven of them never fit the 300 ms
    // the identity gets. Last: the hand is still answering the abandoned
    // reads when the scan returns.
    bus.hand.add_read_hook([](sim::SimHand&, uint8_t, bool, uint16_t address, uint16_t) {
        // Seven reads of 60 ms make 420 ms, more than the 300 ms allowed. Register 108 is left
        // fast, because the probe itself has to succeed for there to be a record at all.
        if (address != 108) std::this_thread::sleep_for(std::chrono::milliseconds(60));
    });
    expect_minimal(scan(o), 0x7E, "slow");
}

TEST_F(SerialScan, AFailingTouchVendorReadGivesUnknownAndThePlainEdition) {
    Bus& bus = add_bus({0x7E});
    bus.hand.add_read_guard(
        [](uint8_t, bool holding, uint16_t address, uint16_t) -> std::optional<uint8_t> {
            // A returned value makes this one read fail; nullopt lets the others through to the
            // hand.
            if (holding && address == 135) return uint8_t{4};
            return std::nullopt;
        });
    AutoDetectOptions o = modbus();
    o.slave_id = 0x7E;
    const auto found = scan(o);
    ASSERT_EQ(found.size(), 1u);
    // Losing the vendor does not cost the rest of the identity: the serial number is still there
    // and the record is not a minimal one.
    EXPECT_EQ(found[0].serial_number, "DNKTR2400001");
    EXPECT_EQ(found[0].touch_vendor, TouchVendor::Unknown);
    // The same hand is reported as Talu7KrelTouch when its vendor can be read.
    EXPECT_EQ(found[0].hardware_type, OrvikHardwareType::Talu7Krel);
}

TEST_F(SerialScan, APortThatDoesNotOpenIsLoggedAndTheNextPortIsScanned) {
    add_bus({0x7E});
    add_bus({0x7F});
    const std::string busy = port(0);
    // The gate is asked by port name. A returned text becomes the reason for a failed open, and
    // nullopt lets the open go ahead.
    set_serial_open_gate([busy](const std::string& name) -> std::optional<std::string> {
        if (name == busy) return "Device or resource busy (os error 16)";
        return std::nullopt;
    });
    AutoDetectOptions o = modbus();
    o.broadcast = false;
    testing::LogCapture logs;
    const auto found = scan(o);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].slave_id, 0x7F);
    EXPECT_EQ(found[0].port_name, port(1));
    const auto debug = logs.messages(kDeviceScannerTarget, log::Level::Debug);
    // One message for each of the four default rates: the full scan tries a refused port again at
    // every rate, whereas quick detection gives up after one open if the port is busy. The second
    // port adds no message at this level.
    ASSERT_EQ(debug.size(), 4u);
    EXPECT_EQ(debug[0], "Failed to open " + busy + " at 5000000 bps: cannot open serial port " +
                            busy + ": Device or resource busy (os error 16)");
}

TEST_F(SerialScan, TheStopFlagEndsTheScanAtItsNextCheck) {
    add_bus({0x7E});
    add_bus({0x7E});
    AutoDetectOptions o = modbus();
    o.broadcast = false;
    {
        // Set before the scan: nothing is opened.
        testing::LogCapture logs;
        auto stop = make_stop_flag();
        // The flag is shared with the scan, which looks at it before opening the first port.
        stop->store(true);
        EXPECT_THAT(scan(o, stop), IsEmpty());
        EXPECT_THAT(opened(logs), IsEmpty());
    }
    {
        // Asked for by the callback: the second port is never opened.
        testing::LogCapture logs;
        auto stop = make_stop_flag();
        // Returning true for the first device asks the scan to stop. That device is still part of
        // the result.
        const auto found = scan(o, stop, [](const DetectedDevice&) { return true; });
        EXPECT_EQ(found.size(), 1u);
        // The scan raises the caller's flag itself when the callback asks it to stop.
        EXPECT_TRUE(stop->load());
        EXPECT_THAT(opened(logs), ElementsAre("5 Mbps"));
        // Not even 0x7F on the same port is asked after the request to stop.
        EXPECT_THAT(probed(logs), ElementsAre(0x7E));
    }
}

TEST_F(SerialScan, EtherCatScansNothing) {
    // A hand that a Modbus scan would find is present, so the empty result comes from the protocol
    // alone.
    add_bus({0x7E});
    AutoDetectOptions o;
    o.protocol = OrvikProtocolType::EtherCAT;
    testing::LogCapture logs;
    EXPECT_THAT(scan(o), IsEmpty());
    EXPECT_THAT(opened(logs), IsEmpty());
}

TEST_F(SerialScan, TheGivenPortIsScannedWhetherListedOrNot) {
    Bus& bus = add_bus({0x7E});
    // Replaces the list installed by add_bus with an empty one, so the port can only come from the
    // options.
    set_port_enumerator(std::make_shared<FedPorts>(std::vector<std::string>{}));
    AutoDetectOptions o = modbus();
    o.port = bus.pty.path();  // a /dev/pts name, which the listing would drop
    o.slave_id = 0x7E;
    const auto found = scan(o);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].port_name, bus.pty.path());
}

// --- quick Modbus detection ------------------------------------------------------------------

TEST_F(SerialScan, QuickDetectionFindsTheFirstHandAfterSilentRatesAndClosesEverything) {
    // At 1 Mbit/s the default first rate stays silent, so the detection has to move on to the
    // second.
    add_bus({0x7E, 0x7F}, k1M);
    testing::LogCapture logs;
    // No port is given, so the listed ones are tried; true asks for quick detection.
    auto found = block_on(rt_, detect_modbus_device(std::nullopt, true));
    ASSERT_TRUE(found.ok()) << found.error().chain();
    EXPECT_EQ(found->port_name, port(0));
    EXPECT_EQ(found->baudrate, Baudrate::Baud1Mbps);
    EXPECT_EQ(found->slave_id, 0x7E);  // the first of two hands only
    // Two unanswered probes at 5 Mbit/s, then 0x7E answers at 1 Mbit/s and ends the search. Id 0
    // is not probed here.
    EXPECT_THAT(probed(logs), ElementsAre(0x7E, 0x7F, 0x7E));
    // Nothing stays open: the port opens again at once.
    auto again = block_on(rt_, probe_modbus_port(port(0), true));
    EXPECT_TRUE(again.ok());
}

TEST_F(SerialScan, QuickDetectionTriesEveryIdOnlyWhenNotQuick) {
    Bus& bus = add_bus({5});
    // With every rate accepted, the id is all that can keep the hand from being found: quick
    // detection asks for 0x7E and 0x7F, and this hand answers only to 5.
    bus.pty.set_line_rate(0);  // any rate
    auto quick = block_on(rt_, probe_modbus_port(port(0), true));
    ASSERT_FALSE(quick.ok());
    EXPECT_EQ(quick.error().message(), "Failed to detect Talu7 device on port: " + port(0));
    auto full = block_on(rt_, probe_modbus_port(port(0), false));
    ASSERT_TRUE(full.ok()) << full.error().chain();
    EXPECT_EQ(full->slave_id, 5);
    // The first rate already succeeds, as the bus answers at any.
    EXPECT_EQ(full->baudrate, Baudrate::Baud5Mbps);
}

TEST_F(SerialScan, QuickDetectionGivesUpABusyPortAfterOneOpenAndTriesTheNext) {
    add_bus({0x7E});
    add_bus({0x7E});
    struct Refusal {
        const char* text;
        std::vector<std::string> opens_of_first_port;
    };
    // For a busy port or a missing permission another rate would not help, so one open is enough.
    // Any other reason, here a missing device, is tried at all four rates.
    const Refusal refusals[] = {
        {"Device or resource busy (os error 16)", {"5 Mbps"}},
        {"Permission denied (os error 13)", {"5 Mbps"}},
        {"No such device (os error 19)", {"5 Mbps", "1 Mbps", "2 Mbps", "3 Mbps"}},
    };
    for (const Refusal& r : refusals) {
        const std::string first = port(0);
        set_serial_open_gate([&](const std::string& name) -> std::optional<std::string> {
            if (name == first) return std::string(r.text);
            return std::nullopt;
        });
        testing::LogCapture logs;
        auto found = block_on(rt_, detect_modbus_device(std::nullopt, true));
        ASSERT_TRUE(found.ok()) << r.text;
        EXPECT_EQ(found->port_name, port(1));
        auto opens = opened(logs);
        // The second port answers at the first rate, so it adds exactly one open, at the end of
        // the list.
        opens.pop_back();  // the second port's open
        EXPECT_EQ(opens, r.opens_of_first_port) << r.text;
    }
}

TEST_F(SerialScan, QuickDetectionWithoutPortsOrHandsSaysSo) {
    set_port_enumerator(std::make_shared<FedPorts>(std::vector<std::string>{}));
    auto none = block_on(rt_, detect_modbus_device(std::nullopt, true));
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message(), "No available port found");

    // add_bus installs a new enumerator, so from here on one port is listed.
    add_bus({0x7E}, 0);
    // Every open is refused, so the hand is never reached. A listed port without a result gets
    // another message than an empty list.
    set_serial_open_gate([](const std::string&) { return std::string("Permission denied"); });
    auto silent = block_on(rt_, detect_modbus_device(std::nullopt, true));
    ASSERT_FALSE(silent.ok());
    EXPECT_EQ(silent.error().message(),
              "Failed to detect Modbus Talu7 device on any available port");
}

}  // namespace
}  // namespace talu7
