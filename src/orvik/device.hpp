// Firmware-update state per slave id: the DfuControl record with its state and
// progress observers, and the process-wide device table that hands out one
// DeviceHandle (update lock + DfuControl) per slave id for the life of the
// process.
//
// Lock order: device context lock, device table lock (inside lock_global_device
// only), a handle's update_lock, then DfuControl::mutex. Observers and the ZQWL
// close hook run with DfuControl::mutex held.
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "orvik/dfu_flags.hpp"
#include "proto/orvik/enums.hpp"
#include "utils/async_mutex.hpp"

namespace talu7 {

using DfuStateObserver = std::function<void(uint8_t)>;
using DfuProgressObserver = std::function<void(float)>;

// An observer behind its own lock, taken around every call.
template <class Fn>
struct ObserverHolder {
    explicit ObserverHolder(Fn f) : fn(std::move(f)) {}
    std::mutex lock;
    Fn fn;
};

struct DfuControl {
    // Held only for one state change, one observer installation or one
    // observer call; never across a wait.
    std::mutex mutex;
    uint8_t state = static_cast<uint8_t>(DfuState::Idle);
    std::shared_ptr<ObserverHolder<DfuStateObserver>> state_observer;
    std::shared_ptr<ObserverHolder<DfuProgressObserver>> progress_observer;
};

// The functions below expect `control.mutex` to be held by the caller.

// Stores `new_state` unless it is already the state (then nothing at all
// happens). Completed and Aborted clear both adapter flags (Completed also runs
// the ZQWL close hook); every other state sets them. Then the state observer,
// if any, is called with the new state.
void set_dfu_state(DfuControl& control, uint8_t new_state);
// Install an observer, releasing the previous one; an empty function removes it.
void set_dfu_state_callback(DfuControl& control, DfuStateObserver observer);
void set_dfu_progress_callback(DfuControl& control, DfuProgressObserver observer);
// Calls the progress observer, if any.
void report_dfu_progress(DfuControl& control, float progress);

// Ends both adapters' long receive waits (needs no lock): an update that is
// winding down, whose state changes once its last command went out.
void end_extended_rx_waits();

bool dfu_state_is_busy(uint8_t state);  // Starting, Started or Transfer
const char* dfu_state_name(uint8_t state);

struct DeviceHandle {
    AsyncMutex update_lock;  // held by an update from start to end
    std::shared_ptr<DfuControl> control = std::make_shared<DfuControl>();
};

// The slave's handle from the process-wide table (any of the 256 ids), created
// on first use and never removed.
asio::awaitable<std::shared_ptr<DeviceHandle>> lock_global_device(uint8_t slave_id);

// Sets Aborted for the slave once no update of it is running (waits for the
// update lock). Writes no register.
asio::awaitable<void> abort_dfu(uint8_t slave_id);

}  // namespace talu7
