#include "python/py_connection.hpp"

#include <fmt/format.h>

#include "callback/adapter_close.hpp"
#include "orvik/dfu_flags.hpp"
#include "python/py_device.hpp"
#include "python/py_mod.hpp"
#include "utils/logging.hpp"

namespace talu7::py {

namespace {

asio::awaitable<Result<void>> modbus_close(ContextParam client) {
    SharedDeviceContext ctx = std::move(client.value.ctx);
    auto guard = co_await ctx->mutex.lock();
    auto closed = co_await ctx->value.close_modbus_context();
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
    {
        auto guard = co_await ctx->mutex.lock();
        protocol = ctx->value.protocol_type;
    }
    switch (static_cast<OrvikProtocolType>(protocol)) {
        case OrvikProtocolType::Modbus: {
            // Another body may run between the two holds; closing is still safe.
            auto guard = co_await ctx->mutex.lock();
            auto closed = co_await ctx->value.close_modbus_context();
            if (!closed) {
                const std::string message =
                    fmt::format("Failed to close Modbus: {}", closed.error().chain());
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
        default:
            T7_WARN(kPyConnectionTarget, "Unknown protocol type: {}, nothing to close",
                    enum_name(static_cast<OrvikProtocolType>(protocol)));
            co_return ok();
    }
}

}  // namespace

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

void connection_entries(EntrySink& sink) {
    sink.add(function<modbus_close, "modbus_close", "client">("modbus_close(client)\n--\n\n"));
    sink.add(function<close_device_handler, "close_device_handler", "client">(
        "close_device_handler(client)\n--\n\n"
        "Close device handler and release resources.\n\n"
        "The counterpart of `init_from_detected()` and `init_device_handler()`: for CANFD it\n"
        "closes the CAN FD adapters (Dornalo and ZQWL), for Modbus the serial port.\n\n"
        "Args:\n"
        "    client: The DeviceContext to close"));
}

}  // namespace talu7::py
