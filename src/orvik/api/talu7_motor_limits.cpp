/*
 * Reads motor text and joint limits from the hand and keeps position targets within the limits
 * last read. Limits come from two holding-register blocks, are converted to degrees and land in
 * the slave's row of ctx.joint_limits; the clamp functions later use that row without any bus
 * traffic. A clamp is therefore only as fresh as the last successful limits read.
 */
#include "orvik/api/talu7_motor_limits.hpp"

#include <algorithm>
#include <atomic>

#include "orvik/api/factory.hpp"
#include "orvik/api/talu7_motor_conversions.hpp"
#include "proto/orvik/reg_addr.hpp"
#include "utils/logging.hpp"
#include "utils/string_utils.hpp"

namespace talu7 {

// --- motor identity and commands -----------------------------------------------------------------

asio::awaitable<Result<std::string>> read_input_text(DeviceContext& ctx, uint8_t slave_id,
                                                     uint16_t address) {
    auto read = co_await ctx.read_input_registers(slave_id, address, kTextRegisterCount);
    if (!read) co_return fail(std::move(read).error());
    co_return registers_to_string(*read);
}

asio::awaitable<Result<std::string>> get_motor_sn(DeviceContext& ctx, uint8_t slave_id,
                                                  uint16_t motor_id) {
    // Tested before the address is computed, so an id past 20 never turns into a read beyond the
    // last motor's text.
    if (motor_id >= kJointCount) co_return fail("motor_id must be 0..20");
    // The texts lie back to back, ten registers each: motor 3 starts 30 registers after Motor0Sn.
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

// The registers hold signed hundredths of a degree: a raw 64036 is -1500 as a signed value and
// comes out as -15.0.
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
    // The flags belong to the process, not to one context, so a context's lock does not cover
    // them; the atomics do. Slave 2 joint 5 uses entry 2 * 21 + 5 = 47. The caller must have
    // range-tested both ids.
    static std::array<std::atomic<bool>, kSlaveCount * kJointCount> warned{};
    // exchange sets the flag and returns its old value in one step, so of two simultaneous callers
    // just one logs.
    if (warned[slave_id * kJointCount + joint].exchange(true)) return;
    T7_WARN(kTalu7MotorTarget,
            "Joint position limits of slave {} joint {} are unusable (min {}, max {}); its "
            "targets are sent unclamped",
            slave_id, joint, lo, hi);
}

}  // namespace

asio::awaitable<Result<JointPositionLimits>> get_all_joint_position_limits(DeviceContext& ctx,
                                                                           uint8_t slave_id) {
    auto minima = co_await read_joint_degrees(ctx, slave_id, RegAddrTalu7::JointMinPositionBase);
    if (!minima) co_return fail(std::move(minima).error());
    // Both reads finish before the cache is touched; a failure here cannot leave new minima paired
    // with old maxima.
    auto maxima = co_await read_joint_degrees(ctx, slave_id, RegAddrTalu7::JointMaxPositionBase);
    if (!maxima) co_return fail(std::move(maxima).error());
    JointPositionLimits limits{std::move(*minima), std::move(*maxima)};
    if (DeviceContext::is_valid_slave(slave_id)) {
        auto& cache = ctx.joint_limits[slave_id];
        // A reply shorter than 21 values updates the leading joints and leaves the rest of the row
        // as it was.
        const size_t n =
            std::min({size_t{kJointCount}, limits.minima.size(), limits.maxima.size()});
        bool changed = false;
        for (size_t j = 0; j < n; ++j) {
            const std::pair<float, float> read_pair{limits.minima[j], limits.maxima[j]};
            // The comparison serves the log line: reading the same limits again stays silent.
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

asio::awaitable<Result<void>> refresh_joint_position_limits_cache(DeviceContext& ctx,
                                                                  uint8_t slave_id) {
    // The lists are dropped; the wanted result is the cache update made inside this call.
    auto limits = co_await get_all_joint_position_limits(ctx, slave_id);
    if (!limits) co_return fail(std::move(limits).error());
    co_return ok();
}

float clamp_to_joint_limit(const DeviceContext& ctx, uint8_t slave_id, uint16_t joint,
                           float target) {
    if (!DeviceContext::is_valid_slave(slave_id) || joint >= kJointCount) return target;
    const auto [lo, hi] = ctx.joint_limits[slave_id][joint];
    // Written as a negation so that a NaN in either bound lands here too, since comparisons with
    // NaN are false. Equal bounds are usable and pin the target to that value.
    if (!(lo <= hi)) {
        warn_unusable_limits_once(slave_id, joint, lo, hi);
        return target;
    }
    // Written out rather than std::clamp: a NaN target must stay NaN.
    if (target < lo) return lo;
    // With limits -15 and 90, a target of 100 becomes 90 and -20 becomes -15, while NaN fails both
    // comparisons and reaches the last return.
    if (target > hi) return hi;
    return target;
}

std::vector<float> clamp_to_joint_limits(const DeviceContext& ctx, uint8_t slave_id,
                                         std::span<const float> targets) {
    std::vector<float> out(targets.begin(), targets.end());
    // Bounded by both the list and the joint count, so a short list is clamped as far as it goes.
    for (size_t j = 0; j < out.size() && j < kJointCount; ++j) {
        out[j] = clamp_to_joint_limit(ctx, slave_id, static_cast<uint16_t>(j), out[j]);
    }
    return out;
}

}  // namespace talu7
