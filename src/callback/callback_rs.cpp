#include "callback/callback_rs.hpp"

#include <atomic>

#include "modbus/canfd_ctx.hpp"
#include "utils/fn_slot.hpp"
#include "utils/logging.hpp"

namespace talu7 {

namespace {

struct Slots {
    FnSlot<CanTxHandler> native_can_tx;
    std::atomic<CanfdLine*> native_line{nullptr};
    FnSlot<CanRxHandler> native_can_rx;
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

void set_can_tx_handler(CanTxHandler handler, CanfdLine* line) {
    slots().native_line.store(handler ? line : nullptr, std::memory_order_release);
    slots().native_can_tx.set(std::move(handler));
}
CanfdLine* native_can_line() {
    return slots().native_line.load(std::memory_order_acquire);
}
void set_can_rx_handler(CanRxHandler handler) {
    slots().native_can_rx.set(std::move(handler));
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
    set_can_tx_handler(nullptr);
    s.native_can_rx.set(nullptr);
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

Result<void> can_transmit(uint8_t slave_id, uint32_t can_id, std::span<const uint8_t> data) {
    T7_DEBUG(kCallbackTarget, "CAN write: slave_id=0x{:X}, can_id=0x{:X}, data={}", slave_id,
             can_id, payload_dump(data));
    auto fn = slots().native_can_tx.get();
    if (!fn) fn = slots().host_can_tx.get();
    if (!fn) return fail("CAN TX callback not set");
    return (*fn)(slave_id, can_id, data);
}

Result<CanFrame> can_receive(uint8_t slave_id, uint32_t expected_can_id) {
    auto fn = slots().native_can_rx.get();
    if (!fn) fn = slots().host_can_rx.get();
    if (!fn) return fail("CAN FD read callback not set");
    return (*fn)(slave_id, expected_can_id, 1);
}

}  // namespace talu7
