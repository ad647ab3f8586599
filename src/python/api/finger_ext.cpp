#include "python/api/finger_ext.hpp"

#include <fmt/format.h>

#include <array>
#include <string>
#include <utility>

#include "orvik/api/talu7_motor.hpp"
#include "orvik/hand_layout.hpp"
#include "proto/orvik/reg_addr.hpp"
#include "python/api/method_shapes.hpp"
#include "python/signed_doc.hpp"

namespace talu7::py {

namespace {

constexpr uint16_t reg(RegAddrTalu7 r) {
    return reg_number(r);
}

template <class T>
using Checked = Result<asio::awaitable<Result<T>>>;

constexpr uint16_t kThumbEnd = kThumbFirstJoint + kThumbJointCount;

// ---------------------------------------------------------------------------
// Finger and thumb commands: one block written once after the group's guard;
// a lost reply fails them. The lists' lengths are checked at the call.

asio::awaitable<Result<void>> finger_control(CtxArg self, uint8_t slave_id, uint16_t finger_index,
                                             uint16_t mode, std::array<float, 4> params) {
    auto guard = co_await self.lock();
    DeviceContext& ctx = self.ctx->value;
    if (auto index = check_finger_index(finger_index); !index) co_return index;
    const uint16_t first = finger_first_joint(finger_index);
    if (auto refused =
            ensure_joint_range_not_collision_active(ctx, slave_id, first, first + kJointsPerFinger);
        !refused) {
        co_return refused;
    }
    std::vector<uint16_t> block{finger_index, mode};
    for (float p : params) block.push_back(control_value(mode, p));
    co_return co_await ctx.write_multiple_registers_without_retry(
        slave_id, reg(RegAddrTalu7::FingerIndex), std::move(block), LostReply::Fails);
}

Checked<void> talu7_finger_control(CtxArg self, uint8_t slave_id, uint16_t finger_index,
                                   uint16_t mode, std::vector<float> params) {
    auto four = exactly<4>("params", params);
    if (!four) return fail(std::move(four).error());
    return finger_control(std::move(self), slave_id, finger_index, mode, *four);
}

asio::awaitable<Result<void>> thumb_control(CtxArg self, uint8_t slave_id, uint16_t mode,
                                            std::array<float, 5> params) {
    auto guard = co_await self.lock();
    DeviceContext& ctx = self.ctx->value;
    if (auto refused =
            ensure_joint_range_not_collision_active(ctx, slave_id, kThumbFirstJoint, kThumbEnd);
        !refused) {
        co_return refused;
    }
    std::vector<uint16_t> block{mode};
    for (size_t i : kThumbDeviceOrder) block.push_back(control_value(mode, params[i]));
    co_return co_await ctx.write_multiple_registers_without_retry(
        slave_id, reg(RegAddrTalu7::ThumbCtrlMode), std::move(block), LostReply::Fails);
}

Checked<void> talu7_thumb_control(CtxArg self, uint8_t slave_id, uint16_t mode,
                                  std::vector<float> params) {
    auto five = exactly<5>("params", params);
    if (!five) return fail(std::move(five).error());
    return thumb_control(std::move(self), slave_id, mode, *five);
}

// MIT groups skip the guard when every kp, kd and torque is negligible.
Result<void> mit_group_guard(DeviceContext& ctx, uint8_t slave_id, uint16_t first, uint16_t end,
                             std::span<const float> params) {
    if (mit_gains_negligible(params)) return ok();
    return ensure_joint_range_not_collision_active(ctx, slave_id, first, end);
}

asio::awaitable<Result<void>> finger_mit(CtxArg self, uint8_t slave_id, uint16_t finger_index,
                                         FingerMitParams params) {
    auto guard = co_await self.lock();
    DeviceContext& ctx = self.ctx->value;
    if (auto index = check_finger_index(finger_index); !index) co_return index;
    const uint16_t first = finger_first_joint(finger_index);
    if (auto refused = mit_group_guard(ctx, slave_id, first, first + kJointsPerFinger, params);
        !refused) {
        co_return refused;
    }
    co_return co_await finger_mit_control(ctx, slave_id, finger_index, params, LostReply::Fails);
}

Checked<void> talu7_finger_mit_control(CtxArg self, uint8_t slave_id, uint16_t finger_index,
                                       std::vector<float> params) {
    auto twenty = exactly<20>("params", params);
    if (!twenty) return fail(std::move(twenty).error());
    return finger_mit(std::move(self), slave_id, finger_index, *twenty);
}

asio::awaitable<Result<void>> thumb_mit(CtxArg self, uint8_t slave_id, ThumbMitParams params) {
    auto guard = co_await self.lock();
    DeviceContext& ctx = self.ctx->value;
    if (auto refused = mit_group_guard(ctx, slave_id, kThumbFirstJoint, kThumbEnd, params);
        !refused) {
        co_return refused;
    }
    co_return co_await thumb_mit_control(ctx, slave_id, params, LostReply::Fails);
}

Checked<void> talu7_thumb_mit_control(CtxArg self, uint8_t slave_id, std::vector<float> params) {
    auto twenty_five = exactly<25>("params", params);
    if (!twenty_five) return fail(std::move(twenty_five).error());
    return thumb_mit(std::move(self), slave_id, *twenty_five);
}

// ---------------------------------------------------------------------------
// Motor identity and temperatures.

asio::awaitable<Result<std::string>> talu7_get_motor_sn(CtxArg self, uint8_t slave_id,
                                                        uint16_t motor_id) {
    auto guard = co_await self.lock();
    co_return co_await get_motor_sn(self.ctx->value, slave_id, motor_id);
}

// Motor 0 to 20 in turn; the first failure ends the call and drops the rest.
asio::awaitable<Result<std::vector<std::string>>> talu7_get_all_motor_sns(CtxArg self,
                                                                          uint8_t slave_id) {
    auto guard = co_await self.lock();
    std::vector<std::string> serials;
    serials.reserve(kJointCount);
    for (uint16_t motor = 0; motor < kJointCount; ++motor) {
        auto serial = co_await get_motor_sn(self.ctx->value, slave_id, motor);
        if (!serial) co_return fail(std::move(serial).error());
        serials.push_back(std::move(*serial));
    }
    co_return serials;
}

// High byte major, low byte minor: 0x0312 reads "3.18".
std::string version_text(uint16_t reg) {
    return fmt::format("{}.{}", reg >> 8, reg & 0xFF);
}

asio::awaitable<Result<uint16_t>> talu7_get_motor_temperature(CtxArg self, uint8_t slave_id,
                                                              uint16_t joint_id) {
    auto guard = co_await self.lock();
    if (auto joint = check_joint_id(joint_id); !joint) co_return fail(joint.error());
    const auto address = static_cast<uint16_t>(reg(RegAddrTalu7::MotorTemperatureBase) + joint_id);
    auto values = co_await self.ctx->value.read_input_registers(slave_id, address, 1);
    if (!values) co_return fail(std::move(values).error());
    if (values->empty()) {
        co_return fail(
            fmt::format("No values returned when reading register at address {} from slave {}",
                        address, slave_id));
    }
    co_return values->front();
}

}  // namespace

#define T7_MIT_USAGE                                                            \
    "\n\nRecommended usage per joint:\n"                                        \
    "    Speed control: set kp=0, use kd with target vel, and keep tau_ff=0.\n" \
    "    Position control: use kp and kd, set vel=0, and keep tau_ff=0.\n"      \
    "    Current control: set kp=0 and kd=0, then use tau_ff as target current."

void finger_methods(std::vector<CallableDef>& out) {
    out.push_back(method<talu7_finger_control, "DeviceContext.talu7_finger_control", "slave_id",
                         "finger_index", "mode", "params">(
        signed_doc<" Four-finger control (index/middle/ring/pinky).\n\n"
                   "Args:\n"
                   "    finger_index: 1=index, 2=middle, 3=ring, 4=pinky\n"
                   "    mode: ControlMode (0=Position, 1=Speed, 2=Current)\n"
                   "    params: [Abd_MCP, MCP, PIP, DIP] — 4 float values (degrees/rpm/mA)">));
    out.push_back(method<talu7_thumb_control, "DeviceContext.talu7_thumb_control", "slave_id",
                         "mode", "params">(
        signed_doc<" Thumb control.\n\n"
                   "Args:\n"
                   "    mode: ControlMode (0=Position, 1=Speed, 2=Current)\n"
                   "    params: [CMC_rotation, MCP, IP, CMC_abd, CMC_flex] — 5 float values "
                   "(degrees/rpm/mA)">));
    out.push_back(method<talu7_finger_mit_control, "DeviceContext.talu7_finger_mit_control",
                         "slave_id", "finger_index", "params">(
        signed_doc<" Four-finger MIT control.\n\n"
                   "Args:\n"
                   "    finger_index: 1=index, 2=middle, 3=ring, 4=pinky\n"
                   "    params: 4 joints × 5 MIT params = 20 float "
                   "values" T7_MIT_USAGE>));
    out.push_back(method<talu7_thumb_mit_control, "DeviceContext.talu7_thumb_mit_control",
                         "slave_id", "params">(
        signed_doc<" Thumb MIT control.\n\n"
                   "Args:\n"
                   "    params: 5 joints × 5 MIT params = 25 float values" T7_MIT_USAGE>));

    out.push_back(
        method<talu7_get_motor_sn, "DeviceContext.talu7_get_motor_sn", "slave_id", "motor_id">(
            signed_doc<" Read a motor's serial number string.\n\nArgs:\n    motor_id: 0~20">));
    out.push_back(
        method<talu7_get_all_motor_sns, "DeviceContext.talu7_get_all_motor_sns", "slave_id">(
            signed_doc<" Read all 21 motor serial numbers.">));
    out.push_back(
        method<read_and_convert<Read::Input, reg(RegAddrTalu7::MotorFwVersionBase),
                                Registers<kJointCount>, each_value<version_text>, AnyLength>,
               "DeviceContext.talu7_get_motor_fw_versions", "slave_id">(
            signed_doc<" Read all 21 motor firmware versions.">));
    out.push_back(
        method<talu7_get_motor_temperature, "DeviceContext.talu7_get_motor_temperature", "slave_id",
               "joint_id">(signed_doc<" Read a single motor's temperature (°C).">));
    out.push_back(method<read_and_convert<Read::Input, reg(RegAddrTalu7::MotorTemperatureBase),
                                          Registers<kJointCount>, each_value<u16_value>, AnyLength>,
                         "DeviceContext.talu7_get_all_motor_temperatures", "slave_id">(
        signed_doc<" Read all 21 motor temperatures (°C).">));
}

#undef T7_MIT_USAGE

}  // namespace talu7::py
