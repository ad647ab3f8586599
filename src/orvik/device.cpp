/*
 * Keeps each slave's firmware-update state and passes its changes to the observers and the
 * adapters' receive-wait flags. An update gets its handle from the table, holds that handle's
 * update lock to the end, and changes state under the control mutex. The two flags sit outside the
 * handles, so updates of different slaves share them.
 */
#include "orvik/device.hpp"

#include <map>

namespace talu7 {

namespace {

// The observer runs with the holder's non-recursive mutex held, so it must not trigger its own
// notification again.
template <class Fn, class... Args>
void call_observer(const std::shared_ptr<ObserverHolder<Fn>>& holder, Args... args) {
    if (!holder) return;
    std::lock_guard lock(holder->lock);
    if (holder->fn) holder->fn(args...);
}

struct DeviceTable {
    AsyncMutex lock;
    std::map<uint8_t, std::shared_ptr<DeviceHandle>> handles;
};

DeviceTable& device_table() {
    static DeviceTable* table = new DeviceTable;  // never destroyed: handles outlive statics
    return *table;
}

}  // namespace

void set_dfu_state(DfuControl& control, uint8_t new_state) {
    if (new_state == control.state) return;
    control.state = new_state;
    // Relies on the enum's numbering: Completed and Aborted must stay above Transfer, or the waits
    // would not end here.
    if (new_state > static_cast<uint8_t>(DfuState::Transfer)) {
        end_extended_rx_waits();
        if (new_state == static_cast<uint8_t>(DfuState::Completed)) close_zqwl_adapter();
    } else {
        ZQWL_EXTENDED_RX_WAIT.store(1, std::memory_order_release);
        DORNALO_EXTENDED_RX_WAIT.store(1, std::memory_order_release);
    }
    // Comes last, so if the observer throws, the state and flags are already set.
    call_observer(control.state_observer, new_state);
}

void end_extended_rx_waits() {
    ZQWL_EXTENDED_RX_WAIT.store(0, std::memory_order_release);
    DORNALO_EXTENDED_RX_WAIT.store(0, std::memory_order_release);
}

void set_dfu_state_callback(DfuControl& control, DfuStateObserver observer) {
    control.state_observer =
        observer ? std::make_shared<ObserverHolder<DfuStateObserver>>(std::move(observer))
                 : nullptr;
}

void set_dfu_progress_callback(DfuControl& control, DfuProgressObserver observer) {
    control.progress_observer =
        observer ? std::make_shared<ObserverHolder<DfuProgressObserver>>(std::move(observer))
                 : nullptr;
}

void report_dfu_progress(DfuControl& control, float progress) {
    call_observer(control.progress_observer, progress);
}

bool dfu_state_is_busy(uint8_t state) {
    return state == static_cast<uint8_t>(DfuState::Starting) ||
           state == static_cast<uint8_t>(DfuState::Started) ||
           state == static_cast<uint8_t>(DfuState::Transfer);
}

const char* dfu_state_name(uint8_t state) {
    switch (state) {
#define T7_DFU_STATE_NAME(name, value) \
    case value:                        \
        return #name;
        T7_ENUM_DFU_STATE(T7_DFU_STATE_NAME)
#undef T7_DFU_STATE_NAME
    }
    return "Unknown";
}

asio::awaitable<std::shared_ptr<DeviceHandle>> lock_global_device(uint8_t slave_id) {
    DeviceTable& table = device_table();
    auto guard = co_await table.lock.lock();
    // A new id gets a null entry, filled below before the table lock is released, so two first
    // callers share one handle.
    auto& handle = table.handles[slave_id];
    if (!handle) handle = std::make_shared<DeviceHandle>();
    co_return handle;
}

asio::awaitable<void> abort_dfu(uint8_t slave_id) {
    auto handle = co_await lock_global_device(slave_id);
    // Once a running update has ended as Completed, this still turns the state to Aborted and
    // tells the observer that update installed.
    auto update = co_await handle->update_lock.lock();
    // Taken after the last co_await, so the coroutine never suspends holding a thread-owned mutex.
    std::lock_guard lock(handle->control->mutex);
    set_dfu_state(*handle->control, static_cast<uint8_t>(DfuState::Aborted));
}

}  // namespace talu7
