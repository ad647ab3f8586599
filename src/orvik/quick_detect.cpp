/*
 * Finds one hand on an RS-485 serial port by trying rates and slave ids until one answers, and
 * reports the port, rate and id that worked. Given a port name the search stays on that port;
 * otherwise it walks the known serial ports in list order and stops at the first success. Each
 * rate gets its own context, opened, probed and closed before the next rate opens the same port.
 * Nothing is shared between attempts, so a failed port leaves only a Debug line behind.
 */
#include "orvik/quick_detect.hpp"

#include <fmt/format.h>

#include <chrono>
#include <string_view>

#include "modbus/device_ctx.hpp"
#include "orvik/api/device_info.hpp"
#include "serial/serialport.hpp"
#include "utils/logging.hpp"
#include "utils/runtime.hpp"

namespace talu7 {

namespace {

constexpr auto kQuickProbeDeadline = std::chrono::milliseconds(200);
// Probe order, not numeric order: the first rate with an answering id wins and the later ones are
// never opened.
constexpr Baudrate kQuickRates[] = {Baudrate::Baud5Mbps, Baudrate::Baud1Mbps, Baudrate::Baud2Mbps,
                                    Baudrate::Baud3Mbps};
constexpr uint8_t kQuickSlaveIds[] = {0x7E, 0x7F};
constexpr uint8_t kFullScanLastId = 247;
constexpr uint8_t kQuickInitialSlave = 1;

// The full list costs time: with no answer, 247 ids at 200 ms each take about 49 s per rate,
// against 0.4 s for the two quick ids.
std::vector<uint8_t> quick_probe_ids(bool quick) {
    if (quick) return {std::begin(kQuickSlaveIds), std::end(kQuickSlaveIds)};
    std::vector<uint8_t> ids;
    for (int id = 1; id <= kFullScanLastId; ++id) ids.push_back(static_cast<uint8_t>(id));
    return ids;
}

// Another program holds the port, or this one may not use it: no other rate
// will do better.
bool port_inaccessible(std::string_view why) {
    // Matches the error text, case included, so rewording those messages upstream would turn an
    // early exit into a try at every rate.
    return why.find("Permission denied") != std::string_view::npos ||
           why.find("busy") != std::string_view::npos;
}

}  // namespace

asio::awaitable<Result<ModbusDetection>> probe_modbus_port(std::string port_name, bool quick) {
    const auto executor = co_await asio::this_coro::executor;
    for (const Baudrate rate : kQuickRates) {
        const std::string_view rate_name = enum_name(rate);
        T7_DEBUG(kDeviceCtxTarget, "Trying {} baudrate: {}", "Talu7", rate_name);
        // Baud5Mbps has code 5 and so opens at 5,000,000 bit/s.
        const uint32_t bits = static_cast<uint32_t>(rate) * 1'000'000;  // codes are Mbit/s
        auto ctx = DeviceContext::open(executor, port_name, bits, kQuickInitialSlave);
        if (!ctx) {
            const std::string why = ctx.error().chain();
            if (port_inaccessible(why)) {
                T7_DEBUG(kDeviceCtxTarget, "Port {} is completely inaccessible ({}). Skipping...",
                         port_name, why);
                break;
            }
            T7_DEBUG(kDeviceCtxTarget, "Failed to open port {} with {}: {}", port_name, rate_name,
                     why);
            // Other open failures may concern this rate alone, so the next one still gets its
            // turn.
            continue;
        }
        std::optional<uint8_t> hit;
        for (const uint8_t id : quick_probe_ids(quick)) {
            T7_DEBUG(kDeviceCtxTarget, "Trying slave_id: 0x{:X}", id);
            auto answer = co_await with_timeout(kQuickProbeDeadline, get_slave_id(*ctx, id),
                                                ctx->link_deadlines());
            if (answer && *answer) {
                hit = id;
                break;
            }
        }
        if (hit) {
            T7_INFO(kDeviceCtxTarget, "Found Talu7 device at {}, slave_id={}", rate_name, *hit);
            // The identity read only feeds the log; its failure does not undo the hit.
            auto info = co_await get_device_info(*ctx, *hit);
            if (info) {
                T7_DEBUG(kDeviceCtxTarget, "Talu7 Device SN: {}, hw_type: {}", info->serial_number,
                         enum_name(info->hardware_type));
            }
        }
        // Reached with or without a hit, since the port must be released before another rate or
        // the caller opens it. A failed close ends the probe with that error.
        auto closed = co_await ctx->close_modbus_context();
        if (!closed) co_return fail(std::move(closed).error());
        if (hit) co_return ModbusDetection{port_name, rate, *hit};
    }
    co_return fail(fmt::format("Failed to detect {} device on port: {}", "Talu7", port_name));
}

asio::awaitable<Result<ModbusDetection>> detect_modbus_device(std::optional<std::string> port_name,
                                                              bool quick) {
    // A named port returns its own error; the walk below replaces the per-port errors with one
    // general message.
    if (port_name) co_return co_await probe_modbus_port(std::move(*port_name), quick);
    const auto ports = list_known_serial_ports();
    if (ports.empty()) co_return fail("No available port found");
    for (const auto& port : ports) {
        T7_DEBUG(kDeviceCtxTarget, "Trying port: {}", port.name);
        auto detected = co_await probe_modbus_port(port.name, quick);
        if (detected) {
            T7_DEBUG(kDeviceCtxTarget, "Successfully detected Talu7 device on port: {}", port.name);
            co_return detected;
        }
        T7_DEBUG(kDeviceCtxTarget, "Failed to detect Talu7 device on port {}: {}", port.name,
                 detected.error().chain());
    }
    co_return fail("Failed to detect Modbus Talu7 device on any available port");
}

}  // namespace talu7
