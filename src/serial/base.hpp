// Opening a serial port for the Modbus RTU link.
#pragma once

#include <sys/types.h>

#include <asio.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "utils/error.hpp"

namespace talu7 {

inline constexpr const char* kSerialBaseTarget = "dn_talu7_sdk::serial::base";

// Opens `port_name` raw 8N1 without flow control at any rate (termios2 BOTHER,
// so 5 Mbit/s works), for exclusive use (an flock lock, which binds root too,
// and TIOCEXCL), with the driver's low-latency mode where it has one. A port
// that another holder has open fails as busy, "Device or resource busy (os
// error 16)". Errors carry the system's description.
// Logs "opening serial_port: {}, baudrate: {}" at Debug first. Close it with
// close_serial_port.
Result<asio::posix::stream_descriptor> open_serial_port(const asio::any_io_executor& executor,
                                                        const std::string& port_name,
                                                        uint32_t baud_rate);

// The same opening without the Asio stream, for drivers that read the port
// synchronously: a non-blocking descriptor the caller closes with
// close_serial_fd.
Result<int> open_serial_fd(const std::string& port_name, uint32_t baud_rate);

// Closes a port opened by the process `opener` (its getpid() at the open).
// There, exclusive use is given up (TIOCNXCL) and the lock released before the
// descriptor goes. Closing alone is not enough: the flag belongs to the
// terminal, not to the descriptor, and a terminal whose other side stays open
// (the simulated hand's pseudo-terminal) keeps it, so every later open without
// CAP_SYS_ADMIN would fail as busy; the lock would stay with every copy of the
// descriptor a forked child still holds. In any other process (a forked
// child: its copy shares the opener's lock and the terminal's flag) the
// descriptor is only closed, and the opener keeps the port; a child's close
// of the last copy releases the lock anyway.
void close_serial_fd(int fd, pid_t opener);
void close_serial_port(asio::posix::stream_descriptor& stream, pid_t opener, asio::error_code& ec);

// Test seam: asked before every open; a text it returns fails that open as
// the system's description of the cause would ("Device or resource busy").
// An empty function removes it.
using SerialOpenGate = std::function<std::optional<std::string>(const std::string& port_name)>;
void set_serial_open_gate(SerialOpenGate gate);

// "2 Mbps", "250 kbps", "1200 bps".
std::string format_baud_rate(uint32_t baud_rate);

}  // namespace talu7
