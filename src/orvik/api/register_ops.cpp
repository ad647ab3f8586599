/*
 * Holds the parts of the register shapes that need no template parameters. read_and_convert calls
 * read_registers, then check_reply_size before its converter may index the values;
 * guarded_block_write ends in write_block. write_control_block and guarded_joint_mit are whole
 * operations: the first encodes and sends a block led by an optional index and the mode, the
 * second asks the collision guard before it sends anything.
 */
#include "orvik/api/register_ops.hpp"

#include <fmt/format.h>

namespace talu7 {

asio::awaitable<Result<std::vector<uint16_t>>> read_registers(DeviceContext& ctx, Read how,
                                                              uint8_t slave_id, uint16_t address,
                                                              uint16_t count) {
    switch (how) {
        case Read::Input:
            co_return co_await ctx.read_input_registers(slave_id, address, count);
        case Read::Holding:
            co_return co_await ctx.read_holding_registers(slave_id, address, count);
        case Read::HoldingOnce:
            co_return co_await ctx.read_holding_registers_without_retry(slave_id, address, count);
        case Read::HoldingRegister:
            break;
    }
    // This read yields a single value, wrapped in a vector to match the other cases; `count` plays
    // no part in it.
    auto value = co_await ctx.read_holding_register(slave_id, address);
    if (!value) co_return fail(std::move(value).error());
    co_return std::vector<uint16_t>{*value};
}

Result<void> check_reply_size(Read how, uint8_t slave_id, uint16_t address, uint16_t count,
                              size_t need, size_t got) {
    if (got >= need) return ok();
    // Input reads keep the general text even for one register: need 1 and got 0 gives "Reply too
    // short: expected 1 values, got 0".
    if (how != Read::Input && count == 1) {
        return fail(
            fmt::format("No values returned when reading register at address {} from slave {}",
                        address, slave_id));
    }
    return fail(fmt::format("Reply too short: expected {} values, got {}", need, got));
}

asio::awaitable<Result<void>> write_block(DeviceContext& ctx, Retry retry, uint8_t slave_id,
                                          uint16_t address, std::vector<uint16_t> block) {
    if (retry == Retry::Yes) {
        co_return co_await ctx.write_multiple_registers(slave_id, address, std::move(block));
    }
    co_return co_await ctx.write_multiple_registers_without_retry(slave_id, address,
                                                                  std::move(block));
}

asio::awaitable<Result<void>> write_control_block(DeviceContext& ctx, uint8_t slave_id,
                                                  RegAddrTalu7 first, std::optional<uint16_t> index,
                                                  uint16_t mode, std::vector<float> values) {
    std::vector<uint16_t> block;
    block.reserve(2 + values.size());
    if (index) block.push_back(*index);
    block.push_back(mode);
    // The mode picks the scale: index 3, mode 2 and value 300 send [3, 2, 300], while no index,
    // mode 1 and value 12.5 send [1, 1250].
    for (float v : values) block.push_back(control_value(mode, v));
    co_return co_await ctx.write_multiple_registers_without_retry(
        slave_id, reg_number(first), std::move(block), LostReply::Fails);
}

asio::awaitable<Result<void>> guarded_joint_mit(DeviceContext& ctx, uint8_t slave_id,
                                                uint16_t joint_id, float kp, float kd,
                                                float position, float velocity, float torque) {
    // Position and velocity are left out, so a large position target alone does not make the
    // command count as more than negligible.
    const float force[] = {kp, kd, torque};
    // The range names this joint alone, from joint_id up to joint_id + 1, where
    // guarded_block_write passes 0 and kJointCount for the whole hand. A refusal returns before
    // the command is sent.
    if (auto refused = apply_collision_guard(ctx, GuardPolicy::JointUnlessNegligible, slave_id,
                                             joint_id, joint_id + 1, force);
        !refused) {
        co_return refused;
    }
    co_return co_await joint_mit_control(ctx, slave_id, joint_id, kp, kd, position, velocity,
                                         torque, LostReply::Fails);
}

}  // namespace talu7
