// The module functions that list serial ports as JSON: `list_available_ports()`
// (ports of the known USB-serial bridges) and `available_usb_ports(vid, pid)`.
// Both enumerate afresh on every call, in the calling thread.
#pragma once

#include <vector>

#include "python/binding.hpp"
#include "serial/serialport.hpp"

namespace talu7::py {

// The compact JSON array of the ports' names, as `bytes`.
Bytes port_names_json(const std::vector<PortInfo>& ports);

}  // namespace talu7::py
