// Process-wide transport slots for links without a serial port: the native
// CAN FD handlers installed by an open adapter, and the host functions that
// the Python layer installs from the user's callables. A slot's function is
// copied out under the slot's lock and called outside it, so replacing a
// function never waits behind a long exchange.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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
class CanBus;

// The CAN FD route of one exchange: what it transmits and receives through,
// and the line it holds while it does. An exchange takes its route once, so
// that an adapter started or closed meanwhile changes nothing of an exchange
// already under way: it ends on the adapter, and the line, it began on.
struct CanRoute {
    CanTxHandler tx;  // empty: "CAN TX callback not set"
    CanRxHandler rx;  // empty: "CAN FD read callback not set"
    // The receive side the exchange's receive loop runs on (modbus/can_bus.hpp):
    // an adapter's own, else `rx` as one; empty without a receive.
    std::shared_ptr<CanBus> bus;
    CanfdLine* line = nullptr;  // never null in a route handed out by can_route()
    // Whether the adapter behind the native handlers is open (a closed ZQWL
    // adapter leaves its handlers installed); empty: they need none.
    std::function<bool()> adapter_open;
};

// Native adapter handlers, installed as one record: an adapter's transmit and
// receive with its line. A route without functions empties the record.
void set_can_route(CanRoute route);
// One native handler on its own (tests, the simulator's front): replaces that
// handler in the record; an empty function empties its half.
void set_can_tx_handler(CanTxHandler handler);
void set_can_rx_handler(CanRxHandler handler);

// The route an exchange takes now: each native handler when one is installed,
// else the host function; the native record's line, else the one line that
// every route without an adapter of its own shares (the host functions are
// process-wide, as an adapter is).
std::shared_ptr<const CanRoute> can_route();

// Host transport functions (the Python callables, or a test's fake).
void set_host_can_tx(CanTxHandler fn);
void set_host_can_rx(CanRxHandler fn);
void set_host_modbus_write(HostWriteFn fn);
void set_host_modbus_read_input(HostReadFn fn);
void set_host_modbus_read_holding(HostReadFn fn);

// Whether a CAN FD exchange has anything to go through: the handlers of an
// open adapter or a host CAN function. Without one a CAN FD link is closed.
bool has_can_functions();

bool has_host_modbus_write();
bool has_host_modbus_read_input();
bool has_host_modbus_read_holding();

// Empties every slot and forgets the late replies awaited through the shared
// line (tests and process teardown).
void clear_all_transport_slots();

// Invocations, called on the worker thread of a register operation.
Result<void> call_modbus_write_callback(uint8_t slave_id, uint16_t address,
                                        std::span<const uint16_t> values);
Result<std::vector<uint16_t>> call_modbus_read_input_callback(uint8_t slave_id, uint16_t address,
                                                              uint16_t count);
Result<std::vector<uint16_t>> call_modbus_read_holding_callback(uint8_t slave_id, uint16_t address,
                                                                uint16_t count);

// CAN transmit through a route: "CAN TX callback not set" when it has none.
Result<void> can_transmit(const CanRoute& route, uint8_t slave_id, uint32_t can_id,
                          std::span<const uint8_t> data);
// One transmit, and one receive handler call, through the route of the moment.
Result<void> can_transmit(uint8_t slave_id, uint32_t can_id, std::span<const uint8_t> data);
Result<CanFrame> can_receive(uint8_t slave_id, uint32_t expected_can_id);

}  // namespace talu7
