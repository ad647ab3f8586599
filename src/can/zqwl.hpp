// The ZQWL CAN FD adapter: a USB serial port (vendor 0x3562) spoken to at
// 6 Mbit/s. A process-wide singleton with one lock and no thread of its own:
// every call blocks its caller. Once started it carries the device link's CAN
// FD frames through the handlers it installs in the link's CAN slots.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "callback/callback_rs.hpp"
#include "can/adapter_lock.hpp"
#include "can/zqwl_stream.hpp"
#include "utils/error.hpp"

namespace talu7::zqwl {

inline constexpr uint16_t kZqwlVendorId = 0x3562;

// One listed adapter.
struct ZqwlDevice {
    std::string port_name;
    std::optional<std::string> serial_number;
    uint16_t model = 0;  // the USB product id, which names the model
    uint16_t vid = 0;
    uint16_t pid = 0;
};

struct ZqwlModel {
    uint16_t pid;
    const char* description;
    uint8_t channels;
    bool canfd;
};
// The model of a product id, or nullptr for an id that is not a ZQWL adapter.
const ZqwlModel* find_model(uint16_t pid);

// The adapters among the system's serial ports, in enumeration order.
Result<std::vector<ZqwlDevice>> list_devices();

// Opens `port_name` (or keeps it when it is open and was started with the same
// rates), configures both rates, starts channel 0 and installs the handlers.
// `start`, when given, receives the token of this start (for close_start).
Result<void> init_canfd(const std::string& port_name, uint32_t arb_baudrate, uint32_t data_baudrate,
                        can::StartToken* start = nullptr);

// Closes the port if one is open. The handlers stay installed and then fail
// ("Device not open") or get no reply.
void close();
// close(), and empties the handler slots if they still hold the handlers of
// this adapter's start (another adapter's started since stay): the close of
// the link (its close hook).
void close_link();
// Closes the port and empties the handler slots, both only as far as they are
// still what `start` left: a later start (of the port or of another adapter)
// is kept.
void close_start(can::StartToken start);

// The handlers installed by a start. The receive gives up after its attempts
// or, after at least one, at `until`.
Result<void> canfd_tx(uint8_t slave_id, uint32_t can_id, std::span<const uint8_t> data);
CanFrame canfd_rx(
    uint8_t slave_id, uint32_t expected_can_id,
    std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max());

// The name of the open port, if any (diagnostics and tests).
std::optional<std::string> open_port_name();

}  // namespace talu7::zqwl
