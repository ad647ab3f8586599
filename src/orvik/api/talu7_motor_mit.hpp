// The MIT parameter blocks: the plain writers of one joint, a finger, the
// thumb and the whole hand, which never consult collision protection (the
// guarded hand commands are with the guards), and the tests that let a
// command with negligible gains skip the guard. On the device context, its
// lock held by the caller.
#pragma once

#include <array>
#include <asio.hpp>
#include <cstdint>
#include <span>
#include <vector>

#include "modbus/device_ctx.hpp"
#include "orvik/structs.hpp"
#include "utils/error.hpp"

namespace talu7 {

// Per joint: kp, kd (gains x 100, unsigned), position (degrees), velocity
// (rpm, both x 100, signed), feed-forward torque (mA, unscaled).
inline constexpr int kMitValuesPerJoint = 5;
inline constexpr int kHandMitRegisterCount = kJointCount * kMitValuesPerJoint;

// The flat (kp, kd, position, velocity, torque 0) groups of joints 0..N-1 of
// the lists, as the finger and thumb blocks take them.
template <size_t N>
std::array<float, N * kMitValuesPerJoint> flat_mit_params(std::span<const float> kp,
                                                          std::span<const float> kd,
                                                          std::span<const float> positions,
                                                          std::span<const float> velocities) {
    std::array<float, N * kMitValuesPerJoint> flat{};
    for (size_t j = 0; j < N; ++j) {
        const size_t at = j * kMitValuesPerJoint;
        flat[at] = kp[j];
        flat[at + 1] = kd[j];
        flat[at + 2] = positions[j];
        flat[at + 3] = velocities[j];
        flat[at + 4] = 0.0f;
    }
    return flat;
}

using FingerMitParams = std::array<float, 4 * kMitValuesPerJoint>;  // Abd_MCP, MCP, PIP, DIP
using ThumbMitParams = std::array<float, 5 * kMitValuesPerJoint>;   // CMC_rotation .. CMC_flex

// The plain writers never consult collision protection. They make a single
// attempt; by default a lost reply counts as delivered (streaming callers),
// one-shot commands pass LostReply::Fails.
asio::awaitable<Result<void>> joint_mit_control(DeviceContext& ctx, uint8_t slave_id,
                                                uint16_t joint_id, float kp, float kd,
                                                float position, float velocity, float torque,
                                                LostReply lost_reply = LostReply::Tolerated);
asio::awaitable<Result<void>> write_hand_mit_block(DeviceContext& ctx, uint8_t slave_id,
                                                   std::vector<float> kp, std::vector<float> kd,
                                                   std::vector<float> positions,
                                                   std::vector<float> velocities,
                                                   std::vector<float> torques, bool retry);
asio::awaitable<Result<void>> finger_mit_control(DeviceContext& ctx, uint8_t slave_id,
                                                 uint16_t finger_index, FingerMitParams params,
                                                 LostReply lost_reply = LostReply::Tolerated);
// Takes the thumb joints in parameter order; the block on the hand is ordered
// CMC_flex, CMC_abd, CMC_rotation, MCP, IP.
asio::awaitable<Result<void>> thumb_mit_control(DeviceContext& ctx, uint8_t slave_id,
                                                ThumbMitParams params,
                                                LostReply lost_reply = LostReply::Tolerated);
// The five lists of a hand block, tested in this order: "kp must have 21
// elements", then kd, positions, velocities, torques.
Result<void> check_hand_mit_lists(std::span<const float> kp, std::span<const float> kd,
                                  std::span<const float> positions,
                                  std::span<const float> velocities,
                                  std::span<const float> torques);
// An empty buffer with room for exactly the hand block.
std::vector<uint16_t> new_hand_mit_buffer();

// "Negligible" is a magnitude of at most 2^-23; NaN is never negligible.
// Commands whose gains (and torques) are all negligible skip the collision guard.
bool is_negligible(float value);
bool all_negligible(std::span<const float> values);
// The kp, kd and torque of every joint of a flat (kp, kd, position, velocity,
// torque) list are negligible.
bool mit_gains_negligible(std::span<const float> flat_params);

}  // namespace talu7
