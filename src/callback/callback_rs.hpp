// Process-wide transport slots for links without a serial port: the native
// CAN FD handlers installed by an open adapter, and the host functions that
// the Python layer installs from the user's callables. A slot's function is
// copied out under the slot's lock and called outside it, so replacing a
// function never waits behind a long exchange.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "utils/error.hpp"

namespace talu7 {

inline constexpr const char* kCallbackTarget = "dn_talu7_sdk::callback::callback_rs";

using CanFrame = std::pair<uint32_t, std::vector<uint8_t>>;  // (CAN id, data)

// (slave id, CAN id, data already padded to a CAN FD length)
using CanTxHandler = std::function<Result<void>(uint8_t, uint32_t, std::span<const uint8_t>)>;
// (slave id, expected CAN id, 1) -> received frame; CAN id 0 or no data means nothing came.
using CanRxHandler = std::function<Result<CanFrame>(uint8_t, uint32_t, uint32_t)>;
// (slave id, address, values)
using HostWriteFn = std::function<Result<void>(uint8_t, uint16_t, std::span<const uint16_t>)>;
// (slave id, address, count) -> values; the count of values is not checked here.
using HostReadFn = std::function<Result<std::vector<uint16_t>>(uint8_t, uint16_t, uint16_t)>;

struct CanfdLine;

// Native adapter handlers; an empty function empties the slot. The transmit
// handler comes with the line of the adapter it belongs to (none: the
// exchanges through it are not serialised).
void set_can_tx_handler(CanTxHandler handler, CanfdLine* line = nullptr);
void set_can_rx_handler(CanRxHandler handler);
// The line of the installed native adapter, or nullptr when none is installed.
CanfdLine* native_can_line();

// Host transport functions (the Python callables, or a test's fake).
void set_host_can_tx(CanTxHandler fn);
void set_host_can_rx(CanRxHandler fn);
void set_host_modbus_write(HostWriteFn fn);
void set_host_modbus_read_input(HostReadFn fn);
void set_host_modbus_read_holding(HostReadFn fn);

bool has_host_modbus_write();
bool has_host_modbus_read_input();
bool has_host_modbus_read_holding();

// Empties every slot (tests and process teardown).
void clear_all_transport_slots();

// Invocations, called on the worker thread of a register operation.
Result<void> call_modbus_write_callback(uint8_t slave_id, uint16_t address,
                                        std::span<const uint16_t> values);
Result<std::vector<uint16_t>> call_modbus_read_input_callback(uint8_t slave_id, uint16_t address,
                                                              uint16_t count);
Result<std::vector<uint16_t>> call_modbus_read_holding_callback(uint8_t slave_id, uint16_t address,
                                                                uint16_t count);

// CAN transmit and receive: the native handler if installed, else the host
// function, else "CAN TX callback not set" / "CAN FD read callback not set".
Result<void> can_transmit(uint8_t slave_id, uint32_t can_id, std::span<const uint8_t> data);
Result<CanFrame> can_receive(uint8_t slave_id, uint32_t expected_can_id);

}  // namespace talu7
