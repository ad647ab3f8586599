#include "callback/adapter_close.hpp"

#include <functional>

#include "utils/fn_slot.hpp"

namespace talu7 {

namespace {

// Run outside the slot's lock: the driver's close takes its own locks.
using CloseHook = FnSlot<std::function<void()>>;

void run(const CloseHook& hook) {
    if (const auto close = hook.get()) (*close)();
}

// Never destroyed: closing may run at exit.
CloseHook& usb_canfd_hook() {
    static auto* hook = new CloseHook;
    return *hook;
}
CloseHook& zqwl_hook() {
    static auto* hook = new CloseHook;
    return *hook;
}

}  // namespace

void set_usb_canfd_close_hook(std::function<void()> hook) {
    usb_canfd_hook().set(std::move(hook));
}
void close_usb_canfd_adapter() {
    run(usb_canfd_hook());
}

void set_zqwl_close_hook(std::function<void()> hook) {
    zqwl_hook().set(std::move(hook));
}
void close_zqwl_adapter() {
    run(zqwl_hook());
}

}  // namespace talu7
