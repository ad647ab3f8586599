// The quick Modbus detection: the first hand on a serial port, found by
// opening each rate in turn and probing a few ids, above the link it opens
// (it reads the hand's identity). Its records keep the device context's log
// target, where they always were.
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "proto/orvik/enums.hpp"
#include "utils/error.hpp"

namespace talu7 {

// Where the first answering hand was found.
struct ModbusDetection {
    std::string port_name;
    Baudrate baudrate = Baudrate::Baud5Mbps;
    uint8_t slave_id = 0;
};

// The first hand on `port_name`, else on the known serial ports in listing
// order. Rates 5, 1, 2, 3 Mbit/s; ids 0x7E and 0x7F when `quick`, else 1 to
// 247; 200 ms per probe. Nothing stays open, also after a find.
asio::awaitable<Result<ModbusDetection>> detect_modbus_device(std::optional<std::string> port_name,
                                                              bool quick);
// One port: every rate and id in turn. A port refused as busy or not
// permitted is tried once only.
asio::awaitable<Result<ModbusDetection>> probe_modbus_port(std::string port_name, bool quick);

}  // namespace talu7
