/*
 * Builds host transport functions that log each register call, apply any planned failure and then
 * pass the call to the simulated hand. The installer puts them into the global slots and clears
 * those slots when destroyed. One mutex guards both the log and the failure plan.
 */
#include "sim/callback_front.hpp"

#include <fmt/format.h>

#include "modbus/rtu_frame.hpp"

namespace talu7::sim {

namespace {
Error exception_error(uint8_t code) {
    return Error(fmt::format("Modbus exception {} ({})", modbus_exception_name(code), code));
}
}  // namespace

// Replaces an earlier plan instead of adding to it; 0 times cancels it.
void CallbackFront::fail_next(std::string message, int times) {
    std::lock_guard lock(m_);
    fail_message_ = std::move(message);
    fail_times_ = times;
}

std::vector<HostCall> CallbackFront::calls() const {
    std::lock_guard lock(m_);
    return calls_;
}

void CallbackFront::clear_calls() {
    std::lock_guard lock(m_);
    calls_.clear();
}

// Takes the mutex itself, and it isn't recursive, so callers must have released it. Each planned
// failure is used up by one call, read or write.
Result<void> CallbackFront::fault_or_ok() {
    std::lock_guard lock(m_);
    if (fail_times_ == 0) return ok();
    --fail_times_;
    return fail(fail_message_);
}

// The returned function keeps a bare pointer to this front, which must outlive it.
HostWriteFn CallbackFront::write_fn() {
    return
        [this](uint8_t slave, uint16_t address, std::span<const uint16_t> values) -> Result<void> {
            {
                // Logged before the fault check, so calls that fail are recorded too. The inner
                // scope drops the lock before fault_or_ok takes it again.
                std::lock_guard lock(m_);
                calls_.push_back({HostCall::Kind::Write, slave, address,
                                  static_cast<uint16_t>(values.size()),
                                  std::vector<uint16_t>(values.begin(), values.end())});
            }
            if (auto r = fault_or_ok(); !r) return r;
            if (auto code = hand_.write_registers(slave, address, values)) {
                return fail(exception_error(*code));
            }
            return ok();
        };
}

HostReadFn CallbackFront::read_fn(HostCall::Kind kind) {
    return [this, kind](uint8_t slave, uint16_t address,
                        uint16_t count) -> Result<std::vector<uint16_t>> {
        {
            std::lock_guard lock(m_);
            calls_.push_back({kind, slave, address, count, {}});
        }
        if (auto r = fault_or_ok(); !r) return fail(std::move(r).error());
        const bool holding = kind == HostCall::Kind::ReadHolding;
        auto out = hand_.read_registers(slave, holding, address, count);
        if (out.exception) return fail(exception_error(*out.exception));
        return std::move(out.values);
    };
}

CallbackFrontInstaller::CallbackFrontInstaller(CallbackFront& front, bool with_can) {
    set_host_modbus_write(front.write_fn());
    set_host_modbus_read_input(front.read_input_fn());
    set_host_modbus_read_holding(front.read_holding_fn());
    if (with_can) {
        set_host_can_tx(front.can().tx_handler());
        set_host_can_rx(front.can().rx_handler());
    }
}

// Empties the slots without restoring what they held before.
CallbackFrontInstaller::~CallbackFrontInstaller() {
    clear_all_transport_slots();
}

}  // namespace talu7::sim
