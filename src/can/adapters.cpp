#include "can/adapters.hpp"

#include <memory>
#include <mutex>

#include "callback/adapter_close.hpp"
#include "can/adapter_lock.hpp"
#include "can/dornalo.hpp"
#include "can/zqwl.hpp"

namespace talu7::can {

namespace {
std::mutex g_hook_mutex;
std::shared_ptr<const std::function<void()>> g_install_hook;
}  // namespace

void install_handlers(CanTxHandler tx, CanRxHandler rx) {
    std::shared_ptr<const std::function<void()>> hook;
    {
        std::lock_guard lock(g_hook_mutex);
        hook = g_install_hook;
    }
    if (hook) (*hook)();
    set_can_tx_handler(std::move(tx));
    set_can_rx_handler(std::move(rx));
}

void set_install_hook(std::function<void()> hook) {
    std::lock_guard lock(g_hook_mutex);
    g_install_hook =
        hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
}

void install_adapter_close_hooks() {
    set_usb_canfd_close_hook(&dornalo::close);
    set_zqwl_close_hook(&zqwl::close);
}

}  // namespace talu7::can
