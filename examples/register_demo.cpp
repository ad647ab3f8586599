// A first look at the SDK's C++ device API: a simulated hand serves Modbus
// RTU on a pseudo-terminal, and the program opens it like a real RS-485 port
// and runs a few device operations on the device context.
#include <fmt/format.h>

#include <cstdio>
#include <string>

#include "modbus/device_ctx.hpp"
#include "orvik/api/device_info.hpp"
#include "orvik/api/talu7_motor_control.hpp"
#include "orvik/api/talu7_motor_settings.hpp"
#include "sim/demo_preload.hpp"
#include "sim/pty_server.hpp"
#include "utils/runtime.hpp"

using namespace talu7;

namespace {

constexpr uint8_t kSlave = 1;

// Prints one step's outcome; false when it failed.
template <class T>
bool report(const char* what, const Result<T>& result) {
    // The error case returns first, so the branches below may dereference the result without
    // checking it again.
    if (!result) {
        fmt::print("  {:<40} FAILED: {}\n", what, result.error().message());
        return false;
    }
    // The branch is picked at compile time and the others are discarded for that T, so a
    // Result<void> never meets the dereference in the last one. A new result type that fmt cannot
    // print needs its own branch here.
    if constexpr (std::is_void_v<T>) {
        fmt::print("  {:<40} ok\n", what);
    } else if constexpr (std::is_same_v<T, Talu7SystemStatus>) {
        fmt::print("  {:<40} state {}, error {}, {} mA, {} V, {} W, {} degrees C\n", what,
                   result->system_state, result->error_code, result->current_ma, result->voltage_v,
                   result->power_w, result->temperature_c);
    } else if constexpr (std::is_same_v<T, std::string>) {
        fmt::print("  {:<40} \"{}\"\n", what, *result);
    } else {
        fmt::print("  {:<40} {}\n", what, *result);
    }
    return true;
}

// The steps run strictly one after another. Since &= does not short-circuit, a failed step is
// printed and the later ones still run; one failure leaves ok false to the end.
asio::awaitable<bool> run_demo(DeviceContext& ctx) {
    bool ok = true;
    ok &= report("serial number", co_await get_device_sn(ctx, kSlave));
    ok &= report("firmware version", co_await get_device_fw_version(ctx, kSlave));
    ok &= report("hardware version", co_await get_hardware_version(ctx, kSlave));

    ok &= report("system status", co_await get_system_status(ctx, kSlave));
    ok &= report("protection current (mA)", co_await get_global_protect_current(ctx, kSlave));

    ok &= report("clear motor errors", co_await clear_motor_errors(ctx, kSlave));
    // Joint 3 to 45.0 degrees in position mode.
    ok &= report("joint 3 to 45 degrees",
                 co_await single_joint_control(
                     ctx, kSlave, 3, static_cast<uint16_t>(ControlMode::Position), 45.0f));
    ok &= report("buzzer on", co_await set_buzzer_switch(ctx, kSlave, true));
    // Read after the write above, so it shows the state the write left. The value is printed, not
    // compared: only a failed read clears ok.
    ok &= report("buzzer is on", co_await get_buzzer_switch(ctx, kSlave));
    co_return ok;
}

}  // namespace

int main() {
    // Declaration order matters: locals are destroyed in reverse, so the context goes before the
    // runtime whose executor it was opened on, and the hand goes last.
    sim::SimHand hand({kSlave});
    sim::preload_demo_registers(hand, kSlave);
    sim::PtyServer pty(hand);
    Runtime runtime("demo-worker", 1);

    // The message printed below spells this rate out as text, so change both together.
    constexpr uint32_t kBaudRate = 5'000'000;
    auto ctx = DeviceContext::open(runtime.executor(), pty.path(), kBaudRate, kSlave);
    if (!ctx) {
        fmt::print(stderr, "cannot open {}: {}\n", pty.path(), ctx.error().message());
        return 1;
    }
    fmt::print("Simulated Talu7 hand on {}, opened at 5 Mbit/s, slave {}\n", pty.path(), kSlave);
    // Waits for the coroutine's result, which keeps the context it holds by reference alive
    // throughout.
    const bool ok = block_on(runtime, run_demo(*ctx));
    fmt::print("{}\n", ok ? "Done." : "Some steps failed.");
    return ok ? 0 : 1;
}
