/*
 * Encodes MIT values into register blocks and writes them for one joint, a finger, the thumb or
 * the whole hand. Each block is built from the same five-register group per joint, so field order
 * and scaling are decided in append_mit_joint alone. The joint and finger blocks lead with an
 * index register, while the thumb and hand blocks start directly with values. The negligible tests
 * and the length check send nothing; guarded commands use them to decide whether a write may go
 * ahead.
 */
#include "orvik/api/talu7_motor_mit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "orvik/api/talu7_motor_conversions.hpp"
#include "orvik/hand_layout.hpp"
#include "proto/orvik/reg_addr.hpp"

namespace talu7 {

// --- MIT parameter blocks ----------------------------------------------------------------------

namespace {

// The push order is the register order on the hand. For example kp 1.5, kd 0.5, position -30,
// velocity 10 and torque 100 become 150, 50, -3000 (stored as 62536), 1000 and 100. The
// conversions saturate, so a position above 327.67 degrees does not wrap round to a negative one.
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
    // The list must reach the end of the group: group 2 takes entries 10 to 14. The fixed-size
    // finger and thumb arrays meet this for each group used below.
    const auto p = flat.subspan(group * kMitValuesPerJoint, kMitValuesPerJoint);
    append_mit_joint(out, p[0], p[1], p[2], p[3], p[4]);
}

}  // namespace

Result<void> check_hand_mit_lists(std::span<const float> kp, std::span<const float> kd,
                                  std::span<const float> positions,
                                  std::span<const float> velocities,
                                  std::span<const float> torques) {
    const std::pair<const char*, size_t> lists[] = {{"kp", kp.size()},
                                                    {"kd", kd.size()},
                                                    {"positions", positions.size()},
                                                    {"velocities", velocities.size()},
                                                    {"torques", torques.size()}};
    // The first wrong list ends the test, so 20 kp values and 22 kd values report kp alone. An
    // empty list fails like any other wrong length.
    for (const auto& [name, size] : lists) {
        if (size != kJointCount) return fail(fmt::format("{} must have 21 elements", name));
    }
    return ok();
}

bool is_negligible(float value) {
    return std::fabs(value) <= FLT_EPSILON;
}

bool all_negligible(std::span<const float> values) {
    // An empty list gives true, as all_of does on an empty range.
    return std::all_of(values.begin(), values.end(), is_negligible);
}

bool mit_gains_negligible(std::span<const float> flat_params) {
    // Walks whole groups only; in a list of 7 values the last two are not looked at, and a list
    // shorter than 5 gives true.
    for (size_t i = 0; i + kMitValuesPerJoint <= flat_params.size(); i += kMitValuesPerJoint) {
        // Offsets 0, 1 and 4 are kp, kd and torque. Position and velocity, at 2 and 3, have no
        // effect without gains and are passed over.
        if (!is_negligible(flat_params[i]) || !is_negligible(flat_params[i + 1]) ||
            !is_negligible(flat_params[i + 4])) {
            return false;
        }
    }
    return true;
}

std::vector<uint16_t> new_hand_mit_buffer() {
    std::vector<uint16_t> buffer;
    // Room for 21 * 5 = 105 registers, so appending the whole hand does not reallocate. The size
    // stays 0, and callers append rather than index.
    buffer.reserve(kHandMitRegisterCount);
    return buffer;
}

asio::awaitable<Result<void>> joint_mit_control(DeviceContext& ctx, uint8_t slave_id,
                                                uint16_t joint_id, float kp, float kd,
                                                float position, float velocity, float torque,
                                                LostReply lost_reply) {
    // The braces make a one-element vector holding the id; parentheses would make joint_id zeros
    // instead.
    std::vector<uint16_t> block{joint_id};
    block.reserve(1 + kMitValuesPerJoint);
    append_mit_joint(block, kp, kd, position, velocity, torque);
    co_return co_await ctx.write_multiple_registers_without_retry(
        slave_id, reg_number(RegAddrTalu7::MitJointId), std::move(block), lost_reply);
}

asio::awaitable<Result<void>> write_hand_mit_block(DeviceContext& ctx, uint8_t slave_id,
                                                   std::vector<float> kp, std::vector<float> kd,
                                                   std::vector<float> positions,
                                                   std::vector<float> velocities,
                                                   std::vector<float> torques, bool retry) {
    // Repeated even though the guarded commands have tested the lengths: this writer can be called
    // directly, and the loop below indexes all five lists up to entry 20.
    if (auto lengths = check_hand_mit_lists(kp, kd, positions, velocities, torques); !lengths) {
        co_return lengths;
    }
    auto block = new_hand_mit_buffer();
    for (int j = 0; j < kJointCount; ++j) {
        append_mit_joint(block, kp[j], kd[j], positions[j], velocities[j], torques[j]);
    }
    const uint16_t address = reg_number(RegAddrTalu7::MultiMitBase);
    // An if rather than ?: around co_await: g++ 12 evaluates both arms there.
    if (retry) co_return co_await ctx.write_multiple_registers(slave_id, address, std::move(block));
    co_return co_await ctx.write_multiple_registers_without_retry(slave_id, address,
                                                                  std::move(block));
}

asio::awaitable<Result<void>> finger_mit_control(DeviceContext& ctx, uint8_t slave_id,
                                                 uint16_t finger_index, FingerMitParams params,
                                                 LostReply lost_reply) {
    // A bad index ends the call before anything is sent.
    if (auto index = check_finger_index(finger_index); !index) co_return index;
    std::vector<uint16_t> block{finger_index};
    block.reserve(1 + params.size());
    // Four groups of five follow the index, 21 registers in all, in the order the caller gave
    // them.
    for (size_t group = 0; group < 4; ++group) append_mit_group(block, params, group);
    co_return co_await ctx.write_multiple_registers_without_retry(
        slave_id, reg_number(RegAddrTalu7::FingerMitIndex), std::move(block), lost_reply);
}

asio::awaitable<Result<void>> thumb_mit_control(DeviceContext& ctx, uint8_t slave_id,
                                                ThumbMitParams params, LostReply lost_reply) {
    std::vector<uint16_t> block;
    block.reserve(params.size());
    // Each entry names the parameter group that fills the next slot on the hand. The hand's block
    // begins with CMC_flex, which is the last parameter group, so entries 20 to 24 go out first.
    // Appending in parameter order would give joints each other's gains and targets.
    for (size_t group : kThumbDeviceOrder) append_mit_group(block, params, group);
    co_return co_await ctx.write_multiple_registers_without_retry(
        slave_id, reg_number(RegAddrTalu7::ThumbMitParamBase), std::move(block), lost_reply);
}

}  // namespace talu7
