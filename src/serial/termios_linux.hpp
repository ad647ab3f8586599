// Line settings through the kernel's termios2 interface. Kept apart from
// <termios.h>: the kernel's <asm/termbits.h> redefines the same names.
#pragma once

#include <cstdint>

namespace talu7::detail {

// Raw 8N1, receiver on, modem lines ignored, no hardware or software flow
// control, non-canonical byte-wise reads, and `baud_rate` as an
// arbitrary rate (BOTHER). Returns 0 or the errno of the failing call.
int configure_raw_8n1(int fd, uint32_t baud_rate);

// Asks the UART driver for low-latency delivery. Drivers without the
// serial_struct interface (pseudo-terminals, many USB adapters) refuse;
// the port works regardless, so the outcome is only reported.
bool request_low_latency(int fd);

// The output rate the line is set to (termios2), 0 when it cannot be read.
// On a pseudo-terminal's master side it is the rate its client set.
uint32_t line_rate(int fd);

// Discards whatever the driver holds in its input queue. Returns 0 or errno.
int flush_input(int fd);

}  // namespace talu7::detail
