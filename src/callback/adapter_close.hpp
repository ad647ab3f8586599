// Closing the CAN FD adapters from code that must not link their drivers (the
// Python link functions, the firmware update). The module installs both
// drivers' close functions when it is initialised (can/adapters.hpp); until
// then there is nothing to close. An empty function removes a hook; running one takes place outside
// the hook's lock.
#pragma once

#include <functional>

namespace talu7 {

// The maker's USB CAN FD adapter.
void set_usb_canfd_close_hook(std::function<void()> hook);
void close_usb_canfd_adapter();

// The ZQWL adapter. Also run by set_dfu_state on Completed, under the slave's
// DfuControl lock, so the hook must not wait for anything that waits for a
// DfuControl.
void set_zqwl_close_hook(std::function<void()> hook);
void close_zqwl_adapter();

}  // namespace talu7
