#include "callback/callback_rs.hpp"

#include <mutex>

#include "modbus/can_bus.hpp"
#include "modbus/canfd_ctx.hpp"
#include "modbus/canfd_line.hpp"
#include "utils/fn_slot.hpp"
#include "utils/logging.hpp"

namespace talu7 {

namespace {

struct Slots {
    FnSlot<CanRoute> native;
    std::mutex native_edit;  // one native handler replaced at a time
    // The line of every route that has none of an adapter's.
    CanfdLine shared_line;
    FnSlot<CanTxHandler> host_can_tx;
    FnSlot<CanRxHandler> host_can_rx;
    FnSlot<HostWriteFn> host_write;
    FnSlot<HostReadFn> host_read_input;
    FnSlot<HostReadFn> host_read_holding;
};

// Created on first use and never destroyed: adapter threads or late worker
// tasks may still look at the slots while static destructors run.
Slots& slots() {
    static Slots* instance = new Slots();
    return *instance;
}

Result<std::vector<uint16_t>> call_read(const FnSlot<HostReadFn>& slot, const char* not_set,
                                        uint8_t slave_id, uint16_t address, uint16_t count) {
    const auto fn = slot.get();
    if (!fn) return fail(not_set);
    return (*fn)(slave_id, address, count);
}

}  // namespace

namespace {
// Changes the native record under the edit lock and publishes the result.
template <class Edit>
void edit_native(Edit edit) {
    auto& s = slots();
    const std::lock_guard lock(s.native_edit);
    const auto current = s.native.get();
    CanRoute next = current ? *current : CanRoute{};
    edit(next);
    if (!next.tx && !next.rx) {
        s.native.replace(nullptr);
        return;
    }
    // Handlers without an adapter's line share the one line of such routes.
    if (next.line == nullptr) next.line = &s.shared_line;
    // A receive without a bus of its own is one whole receive per call.
    if (next.rx && !next.bus) next.bus = bus_of_receive_function(next.rx);
    s.native.replace(std::make_shared<const CanRoute>(std::move(next)));
}
}  // namespace

void set_can_route(CanRoute route) {
    edit_native([&](CanRoute& r) { r = std::move(route); });
}
void set_can_tx_handler(CanTxHandler handler) {
    edit_native([&](CanRoute& r) { r.tx = std::move(handler); });
}
void set_can_rx_handler(CanRxHandler handler) {
    edit_native([&](CanRoute& r) {
        // A receive installed alone replaces the adapter's bus it came with.
        r.bus = handler ? bus_of_receive_function(handler) : nullptr;
        r.rx = std::move(handler);
    });
}

std::shared_ptr<const CanRoute> can_route() {
    auto& s = slots();
    auto native = s.native.get();
    // The handlers a closed adapter left installed carry nothing: the host's
    // functions, when set, serve in their place.
    if (native && native->adapter_open && !native->adapter_open() &&
        (s.host_can_tx.get() || s.host_can_rx.get())) {
        native = nullptr;
    }
    // The usual case with an adapter: its record as it was published.
    if (native && native->tx && native->rx) return native;
    CanRoute route;
    if (native) route = *native;
    if (!route.tx) {
        if (const auto host = s.host_can_tx.get()) route.tx = *host;
    }
    if (!route.rx) {
        if (const auto host = s.host_can_rx.get()) {
            route.rx = *host;
            route.bus = bus_of_receive_function(route.rx);
        }
    }
    if (route.line == nullptr) route.line = &s.shared_line;
    return std::make_shared<const CanRoute>(std::move(route));
}

void set_host_can_tx(CanTxHandler fn) {
    slots().host_can_tx.set(std::move(fn));
}
void set_host_can_rx(CanRxHandler fn) {
    slots().host_can_rx.set(std::move(fn));
}
void set_host_modbus_write(HostWriteFn fn) {
    slots().host_write.set(std::move(fn));
}
void set_host_modbus_read_input(HostReadFn fn) {
    slots().host_read_input.set(std::move(fn));
}
void set_host_modbus_read_holding(HostReadFn fn) {
    slots().host_read_holding.set(std::move(fn));
}

bool has_can_functions() {
    auto& s = slots();
    if (const auto native = s.native.get();
        native && (!native->adapter_open || native->adapter_open())) {
        return true;
    }
    return s.host_can_tx.get() != nullptr || s.host_can_rx.get() != nullptr;
}

bool has_host_modbus_write() {
    return slots().host_write.get() != nullptr;
}
bool has_host_modbus_read_input() {
    return slots().host_read_input.get() != nullptr;
}
bool has_host_modbus_read_holding() {
    return slots().host_read_holding.get() != nullptr;
}

void clear_all_transport_slots() {
    auto& s = slots();
    set_can_route({});
    // The late replies awaited through the functions emptied here, unless an
    // exchange holds the line (the caller may hold the interpreter lock,
    // which that exchange may be waiting for).
    if (std::unique_lock lock(s.shared_line.exchange, std::try_to_lock); lock) {
        s.shared_line.unanswered.clear();
    }
    s.host_can_tx.set(nullptr);
    s.host_can_rx.set(nullptr);
    s.host_write.set(nullptr);
    s.host_read_input.set(nullptr);
    s.host_read_holding.set(nullptr);
}

Result<void> call_modbus_write_callback(uint8_t slave_id, uint16_t address,
                                        std::span<const uint16_t> values) {
    const auto fn = slots().host_write.get();
    if (!fn) return fail("Modbus write callback not set");
    return (*fn)(slave_id, address, values);
}

Result<std::vector<uint16_t>> call_modbus_read_input_callback(uint8_t slave_id, uint16_t address,
                                                              uint16_t count) {
    return call_read(slots().host_read_input, "Modbus read input callback not set", slave_id,
                     address, count);
}

Result<std::vector<uint16_t>> call_modbus_read_holding_callback(uint8_t slave_id, uint16_t address,
                                                                uint16_t count) {
    return call_read(slots().host_read_holding, "Modbus read holding callback not set", slave_id,
                     address, count);
}

Result<void> can_transmit(const CanRoute& route, uint8_t slave_id, uint32_t can_id,
                          std::span<const uint8_t> data) {
    T7_DEBUG(kCallbackTarget, "CAN write: slave_id=0x{:X}, can_id=0x{:X}, data={}", slave_id,
             can_id, payload_dump(data));
    if (!route.tx) return fail("CAN TX callback not set");
    return route.tx(slave_id, can_id, data);
}

Result<void> can_transmit(uint8_t slave_id, uint32_t can_id, std::span<const uint8_t> data) {
    return can_transmit(*can_route(), slave_id, can_id, data);
}

Result<CanFrame> can_receive(uint8_t slave_id, uint32_t expected_can_id) {
    const auto route = can_route();
    if (!route->rx) return fail("CAN FD read callback not set");
    return route->rx(slave_id, expected_can_id, 1);
}

}  // namespace talu7
