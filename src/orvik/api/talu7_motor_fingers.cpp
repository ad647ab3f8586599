/*
 * Runs commands for a whole finger or thumb and a few per-motor reads over a device context. Each
 * group command first tests its joints against collision protection and writes only if that
 * passes; the MIT variants may skip the test. Failures come back as results, and a refused command
 * sends nothing. The reads check what the device returned before using it.
 */
#include "orvik/api/talu7_motor_fingers.hpp"

#include <fmt/format.h>

#include <optional>
#include <span>
#include <utility>

#include "orvik/api/talu7_motor_motors.hpp"
#include "orvik/hand_layout.hpp"

namespace talu7 {

namespace {

// One past the last thumb joint, since the guard takes its range as a first joint and an exclusive
// end.
constexpr uint16_t kThumbEnd = kThumbFirstJoint + kThumbJointCount;

// MIT groups skip the guard when every kp, kd and torque is negligible.
Result<void> mit_group_guard(DeviceContext& ctx, uint8_t slave_id, uint16_t first, uint16_t end,
                             std::span<const float> params) {
    // Negligible parameters pass even while a joint in the range is collision-active, so such a
    // group command can still go out then.
    if (mit_gains_negligible(params)) return ok();
    return ensure_joint_range_not_collision_active(ctx, slave_id, first, end);
}

}  // namespace

asio::awaitable<Result<void>> finger_control(DeviceContext& ctx, uint8_t slave_id,
                                             uint16_t finger_index, uint16_t mode,
                                             std::array<float, 4> params) {
    // The index is checked first because the joint range to guard is derived from it.
    if (auto index = check_finger_index(finger_index); !index) co_return index;
    const uint16_t first = finger_first_joint(finger_index);
    if (auto refused =
            ensure_joint_range_not_collision_active(ctx, slave_id, first, first + kJointsPerFinger);
        !refused) {
        co_return refused;
    }
    // The finger index goes into the block ahead of the mode; the thumb, having no index, passes
    // nullopt there.
    co_return co_await write_control_block(ctx, slave_id, RegAddrTalu7::FingerIndex, finger_index,
                                           mode, std::vector<float>(params.begin(), params.end()));
}

asio::awaitable<Result<void>> thumb_control(DeviceContext& ctx, uint8_t slave_id, uint16_t mode,
                                            std::array<float, 5> params) {
    if (auto refused =
            ensure_joint_range_not_collision_active(ctx, slave_id, kThumbFirstJoint, kThumbEnd);
        !refused) {
        co_return refused;
    }
    std::vector<float> device_order;
    device_order.reserve(kThumbJointCount);
    // Output slot k takes params[kThumbDeviceOrder[k]], so a table starting with 2 would send the
    // caller's third value first. Each entry must therefore be a valid index into the five params.
    for (size_t i : kThumbDeviceOrder) device_order.push_back(params[i]);
    co_return co_await write_control_block(ctx, slave_id, RegAddrTalu7::ThumbCtrlMode, std::nullopt,
                                           mode, std::move(device_order));
}

asio::awaitable<Result<void>> guarded_finger_mit(DeviceContext& ctx, uint8_t slave_id,
                                                 uint16_t finger_index, FingerMitParams params) {
    if (auto index = check_finger_index(finger_index); !index) co_return index;
    const uint16_t first = finger_first_joint(finger_index);
    // Index check, guard and write must stay in this order: the guard needs a valid range, and a
    // refusal has to return before anything is sent.
    if (auto refused = mit_group_guard(ctx, slave_id, first, first + kJointsPerFinger, params);
        !refused) {
        co_return refused;
    }
    co_return co_await finger_mit_control(ctx, slave_id, finger_index, params, LostReply::Fails);
}

asio::awaitable<Result<void>> guarded_thumb_mit(DeviceContext& ctx, uint8_t slave_id,
                                                ThumbMitParams params) {
    if (auto refused = mit_group_guard(ctx, slave_id, kThumbFirstJoint, kThumbEnd, params);
        !refused) {
        co_return refused;
    }
    co_return co_await thumb_mit_control(ctx, slave_id, params, LostReply::Fails);
}

asio::awaitable<Result<std::vector<std::string>>> get_all_motor_sns(DeviceContext& ctx,
                                                                    uint8_t slave_id) {
    std::vector<std::string> serials;
    serials.reserve(kJointCount);
    // Motors are read one after another, so a serial's position in the list is its motor number.
    for (uint16_t motor = 0; motor < kJointCount; ++motor) {
        auto serial = co_await get_motor_sn(ctx, slave_id, motor);
        // The first failed read ends the loop and drops the serials gathered so far; callers get
        // all kJointCount of them or an error.
        if (!serial) co_return fail(std::move(serial).error());
        serials.push_back(std::move(*serial));
    }
    co_return serials;
}

std::string version_text(uint16_t reg) {
    // High byte, then low byte, both in decimal without padding: 0x010A gives "1.10", not "1.1" or
    // "1.0A".
    return fmt::format("{}.{}", reg >> 8, reg & 0xFF);
}

asio::awaitable<Result<uint16_t>> get_motor_temperature(DeviceContext& ctx, uint8_t slave_id,
                                                        uint16_t joint_id) {
    if (auto joint = check_joint_id(joint_id); !joint) co_return fail(joint.error());
    // Each joint has its own register, in joint order from the base, so joint 5 is read at base +
    // 5. The addition is done in int, hence the cast back to 16 bits.
    const auto address =
        static_cast<uint16_t>(reg_number(RegAddrTalu7::MotorTemperatureBase) + joint_id);
    auto values = co_await ctx.read_input_registers(slave_id, address, 1);
    if (!values) co_return fail(std::move(values).error());
    // A read can succeed yet carry no values, and front() on an empty vector is undefined.
    if (values->empty()) {
        co_return fail(
            fmt::format("No values returned when reading register at address {} from slave {}",
                        address, slave_id));
    }
    // The register is handed back raw, with no scaling or sign conversion.
    co_return values->front();
}

}  // namespace talu7
