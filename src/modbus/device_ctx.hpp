// The device context: one per open link (Modbus RTU serial port, CAN FD, or
// host transport callbacks), with the per-slave tables and the servo and
// trajectory state of that link. The context has no lock of its own: users
// share it as SharedDeviceContext and hold its AsyncMutex for each operation.
//
// A context must outlive every operation on it: a register operation's
// request refers to the context's Modbus RTU client until it ends, also
// while it waits for a reply. Destroy or move a context only once no
// operation on it is pending (every path of the SDK holds it as
// SharedDeviceContext and runs its operations under its lock); a debug
// build stops at a client destroyed with a request out.
#pragma once

#include <array>
#include <asio.hpp>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "orvik/shared_state.hpp"
#include "orvik/structs.hpp"
#include "proto/orvik/enums.hpp"
#include "utils/async_mutex.hpp"
#include "utils/clock.hpp"
#include "utils/error.hpp"

namespace talu7 {

class RtuClient;
class ReadinessWatcher;
class PausableDeadlines;

inline constexpr const char* kDeviceCtxTarget = "dn_talu7_sdk::modbus::device_ctx";

struct SlaveEntry {
    std::optional<std::array<uint16_t, 11>> matrix_point_counts;
    std::optional<uint16_t> matrix_enabled_mask;
    uint8_t touch_vendor = static_cast<uint8_t>(TouchVendor::Unknown);
    uint8_t touch_data_mode = 2;  // 0 tactile array, 1 force summary, 2 not read yet
    uint8_t hardware_type = static_cast<uint8_t>(OrvikHardwareType::Talu7Qoral);
};

struct MotorStatusCacheEntry {
    Talu7MotorStatusData status;
    Instant stored_at;
    uint64_t sequence = 0;
};

using JointLimits = std::array<std::pair<float, float>, kJointCount>;  // (min, max) degrees
JointLimits default_joint_limits();

struct CollisionState {
    std::array<bool, kJointCount> active{};
    std::array<std::optional<Instant>, kJointCount> trigger_times{};
    std::array<uint64_t, kJointCount> last_evaluated_sequence{};
    std::array<uint32_t, kJointCount> violation_history{};
    float sampling_period_avg_ms = 16.7f;
    std::optional<Instant> last_sample;
    uint64_t last_sampled_sequence = 0;
};

struct ServoDragWake;

struct ServoDragStream {
    Instant target_time{};
    uint64_t interval_ms = 0;
    uint64_t idle_timeout_ms = 0;
    float target_pos = 0.0f;
    float last_sent = 0.0f;
    float kp = 0.0f;
    float kd = 0.0f;
    float vel_cap_rpm = 0.0f;
    bool hold_sent = false;
};

// What a single-attempt block write makes of a lost or late reply. Streams
// (trajectory ticks, servo steps, the drag worker) tolerate it: the next tick
// supersedes the block, and goes out without waiting for the late echo of an
// earlier block of its registers (RtuClient::LateEchoes). One-shot commands must not report a
// command the hand never confirmed as done, so they fail with "{label} failed".
enum class LostReply { Tolerated, Fails };

// A payload marked Secret is never written out: the write's label and every
// frame dump of its exchange print "<redacted>" for the values.
enum class Payload { Shown, Secret };

class DeviceContext {
  public:
    // --- construction ---------------------------------------------------------
    // A context with no transport of its own: register calls reach only the
    // host transport callbacks.
    static DeviceContext new_empty();
    // Opens `port_name` (8N1, no flow control) and attaches a Modbus RTU client
    // addressed to `slave_id`. The stream is bound to `executor`; with
    // `watcher`, that watcher serves the port's waits instead (RtuClient).
    static Result<DeviceContext> open(const asio::any_io_executor& executor,
                                      const std::string& port_name, uint32_t baud_rate,
                                      uint8_t slave_id,
                                      std::shared_ptr<ReadinessWatcher> watcher = nullptr);
    // A context for a link without a serial port (CAN FD, callbacks, ...).
    // Refuses the Modbus protocol.
    static Result<DeviceContext> create(OrvikProtocolType protocol_type, uint8_t master_id);

    DeviceContext(DeviceContext&&) noexcept;
    DeviceContext& operator=(DeviceContext&&) noexcept;
    ~DeviceContext();

    static bool is_valid_slave(uint8_t slave_id) { return slave_id < kSlaveCount; }
    // The one refusal for ids without an entry: "slave_id must be 0..247, got {}".
    static Result<void> check_slave_id(uint8_t slave_id);

    // --- per-slave accessors ----------------------------------------------------
    // Ids 248..255 have no entry: getters answer the initial values and
    // setters change nothing.
    uint8_t slave_hardware_type(uint8_t slave_id) const;
    void set_slave_hardware_type(uint8_t slave_id, uint8_t hardware_type);
    uint8_t slave_touch_vendor(uint8_t slave_id) const;
    void set_slave_touch_vendor(uint8_t slave_id, uint8_t vendor);
    uint8_t slave_touch_data_mode(uint8_t slave_id) const;
    void set_slave_touch_data_mode(uint8_t slave_id, uint8_t mode);
    std::optional<std::array<uint16_t, 11>> slave_matrix_point_counts(uint8_t slave_id) const;
    void set_slave_matrix_point_counts(uint8_t slave_id, const std::array<uint16_t, 11>& counts);
    std::optional<uint16_t> slave_matrix_enabled_mask(uint8_t slave_id) const;
    void set_slave_matrix_enabled_mask(uint8_t slave_id, uint16_t mask);

    // --- status cache, slave selection, closing ------------------------------------
    void update_motor_status_cache(uint8_t slave_id, const Talu7MotorStatusData& status);
    void select_modbus_slave(uint8_t slave_id);
    asio::awaitable<Result<void>> close_modbus_context();
    // Whether the link is closed: a serial port that was closed, or a CAN FD
    // context with no adapter open and no host CAN function set. A context of
    // the host transport functions has nothing to close. Register operations
    // on a closed link fail with "{label} failed: the device context's link
    // is closed". Reads nothing that the context lock guards: may be asked
    // without it.
    bool link_closed() const;
    // The deadlines that the link's own waits hold still (RtuClient::deadlines);
    // null without a Modbus RTU client. An operation on this context run as
    // with_timeout(d, op, link_deadlines()) is not charged for the late replies
    // of requests that earlier operations abandoned.
    std::shared_ptr<PausableDeadlines> link_deadlines() const;

    // --- register operations -------------------------------------------------------
    // Transport per call: reads try CAN FD, then the host read callback, then the
    // Modbus RTU client; writes try the host write callback, then CAN FD, then the
    // client. With retry the client gets 2 attempts of 100 ms each, without 1.
    asio::awaitable<Result<std::vector<uint16_t>>> read_holding_registers(uint8_t slave_id,
                                                                          uint16_t address,
                                                                          uint16_t count);
    asio::awaitable<Result<std::vector<uint16_t>>> read_holding_registers_without_retry(
        uint8_t slave_id, uint16_t address, uint16_t count);
    // One attempt over by `limit` on every link with a time limit of its own:
    // the Modbus RTU request (its wait for earlier late replies included) is
    // cancelled then, a CAN FD adapter's receive gives up then (a host
    // callable's receive takes no limit). For callers bound by a deadline.
    asio::awaitable<Result<std::vector<uint16_t>>> read_holding_registers_within(
        uint8_t slave_id, uint16_t address, uint16_t count, std::chrono::milliseconds limit);
    asio::awaitable<Result<std::vector<uint16_t>>> read_input_registers(uint8_t slave_id,
                                                                        uint16_t address,
                                                                        uint16_t count);
    asio::awaitable<Result<void>> write_single_register(uint8_t slave_id, uint16_t address,
                                                        uint16_t value);
    asio::awaitable<Result<void>> write_single_register_without_retry(uint8_t slave_id,
                                                                      uint16_t address,
                                                                      uint16_t value);
    asio::awaitable<Result<void>> write_multiple_registers(uint8_t slave_id, uint16_t address,
                                                           std::vector<uint16_t> values,
                                                           Payload payload = Payload::Shown);
    // By default reports success after a lost or late reply (periodic command
    // paths) and fails only on an exception response or a block that never left.
    asio::awaitable<Result<void>> write_multiple_registers_without_retry(
        uint8_t slave_id, uint16_t address, std::vector<uint16_t> values,
        LostReply lost_reply = LostReply::Tolerated);
    asio::awaitable<Result<uint16_t>> read_holding_register(uint8_t slave_id, uint16_t address);
    asio::awaitable<Result<bool>> read_holding_register_bool(uint8_t slave_id, uint16_t address);

    // --- link and addressing (fixed at construction but current_slave) ------------------
    std::string port_name;
    uint32_t baud_rate = 0;
    uint8_t protocol_type = static_cast<uint8_t>(OrvikProtocolType::Auto);
    std::unique_ptr<RtuClient> modbus_client;
    uint8_t current_slave = 0;
    // current_slave for readers that must not wait for the context lock (the
    // Python `slave_id` property); written together with it, under the lock.
    std::shared_ptr<std::atomic<uint8_t>> current_slave_view =
        std::make_shared<std::atomic<uint8_t>>(0);
    bool is_canfd = false;
    uint8_t master_id = 0;

    // --- counters ------------------------------------------------------------------------
    uint64_t trajectory_session = 0;
    uint64_t motor_status_sequence = 0;

    // --- per-slave tables (kSlaveCount entries each, indexed by slave id) -----------------
    std::vector<SlaveEntry> slaves;
    std::vector<std::optional<MotorStatusCacheEntry>> motor_status_cache;
    std::vector<std::array<float, kJointCount>> last_positions;
    std::vector<JointLimits> joint_limits;
    std::vector<CollisionProtectionConfig> collision_config;
    std::vector<CollisionState> collision_state;

    // --- servo stream settings and state ---------------------------------------------------
    float servo_lpf_alpha = 1.0f;
    float servo_damping_omega = 20.0f;
    uint8_t servo_filter_mode = 0;  // 0 none, 1 first-order LPF, 2 critically damped
    std::map<uint8_t, std::array<float, kJointCount>> servo_lpf_state;
    std::map<uint8_t, std::array<std::pair<float, float>, kJointCount>> servo_damped_state;
    std::map<uint8_t, Instant> servo_filter_clock;
    std::map<std::pair<uint8_t, uint16_t>, ServoDragStream> servo_drag_streams;
    bool servo_drag_worker_active = false;
    // The running worker's sleep between ticks, for a start to cut short (the
    // worker owns it: nothing of a runtime outlives that runtime here).
    std::weak_ptr<ServoDragWake> servo_drag_wake;

    // --- shared parts ------------------------------------------------------------------------
    std::shared_ptr<CollisionSnapshot> collision_snapshot;
    std::shared_ptr<AutoClearTable> auto_clear_table;
    std::shared_ptr<ServoDragTargetCache> servo_drag_target_cache;

  private:
    DeviceContext();
};

// The context as every user holds it: behind its asynchronous mutex.
using SharedDeviceContext = std::shared_ptr<Locked<DeviceContext>>;

inline SharedDeviceContext make_shared_context(DeviceContext ctx) {
    return std::make_shared<Locked<DeviceContext>>(std::move(ctx));
}

}  // namespace talu7
