/*
 * Drives motors by position, velocity, current or MIT values, singly or all in one block. The
 * position, velocity and current setters pick a mode and hand over to one of two coroutines, which
 * run the collision guard, clamp if the mode is position, and then write. A refusal at either step
 * ends the call before the write. Clamping uses the limits cached in the device context, so it
 * depends on an earlier limits read. MIT commands take a separate path through guarded_joint_mit.
 */
#include "orvik/api/talu7_motor_motors.hpp"

#include <utility>

namespace talu7 {

namespace {

// Position targets of motors 0..20 are clamped to the slave's cached limits;
// an id without a table entry would send them unclamped, so it is refused.
Result<float> clamp_position(const DeviceContext& ctx, uint8_t slave_id, uint16_t motor_id,
                             float position) {
    // Ids from 21 up have no cached limits, so the position passes through unchanged, before the
    // slave id is looked at.
    if (motor_id >= kJointCount) return position;
    if (auto valid = DeviceContext::check_slave_id(slave_id); !valid) return fail(valid.error());
    return clamp_to_joint_limit(ctx, slave_id, motor_id, position);
}

asio::awaitable<Result<void>> single_motor_command(DeviceContext& ctx, uint8_t slave_id,
                                                   uint16_t motor_id, uint16_t mode, float value) {
    // The Joint policy uses neither the end bound nor the skip values, so the empty list does not
    // switch the guard off here.
    if (auto refused =
            apply_collision_guard(ctx, GuardPolicy::Joint, slave_id, motor_id, motor_id + 1, {});
        !refused) {
        co_return refused;
    }
    // The cached limits are positions in degrees; a velocity or current goes out as given.
    if (mode == kPositionMode) {
        auto clamped = clamp_position(ctx, slave_id, motor_id, value);
        if (!clamped) co_return fail(std::move(clamped).error());
        value = *clamped;
    }
    // Parentheses make one element equal to value; braces would make two, 1 and value.
    co_return co_await write_control_block(ctx, slave_id, RegAddrTalu7::SingleJointId, motor_id,
                                           mode, std::vector<float>(1, value));
}

asio::awaitable<Result<void>> all_motor_command(DeviceContext& ctx, uint8_t slave_id, uint16_t mode,
                                                std::vector<float> values) {
    // Tests all 21 joints whatever the list's length: a held joint 20 refuses even a list of three
    // values.
    if (auto refused = ensure_hand_not_collision_active(ctx, slave_id); !refused) co_return refused;
    // Entries past the last joint are dropped, so 25 values become 21; a shorter list keeps its
    // length.
    if (values.size() > kJointCount) values.resize(kJointCount);
    if (mode == kPositionMode && !values.empty()) {
        // Clamping returns targets unchanged for an invalid slave id, so the id has to be tested
        // before it.
        if (auto valid = DeviceContext::check_slave_id(slave_id); !valid) co_return valid;
        values = clamp_to_joint_limits(ctx, slave_id, values);
    }
    // The block for all motors carries no motor id, hence nullopt where the single command passes
    // one.
    co_return co_await write_control_block(ctx, slave_id, RegAddrTalu7::MultiJointCtrlMode,
                                           std::nullopt, mode, std::move(values));
}

}  // namespace

asio::awaitable<Result<void>> set_motor_position(DeviceContext& ctx, uint8_t slave_id,
                                                 uint16_t motor_id, float position_deg) {
    // Returns the coroutine without awaiting it; guard and write run once the caller awaits the
    // result, so ctx must live until then.
    return single_motor_command(ctx, slave_id, motor_id, kPositionMode, position_deg);
}

asio::awaitable<Result<void>> set_motor_velocity(DeviceContext& ctx, uint8_t slave_id,
                                                 uint16_t motor_id, float velocity) {
    return single_motor_command(ctx, slave_id, motor_id, kSpeedMode, velocity);
}

asio::awaitable<Result<void>> set_motor_current(DeviceContext& ctx, uint8_t slave_id,
                                                uint16_t motor_id, float current) {
    return single_motor_command(ctx, slave_id, motor_id, kCurrentMode, current);
}

asio::awaitable<Result<void>> set_motor_mit(DeviceContext& ctx, uint8_t slave_id, uint16_t motor_id,
                                            float position_deg, float velocity, float current,
                                            float kp, float kd) {
    // The gains move to the front here. All five values are floats, so a swapped pair would still
    // compile.
    return guarded_joint_mit(ctx, slave_id, motor_id, kp, kd, position_deg, velocity, current);
}

asio::awaitable<Result<void>> set_all_motor_positions(DeviceContext& ctx, uint8_t slave_id,
                                                      std::vector<float> positions) {
    return all_motor_command(ctx, slave_id, kPositionMode, std::move(positions));
}

asio::awaitable<Result<void>> set_all_motor_velocities(DeviceContext& ctx, uint8_t slave_id,
                                                       std::vector<float> velocities) {
    return all_motor_command(ctx, slave_id, kSpeedMode, std::move(velocities));
}

asio::awaitable<Result<void>> set_all_motor_currents(DeviceContext& ctx, uint8_t slave_id,
                                                     std::vector<float> currents) {
    return all_motor_command(ctx, slave_id, kCurrentMode, std::move(currents));
}

}  // namespace talu7
