// The maker's USB CAN FD adapter (USB 0x1D50:0x606F, "USB2CANFD"), driven
// through libusb. A process-wide singleton with one lock and no thread of its
// own: every call blocks its caller. A started channel carries the device
// link's CAN FD frames through the handlers installed in the link's CAN slots.
// Other code names channel n of this adapter "dornalo:{n}".
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "callback/callback_rs.hpp"
#include "can/adapter_lock.hpp"
#include "can/dornalo_frame.hpp"
#include "utils/error.hpp"

namespace talu7::dornalo {

inline constexpr uint16_t kVendorId = 0x1D50;
inline constexpr uint16_t kProductId = 0x606F;

struct DornaloDeviceInfo {
    std::optional<std::string> manufacturer;
    std::optional<std::string> product;
    std::optional<std::string> serial_number;
    uint8_t bus_number = 0;
    uint8_t address = 0;
};

// The adapters on the system, each read in a context of its own; does not
// touch the open adapter.
Result<std::vector<DornaloDeviceInfo>> list_devices();

// Opens the first adapter and returns its channel count (at once when open).
// `opened`, when given, receives the token of the open when this call opened
// the adapter (for close_start), and is left alone when it was open already.
Result<uint8_t> open(can::StartToken* opened = nullptr);

// Opens the adapter if needed, sets both bit timings of `channel`, starts it
// in CAN FD mode and installs the handlers for it. A failed start leaves the
// adapter open and the handlers as they were. `start`, when given, receives
// the token of this start once the adapter is open (for close_start).
Result<void> init_canfd(uint8_t channel, uint32_t arb_baudrate, uint32_t data_baudrate,
                        can::StartToken* start = nullptr);

// Resets every channel, releases the adapter and empties the CAN handler
// slots if they hold this adapter's handlers (another adapter's started since
// stay). Never fails and never waits for an exchange: a receive in progress
// finds the adapter closed at its next attempt.
void close();

// The handlers, with the channel they serve. The receive gives up after its
// attempts or, after at least one, at `until`; frames of other hands are
// passed over without costing an attempt, for a bounded time.
Result<void> canfd_tx(uint8_t channel, uint8_t slave_id, uint32_t can_id,
                      std::span<const uint8_t> data);
CanFrame canfd_rx(
    uint8_t channel, uint8_t slave_id, uint32_t expected_can_id,
    std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max());

// close(), only as far as the adapter and the handler slots are still what
// `start` left: a later open or start (of this adapter or of another) is kept.
void close_start(can::StartToken start);

bool is_open();

// The receive side of `channel`, for the link's receive loop.
std::shared_ptr<CanBus> channel_bus(uint8_t channel);

}  // namespace talu7::dornalo
