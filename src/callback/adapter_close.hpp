// Closing the maker's USB CAN FD adapter from code that must not link its
// driver (the Python link functions). The driver installs its close function
// when it opens the adapter; without a driver there is nothing to close.
// The ZQWL adapter has its own hook (orvik/dfu_flags.hpp).
#pragma once

#include <functional>

namespace talu7 {

// An empty function removes the hook.
void set_usb_canfd_close_hook(std::function<void()> hook);
// Runs the installed hook, if any, outside the hook slot's lock.
void close_usb_canfd_adapter();

}  // namespace talu7
