// Finding hands: every listed serial port at every RS-485 rate, then the CAN
// FD adapters, each probed for a short list of slave ids. A scan never fails
// as a whole: what goes wrong is logged at Debug and skipped, and every link
// it opened is closed again before it moves on or returns.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modbus/device_ctx.hpp"
#include "orvik/structs.hpp"
#include "proto/orvik/enums.hpp"

namespace talu7 {

inline constexpr const char* kDeviceScannerTarget = "dn_talu7_sdk::orvik::device_scanner";

// --- the slave-id probe of an open CAN FD link -------------------------------------------

// Probe ids when the caller names none, and the deadline per candidate.
inline constexpr uint8_t kDefaultProbeIds[] = {0x7E, 0x7F};
inline constexpr uint64_t kDefaultProbeTimeoutMs = 300;
// Longer deadlines are cut to one day, so deadline arithmetic cannot overflow.
inline constexpr uint64_t kMaxProbeTimeoutMs = 86'400'000;

// The first candidate whose slave-id register reads non-zero within the
// deadline (each candidate gets its own), or nothing. Goes over the context's
// own link; a CAN FD exchange, which blocks its thread, runs on the blocking
// threads (utils/run_blocking.hpp) and may outlast the deadline.
asio::awaitable<std::optional<uint8_t>> probe_canfd_device_id(
    DeviceContext& ctx, std::optional<std::vector<uint8_t>> candidate_ids = std::nullopt,
    std::optional<uint64_t> timeout_ms = std::nullopt);

// --- scans ---------------------------------------------------------------------------------

// What one scan looks for; an absent option means "every candidate".
struct AutoDetectOptions {
    bool stop_on_first = false;
    std::optional<std::string> port;  // also restricts the ZQWL adapter choice
    std::optional<OrvikProtocolType> protocol;
    std::optional<uint8_t> slave_id;
    std::optional<uint32_t> modbus_baudrate;      // bit/s
    std::optional<uint32_t> canfd_data_baudrate;  // bit/s
    bool broadcast = true;                        // probe id 0 before the defaults
};

namespace scanner {

// The scanner's record of one found hand. Rates are in bit/s; the Python
// DetectedDevice is built from it and shows them as enums.
struct DetectedDevice {
    std::string port_name;  // serial port, "dornalo:{channel}" or the ZQWL port
    std::optional<std::string> serial_number;
    std::optional<std::string> firmware_version;
    std::optional<std::string> hardware_version;
    uint32_t baudrate = 0;       // RS-485 rate, or the CAN FD arbitration rate
    uint32_t data_baudrate = 0;  // CAN FD data rate; 0 on serial links
    TouchVendor touch_vendor = TouchVendor::Unknown;
    OrvikProtocolType protocol_type = OrvikProtocolType::Modbus;
    SkuType sku_type = SkuType::MediumRight;
    OrvikHardwareType hardware_type = OrvikHardwareType::Talu7Qoral;
    uint8_t slave_id = 0;

    bool operator==(const DetectedDevice&) const = default;
};

}  // namespace scanner

// Shared between a scan and its owner; read before every port, rate, channel
// and probe id. Nothing clears it.
using StopFlag = std::shared_ptr<std::atomic<bool>>;
inline StopFlag make_stop_flag() {
    return std::make_shared<std::atomic<bool>>(false);
}

// Called synchronously once per found hand, right after its record joined the
// result; true asks the scan to stop.
using FoundDeviceCallback = std::function<bool(const scanner::DetectedDevice&)>;

// Process-wide: when set, scans build minimal records without identity reads.
void set_skip_device_info_query(bool skip);
bool skip_device_info_query();

// The candidates an options record selects, in probe order.
std::vector<uint8_t> probe_ids(const AutoDetectOptions& options);
std::vector<uint32_t> modbus_rates(const AutoDetectOptions& options);
std::vector<uint32_t> canfd_data_rates(const AutoDetectOptions& options);

// "5M" for whole megabits, else "{n} bps"; "any" when absent.
std::string format_scan_rate(std::optional<uint32_t> bits_per_second);
// The options as the scan's first log line reports them.
std::string describe_options(const AutoDetectOptions& options);

// Records. A full one carries the identity read and the touch vendor the
// context cached for the slave (touch editions read as their plain edition
// while that vendor is Unknown); a minimal one carries the link alone.
scanner::DetectedDevice detected_modbus_device(std::string port_name, uint8_t slave_id,
                                               uint32_t baudrate, const DeviceInfo& info,
                                               TouchVendor touch_vendor);
scanner::DetectedDevice detected_canfd_device(std::string port_name, uint8_t slave_id,
                                              uint32_t arb_baudrate, uint32_t data_baudrate,
                                              const DeviceInfo& info, TouchVendor touch_vendor);
scanner::DetectedDevice minimal_modbus_device(std::string port_name, uint8_t slave_id,
                                              uint32_t baudrate);
scanner::DetectedDevice minimal_canfd_device(std::string port_name, uint8_t slave_id,
                                             uint32_t arb_baudrate, uint32_t data_baudrate);

// Logs the options, runs the scans the protocol selects (serial, then CAN FD)
// and returns every record in the order found.
asio::awaitable<std::vector<scanner::DetectedDevice>> run_auto_detect(AutoDetectOptions options,
                                                                      StopFlag stop,
                                                                      FoundDeviceCallback found);

// The serial scan: ports (the option, else the known USB serial ports), then
// rates, then probe ids, 150 ms per probe and 300 ms per identity read. The
// remaining rates of a port are skipped once a hand answered at one.
asio::awaitable<std::vector<scanner::DetectedDevice>> scan_modbus_devices(
    const AutoDetectOptions& options, const StopFlag& stop, const FoundDeviceCallback& found);

// Port names of the maker's USB adapter: "dornalo:{channel}".
inline constexpr const char* kUsbAdapterPortPrefix = "dornalo:";
std::string usb_adapter_port_name(uint8_t channel);
// The channel such a name denotes, or nothing for another name (a ZQWL
// adapter's serial port). "dornalo" is channel 0; after "dornalo:" an
// optional '+' and decimal digits up to 255 name the channel, anything else
// (nothing, a lone sign, other characters, a larger number) channel 0.
std::optional<uint8_t> usb_adapter_channel(std::string_view port_name);

// The adapter a CAN FD record's port names, started at the given rates: a
// channel of the maker's USB adapter ("dornalo", "dornalo:{n}"), else the
// ZQWL adapter on that serial port; a context with `master_id` on whichever
// adapter started last. Sleeps while the adapter starts: blocking threads only.
Result<DeviceContext> open_canfd_adapter_link(const std::string& port_name,
                                              uint32_t arbitration_rate, uint32_t data_rate,
                                              uint8_t master_id);

// The CAN FD scan: the channels of the maker's USB adapter, then the first
// ZQWL adapter with CAN FD, each at every data rate. Runs on the blocking
// threads (the found-device callback too) and leaves every adapter it started
// closed and both handler slots empty, also when it is cancelled.
asio::awaitable<std::vector<scanner::DetectedDevice>> scan_canfd_adapters(
    const AutoDetectOptions& options, const StopFlag& stop, const FoundDeviceCallback& found);

}  // namespace talu7
