#include "modbus/device_ctx.hpp"

#include <fmt/format.h>

#include <chrono>
#include <string_view>

#include "callback/callback_rs.hpp"
#include "modbus/canfd_ctx.hpp"
#include "modbus/rtu_client.hpp"
#include "serial/base.hpp"
#include "serial/serialport.hpp"
#include "utils/logging.hpp"
#include "utils/run_blocking.hpp"
#include "utils/runtime.hpp"
#include "utils/sensitive_payload.hpp"

// g++ 12 inlines the coroutines of a register operation into one another
// and then pairs the frame allocation of one with the frame release of
// another, which it reports as a mismatch: every frame here is asio's, with
// asio's own operator new and delete.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace talu7 {

namespace {

constexpr auto kAttemptDeadline = kRtuAttemptDeadline;
constexpr int kAttemptsWithRetry = 2;
constexpr const char* kNotInitialized = "Modbus RTU context is not initialized";

using Values = std::vector<uint16_t>;

enum class Attempts { One = 1, WithRetry = kAttemptsWithRetry };

// What an operation is called in records and errors. Formatted only when a
// record or an error needs it: most operations succeed without either, and a
// block write's label lists every value. Refers to the formatting callable,
// which outlives the operation.
class Label {
  public:
    template <class F>
    Label(const F& format)  // NOLINT: converts from the callable on purpose
        : format_(&format), call_([](const void* f) { return (*static_cast<const F*>(f))(); }) {}
    std::string operator()() const { return call_(format_); }

  private:
    const void* format_;
    std::string (*call_)(const void*);
};

// ", retry 0/2" after an attempt of a retrying operation, nothing otherwise.
std::string retry_suffix(std::optional<int> index) {
    return index ? fmt::format(", retry {}/{}", *index, kAttemptsWithRetry) : std::string();
}

void warn_failure(const std::string& label, const RtuError& error, std::optional<int> index) {
    if (error.kind == RtuError::Kind::Exception) {
        T7_WARN(kDeviceCtxTarget, "{} failed with exception: {}{}", label,
                modbus_exception_name(error.exception_code), retry_suffix(index));
    } else {
        T7_WARN(kDeviceCtxTarget, "{} failed: {}{}", label, error.message, retry_suffix(index));
    }
}

Error exception_error(const std::string& label, const RtuError& error) {
    return Error::refusal(fmt::format("{} failed with exception: {}", label,
                                      modbus_exception_name(error.exception_code)));
}

// The Modbus RTU path of every register operation: the slave is selected once,
// then each attempt runs under its deadline, with no pause between attempts
// unless a reply may still come from the hand: no request goes out before
// such a reply has come or can no longer come (RtuClient::attempt), so that
// none is ever taken for another request's; a streamed block goes out past
// late echoes of its own registers.
// Multiple writes have their own rules: an exception response ends the
// operation at once (for a streamed block, one that refused an earlier block
// of its stream too), and without retry a lost or late reply counts as success
// (the periodic command paths stream these blocks and the next tick supersedes
// a lost one, unless the caller asks otherwise); a block that never left is
// no lost reply and fails.
asio::awaitable<Result<Values>> rtu_path(DeviceContext& ctx, uint8_t slave_id,
                                         const ModbusRequest& request, Label label,
                                         Attempts attempts,
                                         LostReply lost_reply = LostReply::Tolerated) {
    ctx.select_modbus_slave(slave_id);
    RtuClient& client = *ctx.modbus_client;
    const bool retry = attempts == Attempts::WithRetry;
    const bool block_write = std::holds_alternative<WriteMultipleRegisters>(request);
    bool refused = false;  // the last attempt was answered with an exception
    const auto echoes = block_write && !retry && lost_reply == LostReply::Tolerated
                            ? RtuClient::LateEchoes::Accepted
                            : RtuClient::LateEchoes::WaitedFor;
    for (int i = 0; i < static_cast<int>(attempts); ++i) {
        const auto index = retry ? std::optional<int>(i) : std::nullopt;
        auto reply = co_await client.attempt(
            request, kAttemptDeadline,
            i == 0 ? RtuClient::Whose::EarlierOperations : RtuClient::Whose::ThisOperation, echoes);
        if (reply && *reply) co_return std::move(**reply);
        if (reply) {
            if (log::enabled(log::Level::Warn)) warn_failure(label(), reply->error(), index);
        } else if (retry || block_write) {
            T7_WARN(kDeviceCtxTarget, "{} timeout{}", label(), retry_suffix(index));
        } else {
            // A lone read or single write reports its timeout at Debug only.
            T7_DEBUG(kDeviceCtxTarget, "{} timeout", label());
        }
        refused = reply && reply->error().kind == RtuError::Kind::Exception;
        if (block_write) {
            const auto kind = reply ? std::optional(reply->error().kind) : std::nullopt;
            if (kind == RtuError::Kind::Exception) {
                co_return fail(exception_error(label(), reply->error()));
            }
            // The hand refused an earlier block of the stream: the stream
            // hears of it here, on the block that met the refusal.
            if (kind == RtuError::Kind::StreamRefused) {
                co_return fail(
                    Error::refusal(fmt::format("{} failed: {}", label(), reply->error().message)));
            }
            if (!retry && kind != RtuError::Kind::NotSent && lost_reply == LostReply::Tolerated) {
                co_return Values{};
            }
        }
    }
    std::string message =
        retry ? fmt::format("{} failed after {} attempts", label(), kAttemptsWithRetry)
              : fmt::format("{} failed", label());
    if (refused) co_return fail(Error::refusal(std::move(message)));
    co_return fail(Error(std::move(message)));
}

// A call on a closed link fails at once, saying so, instead of going out to
// fail on the way (a closed port, a CAN FD link with no handler): nothing is
// logged for it.
Failure<Error> link_closed_failure(const std::string& label) {
    return fail(Error::closed_link(fmt::format("{} failed: {}", label, kLinkClosed)));
}

// How one register operation is tried, in one value: the RS-485 client's
// attempts (CAN FD and the host functions are tried once in every form),
// whether a lost echo of a block write counts as success there, and an
// optional limit on the whole operation.
struct Tries {
    Attempts attempts = Attempts::One;
    LostReply lost_reply = LostReply::Tolerated;
    std::optional<std::chrono::milliseconds> within;
};
constexpr Tries kOnce{Attempts::One, LostReply::Tolerated, std::nullopt};
constexpr Tries kWithRetry{Attempts::WithRetry, LostReply::Tolerated, std::nullopt};

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The host's register function for `request`, on a blocking thread.
asio::awaitable<Result<Values>> host_call(uint8_t slave_id, const ModbusRequest& request,
                                          bool secret) {
    return block_off_workers([=]() -> Result<Values> {
        const SensitivePayloadScope mark(secret);
        return std::visit(
            Overloaded{[&](const ReadHoldingRegisters& r) {
                           return call_modbus_read_holding_callback(slave_id, r.address, r.count);
                       },
                       [&](const ReadInputRegisters& r) {
                           return call_modbus_read_input_callback(slave_id, r.address, r.count);
                       },
                       [&](const WriteSingleRegister& w) -> Result<Values> {
                           auto done = call_modbus_write_callback(slave_id, w.address,
                                                                  std::span(&w.value, 1));
                           if (!done) return fail(std::move(done).error());
                           return Values{};
                       },
                       [&](const WriteMultipleRegisters& w) -> Result<Values> {
                           auto done = call_modbus_write_callback(slave_id, w.address, w.values);
                           if (!done) return fail(std::move(done).error());
                           return Values{};
                       },
                       [&](const OtherModbusRequest&) -> Result<Values> {
                           return fail("Unsupported Modbus Request type");
                       }},
            request);
    });
}

// The CAN FD exchanges of `request` (cut into frames), on a blocking thread;
// a read awaits each reply no later than `until`.
asio::awaitable<Result<Values>> canfd_call(
    const DeviceContext& ctx, uint8_t slave_id, const ModbusRequest& request, bool secret,
    std::optional<std::chrono::steady_clock::time_point> until) {
    return block_off_workers([&ctx, slave_id, &request, secret, until]() -> Result<Values> {
        const SensitivePayloadScope mark(secret);
        return std::visit(
            Overloaded{[&](const ReadHoldingRegisters& r) {
                           return canfd_read_registers(ctx.master_id, slave_id, true, r.address,
                                                       r.count, until);
                       },
                       [&](const ReadInputRegisters& r) {
                           return canfd_read_registers(ctx.master_id, slave_id, false, r.address,
                                                       r.count, until);
                       },
                       [&](const WriteMultipleRegisters& w) -> Result<Values> {
                           auto done =
                               canfd_write_registers(ctx.master_id, slave_id, w.address, w.values);
                           if (!done) return fail(std::move(done).error());
                           return Values{};
                       },
                       [&](const auto&) { return canfd_request(ctx, slave_id, request); }},
            request);
    });
}

// One register operation on the route the precedence chooses (link_route).
// Reads of the CAN FD route log nothing here; every other route logs the
// label at Trace first. `secret` marks a block never written out. A limit
// (`tries.within`) bounds a CAN FD read's replies, and any other route's
// whole operation.
asio::awaitable<Result<Values>> exchange(DeviceContext& ctx, uint8_t slave_id,
                                         const ModbusRequest& request, Label label, Tries tries,
                                         bool secret = false) {
    const uint8_t fc = function_code(request);
    if ((fc != 3 && fc != 4) || !ctx.is_canfd) {
        const SensitivePayloadScope mark(secret);
        T7_TRACE(kDeviceCtxTarget, "{}", label());
    }
    auto route = link_route(ctx, fc, HostFunctions::Used);
    if (!route) {
        if (route.error().from_closed_link()) co_return link_closed_failure(label());
        co_return fail(std::move(route).error());
    }
    if (*route == LinkRoute::CanFd) {
        const auto until = tries.within
                               ? std::optional(std::chrono::steady_clock::now() + *tries.within)
                               : std::nullopt;
        co_return co_await canfd_call(ctx, slave_id, request, secret, until);
    }
    if (!tries.within) {
        if (*route == LinkRoute::Host) co_return co_await host_call(slave_id, request, secret);
        co_return co_await rtu_path(ctx, slave_id, request, label, tries.attempts,
                                    tries.lost_reply);
    }
    std::optional<Result<Values>> within;
    if (*route == LinkRoute::Host) {
        within = co_await with_timeout(*tries.within, host_call(slave_id, request, secret));
    } else {
        within = co_await with_timeout(*tries.within, rtu_path(ctx, slave_id, request, label,
                                                               tries.attempts, tries.lost_reply));
    }
    if (!within) co_return fail(fmt::format("{} timeout", label()));
    co_return std::move(*within);
}

Result<void> as_write_result(Result<Values> reply) {
    if (!reply) return fail(std::move(reply).error());
    return ok();
}

asio::awaitable<Result<Values>> read_registers(DeviceContext& ctx, uint8_t slave_id, bool holding,
                                               uint16_t address, uint16_t count, Tries tries) {
    const auto label = [=] {
        return fmt::format("slave[{}] {}(address: {}, count: {})", slave_id,
                           holding ? "read_holding_registers" : "read_input_registers", address,
                           count);
    };
    // Named, not a temporary in the co_await: g++ 12 destroys such temporaries twice.
    const ModbusRequest request = holding ? ModbusRequest(ReadHoldingRegisters{address, count})
                                          : ModbusRequest(ReadInputRegisters{address, count});
    co_return co_await exchange(ctx, slave_id, request, label, tries);
}

asio::awaitable<Result<void>> write_single(DeviceContext& ctx, uint8_t slave_id, uint16_t address,
                                           uint16_t value, Tries tries) {
    const auto label = [=] {
        return fmt::format("slave[{}] write_single_register(address: {}, value: {})", slave_id,
                           address, value);
    };
    const ModbusRequest request = WriteSingleRegister{address, value};
    auto reply = co_await exchange(ctx, slave_id, request, label, tries);
    co_return as_write_result(std::move(reply));
}

asio::awaitable<Result<void>> write_multiple(DeviceContext& ctx, uint8_t slave_id, uint16_t address,
                                             Values values, Tries tries, Payload payload) {
    const ModbusRequest request = WriteMultipleRegisters{address, std::move(values)};
    const Values& shown = std::get<WriteMultipleRegisters>(request).values;
    const bool secret = payload == Payload::Secret || payload_is_sensitive();
    const auto label = [&] {
        return secret ? fmt::format("slave[{}] write_multiple_registers(address: {}, data: {})",
                                    slave_id, address, kRedactedPayload)
                      : block_write_label(slave_id, address, shown);
    };
    auto reply = co_await exchange(ctx, slave_id, request, label, tries, secret);
    co_return as_write_result(std::move(reply));
}

}  // namespace

JointLimits default_joint_limits() {
    JointLimits limits{};
    for (int finger = 0; finger < 4; ++finger) {
        limits[4 * finger] = {-15.0f, 15.0f};                                // Abd_MCP
        for (int j = 1; j < 4; ++j) limits[4 * finger + j] = {0.0f, 85.0f};  // MCP, PIP, DIP
    }
    // Thumb: CMC_rotation, MCP, IP, CMC_abd, CMC_flex.
    limits[16] = {0.0f, 50.0f};
    limits[17] = {0.0f, 85.0f};
    limits[18] = {0.0f, 85.0f};
    limits[19] = {0.0f, 110.0f};
    limits[20] = {0.0f, 115.0f};
    return limits;
}

// --- construction ------------------------------------------------------------------------

DeviceContext::DeviceContext()
    : slaves(kSlaveCount),
      motor_status_cache(kSlaveCount),
      last_positions(kSlaveCount, std::array<float, kJointCount>{}),
      joint_limits(kSlaveCount, default_joint_limits()),
      collision_config(kSlaveCount),
      collision_state(kSlaveCount),
      collision_snapshot(std::make_shared<CollisionSnapshot>()),
      auto_clear_table(std::make_shared<AutoClearTable>()),
      servo_drag_target_cache(std::make_shared<ServoDragTargetCache>()) {}

DeviceContext::DeviceContext(DeviceContext&&) noexcept = default;
DeviceContext& DeviceContext::operator=(DeviceContext&&) noexcept = default;
DeviceContext::~DeviceContext() = default;

DeviceContext DeviceContext::new_empty() {
    return DeviceContext();
}

Result<DeviceContext> DeviceContext::open(const asio::any_io_executor& executor,
                                          const std::string& port_name, uint32_t baud_rate,
                                          uint8_t slave_id,
                                          std::shared_ptr<ReadinessWatcher> watcher) {
    auto stream = open_serial_port(executor, port_name, baud_rate);
    if (!stream) return fail(std::move(stream).error());
    DeviceContext ctx;
    ctx.port_name = port_name;
    ctx.modbus_client =
        std::make_unique<RtuClient>(std::move(*stream), slave_id, baud_rate, std::move(watcher));
    ctx.protocol_type = static_cast<uint8_t>(OrvikProtocolType::Modbus);
    ctx.baud_rate = baud_rate;
    ctx.current_slave = slave_id;
    ctx.current_slave_view->store(slave_id, std::memory_order_release);
    return ctx;
}

Result<DeviceContext> DeviceContext::create(OrvikProtocolType protocol_type, uint8_t master_id) {
    if (protocol_type == OrvikProtocolType::Modbus) {
        return fail(
            "DeviceContext::new() cannot be used with Modbus protocol. Use DeviceContext::open() "
            "instead.");
    }
    DeviceContext ctx;
    ctx.protocol_type = static_cast<uint8_t>(protocol_type);
    ctx.master_id = master_id;
    ctx.is_canfd = protocol_type == OrvikProtocolType::CanFd;
    return ctx;
}

// --- per-slave accessors -------------------------------------------------------------------

Result<void> DeviceContext::check_slave_id(uint8_t slave_id) {
    if (is_valid_slave(slave_id)) return ok();
    return fail(fmt::format("slave_id must be 0..{}, got {}", kSlaveCount - 1, slave_id));
}

uint8_t DeviceContext::slave_hardware_type(uint8_t slave_id) const {
    return is_valid_slave(slave_id) ? slaves[slave_id].hardware_type : SlaveEntry{}.hardware_type;
}

void DeviceContext::set_slave_hardware_type(uint8_t slave_id, uint8_t hardware_type) {
    if (is_valid_slave(slave_id)) slaves[slave_id].hardware_type = hardware_type;
}

uint8_t DeviceContext::slave_touch_vendor(uint8_t slave_id) const {
    return is_valid_slave(slave_id) ? slaves[slave_id].touch_vendor : SlaveEntry{}.touch_vendor;
}

void DeviceContext::set_slave_touch_vendor(uint8_t slave_id, uint8_t vendor) {
    if (is_valid_slave(slave_id)) slaves[slave_id].touch_vendor = vendor;
}

uint8_t DeviceContext::slave_touch_data_mode(uint8_t slave_id) const {
    return is_valid_slave(slave_id) ? slaves[slave_id].touch_data_mode
                                    : SlaveEntry{}.touch_data_mode;
}

void DeviceContext::set_slave_touch_data_mode(uint8_t slave_id, uint8_t mode) {
    if (is_valid_slave(slave_id)) slaves[slave_id].touch_data_mode = mode;
}

std::optional<std::array<uint16_t, 11>> DeviceContext::slave_matrix_point_counts(
    uint8_t slave_id) const {
    if (!is_valid_slave(slave_id)) return std::nullopt;
    return slaves[slave_id].matrix_point_counts;
}

void DeviceContext::set_slave_matrix_point_counts(uint8_t slave_id,
                                                  const std::array<uint16_t, 11>& counts) {
    if (is_valid_slave(slave_id)) slaves[slave_id].matrix_point_counts = counts;
}

std::optional<uint16_t> DeviceContext::slave_matrix_enabled_mask(uint8_t slave_id) const {
    if (!is_valid_slave(slave_id)) return std::nullopt;
    return slaves[slave_id].matrix_enabled_mask;
}

void DeviceContext::set_slave_matrix_enabled_mask(uint8_t slave_id, uint16_t mask) {
    if (is_valid_slave(slave_id)) slaves[slave_id].matrix_enabled_mask = mask;
}

// --- status cache, slave selection, closing ---------------------------------------------------

void DeviceContext::update_motor_status_cache(uint8_t slave_id,
                                              const Talu7MotorStatusData& status) {
    if (!is_valid_slave(slave_id)) return;
    // Readers treat sequence 0 as "never cached", so the counter skips it on wrap.
    motor_status_sequence = motor_status_sequence == 0 || motor_status_sequence == UINT64_MAX
                                ? 1
                                : motor_status_sequence + 1;
    motor_status_cache[slave_id] =
        MotorStatusCacheEntry{status, monotonic_now(), motor_status_sequence};
}

void DeviceContext::select_modbus_slave(uint8_t slave_id) {
    if (slave_id == current_slave) return;
    if (modbus_client) modbus_client->set_slave(slave_id);
    current_slave = slave_id;
    current_slave_view->store(slave_id, std::memory_order_release);
}

Result<LinkRoute> link_route(const DeviceContext& ctx, uint8_t function_code,
                             HostFunctions host_functions) {
    const bool read = function_code == 3 || function_code == 4;
    const bool host = host_functions == HostFunctions::Used &&
                      (function_code == 3   ? has_host_modbus_read_holding()
                       : function_code == 4 ? has_host_modbus_read_input()
                                            : has_host_modbus_write());
    if (host && !read) return LinkRoute::Host;
    if (ctx.is_canfd) {
        if (!has_can_functions()) return fail(Error::closed_link(kLinkClosed));
        return LinkRoute::CanFd;
    }
    if (host) return LinkRoute::Host;
    if (!ctx.modbus_client) return fail(kNotInitialized);
    if (ctx.modbus_client->closed()) return fail(Error::closed_link(kLinkClosed));
    return LinkRoute::Rtu;
}

asio::awaitable<Result<void>> DeviceContext::close_modbus_context() {
    if (!modbus_client) co_return ok();
    auto closed = co_await modbus_client->disconnect();
    if (!closed) {
        co_return fail(Error("closing the Modbus RTU link failed", std::move(closed).error()));
    }
    co_return ok();
}

bool DeviceContext::link_closed() const {
    // The link fields are fixed at construction; what changes is read atomically.
    if (modbus_client) return modbus_client->closed();
    if (is_canfd) return !has_can_functions();
    return false;
}

std::shared_ptr<PausableDeadlines> DeviceContext::link_deadlines() const {
    return modbus_client ? modbus_client->deadlines() : nullptr;
}

// --- register operations ---------------------------------------------------------------------

asio::awaitable<Result<Values>> DeviceContext::read_holding_registers(uint8_t slave_id,
                                                                      uint16_t address,
                                                                      uint16_t count) {
    return read_registers(*this, slave_id, true, address, count, kWithRetry);
}

asio::awaitable<Result<Values>> DeviceContext::read_holding_registers_without_retry(
    uint8_t slave_id, uint16_t address, uint16_t count) {
    return read_registers(*this, slave_id, true, address, count, kOnce);
}

asio::awaitable<Result<Values>> DeviceContext::read_holding_registers_within(
    uint8_t slave_id, uint16_t address, uint16_t count, std::chrono::milliseconds limit) {
    return read_registers(*this, slave_id, true, address, count,
                          {Attempts::One, LostReply::Tolerated, limit});
}

asio::awaitable<Result<Values>> DeviceContext::read_input_registers(uint8_t slave_id,
                                                                    uint16_t address,
                                                                    uint16_t count) {
    return read_registers(*this, slave_id, false, address, count, kOnce);
}

asio::awaitable<Result<void>> DeviceContext::write_single_register(uint8_t slave_id,
                                                                   uint16_t address,
                                                                   uint16_t value) {
    return write_single(*this, slave_id, address, value, kWithRetry);
}

asio::awaitable<Result<void>> DeviceContext::write_single_register_without_retry(uint8_t slave_id,
                                                                                 uint16_t address,
                                                                                 uint16_t value) {
    return write_single(*this, slave_id, address, value, kOnce);
}

asio::awaitable<Result<void>> DeviceContext::write_multiple_registers(uint8_t slave_id,
                                                                      uint16_t address,
                                                                      Values values,
                                                                      Payload payload) {
    return write_multiple(*this, slave_id, address, std::move(values),
                          {Attempts::WithRetry, LostReply::Fails, std::nullopt}, payload);
}

asio::awaitable<Result<void>> DeviceContext::write_multiple_registers_without_retry(
    uint8_t slave_id, uint16_t address, Values values, LostReply lost_reply) {
    return write_multiple(*this, slave_id, address, std::move(values),
                          {Attempts::One, lost_reply, std::nullopt}, Payload::Shown);
}

asio::awaitable<Result<uint16_t>> DeviceContext::read_holding_register(uint8_t slave_id,
                                                                       uint16_t address) {
    auto values = co_await read_holding_registers(slave_id, address, 1);
    if (!values) co_return fail(fmt::format("Failed, {}", values.error().message()));
    if (values->empty()) {
        co_return fail(
            fmt::format("No values returned when reading register at address {} from slave {}",
                        address, slave_id));
    }
    co_return values->front();
}

asio::awaitable<Result<bool>> DeviceContext::read_holding_register_bool(uint8_t slave_id,
                                                                        uint16_t address) {
    auto value = co_await read_holding_register(slave_id, address);
    if (!value) co_return fail(std::move(value).error());
    co_return *value != 0;
}

}  // namespace talu7
