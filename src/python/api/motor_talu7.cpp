#include "python/api/motor_talu7.hpp"

#include <utility>

#include "orvik/api/talu7_motor.hpp"
#include "proto/orvik/reg_addr.hpp"
#include "python/api/method_shapes.hpp"
#include "python/data_classes_py.hpp"
#include "python/signed_doc.hpp"

namespace talu7::py {

namespace {

constexpr uint16_t reg(RegAddrTalu7 r) {
    return reg_number(r);
}

constexpr uint16_t kPositionMode = 0;
constexpr uint16_t kSpeedMode = 1;

// Position targets of motors 0..20 are clamped to the slave's cached limits;
// an id without a table entry would send them unclamped, so it is refused.
Result<float> clamp_position(const DeviceContext& ctx, uint8_t slave_id, uint16_t motor_id,
                             float position) {
    if (motor_id >= kJointCount) return position;
    if (auto valid = DeviceContext::check_slave_id(slave_id); !valid) return fail(valid.error());
    return clamp_to_joint_limit(ctx, slave_id, motor_id, position);
}

// One motor in one mode: registers 1000..1002 := [motor, mode, value], sent
// once after the joint's guard; a lost reply fails the command.
template <uint16_t Mode>
asio::awaitable<Result<void>> single_motor_command(CtxArg self, uint8_t slave_id, uint16_t motor_id,
                                                   float value) {
    auto guard = co_await self.lock();
    DeviceContext& ctx = self.ctx->value;
    if (auto refused =
            apply_collision_guard(ctx, GuardPolicy::Joint, slave_id, motor_id, motor_id + 1, {});
        !refused) {
        co_return refused;
    }
    if constexpr (Mode == kPositionMode) {
        auto clamped = clamp_position(ctx, slave_id, motor_id, value);
        if (!clamped) co_return fail(std::move(clamped).error());
        value = *clamped;
    }
    std::vector<uint16_t> block{motor_id, Mode, control_value(Mode, value)};
    co_return co_await ctx.write_multiple_registers_without_retry(
        slave_id, reg(RegAddrTalu7::SingleJointId), std::move(block), LostReply::Fails);
}

// All motors in one mode: registers 1010.. := [mode, value of motor 0, ...]
// for the first 21 values given (further ones are ignored), after the whole
// hand's guard; a lost reply fails the command.
template <uint16_t Mode>
asio::awaitable<Result<void>> all_motor_command(CtxArg self, uint8_t slave_id,
                                                std::vector<float> values) {
    auto guard = co_await self.lock();
    DeviceContext& ctx = self.ctx->value;
    if (auto refused = ensure_hand_not_collision_active(ctx, slave_id); !refused) co_return refused;
    if (values.size() > kJointCount) values.resize(kJointCount);
    if constexpr (Mode == kPositionMode) {
        if (!values.empty()) {
            if (auto valid = DeviceContext::check_slave_id(slave_id); !valid) co_return valid;
            values = clamp_to_joint_limits(ctx, slave_id, values);
        }
    }
    std::vector<uint16_t> block{Mode};
    block.reserve(1 + values.size());
    for (float v : values) block.push_back(control_value(Mode, v));
    co_return co_await ctx.write_multiple_registers_without_retry(
        slave_id, reg(RegAddrTalu7::MultiJointCtrlMode), std::move(block), LostReply::Fails);
}

asio::awaitable<Result<void>> talu7_set_motor_mit(CtxArg self, uint8_t slave_id, uint16_t motor_id,
                                                  float position_deg, float velocity, float current,
                                                  float kp, float kd) {
    auto guard = co_await self.lock();
    co_return co_await guarded_joint_mit(self.ctx->value, slave_id, motor_id, kp, kd, position_deg,
                                         velocity, current);
}

inline Result<uint16_t> milliamps_register(float current) {
    return float_to_i16_saturating(current);
}

asio::awaitable<Result<Talu7MotorStatusData>> talu7_get_motor_status_data(CtxArg self,
                                                                          uint8_t slave_id) {
    auto guard = co_await self.lock();
    co_return co_await read_motor_status_bulk(self.ctx->value, slave_id);
}

template <RegAddrTalu7 Base, auto One>
constexpr auto motor_block =
    read_and_convert<Read::Input, reg(Base), Registers<kJointCount>, each_value<One>, AnyLength>;

}  // namespace

void motor_methods(std::vector<CallableDef>& out) {
    // --- commands -------------------------------------------------------------------------------
    out.push_back(
        method<single_motor_command<kPositionMode>, "DeviceContext.talu7_set_motor_position",
               "slave_id", "motor_id", "position_deg">(
            signed_doc<"Set target position for a single Talu7 motor (degrees).\n\n"
                       "Args:\n"
                       "    slave_id: Slave device ID\n"
                       "    motor_id: Motor index (0~22)\n"
                       "    position_deg: Target position in degrees">));
    out.push_back(method<single_motor_command<kSpeedMode>, "DeviceContext.talu7_set_motor_velocity",
                         "slave_id", "motor_id", "velocity">(
        signed_doc<"Set target velocity for a single Talu7 motor (RPM).\n\n"
                   "Args:\n"
                   "    slave_id: Slave device ID\n"
                   "    motor_id: Motor index (0~22)\n"
                   "    velocity: Target velocity in RPM">));
    out.push_back(
        method<single_motor_command<kCurrentMode>, "DeviceContext.talu7_set_motor_current",
               "slave_id", "motor_id", "current">(
            signed_doc<"Set target current for a single Talu7 motor (mA).\n\n"
                       "Args:\n"
                       "    slave_id: Slave device ID\n"
                       "    motor_id: Motor index (0~22)\n"
                       "    current: Target current in mA">));
    out.push_back(method<talu7_set_motor_mit, "DeviceContext.talu7_set_motor_mit", "slave_id",
                         "motor_id", "position_deg", "velocity", "current", "kp", "kd">(
        signed_doc<"Full MIT mode control for a single Talu7 motor.\n"
                   "τ = Kp * (P_des - P_actual) + Kd * (V_des - V_actual) + T_ff\n\n"
                   "Args:\n"
                   "    slave_id: Slave device ID\n"
                   "    motor_id: Motor index (0~22)\n"
                   "    position_deg: Target position (degrees)\n"
                   "    velocity: Target velocity\n"
                   "    current: Feedforward current (mA)\n"
                   "    kp: Position stiffness (0~10)\n"
                   "    kd: Velocity damping (0~10)">));
    out.push_back(method<all_motor_command<kPositionMode>,
                         "DeviceContext.talu7_set_all_motor_positions", "slave_id", "positions">(
        signed_doc<"Set all Talu7 motor positions at once (degrees).\n\n"
                   "Args:\n"
                   "    slave_id: Slave device ID\n"
                   "    positions: List of 21 float positions in degrees">));
    out.push_back(method<all_motor_command<kSpeedMode>,
                         "DeviceContext.talu7_set_all_motor_velocities", "slave_id", "velocities">(
        signed_doc<"Set all Talu7 motor velocities at once (RPM).\n\n"
                   "Args:\n"
                   "    slave_id: Slave device ID\n"
                   "    velocities: List of 21 float velocities in RPM">));
    out.push_back(
        method<all_motor_command<kCurrentMode>, "DeviceContext.talu7_set_all_motor_currents",
               "slave_id", "currents">(signed_doc<"Set all Talu7 motor currents at once (mA).\n\n"
                                                  "Args:\n"
                                                  "    slave_id: Slave device ID\n"
                                                  "    currents: List of 21 float currents">));
    out.push_back(method<write_one<reg(RegAddrTalu7::CalibrationCurrent), milliamps_register>,
                         "DeviceContext.talu7_set_calibration_current", "slave_id", "current">(
        signed_doc<"Set Talu7 calibration current.">));
    out.push_back(method<write_one<reg(RegAddrTalu7::MaxContinuousCurrent), milliamps_register>,
                         "DeviceContext.talu7_set_max_continuous_current", "slave_id", "current">(
        signed_doc<"Set Talu7 max continuous current.">));
    out.push_back(method<command<reg(RegAddrTalu7::ClearMotorError), Retry::No>,
                         "DeviceContext.talu7_clear_motor_errors", "slave_id">(
        signed_doc<"Clear all Talu7 motor error states.">));

    // --- status reads ---------------------------------------------------------------------------
    out.push_back(method<motor_block<RegAddrTalu7::MotorPositionBase, centi_float>,
                         "DeviceContext.talu7_get_all_motor_positions", "slave_id">(
        signed_doc<"Read all Talu7 motor positions (degrees).\n\n"
                   "Returns:\n"
                   "    List of 21 float positions">));
    out.push_back(method<motor_block<RegAddrTalu7::MotorSpeedBase, centi_float>,
                         "DeviceContext.talu7_get_all_motor_velocities", "slave_id">(
        signed_doc<"Read all Talu7 motor velocities.\n\n"
                   "Returns:\n"
                   "    List of 21 float velocities">));
    out.push_back(method<motor_block<RegAddrTalu7::MotorCurrentBase, signed_float>,
                         "DeviceContext.talu7_get_all_motor_currents", "slave_id">(
        signed_doc<"Read all Talu7 motor currents (mA).\n\n"
                   "Returns:\n"
                   "    List of 21 float currents">));
    out.push_back(method<motor_block<RegAddrTalu7::MotorErrorCodeBase, u16_value>,
                         "DeviceContext.talu7_get_all_motor_status", "slave_id">(
        signed_doc<"Read all Talu7 motor status codes.\n\n"
                   "Returns:\n"
                   "    List of 21 u16 status codes">));
    out.push_back(method<motor_block<RegAddrTalu7::MotorErrorCodeBase, u16_value>,
                         "DeviceContext.talu7_get_all_motor_errors", "slave_id">(
        signed_doc<"Get all Talu7 motor error codes.\n\n"
                   "Returns:\n"
                   "    List of 21 u16 error codes">));
    out.push_back(method<talu7_get_motor_status_data, "DeviceContext.talu7_get_motor_status_data",
                         "slave_id">(
        signed_doc<
            "Read complete Talu7 motor status data.\n\n"
            "Returns:\n"
            "    Talu7MotorStatusData with statuses, positions, velocities, currents, errors">));
}

}  // namespace talu7::py
