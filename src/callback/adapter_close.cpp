#include "callback/adapter_close.hpp"

#include <mutex>

namespace talu7 {

namespace {

struct HookSlot {
    std::mutex lock;
    std::function<void()> hook;
};

HookSlot& usb_canfd_slot() {
    static HookSlot* slot = new HookSlot;  // never destroyed: closing may run at exit
    return *slot;
}

}  // namespace

void set_usb_canfd_close_hook(std::function<void()> hook) {
    std::lock_guard lock(usb_canfd_slot().lock);
    usb_canfd_slot().hook = std::move(hook);
}

void close_usb_canfd_adapter() {
    std::function<void()> hook;
    {
        std::lock_guard lock(usb_canfd_slot().lock);
        hook = usb_canfd_slot().hook;
    }
    if (hook) hook();
}

}  // namespace talu7
