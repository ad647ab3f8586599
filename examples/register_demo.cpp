// A first look at the SDK: a simulated hand serves Modbus RTU on a
// pseudo-terminal, and the program opens it like a real RS-485 port and reads
// and writes a few registers through the device context.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdio>
#include <vector>

#include "modbus/device_ctx.hpp"
#include "sim/demo_preload.hpp"
#include "sim/pty_server.hpp"
#include "utils/runtime.hpp"
#include "utils/string_utils.hpp"

using namespace talu7;

namespace {

constexpr uint8_t kSlave = 1;

// Prints one step's outcome; false when it failed.
template <class T>
bool report(const char* what, const Result<T>& result) {
    if (!result) {
        fmt::print("  {:<40} FAILED: {}\n", what, result.error().message());
        return false;
    }
    if constexpr (std::is_void_v<T>) {
        fmt::print("  {:<40} ok\n", what);
    } else {
        fmt::print("  {:<40} {}\n", what, *result);
    }
    return true;
}

asio::awaitable<bool> run_demo(DeviceContext& ctx) {
    bool ok = true;
    auto holding = co_await ctx.read_holding_registers(kSlave, 2, 3);
    ok &= report("read holding registers 2..4", holding);

    auto cleared = co_await ctx.write_single_register(kSlave, 117, 1);
    ok &= report("write register 117 (clear motor errors)", cleared);

    // A single-joint command block: joint 3, position mode, 45.0 degrees.
    const std::vector<uint16_t> command{3, 0, 450};
    auto written = co_await ctx.write_multiple_registers(kSlave, 1000, command);
    ok &= report("write registers 1000..1002", written);
    auto echoed = co_await ctx.read_holding_registers(kSlave, 1000, 3);
    ok &= report("read them back", echoed);

    auto status = co_await ctx.read_input_registers(kSlave, 1800, 5);
    ok &= report("read input registers 1800..1804", status);
    if (status) {
        const auto& s = *status;
        fmt::print("    system state {}, error {}, {} mA, {} V, {} W, {} degrees C\n", s[0] >> 8,
                   s[0] & 0xFF, s[1], s[2], s[3], s[4]);
    }
    auto serial = co_await ctx.read_input_registers(kSlave, 3050, 10);
    ok &= report("read input registers 3050..3059", serial);
    if (serial) fmt::print("    serial number \"{}\"\n", registers_to_string(*serial));
    co_return ok;
}

}  // namespace

int main() {
    sim::SimHand hand({kSlave});
    sim::preload_demo_registers(hand, kSlave);
    sim::PtyServer pty(hand);
    Runtime runtime("demo-worker", 1);

    constexpr uint32_t kBaudRate = 5'000'000;
    auto ctx = DeviceContext::open(runtime.executor(), pty.path(), kBaudRate, kSlave);
    if (!ctx) {
        fmt::print(stderr, "cannot open {}: {}\n", pty.path(), ctx.error().message());
        return 1;
    }
    fmt::print("Simulated Talu7 hand on {}, opened at 5 Mbit/s, slave {}\n", pty.path(), kSlave);
    const bool ok = block_on(runtime, run_demo(*ctx));
    fmt::print("{}\n", ok ? "Done." : "Some steps failed.");
    return ok ? 0 : 1;
}
