/*
 * Turns register reads and writes on one device context into Modbus requests and passes them to
 * whichever link is chosen for that call. The public operations are thin: they pick retry, time
 * limit and lost-reply options, then return one of the coroutines in the unnamed namespace, which
 * builds the request and its log label and ends in the shared exchange step. The rest builds
 * contexts and guards the tables indexed by slave id. Contexts come from open with a serial client
 * or from create and new_empty without one, and several methods branch on whether that client
 * exists. Nothing here takes a lock, so callers must hold the context's lock around operations and
 * setters.
 */
#include "modbus/device_ctx.hpp"

#include <fmt/format.h>

#include <chrono>
#include <string_view>

#include "callback/callback_rs.hpp"
#include "modbus/link.hpp"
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

using Values = std::vector<uint16_t>;

// One register operation on the link the precedence chooses (link_for).
// Reads of the CAN FD route log nothing here; every other route logs the
// label at Trace first.
asio::awaitable<Result<Values>> exchange(DeviceContext& ctx, uint8_t slave_id,
                                         const ModbusRequest& request,
                                         const ExchangeOptions& options) {
    const uint8_t fc = function_code(request);
    // True for writes on every link and for reads off CAN FD; only function codes 3 and 4 on a CAN
    // FD context skip the trace line.
    if ((fc != 3 && fc != 4) || !ctx.is_canfd) {
        // The mark belongs to the thread, so its scope closes before the co_await below. Held
        // across a suspension, it could cover other work on this thread or be undone on a
        // different one.
        const SensitivePayloadScope mark(options.secret);
        T7_TRACE(kDeviceCtxTarget, "{}", options.label());
    }
    // The link is chosen anew for each operation, and a refusal returns before anything is sent.
    // The local `link` stays in this frame until its exchange has finished.
    auto link = link_for(ctx, fc, HostFunctions::Used, options.label);
    if (!link) co_return fail(std::move(link).error());
    co_return co_await link->exchange(slave_id, request, options);
}

// Drops the value list of a successful reply, since a write has nothing to hand back, and passes
// an error on unchanged.
Result<void> as_write_result(Result<Values> reply) {
    if (!reply) return fail(std::move(reply).error());
    return ok();
}

asio::awaitable<Result<Values>> read_registers(DeviceContext& ctx, uint8_t slave_id, bool holding,
                                               uint16_t address, uint16_t count,
                                               ExchangeOptions options) {
    // Captures by value and formats only when called. Slave 1, holding, address 1000, count 2
    // gives "slave[1] read_holding_registers(address: 1000, count: 2)". The closure is a named
    // local, so it lives as long as the exchange that may ask for it.
    const auto label = [=] {
        return fmt::format("slave[{}] {}(address: {}, count: {})", slave_id,
                           holding ? "read_holding_registers" : "read_input_registers", address,
                           count);
    };
    options.label = label;
    // Named, not a temporary in the co_await: g++ 12 destroys such temporaries twice.
    const ModbusRequest request = holding ? ModbusRequest(ReadHoldingRegisters{address, count})
                                          : ModbusRequest(ReadInputRegisters{address, count});
    co_return co_await exchange(ctx, slave_id, request, options);
}

asio::awaitable<Result<void>> write_single(DeviceContext& ctx, uint8_t slave_id, uint16_t address,
                                           uint16_t value, ExchangeOptions options) {
    const auto label = [=] {
        return fmt::format("slave[{}] write_single_register(address: {}, value: {})", slave_id,
                           address, value);
    };
    options.label = label;
    // The request is a named local for the same reason as in read_registers: it must live in this
    // frame, not as a temporary of the co_await.
    const ModbusRequest request = WriteSingleRegister{address, value};
    auto reply = co_await exchange(ctx, slave_id, request, options);
    co_return as_write_result(std::move(reply));
}

asio::awaitable<Result<void>> write_multiple(DeviceContext& ctx, uint8_t slave_id, uint16_t address,
                                             Values values, ExchangeOptions options,
                                             Payload payload) {
    // `values` is moved into the request here and must not be read afterwards; `shown` refers to
    // the vector inside the request, so the label needs no second copy.
    const ModbusRequest request = WriteMultipleRegisters{address, std::move(values)};
    const Values& shown = std::get<WriteMultipleRegisters>(request).values;
    // Either the caller's Payload or the thread's sensitive mark makes the block secret. The mark
    // is read once, when the coroutine starts and before it can suspend, and then travels in the
    // options, because a resumed coroutine cannot rely on the thread's state.
    options.secret = payload == Payload::Secret || payload_is_sensitive();
    // A secret block keeps its slave id and address in the label and loses only the values.
    // `shown` and the parameters are captured by reference, which holds because the label is used
    // only while this frame is alive.
    const auto label = [&, secret = options.secret] {
        return secret ? fmt::format("slave[{}] write_multiple_registers(address: {}, data: {})",
                                    slave_id, address, kRedactedPayload)
                      : block_write_label(slave_id, address, shown);
    };
    options.label = label;
    auto reply = co_await exchange(ctx, slave_id, request, options);
    co_return as_write_result(std::move(reply));
}

}  // namespace

// Limits in degrees by joint index: four fingers of four joints fill 0..15, the thumb 16..20. For
// finger 2 the abduction joint is index 8 with -15..15, and 9..11 get 0..85. The table is written
// up to index 20, so kJointCount must be at least 21.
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

// Defaulted here and not in the header, where RtuClient is only forward-declared: destroying the
// unique_ptr needs the complete type. A moved-from context has a null current_slave_view and null
// shared parts, so only destroy it or assign to it.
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
    // The port is opened first, so a failure returns before any context exists. On success the
    // client takes over the stream.
    auto stream = open_serial_port(executor, port_name, baud_rate);
    if (!stream) return fail(std::move(stream).error());
    DeviceContext ctx;
    ctx.port_name = port_name;
    ctx.modbus_client =
        std::make_unique<RtuClient>(std::move(*stream), slave_id, baud_rate, std::move(watcher));
    ctx.protocol_type = static_cast<uint8_t>(OrvikProtocolType::Modbus);
    ctx.baud_rate = baud_rate;
    // Matches the id the client was built with, so a later select_modbus_slave with the same id
    // has nothing to do. The atomic view must be set along with it, or readers without the lock
    // would still see 0.
    ctx.current_slave = slave_id;
    ctx.current_slave_view->store(slave_id, std::memory_order_release);
    return ctx;
}

Result<DeviceContext> DeviceContext::create(OrvikProtocolType protocol_type, uint8_t master_id) {
    // A Modbus context made here would have no serial client, so the caller is sent to open
    // instead.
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
    // An id without an entry is answered from a fresh SlaveEntry, so the defaults are defined in
    // one place only.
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
    // Id 250, for example, answers 2, the same as a slave whose mode has not been read yet.
    return is_valid_slave(slave_id) ? slaves[slave_id].touch_data_mode
                                    : SlaveEntry{}.touch_data_mode;
}

void DeviceContext::set_slave_touch_data_mode(uint8_t slave_id, uint8_t mode) {
    if (is_valid_slave(slave_id)) slaves[slave_id].touch_data_mode = mode;
}

std::optional<std::array<uint16_t, 11>> DeviceContext::slave_matrix_point_counts(
    uint8_t slave_id) const {
    // Empty means either that the id has no entry or that no counts were stored yet; callers
    // cannot tell the two apart.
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
    // Storing 0 still counts as a known mask: the getter then returns 0, not an empty optional.
    if (is_valid_slave(slave_id)) slaves[slave_id].matrix_enabled_mask = mask;
}

// --- status cache, slave selection, closing ---------------------------------------------------

void DeviceContext::update_motor_status_cache(uint8_t slave_id,
                                              const Talu7MotorStatusData& status) {
    // Returns before the counter moves, so a rejected id uses up no sequence number.
    if (!is_valid_slave(slave_id)) return;
    // Readers treat sequence 0 as "never cached", so the counter skips it on wrap.
    motor_status_sequence = motor_status_sequence == 0 || motor_status_sequence == UINT64_MAX
                                ? 1
                                : motor_status_sequence + 1;
    // The counter is shared by all slaves of the context: updates for slaves 1, 2, 1 store
    // sequences 1, 2, 3, so slave 1 goes from 1 to 3. Compare sequences for change, not for steps
    // of one. The time is that of storing.
    motor_status_cache[slave_id] =
        MotorStatusCacheEntry{status, monotonic_now(), motor_status_sequence};
}

// Without a client the id is still recorded. The field and its atomic view must change together,
// since lock-free readers see only the view.
void DeviceContext::select_modbus_slave(uint8_t slave_id) {
    if (slave_id == current_slave) return;
    if (modbus_client) modbus_client->set_slave(slave_id);
    current_slave = slave_id;
    current_slave_view->store(slave_id, std::memory_order_release);
}

// Succeeds at once when there is no serial client, so it does nothing for a CAN FD context. The
// client is disconnected but not reset, because link_closed reads the pointer without the context
// lock and then asks the client itself.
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
    // A CAN FD context owns no adapter, so whether it counts as closed follows the CAN functions
    // installed at the moment of the call and can change back.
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
    // Returns the coroutine without starting it: nothing is sent until the caller awaits it, and
    // `*this` must still be in place then.
    return read_registers(*this, slave_id, true, address, count, kWithRetry);
}

asio::awaitable<Result<Values>> DeviceContext::read_holding_registers_without_retry(
    uint8_t slave_id, uint16_t address, uint16_t count) {
    return read_registers(*this, slave_id, true, address, count, kOnce);
}

asio::awaitable<Result<Values>> DeviceContext::read_holding_registers_within(
    uint8_t slave_id, uint16_t address, uint16_t count, std::chrono::milliseconds limit) {
    return read_registers(*this, slave_id, true, address, count, ExchangeOptions{.within = limit});
}

asio::awaitable<Result<Values>> DeviceContext::read_input_registers(uint8_t slave_id,
                                                                    uint16_t address,
                                                                    uint16_t count) {
    // Input registers get a single attempt, unlike read_holding_registers.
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
    // Retries, yet a reply that stays lost is reported as a failure, so success means the write
    // was confirmed.
    return write_multiple(
        *this, slave_id, address, std::move(values),
        ExchangeOptions{.attempts = Attempts::WithRetry, .lost_reply = LostReply::Fails}, payload);
}

asio::awaitable<Result<void>> DeviceContext::write_multiple_registers_without_retry(
    uint8_t slave_id, uint16_t address, Values values, LostReply lost_reply) {
    // Payload::Shown does not force the values into the log: write_multiple still redacts them
    // when the thread's payload is marked sensitive.
    return write_multiple(*this, slave_id, address, std::move(values),
                          ExchangeOptions{.lost_reply = lost_reply}, Payload::Shown);
}

asio::awaitable<Result<uint16_t>> DeviceContext::read_holding_register(uint8_t slave_id,
                                                                       uint16_t address) {
    auto values = co_await read_holding_registers(slave_id, address, 1);
    // Only the message of the cause is kept, behind "Failed, "; the original error is not nested.
    if (!values) co_return fail(fmt::format("Failed, {}", values.error().message()));
    // Calling front() on an empty vector is undefined, so a reply without values becomes an error
    // of its own.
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
    // Any nonzero register value counts as true, so 2 reads as true just like 1.
    co_return *value != 0;
}

}  // namespace talu7
