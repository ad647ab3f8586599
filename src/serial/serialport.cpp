/*
 * Enumerates the system's serial ports and narrows the list in stages. An enumerator,
 * libserialport's unless another was set, yields the raw list; list_usb_serial_ports filters that
 * for USB serial ports, and the two public selections filter its result further by known ids or by
 * one given id. Errors survive only in list_all_ports; from the USB stage on they are logged and
 * become an empty list. The current enumerator is the only shared state, guarded by a mutex.
 */
#include "serial/serialport.hpp"

#include <fmt/format.h>
#include <libserialport.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>

#include "utils/logging.hpp"

namespace talu7 {

namespace {

class SystemPortEnumerator : public PortEnumerator {
  public:
    Result<std::vector<PortInfo>> enumerate() override {
        sp_port** list = nullptr;
        if (sp_list_ports(&list) != SP_OK) {
            // The library allocates the message, so it is copied into a string before it is freed.
            char* msg = sp_last_error_message();
            std::string text = msg != nullptr ? msg : "unknown error";
            sp_free_error_message(msg);
            return fail(text);
        }
        std::vector<PortInfo> ports;
        // The list ends with a null entry. info_of copies every string out of a port, which is
        // necessary because freeing the list frees the ports and their texts too.
        for (sp_port** p = list; *p != nullptr; ++p) ports.push_back(info_of(*p));
        sp_free_port_list(list);
        return ports;
    }

  private:
    // Keeps a missing descriptor (null) distinct from one that is present but empty.
    static std::optional<std::string> text(const char* s) {
        return s != nullptr ? std::optional<std::string>(s) : std::nullopt;
    }
    static PortInfo info_of(sp_port* port) {
        PortInfo info;
        info.name = sp_get_port_name(port);
        switch (sp_get_port_transport(port)) {
            case SP_TRANSPORT_USB: {
                info.kind = PortInfo::Kind::Usb;
                int vid = 0, pid = 0;
                // The ids are stored only when the library could read them; a USB port without
                // readable ids is still listed as USB.
                if (sp_get_port_usb_vid_pid(port, &vid, &pid) == SP_OK) {
                    info.vid = static_cast<uint16_t>(vid);
                    info.pid = static_cast<uint16_t>(pid);
                }
                info.serial_number = text(sp_get_port_usb_serial(port));
                info.manufacturer = text(sp_get_port_usb_manufacturer(port));
                info.product = text(sp_get_port_usb_product(port));
                break;
            }
            case SP_TRANSPORT_BLUETOOTH:
                info.kind = PortInfo::Kind::Bluetooth;
                break;
            // libserialport reports PCI and on-board UARTs alike as native ports.
            case SP_TRANSPORT_NATIVE:
                info.kind = PortInfo::Kind::Pci;
                break;
        }
        return info;
    }
};

std::mutex g_enumerator_mutex;
std::shared_ptr<PortEnumerator> g_enumerator;

// Creates the system enumerator on first use. The caller gets its own shared pointer, so the
// enumeration runs outside the lock and the object lives on even if it is replaced meanwhile.
std::shared_ptr<PortEnumerator> enumerator() {
    std::lock_guard lock(g_enumerator_mutex);
    if (!g_enumerator) g_enumerator = std::make_shared<SystemPortEnumerator>();
    return g_enumerator;
}

bool contains(const std::string& s, const char* part) {
    return s.find(part) != std::string::npos;
}

std::string opt_text(const std::optional<std::string>& s) {
    return s ? fmt::format("Some(\"{}\")", *s) : "None";
}

// The ports' descriptions joined by `separator`, for log lines.
std::string describe_ports(const std::vector<PortInfo>& ports, std::string_view separator) {
    std::vector<std::string> described;
    described.reserve(ports.size());
    for (const auto& port : ports) described.push_back(describe_port(port));
    return fmt::format("{}", fmt::join(described, separator));
}

}  // namespace

// Passing null brings the system enumerator back, as the next call to enumerator() then creates
// one.
void set_port_enumerator(std::shared_ptr<PortEnumerator> e) {
    std::lock_guard lock(g_enumerator_mutex);
    g_enumerator = std::move(e);
}

std::string describe_port(const PortInfo& port) {
    switch (port.kind) {
        case PortInfo::Kind::Usb:
            // The ids are padded to four hex digits, so a vid of 26 shows as 0x001A.
            return fmt::format(
                "{} (USB vid: 0x{:04X}, pid: 0x{:04X}, serial_number: {}, manufacturer: {}, "
                "product: {})",
                port.name, port.vid, port.pid, opt_text(port.serial_number),
                opt_text(port.manufacturer), opt_text(port.product));
        case PortInfo::Kind::Pci:
            return port.name + " (PCI)";
        case PortInfo::Kind::Bluetooth:
            return port.name + " (Bluetooth)";
        case PortInfo::Kind::Unknown:
            break;
    }
    return port.name + " (unknown)";
}

// A port counts by its kind or, when the system does not report it as USB, by its name. The
// call-out test applies to both: /dev/tty.usbserial-1 passes and /dev/cu.usbserial-1 does not.
bool is_usb_serial_port(const PortInfo& port) {
    T7_TRACE(kSerialPortTarget, "port: {}", describe_port(port));
    if (port.kind != PortInfo::Kind::Usb && !contains(port.name, "usbserial") &&
        !contains(port.name, "usbmodem")) {
        return false;
    }
    // macOS call-out devices duplicate the /dev/tty.* ports.
    return !contains(port.name, "/dev/cu.");
}

Result<std::vector<PortInfo>> list_all_ports() {
    return enumerator()->enumerate();
}

// Callers cannot tell a failed enumeration from a system without ports; only the log line shows
// the difference.
std::vector<PortInfo> list_usb_serial_ports() {
    auto all = list_all_ports();
    if (!all) {
        T7_INFO(kSerialPortTarget, "Error getting available ports: {}", all.error().message());
        return {};
    }
    std::vector<PortInfo> kept;
    for (auto& port : *all) {
        if (is_usb_serial_port(port)) kept.push_back(std::move(port));
    }
    if (kept.size() > 1) T7_DEBUG(kSerialPortTarget, "Found multiple USB ports: {}", kept.size());
    T7_DEBUG(kSerialPortTarget, "usb ports:\n{}", describe_ports(kept, "\n"));
    return kept;
}

std::vector<PortInfo> list_known_serial_ports() {
    std::vector<PortInfo> kept;
    for (auto& port : list_usb_serial_ports()) {
        T7_TRACE(kSerialPortTarget, "Checking port: {}", describe_port(port));
        bool keep;
        if (port.kind == PortInfo::Kind::Usb) {
            // Vendor and product id must match within the same pair; a known vendor with another
            // product does not count.
            const bool known = std::any_of(
                std::begin(kKnownUsbSerialIds), std::end(kKnownUsbSerialIds),
                [&](const auto& id) { return id.first == port.vid && id.second == port.pid; });
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test: /dev/ttyUSB0 passes, COM3 does not.
            keep = known && port.name.rfind("/dev/tty", 0) == 0;
        } else {
            // Ports of other kinds have no ids to compare, so the name decides, by the same two
            // words that is_usb_serial_port looks for.
            keep = contains(port.name, "usbserial") || contains(port.name, "usbmodem");
        }
        if (keep) kept.push_back(std::move(port));
    }
    return kept;
}

// Unlike list_known_serial_ports, this sets no condition on the start of the name, and ports
// accepted by name alone are left out because their kind is not USB.
std::vector<PortInfo> list_usb_ports_by_id(uint16_t vid, uint16_t pid) {
    std::vector<PortInfo> kept;
    for (auto& port : list_usb_serial_ports()) {
        if (port.kind == PortInfo::Kind::Usb && port.vid == vid && port.pid == pid) {
            kept.push_back(std::move(port));
        }
    }
    T7_INFO(kSerialPortTarget, "Available USB ports: [{}]", describe_ports(kept, ", "));
    return kept;
}

// Each port becomes an object with one key, as in [{"port_name":"/dev/ttyUSB0"}]. Starting from an
// explicit array makes an empty list come out as [] and not as null.
std::string ports_to_json(const std::vector<PortInfo>& ports) {
    auto array = nlohmann::json::array();
    for (const auto& port : ports) array.push_back({{"port_name", port.name}});
    // Names that are not valid UTF-8 are written with U+FFFD instead of failing.
    return array.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace talu7
