// The module functions that open and close links: `modbus_open`,
// `modbus_close`, `init_device_handler` and `close_device_handler`. Each
// hands the program a DeviceContext (py_device.hpp) or releases what one uses.
#pragma once

#include <cstdint>

#include "proto/orvik/enums.hpp"

namespace talu7::py {

inline constexpr const char* kPyConnectionTarget = "dn_talu7_sdk::python::py_connection";

// The serial bit rate of an RS-485 rate (Baud1Mbps is 1000000 bit/s).
uint32_t bits_per_second(Baudrate baudrate);

}  // namespace talu7::py
