/*
 * Publishes an adapter's send, receive, bus and line as the CAN route in use, and takes that route
 * down again. Starts are told apart by fresh tokens: installing records the token beside the
 * route, and removal acts only while that token is still the recorded one, so closing an old start
 * leaves a newer one's handlers in place.
 */
#include "can/adapters.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "callback/adapter_close.hpp"
#include "can/adapter_lock.hpp"
#include "can/dornalo.hpp"
#include "can/zqwl.hpp"
#include "modbus/can_bus.hpp"
#include "utils/fn_slot.hpp"

namespace talu7::can {

namespace {
FnSlot<std::function<void()>> g_install_hook;

std::atomic<StartToken> g_last_token{0};
// The install lock: the slots and the start they hold change together.
std::mutex g_install_mutex;
StartToken g_installed = 0;  // the start whose handlers the slots hold
}  // namespace

StartToken next_start_token() {
    return g_last_token.fetch_add(1, std::memory_order_relaxed) + 1;
}

void install_handlers(CanTxHandler tx, std::shared_ptr<CanBus> bus, CanfdLine& line,
                      StartToken start, std::function<bool()> open) {
    if (const auto hook = g_install_hook.get()) (*hook)();
    CanRoute route;
    route.tx = std::move(tx);
    // Copies `bus` into the handler before the move below empties it.
    route.rx = [bus](uint8_t slave_id, uint32_t expected, uint32_t) {
        return Result<CanFrame>(receive_matching(*bus, slave_id, expected));
    };
    route.bus = std::move(bus);
    route.line = &line;
    route.adapter_open = std::move(open);
    std::lock_guard lock(g_install_mutex);
    set_can_route(std::move(route));
    g_installed = start;
}

void remove_handlers_of(StartToken start) {
    std::lock_guard lock(g_install_mutex);
    // 0 stands for no start, since tokens begin at 1.
    if (start == 0 || g_installed != start) return;
    set_can_route({});
    g_installed = 0;
}

void set_install_hook(std::function<void()> hook) {
    g_install_hook.set(std::move(hook));
}

void install_adapter_close_hooks() {
    set_usb_canfd_close_hook(&dornalo::close);
    set_zqwl_close_hook(&zqwl::close_link);
}

}  // namespace talu7::can
