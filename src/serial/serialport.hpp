// Listing the serial ports that can lead to a hand: USB serial adapters for
// RS-485 and the serial-port CAN FD adapter.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "utils/error.hpp"

namespace talu7 {

inline constexpr const char* kSerialPortTarget = "dn_talu7_sdk::serial::serialport";

struct PortInfo {
    enum class Kind { Usb, Pci, Bluetooth, Unknown };
    std::string name;
    Kind kind = Kind::Unknown;
    // USB ports only.
    uint16_t vid = 0;
    uint16_t pid = 0;
    std::optional<std::string> serial_number;
    std::optional<std::string> manufacturer;
    std::optional<std::string> product;
};

// One line describing a port, for logs.
std::string describe_port(const PortInfo& port);

// The platform's port enumeration. Tests install a fixed list.
class PortEnumerator {
  public:
    virtual ~PortEnumerator() = default;
    virtual Result<std::vector<PortInfo>> enumerate() = 0;
};
// nullptr restores the system enumerator (libserialport).
void set_port_enumerator(std::shared_ptr<PortEnumerator> enumerator);

// USB-serial bridges that hands ship with, in the order they are tested.
inline constexpr std::pair<uint16_t, uint16_t> kKnownUsbSerialIds[] = {
    {0x10C4, 0xEA60}, {0x067B, 0x23A3}, {0x0403, 0x6015},
    {0x0403, 0x6010}, {0x0403, 0x6001}, {0x067B, 0x2303},
};

bool is_usb_serial_port(const PortInfo& port);
// Every port the system lists, unfiltered, or the enumeration's error.
Result<std::vector<PortInfo>> list_all_ports();
// Never fail: an enumeration failure is logged and gives an empty list.
std::vector<PortInfo> list_usb_serial_ports();
std::vector<PortInfo> list_known_serial_ports();
// USB ports of one vendor and product id (from list_usb_serial_ports).
std::vector<PortInfo> list_usb_ports_by_id(uint16_t vid, uint16_t pid);

// Compact JSON array of {"port_name": name} objects.
std::string ports_to_json(const std::vector<PortInfo>& ports);

}  // namespace talu7
