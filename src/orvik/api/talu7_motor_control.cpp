/*
 * Turns joint commands and MIT parameters into register writes through the device context. The
 * entry points follow one path: check the arguments and the collision guard, encode the values as
 * 16-bit registers, then await one block write. A refusal from a check is returned unchanged
 * before anything is sent. Both whole-hand MIT forms share one coroutine and differ only in the
 * retry choice they pass to it.
 */
#include "orvik/api/talu7_motor_control.hpp"

#include <utility>

namespace talu7 {

asio::awaitable<Result<void>> single_joint_control(DeviceContext& ctx, uint8_t slave_id,
                                                   uint16_t joint_id, uint16_t mode, float param) {
    // The guard takes a half-open joint range, so joint 4 is passed as 4 to 5. The empty list
    // means no gains or torques accompany this command.
    if (auto refused =
            apply_collision_guard(ctx, GuardPolicy::Joint, slave_id, joint_id, joint_id + 1, {});
        !refused) {
        co_return refused;
    }
    // The parentheses matter: they build one element holding param, while braces would build two,
    // 1 and param.
    co_return co_await write_control_block(ctx, slave_id, RegAddrTalu7::SingleJointId, joint_id,
                                           mode, std::vector<float>(1, param));
}

asio::awaitable<Result<void>> multi_joint_control(DeviceContext& ctx, uint8_t slave_id,
                                                  uint16_t mode, std::vector<float> params) {
    // The guard runs before the length test, so a wrong-sized list sent to a held hand reports the
    // guard's refusal.
    if (auto refused = ensure_hand_not_collision_active(ctx, slave_id); !refused) co_return refused;
    if (params.size() != kJointCount) co_return fail("params must have 21 elements");
    co_return co_await write_control_block(ctx, slave_id, RegAddrTalu7::MultiJointCtrlMode,
                                           std::nullopt, mode, std::move(params));
}

asio::awaitable<Result<void>> set_joint_mit_params(DeviceContext& ctx, uint8_t slave_id,
                                                   uint16_t joint_id, float kp, float kd,
                                                   float position, float velocity,
                                                   float torque_ff) {
    // Must precede the address arithmetic: an id of 40 would give 1100 + 5 * 40 = 1300, the start
    // of the grouped block.
    if (auto joint = check_joint_id(joint_id); !joint) co_return joint;
    // Position and velocity are left out, so they have no say in whether the command counts as
    // negligible.
    const float force[] = {kp, kd, torque_ff};
    if (auto refused = apply_collision_guard(ctx, GuardPolicy::JointUnlessNegligible, slave_id,
                                             joint_id, joint_id + 1, force);
        !refused) {
        co_return refused;
    }
    const auto address = static_cast<uint16_t>(reg_number(RegAddrTalu7::MultiMitBase) +
                                               kMitValuesPerJoint * joint_id);
    std::vector<uint16_t> block{
        float_to_centi_u16_saturating(kp), float_to_centi_u16_saturating(kd),
        float_to_centi_i16_saturating(position), float_to_centi_i16_saturating(velocity),
        float_to_i16_saturating(torque_ff)};
    co_return co_await ctx.write_multiple_registers(slave_id, address, std::move(block));
}

namespace {

asio::awaitable<Result<void>> write_grouped_block(DeviceContext& ctx, Retry retry, uint8_t slave_id,
                                                  std::vector<float> kp, std::vector<float> kd,
                                                  std::vector<float> positions,
                                                  std::vector<float> velocities,
                                                  std::vector<float> torques) {
    if (auto checked =
            check_hand_mit_command(ctx, slave_id, kp, kd, positions, velocities, torques);
        !checked) {
        co_return checked;
    }
    auto block = new_hand_mit_buffer();
    const auto append = [&block](const std::vector<uint16_t>& run) {
        block.insert(block.end(), run.begin(), run.end());
    };
    // The append order is the register layout. With 21 values each, kp starts at 1300, kd at 1321,
    // positions at 1342, velocities at 1363 and torques at 1384. A list of another length would
    // shift each group after it, hence the check above.
    append(floats_to_centi_u16_saturating(kp));
    append(floats_to_centi_u16_saturating(kd));
    append(floats_to_centi_i16(positions));
    append(floats_to_centi_i16_saturating(velocities));
    append(floats_to_i16_saturating(torques));
    co_return co_await write_block(ctx, retry, slave_id, reg_number(RegAddrTalu7::MitBatchKpBase),
                                   std::move(block));
}

}  // namespace

asio::awaitable<Result<void>> set_all_mit_params(DeviceContext& ctx, uint8_t slave_id,
                                                 std::vector<float> kp, std::vector<float> kd,
                                                 std::vector<float> positions,
                                                 std::vector<float> velocities,
                                                 std::vector<float> torques) {
    // Not itself a coroutine: the lists move into the parameters of the returned one, so they
    // outlive this call. The context is held by reference and must last until the await ends.
    return write_grouped_block(ctx, Retry::Yes, slave_id, std::move(kp), std::move(kd),
                               std::move(positions), std::move(velocities), std::move(torques));
}

asio::awaitable<Result<void>> set_all_mit_params_without_retry(
    DeviceContext& ctx, uint8_t slave_id, std::vector<float> kp, std::vector<float> kd,
    std::vector<float> positions, std::vector<float> velocities, std::vector<float> torques) {
    return write_grouped_block(ctx, Retry::No, slave_id, std::move(kp), std::move(kd),
                               std::move(positions), std::move(velocities), std::move(torques));
}

}  // namespace talu7
