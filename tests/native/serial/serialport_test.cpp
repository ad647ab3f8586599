/*
 * Checks how serial ports are filtered, logged and turned into JSON, using made-up port lists in
 * place of real hardware. The fixture installs a fake enumerator, a test calls the listing
 * functions, and the outcome is compared as names, JSON text or captured log lines. The listing
 * functions take no enumerator as an argument, so the installed one is shared state: it has to be
 * set before a listing and reset after the test.
 */
#include "serial/serialport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "native/support/log_capture.hpp"

using ::testing::ElementsAre;

namespace talu7 {
namespace {

// Holds a whole Result, so the same class can play a successful enumeration or a failed one.
// enumerate() returns a copy, which lets one feed serve several listings in a row.
class FixedPorts : public PortEnumerator {
  public:
    explicit FixedPorts(Result<std::vector<PortInfo>> ports) : ports_(std::move(ports)) {}
    Result<std::vector<PortInfo>> enumerate() override { return ports_; }

  private:
    Result<std::vector<PortInfo>> ports_;
};

PortInfo usb(std::string name, uint16_t vid, uint16_t pid) {
    PortInfo p;
    p.name = std::move(name);
    p.kind = PortInfo::Kind::Usb;
    p.vid = vid;
    p.pid = pid;
    return p;
}

PortInfo other(std::string name, PortInfo::Kind kind) {
    PortInfo p;
    p.name = std::move(name);
    p.kind = kind;
    return p;
}

class SerialPortListing : public ::testing::Test {
  protected:
    // Replaces whatever enumerator was installed before, so a test may call it again midway to
    // change the ports.
    void feed(std::vector<PortInfo> ports) {
        set_port_enumerator(std::make_shared<FixedPorts>(std::move(ports)));
    }
    // Runs even when an assertion in the test has failed, so a fake list does not leak into later
    // tests of the same process.
    void TearDown() override { set_port_enumerator(nullptr); }

    static std::vector<std::string> names(const std::vector<PortInfo>& ports) {
        std::vector<std::string> out;
        for (const auto& p : ports) out.push_back(p.name);
        return out;
    }
};

TEST_F(SerialPortListing, KnownBridgesAreListedByTheirTtyNameOnly) {
    // The first two entries have the same ids and differ only in tty versus cu, so it is the name
    // that drops the second one. The output keeps the input order.
    feed({usb("/dev/tty.usbserial-A1", 0x0403, 0x6001), usb("/dev/cu.usbserial-A1", 0x0403, 0x6001),
          usb("/dev/ttyUSB0", 0x10C4, 0xEA60)});
    EXPECT_EQ(ports_to_json(list_known_serial_ports()),
              R"([{"port_name":"/dev/tty.usbserial-A1"},{"port_name":"/dev/ttyUSB0"}])");
}

TEST_F(SerialPortListing, EachListingKeepsItsOwnKindsOfPort) {
    feed({
        usb("/dev/tty.usbserial-110", 0x1A86, 0x7523),  // unknown bridge id
        usb("/dev/serial-by-id-x", 0x0403, 0x6001),     // known id, not a tty name
        other("/dev/tty.Bluetooth-Incoming-Port", PortInfo::Kind::Bluetooth),
        other("/dev/tty.usbmodem1101", PortInfo::Kind::Unknown),  // USB-looking name, kind unknown
        other("/dev/ttyS0", PortInfo::Kind::Pci),
    });
    EXPECT_EQ(names(list_usb_serial_ports()),
              (std::vector<std::string>{"/dev/tty.usbserial-110", "/dev/serial-by-id-x",
                                        "/dev/tty.usbmodem1101"}));
    // The id and the name both count for a port of kind Usb: the first fails on its id, the second
    // on its name. The usbmodem port has no ids set and still passes, on its name alone.
    EXPECT_EQ(names(list_known_serial_ports()),
              (std::vector<std::string>{"/dev/tty.usbmodem1101"}));
    EXPECT_EQ(names(list_usb_ports_by_id(0x1A86, 0x7523)),
              (std::vector<std::string>{"/dev/tty.usbserial-110"}));
    EXPECT_TRUE(list_usb_ports_by_id(0, 0).empty());  // non-USB ports never match an id
}

TEST_F(SerialPortListing, ListingsLogWhatTheyKeep) {
    const PortInfo a = usb("/dev/ttyUSB0", 0x0403, 0x6001);
    const PortInfo b = usb("/dev/ttyUSB1", 0x0403, 0x6001);
    feed({a, other("/dev/ttyS0", PortInfo::Kind::Pci), b});
    testing::LogCapture logs(log::LevelFilter::Debug);
    list_usb_ports_by_id(0x0403, 0x6001);
    // The PCI port is left out, so two of the three ports are reported. The Debug messages put one
    // port on each line, while the Info message joins them with commas.
    EXPECT_THAT(logs.messages(kSerialPortTarget, log::Level::Debug),
                ElementsAre("Found multiple USB ports: 2",
                            "usb ports:\n" + describe_port(a) + "\n" + describe_port(b)));
    EXPECT_THAT(
        logs.messages(kSerialPortTarget, log::Level::Info),
        ElementsAre("Available USB ports: [" + describe_port(a) + ", " + describe_port(b) + "]"));

    // Drops the messages of the first listing, since ElementsAre needs an exact match. With no
    // ports the "multiple" line is not logged, but the other two still are, with nothing in them.
    logs.clear();
    feed({});
    list_usb_ports_by_id(0x0403, 0x6001);
    EXPECT_THAT(logs.messages(kSerialPortTarget),
                ElementsAre("usb ports:\n", "Available USB ports: []"));
}

TEST_F(SerialPortListing, AFailedEnumerationGivesAnEmptyArray) {
    set_port_enumerator(std::make_shared<FixedPorts>(fail("no permission")));
    testing::LogCapture logs(log::LevelFilter::Info);
    EXPECT_TRUE(list_usb_serial_ports().empty());
    EXPECT_EQ(ports_to_json(list_known_serial_ports()), "[]");
    // One message for each of the two listings above: the error reaches the log, and the caller
    // just sees an empty list.
    EXPECT_THAT(logs.messages(kSerialPortTarget),
                ElementsAre("Error getting available ports: no permission",
                            "Error getting available ports: no permission"));
}

TEST(SerialPortJson, NamesAreEscapedAsJsonRequires) {
    std::vector<PortInfo> ports{other("a\"b\\c\n\x01", PortInfo::Kind::Unknown),
                                other("/dev/tty\xC3\xA9", PortInfo::Kind::Unknown)};
    EXPECT_EQ(ports_to_json(ports),
              "[{\"port_name\":\"a\\\"b\\\\c\\n\\u0001\"},{\"port_name\":\"/dev/tty\xC3\xA9\"}]");
    EXPECT_EQ(ports_to_json({}), "[]");
}

TEST(SerialPortJson, TheSystemEnumeratorRunsWithoutFailing) {
    // Whatever this machine has, listing must not throw or crash.
    EXPECT_NO_THROW(list_usb_serial_ports());
}

}  // namespace
}  // namespace talu7
