// Joint control commands and MIT parameter blocks as device operations. Each
// refuses, writing nothing, while collision protection holds an addressed
// joint (the MIT forms unless every gain and torque is negligible). Joint
// commands make a single attempt and fail on a lost reply. All take the
// device context, its lock held by the caller for the whole call, and a
// slave id. The unguarded MIT writers and the guarded interleaved hand block
// (hand_mit_control) are in talu7_motor.hpp; the guarded one-joint MIT
// command (guarded_joint_mit) in register_ops.hpp.
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <vector>

#include "modbus/device_ctx.hpp"
#include "orvik/api/register_ops.hpp"
#include "orvik/api/talu7_motor_guards.hpp"
#include "orvik/api/talu7_motor_mit.hpp"
#include "proto/orvik/reg_addr.hpp"
#include "utils/error.hpp"

namespace talu7 {

// --- joint control: [joint, mode, value] at 1000, [mode, 21 values] at 1010 --------------------
// Neither the joint id nor the mode is range-tested: both go out as given,
// the value encoded by control_value.

asio::awaitable<Result<void>> single_joint_control(DeviceContext& ctx, uint8_t slave_id,
                                                   uint16_t joint_id, uint16_t mode, float param);
// The whole hand's guard, then "params must have 21 elements".
asio::awaitable<Result<void>> multi_joint_control(DeviceContext& ctx, uint8_t slave_id,
                                                  uint16_t mode, std::vector<float> params);

// --- MIT parameter blocks ------------------------------------------------------------------------

// Joint j's five registers of the interleaved block (1100 + 5 j), with retry,
// after "joint_id must be 0..20" and the joint's guard.
asio::awaitable<Result<void>> set_joint_mit_params(DeviceContext& ctx, uint8_t slave_id,
                                                   uint16_t joint_id, float kp, float kd,
                                                   float position, float velocity, float torque_ff);

// The grouped block from 1300: 21 kp, 21 kd, 21 positions, 21 velocities, 21
// torques; the five length tests, then the hand's guard unless the command
// is negligible.
asio::awaitable<Result<void>> set_all_mit_params(DeviceContext& ctx, uint8_t slave_id,
                                                 std::vector<float> kp, std::vector<float> kd,
                                                 std::vector<float> positions,
                                                 std::vector<float> velocities,
                                                 std::vector<float> torques);
asio::awaitable<Result<void>> set_all_mit_params_without_retry(
    DeviceContext& ctx, uint8_t slave_id, std::vector<float> kp, std::vector<float> kd,
    std::vector<float> positions, std::vector<float> velocities, std::vector<float> torques);

// One quantity of the grouped block for all 21 joints, with retry: the
// hand's guard first (kp, kd and torques skip it when all given values are
// negligible), then the length test.
template <RegAddrTalu7 Base, uint16_t (*Encode)(float), GuardPolicy Guard, FixedText Message>
inline constexpr auto set_all_mit_quantity =
    guarded_block_write<Base, Encode, Guard, Exactly21<Message>, Retry::Yes>;

inline constexpr auto set_all_mit_kp =
    set_all_mit_quantity<RegAddrTalu7::MitBatchKpBase, float_to_centi_u16_saturating,
                         GuardPolicy::HandUnlessNegligible, "kp must have 21 elements">;
inline constexpr auto set_all_mit_kd =
    set_all_mit_quantity<RegAddrTalu7::MitBatchKdBase, float_to_centi_u16_saturating,
                         GuardPolicy::HandUnlessNegligible, "kd must have 21 elements">;
inline constexpr auto set_all_mit_positions =
    set_all_mit_quantity<RegAddrTalu7::MitBatchPosBase, float_to_centi_i16_saturating,
                         GuardPolicy::Hand, "positions must have 21 elements">;
inline constexpr auto set_all_mit_velocities =
    set_all_mit_quantity<RegAddrTalu7::MitBatchVelBase, float_to_centi_i16_saturating,
                         GuardPolicy::Hand, "velocities must have 21 elements">;
inline constexpr auto set_all_mit_torques =
    set_all_mit_quantity<RegAddrTalu7::MitBatchTorqueBase, float_to_i16_saturating,
                         GuardPolicy::HandUnlessNegligible, "torques must have 21 elements">;

}  // namespace talu7
