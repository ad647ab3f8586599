/*
 * Lists serial ports through the serial layer and hands their names to Python as JSON bytes. Both
 * listing functions end in port_names_json; a failed enumeration reaches it as an empty list, so
 * Python gets [] and no exception.
 */
#include "python/py_serial.hpp"

#include "python/py_mod.hpp"

namespace talu7::py {

namespace {

Bytes list_available_ports() {
    return port_names_json(list_known_serial_ports());
}

Bytes available_usb_ports(uint16_t vid, uint16_t pid) {
    return port_names_json(list_usb_ports_by_id(vid, pid));
}

}  // namespace

Bytes port_names_json(const std::vector<PortInfo>& ports) {
    const std::string json = ports_to_json(ports);
    return Bytes{std::vector<uint8_t>(json.begin(), json.end())};
}

void serial_entries(EntrySink& sink) {
    sink.add(function<available_usb_ports, "available_usb_ports", "vid", "pid">(
        "available_usb_ports(vid, pid)\n--\n\n"));
    sink.add(
        function<list_available_ports, "list_available_ports">("list_available_ports()\n--\n\n"));
}

}  // namespace talu7::py
