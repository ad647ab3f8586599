#include "callback/adapter_close.hpp"

#include <mutex>

namespace talu7 {

namespace {

class CloseHook {
  public:
    void set(std::function<void()> hook) {
        std::lock_guard lock(m_);
        hook_ = std::move(hook);
    }
    // Outside the lock: the driver's close takes its own locks.
    void run() {
        std::function<void()> hook;
        {
            std::lock_guard lock(m_);
            hook = hook_;
        }
        if (hook) hook();
    }

  private:
    std::mutex m_;
    std::function<void()> hook_;
};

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
    usb_canfd_hook().run();
}

void set_zqwl_close_hook(std::function<void()> hook) {
    zqwl_hook().set(std::move(hook));
}
void close_zqwl_adapter() {
    zqwl_hook().run();
}

}  // namespace talu7
