/*
 * Converts between physical values and the hand's 16-bit registers, and runs motion commands for
 * its 21 joints over that mapping. Direct MIT writes only check and pack their values, while the
 * servo calls first pass each target through collision guard, joint limits and a filter whose
 * state is kept per slave in the DeviceContext. Drags sit on top: start_servo_drag stores a stream
 * and one worker sends the streams' targets through servo_joint, tick by tick. Stream state is
 * read and changed under the context lock, whereas new targets arrive through a cache with its own
 * lock. Limits have to be read into the context before clamping can use them.
 */
#include "orvik/api/talu7_motor.hpp"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>

#include "modbus/device_ctx.hpp"
#include "orvik/api/factory.hpp"
#include "orvik/api/talu7_trajectory.hpp"
#include "orvik/hand_layout.hpp"
#include "proto/orvik/reg_addr.hpp"
#include "utils/logging.hpp"
#include "utils/runtime.hpp"
#include "utils/string_utils.hpp"

namespace talu7 {

namespace {

// Truncates toward zero and saturates to [lo, hi]; NaN gives 0. The range
// test comes first because converting an out-of-range float is undefined.
int32_t truncate_saturating(float value, float lo, float hi) {
    // A NaN fails both range comparisons below, so without this test it would reach the cast,
    // which is undefined for it.
    if (std::isnan(value)) return 0;
    // Bounds are compared inclusively and returned as integers, so only values strictly inside the
    // range are cast. The bounds in use (-32768, 0, 32767, 65535) are exact in a float, so no
    // rounding shifts the limit.
    if (value <= lo) return static_cast<int32_t>(lo);
    if (value >= hi) return static_cast<int32_t>(hi);
    return static_cast<int32_t>(value);
}

// Takes the span by value, which copies only the view. The element type of the result follows from
// the converter, so one helper serves both directions, floats to registers and registers to
// floats.
template <class Convert>
auto map_values(auto values, Convert convert) {
    // The values[0] inside decltype is never evaluated, so an empty span is fine and gives an
    // empty vector.
    std::vector<decltype(convert(values[0]))> out;
    out.reserve(values.size());
    for (auto v : values) out.push_back(convert(v));
    return out;
}

}  // namespace

// Scales first and saturates afterwards, so the usable range is -327.68 to 327.67. For example
// 1.239 becomes 123 because the fraction is cut off, 400.0 saturates to 32767, and -12.5 becomes
// -1250, stored as 64286.
uint16_t float_to_centi_i16_saturating(float value) {
    return float_to_i16_saturating(value * 100.0f);
}

// Unsigned variant for values that cannot be negative: anything below zero becomes 0, and the top
// is 655.35. For example 1.5 becomes 150 and 700.0 saturates to 65535.
uint16_t float_to_centi_u16_saturating(float value) {
    return static_cast<uint16_t>(truncate_saturating(value * 100.0f, 0.0f, 65535.0f));
}

// The result carries a signed number in an unsigned register: the cast wraps modulo 65536, so -1
// is stored as 65535. i16_to_float undoes this.
uint16_t float_to_i16_saturating(float value) {
    return static_cast<uint16_t>(truncate_saturating(value, -32768.0f, 32767.0f));
}

// Inverse of float_to_centi_i16_saturating up to the truncated fraction: 64286 reads as -1250 and
// gives -12.5.
float centi_i16_to_float(uint16_t reg) {
    return i16_to_float(reg) / 100.0f;
}

// The cast through int16_t restores the sign. Converting the unsigned register directly would turn
// -1 into 65535.0.
float i16_to_float(uint16_t reg) {
    return static_cast<float>(static_cast<int16_t>(reg));
}

std::vector<uint16_t> floats_to_centi_i16_saturating(std::span<const float> values) {
    return map_values(values, float_to_centi_i16_saturating);
}

// Saturates exactly like the function it forwards to; the shorter name does not mean that large
// values wrap.
std::vector<uint16_t> floats_to_centi_i16(std::span<const float> values) {
    return floats_to_centi_i16_saturating(values);
}

std::vector<uint16_t> floats_to_i16_saturating(std::span<const float> values) {
    return map_values(values, float_to_i16_saturating);
}

std::vector<uint16_t> floats_to_centi_u16_saturating(std::span<const float> values) {
    return map_values(values, float_to_centi_u16_saturating);
}

std::vector<float> centi_i16s_to_floats(std::span<const uint16_t> registers) {
    return map_values(registers, centi_i16_to_float);
}

std::vector<float> i16s_to_floats(std::span<const uint16_t> registers) {
    return map_values(registers, i16_to_float);
}

// --- bulk motor status -----------------------------------------------------------------------

namespace {

// First register of one contiguous read that covers speeds, positions, currents and error words.
// The offsets in status_block are relative to it, so it has to be the lowest of the four bases.
constexpr uint16_t kStatusWindowStart = reg_number(RegAddrTalu7::MotorSpeedBase);
// Reaches from the speed base to the end of the error-code block, so that block has to come last.
// Registers lying between the blocks are read along and ignored.
constexpr uint16_t kStatusWindowCount =
    reg_number(RegAddrTalu7::MotorErrorCodeBase) + kJointCount - kStatusWindowStart;

// The joint block of the status window that starts at register `base`.
std::span<const uint16_t> status_block(std::span<const uint16_t> window, RegAddrTalu7 base) {
    // The base has to lie inside the window: a lower one would make the offset wrap to a huge
    // number, and subspan does not check its arguments.
    return window.subspan(reg_number(base) - kStatusWindowStart, kJointCount);
}

}  // namespace

// Fetches all four joint blocks in one request, so a status is taken from a single reply. On
// success each list has exactly kJointCount entries, which measured_positions relies on when it
// copies without a size check.
asio::awaitable<Result<Talu7MotorStatusData>> read_motor_status_bulk(DeviceContext& ctx,
                                                                     uint8_t slave_id) {
    auto read = co_await ctx.read_input_registers(slave_id, kStatusWindowStart, kStatusWindowCount);
    if (!read) {
        co_return fail(Error("CommError: Failed to perform bulk read for motor status",
                             std::move(read).error()));
    }
    const std::span<const uint16_t> window(*read);
    // Has to come before the blocks are cut out, since subspan past the end is undefined. A longer
    // reply passes and its surplus is ignored.
    if (window.size() < kStatusWindowCount) {
        co_return fail(
            fmt::format("CommError: Bulk read returned insufficient data, expected {}, got {}",
                        kStatusWindowCount, window.size()));
    }
    Talu7MotorStatusData status;
    // Velocities and positions arrive in signed hundredths, so register 1234 gives 12.34, while
    // currents are signed whole numbers. Mixing up the two converters would be off by a factor of
    // 100.
    status.velocities = centi_i16s_to_floats(status_block(window, RegAddrTalu7::MotorSpeedBase));
    status.positions = centi_i16s_to_floats(status_block(window, RegAddrTalu7::MotorPositionBase));
    status.currents = i16s_to_floats(status_block(window, RegAddrTalu7::MotorCurrentBase));
    const auto words = status_block(window, RegAddrTalu7::MotorErrorCodeBase);
    // The hand has one status word per motor; it serves as both fields.
    status.statuses.assign(words.begin(), words.end());
    status.errors = status.statuses;
    // Reached only after a complete read, so a failed or short one leaves the previously cached
    // status in place.
    ctx.update_motor_status_cache(slave_id, status);
    co_return status;
}

// --- MIT parameter blocks ----------------------------------------------------------------------

namespace {

// Fixes the register order and scale of one joint. Gains go out as unsigned hundredths, position
// and velocity as signed hundredths, torque as a signed whole number: (1.5, 0.2, -10.25, 0, 12.9)
// is sent as 150, 20, 64511, 0, 12. The single-joint, finger, thumb and hand writes all depend on
// this order.
void append_mit_joint(std::vector<uint16_t>& out, float kp, float kd, float position,
                      float velocity, float torque) {
    out.push_back(float_to_centi_u16_saturating(kp));
    out.push_back(float_to_centi_u16_saturating(kd));
    out.push_back(float_to_centi_i16_saturating(position));
    out.push_back(float_to_centi_i16_saturating(velocity));
    out.push_back(float_to_i16_saturating(torque));
}

// Appends joint `group` of a flat (kp, kd, position, velocity, torque) list.
void append_mit_group(std::vector<uint16_t>& out, std::span<const float> flat, size_t group) {
    // The list has to hold at least group + 1 complete joints, because subspan does not check.
    // Group 2, for instance, starts at index 2 * kMitValuesPerJoint.
    const auto p = flat.subspan(group * kMitValuesPerJoint, kMitValuesPerJoint);
    append_mit_joint(out, p[0], p[1], p[2], p[3], p[4]);
}

}  // namespace

Result<void> check_hand_mit_lists(std::span<const float> kp, std::span<const float> kd,
                                  std::span<const float> positions,
                                  std::span<const float> velocities,
                                  std::span<const float> torques) {
    // The names are paired with the sizes so that the error can say which list is wrong. The first
    // mismatch in this order is the one reported.
    const std::pair<const char*, size_t> lists[] = {{"kp", kp.size()},
                                                    {"kd", kd.size()},
                                                    {"positions", positions.size()},
                                                    {"velocities", velocities.size()},
                                                    {"torques", torques.size()}};
    for (const auto& [name, size] : lists) {
        if (size != kJointCount) return fail(fmt::format("{} must have 21 elements", name));
    }
    return ok();
}

namespace {

// Shared body of the two public hand calls, which differ only in retry. Lengths are checked before
// the guard, so a malformed call is reported as such even while a collision is active.
asio::awaitable<Result<void>> guarded_hand_mit_control(DeviceContext& ctx, uint8_t slave_id,
                                                       std::vector<float> kp, std::vector<float> kd,
                                                       std::vector<float> positions,
                                                       std::vector<float> velocities,
                                                       std::vector<float> torques, bool retry) {
    if (auto lengths = check_hand_mit_lists(kp, kd, positions, velocities, torques); !lengths) {
        co_return lengths;
    }
    // Skips the guard only when gains and torques are all practically zero; positions and
    // velocities do not matter for this. A NaN in any of the three lists is not negligible, so
    // such a command is still guarded.
    if (!(all_negligible(kp) && all_negligible(kd) && all_negligible(torques))) {
        if (auto guard = ensure_hand_not_collision_active(ctx, slave_id); !guard) co_return guard;
    }
    // The lists are moved out only here, after the last check that reads them.
    co_return co_await write_hand_mit_block(ctx, slave_id, std::move(kp), std::move(kd),
                                            std::move(positions), std::move(velocities),
                                            std::move(torques), retry);
}

}  // namespace

// FLT_EPSILON is about 1.2e-7, so this accepts both zeros and tiny rounding residue of either
// sign. A NaN fails the comparison and therefore counts as significant.
bool is_negligible(float value) {
    return std::fabs(value) <= FLT_EPSILON;
}

// An empty list counts as negligible. In apply_collision_guard this means that an UnlessNegligible
// policy without skip values does not guard at all.
bool all_negligible(std::span<const float> values) {
    return std::all_of(values.begin(), values.end(), is_negligible);
}

// Looks at kp, kd and torque of each joint group, at offsets 0, 1 and 4, and ignores position and
// velocity. An incomplete group at the end is not examined, and an empty list gives true.
bool mit_gains_negligible(std::span<const float> flat_params) {
    for (size_t i = 0; i + kMitValuesPerJoint <= flat_params.size(); i += kMitValuesPerJoint) {
        if (!is_negligible(flat_params[i]) || !is_negligible(flat_params[i + 1]) ||
            !is_negligible(flat_params[i + 4])) {
            return false;
        }
    }
    return true;
}

// The reserved size covers the whole hand block, so appending the joints one by one does not
// reallocate.
std::vector<uint16_t> new_hand_mit_buffer() {
    std::vector<uint16_t> buffer;
    buffer.reserve(kHandMitRegisterCount);
    return buffer;
}

// Writes the joint number and its five values as one block of consecutive registers. There is no
// guard, limit or id check at this level; servo_joint does all of that before it calls here.
asio::awaitable<Result<void>> joint_mit_control(DeviceContext& ctx, uint8_t slave_id,
                                                uint16_t joint_id, float kp, float kd,
                                                float position, float velocity, float torque,
                                                LostReply lost_reply) {
    // Braces make this a one-element list holding the id. With parentheses it would be a vector of
    // joint_id zeros.
    std::vector<uint16_t> block{joint_id};
    block.reserve(1 + kMitValuesPerJoint);
    append_mit_joint(block, kp, kd, position, velocity, torque);
    co_return co_await ctx.write_multiple_registers_without_retry(
        slave_id, reg_number(RegAddrTalu7::MitJointId), std::move(block), lost_reply);
}

// Writes without looking at the collision state, so the caller has to have guarded the hand
// already, as guarded_hand_mit_control and servo_hand do. The lengths are checked again because
// servo_hand does not come through the guarded path.
asio::awaitable<Result<void>> write_hand_mit_block(DeviceContext& ctx, uint8_t slave_id,
                                                   std::vector<float> kp, std::vector<float> kd,
                                                   std::vector<float> positions,
                                                   std::vector<float> velocities,
                                                   std::vector<float> torques, bool retry) {
    if (auto lengths = check_hand_mit_lists(kp, kd, positions, velocities, torques); !lengths) {
        co_return lengths;
    }
    auto block = new_hand_mit_buffer();
    // Turns five lists by quantity into one list by joint. Each joint takes five registers, so
    // joint 2 lands at offsets 10 to 14 and the whole hand takes 105.
    for (int j = 0; j < kJointCount; ++j) {
        append_mit_joint(block, kp[j], kd[j], positions[j], velocities[j], torques[j]);
    }
    const uint16_t address = reg_number(RegAddrTalu7::MultiMitBase);
    // An if rather than ?: around co_await: g++ 12 evaluates both arms there.
    if (retry) co_return co_await ctx.write_multiple_registers(slave_id, address, std::move(block));
    co_return co_await ctx.write_multiple_registers_without_retry(slave_id, address,
                                                                  std::move(block));
}

// Guarded hand write that may be repeated by the transport. The lists are taken by value so that
// the coroutine owns them while it is suspended.
asio::awaitable<Result<void>> hand_mit_control(DeviceContext& ctx, uint8_t slave_id,
                                               std::vector<float> kp, std::vector<float> kd,
                                               std::vector<float> positions,
                                               std::vector<float> velocities,
                                               std::vector<float> torques) {
    co_return co_await guarded_hand_mit_control(ctx, slave_id, std::move(kp), std::move(kd),
                                                std::move(positions), std::move(velocities),
                                                std::move(torques), true);
}

// Same guard and layout as hand_mit_control, but the block goes through the write that does not
// retry.
asio::awaitable<Result<void>> hand_mit_control_without_retry(
    DeviceContext& ctx, uint8_t slave_id, std::vector<float> kp, std::vector<float> kd,
    std::vector<float> positions, std::vector<float> velocities, std::vector<float> torques) {
    co_return co_await guarded_hand_mit_control(ctx, slave_id, std::move(kp), std::move(kd),
                                                std::move(positions), std::move(velocities),
                                                std::move(torques), false);
}

// Writes the finger index followed by four joint groups, in the order in which params holds them.
// Like joint_mit_control it neither guards nor clamps; servo_finger does so beforehand.
asio::awaitable<Result<void>> finger_mit_control(DeviceContext& ctx, uint8_t slave_id,
                                                 uint16_t finger_index, FingerMitParams params,
                                                 LostReply lost_reply) {
    if (auto index = check_finger_index(finger_index); !index) co_return index;
    std::vector<uint16_t> block{finger_index};
    block.reserve(1 + params.size());
    for (size_t group = 0; group < 4; ++group) append_mit_group(block, params, group);
    co_return co_await ctx.write_multiple_registers_without_retry(
        slave_id, reg_number(RegAddrTalu7::FingerMitIndex), std::move(block), lost_reply);
}

// The thumb has its own register base, so no index is sent.
asio::awaitable<Result<void>> thumb_mit_control(DeviceContext& ctx, uint8_t slave_id,
                                                ThumbMitParams params, LostReply lost_reply) {
    std::vector<uint16_t> block;
    block.reserve(params.size());
    // The caller's params are grouped in the library's joint order, while the registers expect
    // kThumbDeviceOrder. Iterating 0 to 4 here would send values to the wrong thumb joints.
    for (size_t group : kThumbDeviceOrder) append_mit_group(block, params, group);
    co_return co_await ctx.write_multiple_registers_without_retry(
        slave_id, reg_number(RegAddrTalu7::ThumbMitParamBase), std::move(block), lost_reply);
}

// --- motor identity and commands -----------------------------------------------------------------

asio::awaitable<Result<std::string>> read_input_text(DeviceContext& ctx, uint8_t slave_id,
                                                     uint16_t address) {
    auto read = co_await ctx.read_input_registers(slave_id, address, kTextRegisterCount);
    if (!read) co_return fail(std::move(read).error());
    co_return registers_to_string(*read);
}

asio::awaitable<Result<std::string>> get_motor_sn(DeviceContext& ctx, uint8_t slave_id,
                                                  uint16_t motor_id) {
    if (motor_id >= kJointCount) co_return fail("motor_id must be 0..20");
    // Serial numbers lie back to back, kTextRegisterCount registers each, so motor 3 starts three
    // such blocks after Motor0Sn. The range check above keeps the address inside that table.
    const auto address =
        static_cast<uint16_t>(reg_number(RegAddrTalu7::Motor0Sn) + kTextRegisterCount * motor_id);
    co_return co_await read_input_text(ctx, slave_id, address);
}

asio::awaitable<Result<std::string>> get_hardware_version(DeviceContext& ctx, uint8_t slave_id) {
    co_return co_await read_input_text(ctx, slave_id, reg_number(RegAddrTalu7::HardwareVersion));
}

asio::awaitable<Result<void>> clear_motor_errors(DeviceContext& ctx, uint8_t slave_id) {
    co_return co_await ctx.write_single_register_without_retry(
        slave_id, reg_number(RegAddrTalu7::ClearMotorError), 1);
}

// --- joint position limits -------------------------------------------------------------------

namespace {

// Reads one limit per joint, scaled as signed hundredths. The length of the reply is not checked
// here; get_all_joint_position_limits allows for a shorter list when it fills the cache.
asio::awaitable<Result<std::vector<float>>> read_joint_degrees(DeviceContext& ctx, uint8_t slave_id,
                                                               RegAddrTalu7 base) {
    auto read =
        co_await ctx.read_holding_registers_without_retry(slave_id, reg_number(base), kJointCount);
    if (!read) co_return fail(std::move(read).error());
    co_return centi_i16s_to_floats(*read);
}

// Once per slave and joint for the process: a hand reporting broken limits
// would otherwise log on every servo tick.
void warn_unusable_limits_once(uint8_t slave_id, uint16_t joint, float lo, float hi) {
    // One flag per slave and joint for the life of the process, all starting out false. They are
    // atomic because the function-local array is shared by every context, on whatever thread it
    // runs.
    static std::array<std::atomic<bool>, kSlaveCount * kJointCount> warned{};
    // Slave 2, joint 5 uses index 2 * 21 + 5 = 47. Both numbers have to be in range already, which
    // clamp_to_joint_limit checks. The exchange sets the flag and returns its old value in one
    // step, so just one of several simultaneous callers logs.
    if (warned[slave_id * kJointCount + joint].exchange(true)) return;
    T7_WARN(kTalu7MotorTarget,
            "Joint position limits of slave {} joint {} are unusable (min {}, max {}); its "
            "targets are sent unclamped",
            slave_id, joint, lo, hi);
}

}  // namespace

// Reads minima and maxima and stores them as the pairs that clamp_to_joint_limit uses. Both reads
// have to succeed before the cache is touched, so it never combines new minima with old maxima.
asio::awaitable<Result<JointPositionLimits>> get_all_joint_position_limits(DeviceContext& ctx,
                                                                           uint8_t slave_id) {
    auto minima = co_await read_joint_degrees(ctx, slave_id, RegAddrTalu7::JointMinPositionBase);
    if (!minima) co_return fail(std::move(minima).error());
    auto maxima = co_await read_joint_degrees(ctx, slave_id, RegAddrTalu7::JointMaxPositionBase);
    if (!maxima) co_return fail(std::move(maxima).error());
    JointPositionLimits limits{std::move(*minima), std::move(*maxima)};
    // For a slave id without a cache entry the limits are still returned, just not stored.
    if (DeviceContext::is_valid_slave(slave_id)) {
        auto& cache = ctx.joint_limits[slave_id];
        // The shortest length wins, so a short reply updates only the joints for which both limits
        // arrived.
        const size_t n =
            std::min({size_t{kJointCount}, limits.minima.size(), limits.maxima.size()});
        bool changed = false;
        for (size_t j = 0; j < n; ++j) {
            const std::pair<float, float> read_pair{limits.minima[j], limits.maxima[j]};
            // Comparing first serves the log: repeated refreshes with unchanged limits stay
            // silent.
            if (cache[j] != read_pair) {
                cache[j] = read_pair;
                changed = true;
            }
        }
        if (changed) {
            T7_INFO(kTalu7MotorTarget, "Updated joint position limits cache for slave {}",
                    slave_id);
        }
    }
    co_return limits;
}

// Runs the same two reads for their effect on the cache and drops the returned lists.
asio::awaitable<Result<void>> refresh_joint_position_limits_cache(DeviceContext& ctx,
                                                                  uint8_t slave_id) {
    auto limits = co_await get_all_joint_position_limits(ctx, slave_id);
    if (!limits) co_return fail(std::move(limits).error());
    co_return ok();
}

// With limits 0 and 90, a target of 95 gives 90, -3 gives 0 and 45 stays. Without usable limits,
// or for a slave or joint outside the tables, the target comes back unchanged; begin_servo_step
// refuses such slaves beforehand.
float clamp_to_joint_limit(const DeviceContext& ctx, uint8_t slave_id, uint16_t joint,
                           float target) {
    if (!DeviceContext::is_valid_slave(slave_id) || joint >= kJointCount) return target;
    const auto [lo, hi] = ctx.joint_limits[slave_id][joint];
    // Negated on purpose: this catches a minimum above the maximum as well as a NaN in either
    // limit, which lo > hi would miss. Equal limits are accepted and pin the joint to that value.
    if (!(lo <= hi)) {
        warn_unusable_limits_once(slave_id, joint, lo, hi);
        return target;
    }
    // Written out rather than std::clamp: a NaN target must stay NaN.
    if (target < lo) return lo;
    if (target > hi) return hi;
    return target;
}

// The index in the list is taken as the joint number, so the list has to start at joint 0. Entries
// beyond the last joint are copied unclamped.
std::vector<float> clamp_to_joint_limits(const DeviceContext& ctx, uint8_t slave_id,
                                         std::span<const float> targets) {
    std::vector<float> out(targets.begin(), targets.end());
    for (size_t j = 0; j < out.size() && j < kJointCount; ++j) {
        out[j] = clamp_to_joint_limit(ctx, slave_id, static_cast<uint16_t>(j), out[j]);
    }
    return out;
}

// --- settings registers ----------------------------------------------------------------------

Result<void> check_joint_id(uint16_t joint_id) {
    if (joint_id >= kJointCount) return fail("joint_id must be 0..20");
    return ok();
}

// Refuses negative currents instead of silently sending 0. Accepted values lose their fraction and
// stop at the signed maximum: 1500.7 gives 1500 and 40000 gives 32767.
Result<uint16_t> protect_current_register(float milliamps) {
    // Written as a negated comparison so that a NaN is refused too.
    if (!(milliamps >= 0.0f)) {
        return fail(fmt::format("current must be 0 or more, got {}", milliamps));
    }
    return float_to_i16_saturating(milliamps);
}

namespace {

// (enum value, register code) pairs of the two bit-rate registers.
constexpr std::pair<Baudrate, uint16_t> kRs485Codes[] = {{Baudrate::Baud1Mbps, 0},
                                                         {Baudrate::Baud2Mbps, 1},
                                                         {Baudrate::Baud3Mbps, 2},
                                                         {Baudrate::Baud5Mbps, 4}};
// The codes differ between the buses: 5 Mbps is 3 here but 4 for RS485, so the two tables are not
// interchangeable.
constexpr std::pair<BaudrateCAN, uint16_t> kCanfdCodes[] = {{BaudrateCAN::Baud1Mbps, 0},
                                                            {BaudrateCAN::Baud2Mbps, 1},
                                                            {BaudrateCAN::Baud4Mbps, 2},
                                                            {BaudrateCAN::Baud5Mbps, 3}};

// Takes the table by reference to keep its length N, which lets one function serve both tables.
template <class E, size_t N>
uint16_t code_of(const std::pair<E, uint16_t> (&table)[N], E rate) {
    for (const auto& [e, code] : table) {
        if (e == rate) return code;
    }
    return table[0].second;  // the enum classes hold no other variant
}

// Unlike code_of, this has no fallback, because a register can hold a number that is not in the
// table. Code 3, for example, is an error for RS485 but 5 Mbps for CANFD.
template <class E, size_t N>
Result<E> rate_of(const std::pair<E, uint16_t> (&table)[N], uint16_t code, const char* bus) {
    for (const auto& [e, c] : table) {
        if (c == code) return e;
    }
    return fail(fmt::format("Invalid {} baudrate register value: {}", bus, code));
}

}  // namespace

uint16_t rs485_baudrate_code(Baudrate rate) {
    return code_of(kRs485Codes, rate);
}

Result<Baudrate> rs485_baudrate_from_code(uint16_t code) {
    return rate_of(kRs485Codes, code, "RS485");
}

uint16_t canfd_baudrate_code(BaudrateCAN rate) {
    return code_of(kCanfdCodes, rate);
}

Result<BaudrateCAN> canfd_baudrate_from_code(uint16_t code) {
    return rate_of(kCanfdCodes, code, "CANFD");
}

Result<Talu7SystemStatus> system_status_from_registers(std::span<const uint16_t> registers) {
    // Five registers are used below; extra ones are ignored.
    if (registers.size() < 5) {
        return fail(
            fmt::format("Reply too short: expected {} values, got {}", 5, registers.size()));
    }
    Talu7SystemStatus status;
    // The first register packs two bytes, state in the high one and error code in the low one:
    // 0x0203 gives state 2 and error 3. The other four registers are taken over unscaled.
    status.system_state = static_cast<uint8_t>(registers[0] >> 8);
    status.error_code = static_cast<uint8_t>(registers[0] & 0xFF);
    status.current_ma = registers[1];
    status.voltage_v = registers[2];
    status.power_w = registers[3];
    status.temperature_c = registers[4];
    return status;
}

// --- collision guards ---------------------------------------------------------------------------

Result<void> ensure_joint_range_not_collision_active(DeviceContext& ctx, uint8_t slave_id,
                                                     uint16_t first, uint16_t end) {
    // The id test has to stand first, since it protects the index into collision_config. A slave
    // with protection switched off, or without an entry, passes.
    if (!DeviceContext::is_valid_slave(slave_id) || !ctx.collision_config[slave_id].enable) {
        return ok();
    }
    // The range excludes end and is also cut off at the last joint, so an oversized end does no
    // harm. An empty range passes.
    for (uint16_t joint = first; joint < end && joint < kJointCount; ++joint) {
        if (is_joint_collision_active(ctx, slave_id, joint)) {
            // drag_command_failed looks for the words "collision protection is active" in this
            // text to decide whether a drag ends. Changing the wording here means changing it
            // there as well.
            return fail(fmt::format(
                "collision protection is active on slave {} joint {}; reset collision state "
                "before sending regular control commands",
                slave_id, joint));
        }
    }
    return ok();
}

Result<void> ensure_joint_not_collision_active(DeviceContext& ctx, uint8_t slave_id,
                                               uint16_t joint) {
    if (joint >= kJointCount) return ok();
    return ensure_joint_range_not_collision_active(ctx, slave_id, joint,
                                                   static_cast<uint16_t>(joint + 1));
}

Result<void> ensure_hand_not_collision_active(DeviceContext& ctx, uint8_t slave_id) {
    return ensure_joint_range_not_collision_active(ctx, slave_id, 0, kJointCount);
}

// Maps a command's policy onto one of the guards. The joint policies read first as the joint and
// ignore end, the hand policies ignore both, and only JointRange uses the pair as a half-open
// range.
Result<void> apply_collision_guard(DeviceContext& ctx, GuardPolicy policy, uint8_t slave_id,
                                   uint16_t first, uint16_t end,
                                   std::span<const float> skip_values) {
    switch (policy) {
        case GuardPolicy::None:
            return ok();
        // The UnlessNegligible cases return early when the values that matter are practically
        // zero, and otherwise fall through to the strict case right below, so the order of the
        // cases matters.
        case GuardPolicy::JointUnlessNegligible:
            if (all_negligible(skip_values)) return ok();
            [[fallthrough]];
        case GuardPolicy::Joint:
            return ensure_joint_not_collision_active(ctx, slave_id, first);
        case GuardPolicy::HandUnlessNegligible:
            if (all_negligible(skip_values)) return ok();
            [[fallthrough]];
        case GuardPolicy::Hand:
            return ensure_hand_not_collision_active(ctx, slave_id);
        case GuardPolicy::JointRange:
            return ensure_joint_range_not_collision_active(ctx, slave_id, first, end);
    }
    return ok();
}

// --- servo steps -------------------------------------------------------------------------------

namespace {

enum class ServoFilter { None, FirstOrder, SecondOrder };

// The second-order step is integrated in sub-steps of at most this many
// radians (omega x h): the plain semi-implicit step turns unstable above
// about 0.83 and would then command growing oscillations.
constexpr float kMaxOmegaStep = 0.5f;
// Time step for a slave's first second-order call, when there is no earlier call to measure from.
constexpr float kDefaultServoDt = 0.005f;
constexpr float kMinServoDt = 0.001f;
// Upper bound of the measured step: after a pause of two seconds the filter advances by 0.05 s and
// does not leap ahead by the whole pause.
constexpr float kMaxServoDt = 0.05f;

// The settings are re-limited to the ranges their setters allow; a
// non-finite coefficient means no filtering rather than poisoned state.
ServoFilter effective_servo_filter(const DeviceContext& ctx) {
    // Mode 0 filters only when alpha is below 1, since at 1 or more the output would equal the
    // target anyway. Mode 2 picks the second-order filter, and any other mode uses the first-order
    // one even with an alpha of 1 or more, which is then clamped to 1.
    const bool first_order_usable = std::isfinite(ctx.servo_lpf_alpha);
    switch (ctx.servo_filter_mode) {
        case 0:
            return first_order_usable && ctx.servo_lpf_alpha < 1.0f ? ServoFilter::FirstOrder
                                                                    : ServoFilter::None;
        case 2:
            return std::isfinite(ctx.servo_damping_omega) ? ServoFilter::SecondOrder
                                                          : ServoFilter::None;
        default:
            return first_order_usable ? ServoFilter::FirstOrder : ServoFilter::None;
    }
}

asio::awaitable<Result<std::array<float, kJointCount>>> measured_positions(DeviceContext& ctx,
                                                                           uint8_t slave_id) {
    auto status = co_await read_motor_status_bulk(ctx, slave_id);
    if (!status) co_return fail(std::move(status).error());
    std::array<float, kJointCount> positions{};
    // Copies without a length check, relying on read_motor_status_bulk to deliver kJointCount
    // positions on success.
    std::copy_n(status->positions.begin(), kJointCount, positions.begin());
    co_return positions;
}

// y = a t + (1 - a) y_prev per joint, from the hand's measured positions on first use.
asio::awaitable<Result<void>> first_order_filter(DeviceContext& ctx, uint8_t slave_id,
                                                 uint16_t first_joint,
                                                 std::vector<float>& targets) {
    // The state covers the whole hand per slave, so the first call seeds every joint even if it
    // moves only one finger. Starting from measured positions makes the output begin where the
    // joint is and not at zero.
    auto state = ctx.servo_lpf_state.find(slave_id);
    if (state == ctx.servo_lpf_state.end()) {
        auto measured = co_await measured_positions(ctx, slave_id);
        if (!measured) co_return fail(std::move(measured).error());
        state = ctx.servo_lpf_state.emplace(slave_id, *measured).first;
    }
    // With a = 0.2, a previous output of 10 and a target of 20, the output is 12, and on the next
    // call 0.2 * 20 + 0.8 * 12 = 13.6. The lower bound keeps a from reaching 0, at which the
    // output would never move.
    const float a = std::clamp(ctx.servo_lpf_alpha, 0.0001f, 1.0f);
    for (size_t i = 0; i < targets.size(); ++i) {
        // A reference into the state, so assigning it stores the output for the next call.
        // first_joint + i has to be a valid joint, which the servo functions ensure before they
        // get here.
        float& previous = state->second[first_joint + i];
        const float y = a * targets[i] + (1.0f - a) * previous;
        // A non-finite target holds the last output instead of entering the state.
        if (std::isfinite(y)) previous = y;
        targets[i] = previous;
    }
    co_return ok();
}

// Critically damped second-order tracking of each target.
asio::awaitable<Result<void>> second_order_filter(DeviceContext& ctx, uint8_t slave_id,
                                                  uint16_t first_joint,
                                                  std::vector<float>& targets) {
    const Instant now = monotonic_now();
    float dt = kDefaultServoDt;
    if (auto last = ctx.servo_filter_clock.find(slave_id); last != ctx.servo_filter_clock.end()) {
        // The step is the real time since the slave's previous second-order call, so the response
        // hardly depends on the call rate. The clamp keeps it above zero when two calls come close
        // together.
        dt = std::clamp(seconds_between(last->second, now), kMinServoDt, kMaxServoDt);
    }
    // Set before the possible wait for measured positions, so the next step also counts the time
    // that read takes.
    ctx.servo_filter_clock[slave_id] = now;

    auto state = ctx.servo_damped_state.find(slave_id);
    if (state == ctx.servo_damped_state.end()) {
        auto measured = co_await measured_positions(ctx, slave_id);
        if (!measured) co_return fail(std::move(measured).error());
        std::array<std::pair<float, float>, kJointCount> initial;
        // Starts at rest at the measured position, so the first output leaves from there without a
        // jump.
        for (int j = 0; j < kJointCount; ++j) initial[j] = {(*measured)[j], 0.0f};
        state = ctx.servo_damped_state.emplace(slave_id, initial).first;
    }

    const float omega = std::clamp(ctx.servo_damping_omega, 0.0001f, 1000.0f);
    // With omega = 30 and dt = 0.02, omega * dt is 0.6, which needs ceil(1.2) = 2 sub-steps of
    // 0.01 s. At the upper limits, 1000 and 0.05 s, it comes to about 100 sub-steps per joint.
    const int substeps = std::max(1, static_cast<int>(std::ceil(omega * dt / kMaxOmegaStep)));
    const float h = dt / static_cast<float>(substeps);
    for (size_t i = 0; i < targets.size(); ++i) {
        auto& [position, velocity] = state->second[first_joint + i];
        const float target = targets[i];
        float x = position;
        float v = velocity;
        for (int k = 0; k < substeps; ++k) {
            // The velocity is updated first and the position then uses the new velocity; that is
            // the semi-implicit scheme the stability limit above refers to. From rest with omega =
            // 10, h = 0.005 and a target 10 away, v becomes 5 and x moves by 0.025.
            v = v + h * (omega * omega * (target - x) - 2.0f * omega * v);
            x = x + h * v;
        }
        // A non-finite target holds the joint where it is instead of entering the state.
        if (std::isfinite(x) && std::isfinite(v)) {
            position = x;
            velocity = v;
        }
        // Returns the stored position and not x, so after a rejected step the caller gets the last
        // good output.
        targets[i] = position;
    }
    co_return ok();
}

// The part every servo shape shares: guard, clamp, filter, and clamp again,
// since a filter may carry its output past a limit. Yields the positions to command.
asio::awaitable<Result<std::vector<float>>> servo_commanded_positions(DeviceContext& ctx,
                                                                      uint8_t slave_id,
                                                                      uint16_t first_joint,
                                                                      std::vector<float> targets,
                                                                      bool gains_negligible) {
    // One past the last joint. first_joint and the number of targets together must not pass
    // kJointCount, because the filters index their state without a check.
    const auto end_joint = static_cast<uint16_t>(first_joint + targets.size());
    // Without gains the servo command does not pull the joint towards its target, so it may go out
    // while a collision is active.
    if (!gains_negligible) {
        auto guard = ensure_joint_range_not_collision_active(ctx, slave_id, first_joint, end_joint);
        if (!guard) co_return fail(std::move(guard).error());
    }
    // Captures targets by reference, so the second call works on the filtered values. Joint
    // numbers count from first_joint, which lets a finger or the thumb use its own limits.
    const auto clamp_all = [&] {
        for (size_t i = 0; i < targets.size(); ++i) {
            targets[i] = clamp_to_joint_limit(ctx, slave_id, static_cast<uint16_t>(first_joint + i),
                                              targets[i]);
        }
    };
    // Clamping before the filter keeps its state heading for a reachable position instead of one
    // beyond the limit.
    clamp_all();
    Result<void> filtered = ok();
    switch (effective_servo_filter(ctx)) {
        case ServoFilter::None:
            break;
        case ServoFilter::FirstOrder:
            filtered = co_await first_order_filter(ctx, slave_id, first_joint, targets);
            break;
        case ServoFilter::SecondOrder:
            filtered = co_await second_order_filter(ctx, slave_id, first_joint, targets);
            break;
    }
    if (!filtered) co_return fail(std::move(filtered).error());
    // Limits only what is sent; the filter's stored state stays as the filter left it.
    clamp_all();
    co_return targets;
}

// For the calls with gains per joint. Torque is not considered because servo calls do not take
// one.
bool gains_negligible(std::span<const float> kp, std::span<const float> kd) {
    return all_negligible(kp) && all_negligible(kd);
}

// A servo call takes the hand over from any trajectory running on the context,
// also when it is then refused. Slave ids without limit and collision entries
// are refused: their targets could be neither clamped nor guarded.
Result<void> begin_servo_step(DeviceContext& ctx, uint8_t slave_id) {
    ++ctx.trajectory_session;
    return DeviceContext::check_slave_id(slave_id);
}

}  // namespace

// The position is guarded, clamped and filtered, whereas the velocity goes out as given and the
// torque is 0. The joint number has to be checked before the shared part, which uses it as an
// index.
asio::awaitable<Result<void>> servo_joint(DeviceContext& ctx, uint8_t slave_id, uint16_t joint_id,
                                          float target_position, float target_velocity, float kp,
                                          float kd) {
    if (auto begun = begin_servo_step(ctx, slave_id); !begun) co_return begun;
    if (auto joint = check_joint_id(joint_id); !joint) co_return joint;
    std::vector<float> targets(1, target_position);
    auto commanded = co_await servo_commanded_positions(ctx, slave_id, joint_id, std::move(targets),
                                                        is_negligible(kp) && is_negligible(kd));
    if (!commanded) co_return fail(std::move(commanded).error());
    co_return co_await joint_mit_control(ctx, slave_id, joint_id, kp, kd, (*commanded)[0],
                                         target_velocity, 0.0f);
}

// One pair of gains applies to all 21 joints. Both lists have to be complete, as their index is
// the joint number.
asio::awaitable<Result<void>> servo_hand(DeviceContext& ctx, uint8_t slave_id,
                                         std::vector<float> target_positions,
                                         std::vector<float> target_velocities, float kp, float kd) {
    if (auto begun = begin_servo_step(ctx, slave_id); !begun) co_return begun;
    if (target_positions.size() != kJointCount) {
        co_return fail("target_positions must have 21 elements");
    }
    if (target_velocities.size() != kJointCount) {
        co_return fail("target_velocities must have 21 elements");
    }
    // Starts at joint 0 with a full list, so the guard inside covers the whole hand. This is what
    // permits the unguarded block write at the end.
    auto commanded = co_await servo_commanded_positions(
        ctx, slave_id, 0, std::move(target_positions), is_negligible(kp) && is_negligible(kd));
    if (!commanded) co_return fail(std::move(commanded).error());
    // servo_commanded_positions has guarded the whole hand: write the block unguarded.
    co_return co_await write_hand_mit_block(ctx, slave_id, std::vector<float>(kJointCount, kp),
                                            std::vector<float>(kJointCount, kd),
                                            std::move(*commanded), std::move(target_velocities),
                                            std::vector<float>(kJointCount, 0.0f), false);
}

// Drives four neighbouring joints with gains of their own. The finger index is checked first
// because the first joint, and with it the index into limits and filter state, is derived from it.
asio::awaitable<Result<void>> servo_finger(DeviceContext& ctx, uint8_t slave_id,
                                           uint16_t finger_index,
                                           std::array<float, 4> target_positions,
                                           std::array<float, 4> target_velocities,
                                           std::array<float, 4> kp, std::array<float, 4> kd) {
    if (auto index = check_finger_index(finger_index); !index) co_return index;
    if (auto begun = begin_servo_step(ctx, slave_id); !begun) co_return begun;
    auto commanded = co_await servo_commanded_positions(
        ctx, slave_id, finger_first_joint(finger_index),
        std::vector<float>(target_positions.begin(), target_positions.end()),
        gains_negligible(kp, kd));
    if (!commanded) co_return fail(std::move(commanded).error());
    // Regroups the four separate lists by joint, the layout append_mit_group reads. The filtered
    // positions replace the targets, while the velocities pass through unchanged.
    co_return co_await finger_mit_control(
        ctx, slave_id, finger_index, flat_mit_params<4>(kp, kd, *commanded, target_velocities));
}

// Same path as servo_finger, with five joints and a fixed first joint, so there is no index to
// check. The values stay in the library's joint order until thumb_mit_control rearranges them for
// the device.
asio::awaitable<Result<void>> servo_thumb(DeviceContext& ctx, uint8_t slave_id,
                                          std::array<float, 5> target_positions,
                                          std::array<float, 5> target_velocities,
                                          std::array<float, 5> kp, std::array<float, 5> kd) {
    if (auto begun = begin_servo_step(ctx, slave_id); !begun) co_return begun;
    auto commanded = co_await servo_commanded_positions(
        ctx, slave_id, kThumbFirstJoint,
        std::vector<float>(target_positions.begin(), target_positions.end()),
        gains_negligible(kp, kd));
    if (!commanded) co_return fail(std::move(commanded).error());
    co_return co_await thumb_mit_control(ctx, slave_id,
                                         flat_mit_params<5>(kp, kd, *commanded, target_velocities));
}

// --- servo drag ------------------------------------------------------------------------------

using DragClock = std::chrono::steady_clock;

// The worker's sleep between ticks. Every start ends the sleep at once
// (wake), so that the new stream's first command does not wait out the
// interval of a stream that was (or still is) there.
struct ServoDragWake {
    explicit ServoDragWake(const asio::any_io_executor& strand) : timer(strand) {}
    // Under the context lock: a wake is on its way since the last tick setup,
    // so further starts before that tick need none of their own.
    bool posted = false;
    // On the worker's strand only: a wake that came before the sleep began
    // skips that sleep.
    asio::steady_timer timer;
    // Set by the handler that wake_drag_worker posts and cleared at the end of each tick. It also
    // tells a sleep ended by a wake from one ended by cancellation.
    bool woken = false;
};

namespace {

// Ends the worker's sleep for a tick at once. The caller holds the context lock.
void wake_drag_worker(DeviceContext& ctx) {
    // The context holds only a weak reference, so this is null when no worker has set up a tick.
    // The new stream is then found by a worker at its next setup, or by the one about to be
    // spawned.
    std::shared_ptr<ServoDragWake> wake = ctx.servo_drag_wake.lock();
    if (!wake || wake->posted) return;
    wake->posted = true;
    // Taken before the call because its arguments may be evaluated in either order: if the lambda
    // moves wake first, this reference still reaches the timer, which the lambda now keeps alive.
    auto& timer = wake->timer;
    // Posted and not done directly, because timer and woken belong to the worker's strand. woken
    // is set before the cancel, so the sleeper can see why it was ended.
    asio::post(timer.get_executor(), [wake = std::move(wake)] {
        wake->woken = true;
        wake->timer.cancel();
    });
}

// Sleeps `d` on the worker's strand, unless woken before or during the sleep.
asio::awaitable<void> drag_worker_sleep(ServoDragWake& wake, DragClock::duration d) {
    if (wake.woken) co_return;
    wake.timer.expires_after(d);
    // as_tuple returns the error as a value instead of throwing it. A normal expiry carries none,
    // a wake carries one that is ignored, and any other is rethrown and ends the worker through
    // servo_drag.
    auto [error] =
        co_await wake.timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    // The task's own cancellation still ends the worker, as any other sleep would.
    if (error && !wake.woken) throw asio::system_error(error);
}

// Longest wait for the context lock in a start, a tick setup or a stream's turn. The worker also
// pauses this long before it retries a failed setup.
constexpr auto kDragLockWait = std::chrono::milliseconds(500);
constexpr auto kDragOperationDeadline = std::chrono::milliseconds(500);
// From this wait on, a lock that was obtained is still logged as slow; nothing else changes.
constexpr auto kDragLongWait = std::chrono::milliseconds(50);
constexpr auto kDragSlowOperation = std::chrono::milliseconds(120);
constexpr float kMinDragOmega = 0.0001f;
constexpr float kMaxDragOmega = 1000.0f;

// Rounds down, so 1.9 ms gives 1; a negative interval counts as 0.
int64_t whole_ms_since(DragClock::time_point since) {
    const auto elapsed = DragClock::now() - since;
    if (elapsed.count() < 0) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
}

// The collision guard of commands, for drags: protected slave and active joint.
bool drag_joint_collision_active(DeviceContext& ctx, uint8_t slave_id, uint16_t joint_id) {
    return DeviceContext::is_valid_slave(slave_id) && ctx.collision_config[slave_id].enable &&
           is_joint_collision_active(ctx, slave_id, joint_id);
}

std::string drag_collision_message(uint8_t slave_id, uint16_t joint_id) {
    return fmt::format(
        "collision protection is active on slave {} joint {}; reset collision state before "
        "sending regular control commands",
        slave_id, joint_id);
}

// A stream's command that failed, by an error or an exception: logged; the
// stream ends only when the joint is held by collision protection, and is
// tried again on the next tick otherwise.
void drag_command_failed(DeviceContext& ctx, uint8_t slave_id, uint16_t joint_id,
                         const DragTurn& turn, const std::string& message) {
    T7_WARN(kTalu7MotorTarget,
            "servo_drag J{} command failed: {}. from={:.2f}, to={:.2f}, delta={:.2f}, "
            "target_vel={:.2f}, kp={:.2f}, kd={:.2f}, interval={}ms, idle_elapsed={}ms, "
            "hold_sent={}, collision_active={}",
            joint_id, message, turn.from, turn.to, turn.to - turn.from, 0.0f, turn.stream.kp,
            turn.stream.kd, turn.stream.interval_ms, turn.idle_ms,
            turn.hold || turn.stream.hold_sent,
            drag_joint_collision_active(ctx, slave_id, joint_id));
    // The guard in servo_joint reports through its error text, so the text decides here. Other
    // failures keep the stream, and its next due turn tries again.
    if (message.find("collision protection is active") != std::string::npos) {
        remove_servo_drag_stream(ctx, slave_id, joint_id);
    }
}

// The collision check and the command of a turn that sends, with the context locked.
asio::awaitable<void> drag_check_and_command(DeviceContext& ctx, uint8_t slave_id,
                                             uint16_t joint_id, const DragTurn& turn) {
    const float from = turn.from;
    const float to = turn.to;
    const float delta = to - from;
    const float kp = turn.stream.kp;
    const float kd = turn.stream.kd;

    // One-joint lists on this frame: with_timeout returns only once the check has ended.
    const float planned = to;
    // The check runs to its end or its deadline before anything is sent, so a joint found in
    // collision gets no further command in this turn.
    const auto check_started = DragClock::now();
    // The link's wait for an earlier request's late reply is not this tick's.
    auto collided = co_await with_timeout(
        kDragOperationDeadline,
        detect_collision(ctx, slave_id, std::span(&joint_id, 1), std::span(&kp, 1),
                         std::span(&kd, 1), std::span(&planned, 1), true),
        ctx.link_deadlines());
    if (const int64_t took = whole_ms_since(check_started); took >= kDragSlowOperation.count()) {
        T7_WARN(kTalu7MotorTarget, "servo_drag J{} collision check took {}ms", joint_id, took);
    }
    // An empty result means that the deadline passed. Without an answer the joint is not
    // commanded, and the stream ends.
    if (!collided) {
        T7_WARN(kTalu7MotorTarget,
                "servo_drag J{} collision check timed out after {}ms; stopping stream", joint_id,
                kDragOperationDeadline.count());
        remove_servo_drag_stream(ctx, slave_id, joint_id);
        co_return;
    }
    if (*collided) {
        remove_servo_drag_stream(ctx, slave_id, joint_id);
        co_return;
    }

    const auto command_started = DragClock::now();
    // Goes through the full servo path, so the position sent can differ from the target through
    // limits and filter. The result has two layers: empty for a timeout, otherwise the Result of
    // servo_joint itself.
    auto sent = co_await with_timeout(kDragOperationDeadline,
                                      servo_joint(ctx, slave_id, joint_id, to, 0.0f, kp, kd),
                                      ctx.link_deadlines());
    if (const int64_t took = whole_ms_since(command_started); took >= kDragSlowOperation.count()) {
        T7_WARN(kTalu7MotorTarget, "servo_drag J{} command took {}ms", joint_id, took);
    }
    if (!sent) {
        T7_WARN(kTalu7MotorTarget,
                "servo_drag J{} command timed out after {}ms; stopping stream. from={:.2f}, "
                "to={:.2f}, delta={:.2f}",
                joint_id, kDragOperationDeadline.count(), from, to, delta);
        remove_servo_drag_stream(ctx, slave_id, joint_id);
        co_return;
    }
    if (!*sent) {
        drag_command_failed(ctx, slave_id, joint_id, turn, sent->error().message());
        co_return;
    }
    // Only a hold that went out counts as sent; a failed one goes again next tick.
    auto kept = ctx.servo_drag_streams.find({slave_id, joint_id});
    // Looked up again after the waits above, and only marked if the stream is still there; plain
    // indexing would create an empty one.
    if (turn.hold && kept != ctx.servo_drag_streams.end()) kept->second.hold_sent = true;
}

// One stream's turn in a worker tick, with the context locked: the decision
// (plan_drag_turn), then the collision check and the command.
asio::awaitable<void> drag_stream_step(DeviceContext& ctx, uint8_t slave_id, uint16_t joint_id) {
    std::optional<ServoDragTarget> cached;
    {
        // Held just long enough to copy the target, and released before the first wait, so updates
        // are not blocked while the link is busy.
        std::lock_guard lock(ctx.servo_drag_target_cache->lock);
        auto it = ctx.servo_drag_target_cache->entries.find({slave_id, joint_id});
        if (it != ctx.servo_drag_target_cache->entries.end()) cached = it->second;
    }
    auto found = ctx.servo_drag_streams.find({slave_id, joint_id});
    if (found == ctx.servo_drag_streams.end()) co_return;  // stopped or cancelled meanwhile
    const DragTurn turn = plan_drag_turn(found->second, cached, DragClock::now());
    // Stored before the command goes out, so the new target and last_sent stand even if the
    // command then fails.
    found->second = turn.stream;
    if (!turn.send) co_return;
    // A transport that threw, or blocking work that was refused, fails this
    // command like any other failure: the worker goes on with the next one.
    std::string thrown;
    try {
        co_await drag_check_and_command(ctx, slave_id, joint_id, turn);
        co_return;
    } catch (const std::exception& e) {
        thrown = e.what();
    }
    drag_command_failed(ctx, slave_id, joint_id, turn, thrown);
}

}  // namespace

// Works on a copy and touches no shared state; the caller stores turn.stream. For a new target 30
// after 0 the first turn sends 30, the second sends it once more as a hold, and later turns stay
// silent until idle_timeout_ms has passed since the last update. From then on each turn sends
// again.
DragTurn plan_drag_turn(ServoDragStream stream, const std::optional<ServoDragTarget>& cached,
                        Instant now) {
    // Every update counts as a new target, even with the same value.
    if (cached && cached->updated_at > stream.target_time) {
        // Takes over value and time together and clears hold_sent, so an update restarts the idle
        // time and gets its own hold command.
        stream.target_pos = cached->target_pos;
        stream.target_time = cached->updated_at;
        stream.hold_sent = false;
    }
    DragTurn turn;
    turn.idle_ms =
        now > stream.target_time
            ? std::chrono::duration_cast<std::chrono::milliseconds>(now - stream.target_time)
                  .count()
            : 0;
    turn.from = stream.last_sent;
    turn.to = stream.target_pos;
    // Exact comparison works here because last_sent is a copy of an earlier target and not a
    // computed or measured position.
    turn.hold = turn.to == turn.from;
    // A held target goes out once, then again only once idle for idle_timeout_ms.
    turn.send = !(turn.hold && stream.hold_sent &&
                  static_cast<uint64_t>(turn.idle_ms) < stream.idle_timeout_ms);
    if (turn.send) stream.last_sent = turn.to;  // a failed command counts as sent too
    turn.stream = stream;
    return turn;
}

// Needs only the cache lock, so it does not wait for a command in progress. It replaces the target
// of a running drag and does not start one; the worker picks up the value at the stream's next
// turn.
Result<void> update_servo_drag_target(ServoDragTargetCache& cache, uint8_t slave_id,
                                      uint16_t joint_id, float target_pos) {
    if (auto joint = check_joint_id(joint_id); !joint) return joint;
    if (auto number = check_target_not_nan(joint_id, target_pos); !number) return number;
    const auto now = DragClock::now();
    std::lock_guard lock(cache.lock);
    auto it = cache.entries.find({slave_id, joint_id});
    // Entries are created by start_servo_drag and erased when the stream is removed, so a missing
    // entry means that there is no drag to update.
    if (it == cache.entries.end()) {
        return fail(
            fmt::format("servo_drag is not active for slave {} joint {}", slave_id, joint_id));
    }
    it->second.target_pos = target_pos;
    it->second.updated_at = now;
    return ok();
}

// The caller has to hold the context lock. The cache entry goes first, so later updates are
// refused. Calling it for a joint without a stream is harmless and returns nullopt.
std::optional<ServoDragStream> remove_servo_drag_stream(DeviceContext& ctx, uint8_t slave_id,
                                                        uint16_t joint_id) {
    {
        std::lock_guard lock(ctx.servo_drag_target_cache->lock);
        ctx.servo_drag_target_cache->entries.erase({slave_id, joint_id});
    }
    auto it = ctx.servo_drag_streams.find({slave_id, joint_id});
    if (it == ctx.servo_drag_streams.end()) return std::nullopt;
    ServoDragStream removed = it->second;
    ctx.servo_drag_streams.erase(it);
    return removed;
}

// Also called with the context locked. The worker is not stopped directly: it finds no streams at
// its next tick setup and ends itself.
void end_servo_drag_streams(DeviceContext& ctx) {
    {
        std::lock_guard lock(ctx.servo_drag_target_cache->lock);
        ctx.servo_drag_target_cache->entries.clear();
    }
    ctx.servo_drag_streams.clear();
}

namespace {

// The worker's ticks, until a tick setup finds no stream and clears the flag.
asio::awaitable<void> drag_ticks(SharedDeviceContext& shared) {
    DeviceContext& ctx = shared->value;
    // The timer is bound to the executor this coroutine runs on, so that handlers posted to it do
    // not race with the sleep.
    auto wake = std::make_shared<ServoDragWake>(co_await asio::this_coro::executor);
    while (true) {
        const auto setup_started = DragClock::now();
        auto guard = co_await shared->mutex.lock_for(kDragLockWait);
        // The worker keeps its active flag while it retries, so a start in the meantime does not
        // spawn a second one.
        if (!guard) {
            T7_WARN(kTalu7MotorTarget,
                    "servo_drag worker timed out waiting for DeviceContext lock before tick setup "
                    "after {}ms; retrying",
                    kDragLockWait.count());
            co_await sleep_for(kDragLockWait);
            continue;
        }
        if (const int64_t waited = whole_ms_since(setup_started); waited >= kDragLongWait.count()) {
            T7_WARN(kTalu7MotorTarget,
                    "servo_drag worker waited {}ms for DeviceContext lock before tick setup",
                    waited);
        }
        // The flag is cleared under the same lock under which start_servo_drag stores its stream
        // and tests it. A start therefore either has its stream seen here or finds the flag clear
        // and spawns a new worker.
        if (ctx.servo_drag_streams.empty()) {
            ctx.servo_drag_worker_active = false;
            ctx.servo_drag_wake.reset();
            co_return;
        }
        uint64_t period_ms = UINT64_MAX;
        // The keys are copied because the lock is released between turns and the map may change;
        // drag_stream_step looks each one up again.
        std::vector<std::pair<uint8_t, uint16_t>> keys;
        keys.reserve(ctx.servo_drag_streams.size());
        for (const auto& [key, stream] : ctx.servo_drag_streams) {
            keys.push_back(key);
            // The shortest interval sets the pace for all: with streams of 20 ms and 50 ms, both
            // get a turn every 20 ms.
            if (stream.interval_ms < period_ms) period_ms = stream.interval_ms;
        }
        // From here on a start needs a wake again, as this tick's keys are already fixed. Both
        // lines have to run before the lock is released.
        wake->posted = false;
        ctx.servo_drag_wake = wake;
        guard->release();
        const auto tick_started = DragClock::now();

        for (const auto& [slave_id, joint_id] : keys) {
            const auto step_started = DragClock::now();
            // Locked separately for each joint, so other users of the context get their turn
            // between two commands. The guard ends with the loop pass.
            auto step_guard = co_await shared->mutex.lock_for(kDragLockWait);
            if (!step_guard) {
                T7_WARN(kTalu7MotorTarget,
                        "servo_drag J{} timed out waiting for DeviceContext lock after {}ms; "
                        "skipping this tick",
                        joint_id, kDragLockWait.count());
                continue;
            }
            if (const int64_t waited = whole_ms_since(step_started);
                waited >= kDragLongWait.count()) {
                T7_WARN(kTalu7MotorTarget, "servo_drag J{} waited {}ms for DeviceContext lock",
                        joint_id, waited);
            }
            co_await drag_stream_step(ctx, slave_id, joint_id);
        }

        // At least 1 ms; the milliseconds fit the clock whatever the interval.
        const auto period = std::chrono::milliseconds(
            static_cast<int64_t>(std::clamp<uint64_t>(period_ms, 1, 86'400'000)));
        // Only the rest of the period is slept: a 20 ms period with 7 ms of work leaves 13 ms. If
        // the turns took longer, the next tick starts at once.
        const auto elapsed = DragClock::now() - tick_started;
        if (elapsed < period) co_await drag_worker_sleep(*wake, period - elapsed);
        // Cleared only after the sleep, so a wake that arrived during the turns has already made
        // drag_worker_sleep return immediately.
        wake->woken = false;
    }
}

}  // namespace

// Takes the shared context by value, which keeps it alive for as long as the detached worker runs;
// drag_ticks only borrows it.
asio::awaitable<void> servo_drag(SharedDeviceContext shared) {
    // Carries the message out of the handler, since co_await is not allowed inside a catch block
    // and the lock is awaited below.
    std::string failure;
    try {
        co_await drag_ticks(shared);
        co_return;
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // The streams stay; the next start finds the flag clear and spawns a worker for them.
    T7_WARN(kTalu7MotorTarget, "servo_drag worker ended: {}", failure);
    // Waits without a time limit, unlike the other locks here: if the flag stayed set, later
    // starts would not spawn a worker.
    auto guard = co_await shared->mutex.lock();
    shared->value.servo_drag_worker_active = false;
    shared->value.servo_drag_wake.reset();
}

// Checks its arguments, stores stream and target under the context lock and makes sure that a
// worker runs. Success means that the drag is registered; the first command follows from the
// worker, and its failure is logged there and not returned.
asio::awaitable<Result<void>> start_servo_drag(SharedDeviceContext shared, uint8_t slave_id,
                                               uint16_t joint_id, float target_pos, float kp,
                                               float kd, float vel_cap_rpm, uint64_t interval_ms,
                                               uint64_t idle_timeout_ms, uint8_t filter_mode,
                                               float omega) {
    if (auto slave = DeviceContext::check_slave_id(slave_id); !slave) co_return slave;
    if (auto joint = check_joint_id(joint_id); !joint) co_return joint;
    if (interval_ms == 0) co_return fail("interval_ms must be positive");
    if (auto number = check_target_not_nan(joint_id, target_pos); !number) co_return number;
    const auto wait_started = DragClock::now();
    auto guard = co_await shared->mutex.lock_for(kDragLockWait);
    if (!guard) {
        co_return fail(
            fmt::format("start_servo_drag J{} timed out waiting for DeviceContext lock after {}ms",
                        joint_id, kDragLockWait.count()));
    }
    if (const int64_t waited = whole_ms_since(wait_started); waited >= kDragLongWait.count()) {
        T7_WARN(kTalu7MotorTarget, "start_servo_drag J{} waited {}ms for DeviceContext lock",
                joint_id, waited);
    }
    DeviceContext& ctx = shared->value;
    // Context-wide servo settings, kept even when the start is then refused.
    ctx.servo_filter_mode = filter_mode;
    // A NaN passes both comparisons and is stored as it is; effective_servo_filter then chooses no
    // filtering in mode 2.
    if (omega < kMinDragOmega) omega = kMinDragOmega;
    if (omega > kMaxDragOmega) omega = kMaxDragOmega;
    ctx.servo_damping_omega = omega;
    // Checked before anything is stored, so a refused start leaves an existing drag of the joint
    // as it was.
    if (drag_joint_collision_active(ctx, slave_id, joint_id)) {
        co_return fail(drag_collision_message(slave_id, joint_id));
    }
    const auto now = DragClock::now();
    ServoDragStream stream;
    stream.target_time = now;
    stream.interval_ms = interval_ms;
    stream.idle_timeout_ms = idle_timeout_ms;
    stream.target_pos = target_pos;
    // Not a measured position, so a first target of 0 already looks like a hold. It still goes
    // out, because hold_sent starts as false.
    stream.last_sent = 0.0f;
    stream.kp = kp;
    stream.kd = kd;
    stream.vel_cap_rpm = std::fabs(vel_cap_rpm);
    stream.hold_sent = false;
    // Replaces an existing drag of the same joint with its gains and timing.
    ctx.servo_drag_streams[{slave_id, joint_id}] = stream;
    {
        std::lock_guard lock(ctx.servo_drag_target_cache->lock);
        // Uses the same time as stream.target_time. plan_drag_turn asks for a strictly later one,
        // so this entry does not count as an update.
        ctx.servo_drag_target_cache->entries[{slave_id, joint_id}] = {target_pos, now};
    }
    wake_drag_worker(ctx);
    // Read and set under the lock, so of several starts in a row just one spawns the worker. The
    // flag is set even before the worker runs.
    const bool spawn_worker = !ctx.servo_drag_worker_active;
    ctx.servo_drag_worker_active = true;
    // Released before shared is moved into the worker, which needs this lock for its first tick
    // setup.
    guard->release();
    if (spawn_worker) spawn_detached(servo_drag(std::move(shared)));
    co_return ok();
}

}  // namespace talu7
