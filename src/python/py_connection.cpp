/*
 * Opens, creates and closes the device contexts that Python works with, and registers the four
 * functions that do so. A context comes either from a serial port opened on the link runtime or
 * from a protocol type alone, with nothing opened; both paths hand it to Python through
 * PyDeviceContext::from_context. The two closing coroutines take the shared context out of their
 * argument, lock it and await close_link. They differ in what follows: one reports the result for
 * whatever link it was given, the other goes on by protocol.
 */
#include "python/py_connection.hpp"

#include <fmt/format.h>

#include "callback/adapter_close.hpp"
#include "orvik/api/link_close.hpp"
#include "orvik/dfu_flags.hpp"
#include "python/bridge.hpp"
#include "python/enums_py.hpp"
#include "python/py_device.hpp"
#include "python/py_mod.hpp"
#include "utils/logging.hpp"

namespace talu7::py {

namespace {

// The slave a new serial link addresses first.
constexpr uint8_t kFirstSlave = 1;

// The parameters are taken by value so that the coroutine's frame owns them, however long after
// the call the body runs.
asio::awaitable<Result<PyDeviceContext>> modbus_open(std::string port_name, Baudrate baudrate) {
    // Opening does not suspend; the link runtime serves the port.
    auto ctx = DeviceContext::open(link_runtime().executor(), port_name, bits_per_second(baudrate),
                                   kFirstSlave, link_watcher());
    // The whole error chain is flattened to text once, for both the log and the returned error;
    // returning here also keeps the dereference of ctx below valid.
    if (!ctx) {
        const std::string why = ctx.error().chain();
        T7_ERROR(kPyConnectionTarget, "Failed to open Modbus: {}", why);
        co_return fail(fmt::format("Failed to open Modbus context: {}", why));
    }
    co_return PyDeviceContext::from_context(std::move(*ctx));
}

// Runs without suspending. The hardware type is recorded only when slave_id and hw_type are both
// given and the id passes is_valid_slave; otherwise the context is returned without it and no
// error is raised.
Result<PyDeviceContext> init_device_handler(OrvikProtocolType protocol_type,
                                            Defaulted<uint8_t, 0> master_id,
                                            std::optional<uint8_t> slave_id,
                                            std::optional<OrvikHardwareType> hw_type) {
    // Refuses Modbus: a serial link is opened by modbus_open.
    auto ctx = DeviceContext::create(protocol_type, master_id);
    if (!ctx) return fail(std::move(ctx).error());
    if (slave_id && hw_type && DeviceContext::is_valid_slave(*slave_id)) {
        ctx->set_slave_hardware_type(*slave_id, static_cast<uint8_t>(*hw_type));
        T7_INFO(kPyConnectionTarget, "init_device_handler: Set hw_type for slave {}: {}", *slave_id,
                enum_name(*hw_type));
    }
    return PyDeviceContext::from_context(std::move(*ctx));
}

// Moving the shared context into a local keeps it alive across both awaits, even if Python drops
// its DeviceContext meanwhile.
asio::awaitable<Result<void>> modbus_close(ContextParam client) {
    SharedDeviceContext ctx = std::move(client.value.ctx);
    // Held until the coroutine returns, so the close waits for a current lock holder and the next
    // one finds the link already closed.
    auto guard = co_await lock_context(*ctx);
    auto closed = co_await close_link(ctx->value);
    if (!closed) {
        const std::string why = closed.error().chain();
        T7_ERROR(kPyConnectionTarget, "Failed to close Modbus: {}", why);
        co_return fail(fmt::format("Failed to close Modbus context: {}", why));
    }
    co_return ok();
}

asio::awaitable<Result<void>> close_device_handler(ContextParam client) {
    SharedDeviceContext ctx = std::move(client.value.ctx);
    uint8_t protocol = 0;
    // Declared outside the block, like protocol, because both are read after the lock is released.
    Result<void> closed = ok();
    {
        // Whatever the link, nothing streams to it once it is closed.
        auto guard = co_await lock_context(*ctx);
        // Copied under the lock, so the switch below needs no further access to the context.
        protocol = ctx->value.protocol_type;
        closed = co_await close_link(ctx->value);
    }
    // Only the Modbus branch turns a failed close_link into an error.
    switch (static_cast<OrvikProtocolType>(protocol)) {
        case OrvikProtocolType::Modbus: {
            if (!closed) {
                const std::string message =
                    fmt::format("Failed to close Modbus: {}", closed.error().chain());
                // Passed as an argument, not as the format string, so braces in the error text are
                // not parsed as placeholders.
                T7_ERROR(kPyConnectionTarget, "{}", message);
                co_return fail(message);
            }
            T7_INFO(kPyConnectionTarget, "Modbus device closed");
            co_return ok();
        }
        case OrvikProtocolType::CanFd:
            // Both adapters are process-wide: every context that used them loses them.
            close_usb_canfd_adapter();
            close_zqwl_adapter();
            T7_INFO(kPyConnectionTarget, "Dornalo and ZQWL CANFD devices closed");
            co_return ok();
        // The link itself has been through close_link by now; these protocols have no adapter to
        // close, so the call succeeds with a warning.
        default:
            T7_WARN(kPyConnectionTarget, "Unknown protocol type: {}, nothing to close",
                    enum_name(static_cast<OrvikProtocolType>(protocol)));
            co_return ok();
    }
}

}  // namespace

// The switch has no default label, which lets compilers warn about an enumerator without a case. A
// new Baudrate needs its own case, or it would open the port at 1,000,000.
uint32_t bits_per_second(Baudrate baudrate) {
    switch (baudrate) {
        case Baudrate::Baud1Mbps:
            return 1'000'000;
        case Baudrate::Baud2Mbps:
            return 2'000'000;
        case Baudrate::Baud3Mbps:
            return 3'000'000;
        case Baudrate::Baud5Mbps:
            return 5'000'000;
    }
    return 1'000'000;  // unreachable: enum arguments hold one of the variants
}

// The names in each template argument list are the Python parameter names, in the order of the C++
// parameters. The text before the "--" line is the signature Python shows, so it must be kept in
// step with them.
void connection_entries(EntrySink& sink) {
    sink.add(function<modbus_open, "modbus_open", "port_name", "baudrate">(
        "modbus_open(port_name, baudrate)\n--\n\n"
        "Open a Modbus connection to the Orvik/Talu7 device.\n\n"
        "After opening, call `talu7_get_device_info(slave_id)` on the new context: it reads\n"
        "the hand's identity and refreshes the joint position limits (until then the\n"
        "default limits are used).\n\n"
        "Args:\n"
        "    port_name: The serial port, e.g. /dev/ttyUSB0\n"
        "    baudrate: Baudrate enum value of the RS-485 link\n\n"
        "Returns:\n"
        "    A DeviceContext addressing slave 1"));
    sink.add(function<modbus_close, "modbus_close", "client">("modbus_close(client)\n--\n\n"));
    // The defaults are written twice: master_id=0 here repeats Defaulted<uint8_t, 0>, and the None
    // values match the std::optional parameters.
    sink.add(function<init_device_handler, "init_device_handler", "protocol_type", "master_id",
                      "slave_id", "hw_type">(
        "init_device_handler(protocol_type, master_id=0, slave_id=None, hw_type=None)\n--\n\n"
        "Initialize a new device context with a specified protocol type.\n\n"
        "Opens nothing: a CanFd context sends through the open CAN FD adapter, else the\n"
        "CAN callbacks; other protocols use the register callbacks. The Modbus protocol is\n"
        "refused (use `modbus_open()`). For full initialisation call\n"
        "`talu7_get_device_info(slave_id)` afterwards.\n\n"
        "Args:\n"
        "    protocol_type: OrvikProtocolType enum value\n"
        "    master_id: CAN FD master id\n"
        "    slave_id: Optional slave ID for hw_type\n"
        "    hw_type: Optional hardware type (avoids calling get_device_info if set)\n\n"
        "Returns:\n"
        "    A new device context object"));
    sink.add(function<close_device_handler, "close_device_handler", "client">(
        "close_device_handler(client)\n--\n\n"
        "Close device handler and release resources.\n\n"
        "The counterpart of `init_from_detected()` and `init_device_handler()`: for CANFD it\n"
        "closes the CAN FD adapters (Dornalo and ZQWL), for Modbus the serial port.\n\n"
        "Args:\n"
        "    client: The DeviceContext to close"));
}

}  // namespace talu7::py
