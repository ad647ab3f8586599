#include "orvik/device_scanner.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>

#include "can/dornalo.hpp"
#include "can/zqwl.hpp"
#include "orvik/api/device_info.hpp"
#include "orvik/config.hpp"
#include "serial/serialport.hpp"
#include "utils/logging.hpp"
#include "utils/run_blocking.hpp"
#include "utils/runtime.hpp"

namespace talu7 {

// The scanner's record (the Python layer has a DetectedDevice of its own).
using Record = scanner::DetectedDevice;

namespace {

constexpr auto kProbeDeadline = std::chrono::milliseconds(150);
constexpr auto kSerialIdentityDeadline = std::chrono::milliseconds(300);
// A CAN FD identity read is bounded by the adapter's receive attempts alone.
constexpr std::optional<std::chrono::milliseconds> kNoIdentityDeadline;
constexpr uint32_t kScanModbusRates[] = {5'000'000, 1'000'000, 2'000'000, 3'000'000};
constexpr uint32_t kScanCanfdDataRates[] = {5'000'000, 4'000'000, 2'000'000, 1'000'000};
constexpr uint32_t kCanfdArbitrationRate = 1'000'000;
constexpr uint8_t kScanMasterId = 1;
// Serial contexts address this slave until the first probe selects another.
constexpr uint8_t kScanInitialSlave = 1;

std::atomic<bool> g_skip_device_info_query{false};

bool stopped(const StopFlag& stop) {
    return stop->load(std::memory_order_acquire);
}

void set_stopped(const StopFlag& stop) {
    stop->store(true, std::memory_order_release);
}

Record full_record(std::string port_name, uint8_t slave_id, const DeviceInfo& info,
                   TouchVendor touch_vendor) {
    Record d;
    d.port_name = std::move(port_name);
    d.slave_id = slave_id;
    d.serial_number = info.serial_number;
    d.firmware_version = info.firmware_version;
    d.hardware_version = info.hardware_version;
    d.sku_type = info.sku_type;
    d.touch_vendor = touch_vendor;
    d.hardware_type = touch_vendor == TouchVendor::Unknown
                          ? static_cast<OrvikHardwareType>(
                                non_touch_hardware_type(static_cast<uint8_t>(info.hardware_type)))
                          : info.hardware_type;
    return d;
}

Record minimal_record(std::string port_name, uint8_t slave_id) {
    Record d;
    d.port_name = std::move(port_name);
    d.slave_id = slave_id;
    return d;
}

// The identity of a hand that answered, as a full record, or a minimal one
// when identity is skipped, the read fails or runs past `deadline`, or the id
// has no per-slave entry (the read would index the context's tables by it).
asio::awaitable<std::optional<DeviceInfo>> read_identity(
    DeviceContext& ctx, uint8_t slave_id, std::optional<std::chrono::milliseconds> deadline) {
    if (skip_device_info_query() || !DeviceContext::is_valid_slave(slave_id)) {
        co_return std::nullopt;
    }
    std::optional<Result<DeviceInfo>> info;
    if (deadline) {
        info =
            co_await with_timeout(*deadline, get_device_info(ctx, slave_id), ctx.link_deadlines());
    } else {
        info = co_await get_device_info(ctx, slave_id);
    }
    if (!info || !*info) co_return std::nullopt;
    co_return std::move(**info);
}

// After a record joined `found_list`: the callback, then whether the scan stops.
bool report_and_check_stop(const AutoDetectOptions& options, const StopFlag& stop,
                           const FoundDeviceCallback& found, const Record& record) {
    const bool asked = found(record);
    if (options.stop_on_first || asked) set_stopped(stop);
    return stopped(stop);
}

// Probes the ids on one open serial context. Returns whether the scan stops.
asio::awaitable<bool> probe_serial_context(DeviceContext& ctx, const std::string& port,
                                           uint32_t rate, const AutoDetectOptions& options,
                                           const StopFlag& stop, const FoundDeviceCallback& found,
                                           std::vector<Record>& records) {
    std::vector<uint8_t> found_ids;
    for (const uint8_t id : probe_ids(options)) {
        if (stopped(stop)) co_return true;
        if (id != 0 && std::find(found_ids.begin(), found_ids.end(), id) != found_ids.end()) {
            continue;
        }
        // The link's wait for a late reply to an unanswered earlier probe (a
        // broadcast that no hand answered) does not count against this one.
        auto answer =
            co_await with_timeout(kProbeDeadline, get_slave_id(ctx, id), ctx.link_deadlines());
        if (!answer || !*answer) continue;
        // The id the hand reports for itself; a broadcast probe learns it here.
        const auto reported = static_cast<uint8_t>(**answer & 0xFF);
        if (std::find(found_ids.begin(), found_ids.end(), reported) != found_ids.end()) {
            T7_DEBUG(kDeviceScannerTarget,
                     "Device with slave ID {} already found on port {}, skipping duplicate entry",
                     reported, port);
            continue;
        }
        found_ids.push_back(reported);
        auto info = co_await read_identity(ctx, reported, kSerialIdentityDeadline);
        records.push_back(info ? detected_modbus_device(
                                     port, reported, rate, *info,
                                     static_cast<TouchVendor>(ctx.slave_touch_vendor(reported)))
                               : minimal_modbus_device(port, reported, rate));
        T7_INFO(kDeviceScannerTarget,
                "Found Talu7 Modbus device: port={}, slave_id=0x{:02X}, baudrate={}M", port,
                reported, rate / 1'000'000);
        if (report_and_check_stop(options, stop, found, records.back())) co_return true;
    }
    co_return false;
}

// A context of the scan's own on whichever adapter was started last.
DeviceContext canfd_scan_context() {
    DeviceContext ctx = DeviceContext::new_empty();
    ctx.is_canfd = true;
    ctx.master_id = kScanMasterId;
    ctx.protocol_type = static_cast<uint8_t>(OrvikProtocolType::CanFd);
    return ctx;
}

// Closes what the scan's open or start (which records itself in start())
// did, and empties the handler slots of that start, when it goes out of
// scope, however the scope ends: a cancelled scan unwinds through it too, so
// no scan leaves an adapter open or its handlers installed. A cancelled scan
// unwinds only once its exchange is over, which may be after the program has
// started the adapter itself: that start, and any other since, is kept.
class AdapterCloser {
  public:
    explicit AdapterCloser(void (*close)(can::StartToken)) : close_(close) {}
    ~AdapterCloser() { close_(start_); }
    AdapterCloser(const AdapterCloser&) = delete;
    AdapterCloser& operator=(const AdapterCloser&) = delete;

    can::StartToken* start() { return &start_; }

  private:
    void (*close_)(can::StartToken);
    can::StartToken start_ = 0;
};

// Each candidate in turn, each within `deadline` (as far as its exchange can
// be cut short).
asio::awaitable<std::optional<uint8_t>> probe_ids_in_place(DeviceContext& ctx,
                                                           std::vector<uint8_t> candidates,
                                                           std::chrono::milliseconds deadline) {
    for (const uint8_t candidate : candidates) {
        // No reply, a failed read, 0 or the deadline: the next candidate.
        auto answer =
            co_await with_timeout(deadline, get_slave_id(ctx, candidate), ctx.link_deadlines());
        if (answer && *answer) co_return candidate;
    }
    co_return std::nullopt;
}

// Probes the ids on one started CAN FD channel, appending what answers.
// Returns whether the scan stops. A CAN FD exchange blocks its thread for as
// long as the adapter's receive attempts last, whatever the deadline says; a
// probe that answered late still counts.
asio::awaitable<bool> probe_canfd_channel(DeviceContext& ctx, const std::string& port_name,
                                          uint32_t arb_rate, uint32_t data_rate,
                                          const AutoDetectOptions& options, const StopFlag& stop,
                                          const FoundDeviceCallback& found,
                                          std::vector<Record>& records) {
    for (const uint8_t id : probe_ids(options)) {
        if (stopped(stop)) co_return true;
        // Named: g++ 12 mishandles a braced temporary inside a co_await.
        std::vector<uint8_t> candidate(1, id);
        const auto hit = co_await probe_ids_in_place(ctx, std::move(candidate), kProbeDeadline);
        if (!hit) continue;
        // The record keeps the probed id, 0 for an answered broadcast.
        auto info = co_await read_identity(ctx, id, kNoIdentityDeadline);
        records.push_back(
            info ? detected_canfd_device(port_name, id, arb_rate, data_rate, *info,
                                         static_cast<TouchVendor>(ctx.slave_touch_vendor(id)))
                 : minimal_canfd_device(port_name, id, arb_rate, data_rate));
        if (report_and_check_stop(options, stop, found, records.back())) co_return true;
    }
    co_return false;
}

// The maker's USB adapter: every channel at every data rate, until a channel
// answers (then its other rates are skipped) or the scan stops.
asio::awaitable<void> scan_usb_adapter(const AutoDetectOptions& options, const StopFlag& stop,
                                       const FoundDeviceCallback& found,
                                       std::vector<Record>& records) {
    auto listed = dornalo::list_devices();
    if (!listed) {
        T7_DEBUG(kDeviceScannerTarget, "Failed to list Dornalo devices: {}",
                 listed.error().chain());
        co_return;
    }
    if (listed->empty()) co_return;
    uint8_t channels = 1;
    {
        AdapterCloser closer(&dornalo::close_start);
        if (auto opened = dornalo::open(closer.start())) channels = *opened;
    }
    for (uint8_t channel = 0; channel < channels; ++channel) {
        for (const uint32_t rate : canfd_data_rates(options)) {
            if (stopped(stop)) co_return;
            AdapterCloser closer(&dornalo::close_start);
            auto started =
                dornalo::init_canfd(channel, kCanfdArbitrationRate, rate, closer.start());
            if (!started) {
                T7_DEBUG(kDeviceScannerTarget,
                         "Failed to init Dornalo CANFD channel {} at {} bps: {}", channel, rate,
                         started.error().chain());
                continue;
            }
            auto ctx = canfd_scan_context();
            const size_t before = records.size();
            co_await probe_canfd_channel(ctx, usb_adapter_port_name(channel), kCanfdArbitrationRate,
                                         rate, options, stop, found, records);
            if (records.size() > before) {
                if (options.stop_on_first || stopped(stop)) co_return;
                break;  // this channel's hands answer at this rate
            }
        }
    }
}

// The port of the first listed ZQWL adapter with CAN FD (the one on `port`
// when given), or nothing.
std::optional<std::string> first_canfd_zqwl_port(const AutoDetectOptions& options) {
    auto listed = zqwl::list_devices();
    if (!listed) {
        T7_DEBUG(kDeviceScannerTarget, "Failed to list ZQWL devices: {}", listed.error().chain());
        return std::nullopt;
    }
    for (const auto& adapter : *listed) {
        const zqwl::ZqwlModel* model = zqwl::find_model(adapter.pid);
        if (model == nullptr || !model->canfd) continue;
        if (options.port && adapter.port_name != *options.port) continue;
        return adapter.port_name;
    }
    return std::nullopt;
}

// The ZQWL adapter on `port`: every data rate until one answers.
asio::awaitable<void> scan_zqwl_adapter(const std::string& port, const AutoDetectOptions& options,
                                        const StopFlag& stop, const FoundDeviceCallback& found,
                                        std::vector<Record>& records) {
    for (const uint32_t rate : canfd_data_rates(options)) {
        if (stopped(stop)) co_return;
        // A failed start closes the port itself.
        AdapterCloser closer(&zqwl::close_start);
        auto started = zqwl::init_canfd(port, kCanfdArbitrationRate, rate, closer.start());
        if (!started) {
            T7_DEBUG(kDeviceScannerTarget, "Failed to init ZQWL CANFD {}: {}", port,
                     started.error().chain());
            continue;
        }
        auto ctx = canfd_scan_context();
        const size_t before = records.size();
        co_await probe_canfd_channel(ctx, port, kCanfdArbitrationRate, rate, options, stop, found,
                                     records);
        if (records.size() > before) co_return;
    }
}

}  // namespace

// --- the slave-id probe of an open CAN FD link -------------------------------------------

asio::awaitable<std::optional<uint8_t>> probe_canfd_device_id(
    DeviceContext& ctx, std::optional<std::vector<uint8_t>> candidate_ids,
    std::optional<uint64_t> timeout_ms) {
    std::vector<uint8_t> candidates =
        candidate_ids
            ? std::move(*candidate_ids)
            : std::vector<uint8_t>(std::begin(kDefaultProbeIds), std::end(kDefaultProbeIds));
    const auto deadline = std::chrono::milliseconds(
        std::min(timeout_ms.value_or(kDefaultProbeTimeoutMs), kMaxProbeTimeoutMs));
    // Each CAN FD exchange leaves the runtime's workers on its own (device_ctx).
    co_return co_await probe_ids_in_place(ctx, std::move(candidates), deadline);
}

// --- options and records -------------------------------------------------------------------

void set_skip_device_info_query(bool skip) {
    g_skip_device_info_query.store(skip, std::memory_order_release);
}

bool skip_device_info_query() {
    return g_skip_device_info_query.load(std::memory_order_acquire);
}

std::vector<uint8_t> probe_ids(const AutoDetectOptions& options) {
    if (options.slave_id) return {*options.slave_id};
    std::vector<uint8_t> ids;
    if (options.broadcast) ids.push_back(0);
    ids.insert(ids.end(), std::begin(kDefaultProbeIds), std::end(kDefaultProbeIds));
    return ids;
}

std::vector<uint32_t> modbus_rates(const AutoDetectOptions& options) {
    if (options.modbus_baudrate) return {*options.modbus_baudrate};
    return {std::begin(kScanModbusRates), std::end(kScanModbusRates)};
}

std::vector<uint32_t> canfd_data_rates(const AutoDetectOptions& options) {
    if (options.canfd_data_baudrate) return {*options.canfd_data_baudrate};
    return {std::begin(kScanCanfdDataRates), std::end(kScanCanfdDataRates)};
}

std::string format_scan_rate(std::optional<uint32_t> bits_per_second) {
    if (!bits_per_second) return "any";
    if (*bits_per_second % 1'000'000 == 0) return fmt::format("{}M", *bits_per_second / 1'000'000);
    return fmt::format("{} bps", *bits_per_second);
}

std::string describe_options(const AutoDetectOptions& o) {
    return fmt::format(
        "Talu7 auto-detect: stop_on_first={}, port={}, protocol={}, slave_id={}, "
        "modbus_baudrate={}, canfd_data_baudrate={}, broadcast={}",
        o.stop_on_first, o.port.value_or("any"),
        o.protocol ? std::string(enum_name(*o.protocol)) : "any",
        o.slave_id ? fmt::format("0x{:02X}", *o.slave_id) : "any",
        format_scan_rate(o.modbus_baudrate), format_scan_rate(o.canfd_data_baudrate), o.broadcast);
}

Record detected_modbus_device(std::string port_name, uint8_t slave_id, uint32_t baudrate,
                              const DeviceInfo& info, TouchVendor touch_vendor) {
    Record d = full_record(std::move(port_name), slave_id, info, touch_vendor);
    d.baudrate = baudrate;
    return d;
}

Record detected_canfd_device(std::string port_name, uint8_t slave_id, uint32_t arb_baudrate,
                             uint32_t data_baudrate, const DeviceInfo& info,
                             TouchVendor touch_vendor) {
    Record d = full_record(std::move(port_name), slave_id, info, touch_vendor);
    d.protocol_type = OrvikProtocolType::CanFd;
    d.baudrate = arb_baudrate;
    d.data_baudrate = data_baudrate;
    return d;
}

Record minimal_modbus_device(std::string port_name, uint8_t slave_id, uint32_t baudrate) {
    Record d = minimal_record(std::move(port_name), slave_id);
    d.baudrate = baudrate;
    return d;
}

Record minimal_canfd_device(std::string port_name, uint8_t slave_id, uint32_t arb_baudrate,
                            uint32_t data_baudrate) {
    Record d = minimal_record(std::move(port_name), slave_id);
    d.protocol_type = OrvikProtocolType::CanFd;
    d.baudrate = arb_baudrate;
    d.data_baudrate = data_baudrate;
    return d;
}

std::string usb_adapter_port_name(uint8_t channel) {
    return fmt::format("{}{}", kUsbAdapterPortPrefix, channel);
}

std::optional<uint8_t> usb_adapter_channel(std::string_view port_name) {
    const std::string_view bare = std::string_view(kUsbAdapterPortPrefix).substr(0, 7);
    if (port_name == bare) return 0;
    if (port_name.rfind(kUsbAdapterPortPrefix, 0) != 0) return std::nullopt;
    std::string_view rest = port_name.substr(std::string_view(kUsbAdapterPortPrefix).size());
    if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (rest.empty() || ec != std::errc() || end != rest.data() + rest.size() || value > 255) {
        return 0;  // not a channel number: the first channel
    }
    return static_cast<uint8_t>(value);
}

// --- scans ----------------------------------------------------------------------------------

asio::awaitable<std::vector<Record>> scan_modbus_devices(const AutoDetectOptions& options,
                                                         const StopFlag& stop,
                                                         const FoundDeviceCallback& found) {
    std::vector<std::string> ports;
    if (options.port) {
        ports.push_back(*options.port);  // probed whether listed or not
    } else {
        for (auto& port : list_known_serial_ports()) ports.push_back(std::move(port.name));
    }
    const auto executor = co_await asio::this_coro::executor;
    std::vector<Record> records;
    for (const std::string& port : ports) {
        if (stopped(stop)) break;
        for (const uint32_t rate : modbus_rates(options)) {
            if (stopped(stop)) break;
            auto ctx = DeviceContext::open(executor, port, rate, kScanInitialSlave);
            if (!ctx) {
                T7_DEBUG(kDeviceScannerTarget, "Failed to open {} at {} bps: {}", port, rate,
                         ctx.error().chain());
                continue;
            }
            const size_t before = records.size();
            const bool stop_now =
                co_await probe_serial_context(*ctx, port, rate, options, stop, found, records);
            (void)co_await ctx->close_modbus_context();  // a failed close changes nothing here
            if (stop_now) co_return records;
            if (records.size() > before) break;  // this port's hands answer at this rate
        }
    }
    co_return records;
}

namespace {

asio::awaitable<std::vector<Record>> scan_adapters_in_place(const AutoDetectOptions& options,
                                                            const StopFlag& stop,
                                                            const FoundDeviceCallback& found) {
    std::vector<Record> records;
    co_await scan_usb_adapter(options, stop, found, records);
    if (stopped(stop) || (options.stop_on_first && !records.empty())) co_return records;
    if (auto port = first_canfd_zqwl_port(options)) {
        co_await scan_zqwl_adapter(*port, options, stop, found, records);
    }
    co_return records;
}

}  // namespace

asio::awaitable<std::vector<Record>> scan_canfd_adapters(const AutoDetectOptions& options,
                                                         const StopFlag& stop,
                                                         const FoundDeviceCallback& found) {
    // Adapter starts sleep for 100 ms or more and every exchange blocks its
    // thread (a silent probe about 90 ms on the USB adapter, 250 ms on the
    // ZQWL one): the whole phase runs on the blocking threads, and the
    // runtime's workers serve other tasks meanwhile.
    co_return co_await run_blocking(scan_adapters_in_place(options, stop, found));
}

asio::awaitable<std::vector<Record>> run_auto_detect(AutoDetectOptions options, StopFlag stop,
                                                     FoundDeviceCallback found) {
    T7_INFO(kDeviceScannerTarget, "{}", describe_options(options));
    const auto protocol = options.protocol.value_or(OrvikProtocolType::Auto);
    switch (protocol) {
        case OrvikProtocolType::Modbus:
            co_return co_await scan_modbus_devices(options, stop, found);
        case OrvikProtocolType::CanFd:
            co_return co_await scan_canfd_adapters(options, stop, found);
        case OrvikProtocolType::Auto: {
            auto records = co_await scan_modbus_devices(options, stop, found);
            if (stopped(stop) || (options.stop_on_first && !records.empty())) co_return records;
            auto canfd = co_await scan_canfd_adapters(options, stop, found);
            records.insert(records.end(), std::make_move_iterator(canfd.begin()),
                           std::make_move_iterator(canfd.end()));
            co_return records;
        }
        case OrvikProtocolType::EtherCAT:
            break;  // nothing to scan
    }
    co_return std::vector<Record>{};
}

Result<DeviceContext> open_canfd_adapter_link(const std::string& port_name,
                                              uint32_t arbitration_rate, uint32_t data_rate,
                                              uint8_t master_id) {
    const auto channel = usb_adapter_channel(port_name);
    auto started = channel ? dornalo::init_canfd(*channel, arbitration_rate, data_rate)
                           : zqwl::init_canfd(port_name, arbitration_rate, data_rate);
    if (!started) return fail(std::move(started).error());
    return DeviceContext::create(OrvikProtocolType::CanFd, master_id);
}

}  // namespace talu7
