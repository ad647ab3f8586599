// The hand's settings as device operations: switches, one-shot commands and
// zero offsets, bus settings and slave id, protection currents and limits,
// system status. Each row binds one register operation: its shape, register,
// codec and retry (register_ops.hpp); the few operations of more than one
// step are functions. All take the device context, its lock held by the
// caller for the whole call, and a slave id.
#pragma once

#include <asio.hpp>
#include <cstdint>

#include "modbus/device_ctx.hpp"
#include "orvik/api/register_ops.hpp"
#include "orvik/api/talu7_motor_limits.hpp"
#include "proto/orvik/reg_addr.hpp"
#include "utils/error.hpp"

namespace talu7 {

// --- switches: 1 or 0 written once; read with retry, any nonzero value is on -----------------

template <RegAddrTalu7 R>
inline constexpr auto set_switch = write_one<R, bool_register>;
template <RegAddrTalu7 R>
inline constexpr auto get_switch =
    read_and_convert<Read::HoldingRegister, R, Registers<1>, first_value<nonzero>, AtLeast<1>>;

inline constexpr auto set_teaching_mode = set_switch<RegAddrTalu7::TeachingMode>;
inline constexpr auto get_teaching_mode = get_switch<RegAddrTalu7::TeachingMode>;
inline constexpr auto set_touch_screen = set_switch<RegAddrTalu7::TouchScreenSwitch>;
inline constexpr auto get_touch_screen = get_switch<RegAddrTalu7::TouchScreenSwitch>;
inline constexpr auto set_buzzer_switch = set_switch<RegAddrTalu7::BuzzerSwitch>;
inline constexpr auto get_buzzer_switch = get_switch<RegAddrTalu7::BuzzerSwitch>;
inline constexpr auto set_vibration_switch = set_switch<RegAddrTalu7::VibrationSwitch>;
inline constexpr auto get_vibration_switch = get_switch<RegAddrTalu7::VibrationSwitch>;
inline constexpr auto set_software_e_stop = set_switch<RegAddrTalu7::SoftwareEStop>;
inline constexpr auto get_software_e_stop = get_switch<RegAddrTalu7::SoftwareEStop>;
inline constexpr auto set_use_broadcast_id = set_switch<RegAddrTalu7::UseBroadcastId>;
inline constexpr auto get_use_broadcast_id = get_switch<RegAddrTalu7::UseBroadcastId>;
inline constexpr auto set_auto_calibration = set_switch<RegAddrTalu7::AutoCalibration>;
inline constexpr auto get_auto_calibration = get_switch<RegAddrTalu7::AutoCalibration>;
inline constexpr auto set_auto_clear_motor_error = set_switch<RegAddrTalu7::AutoClearMotorError>;
inline constexpr auto get_auto_clear_motor_error = get_switch<RegAddrTalu7::AutoClearMotorError>;

// --- one-shot commands and zero offsets --------------------------------------------------------

inline constexpr auto factory_reset = command<RegAddrTalu7::FactoryReset, Retry::No>;
inline constexpr auto reboot = command<RegAddrTalu7::SoftwareReboot, Retry::No>;
inline constexpr auto manual_calibration = command<RegAddrTalu7::ManualCalibration, Retry::No>;
inline constexpr auto reset_finger_defaults = command<RegAddrTalu7::ResetFingerDefaults, Retry::No>;
inline constexpr auto set_current_position_as_zero =
    command<RegAddrTalu7::SetCurrentPositionAsZero, Retry::Yes>;
// Offsets in degrees (x 100) of motors 0 .. n-1, 1 to 21 of them, written with retry.
inline constexpr auto set_zero_position =
    guarded_block_write<RegAddrTalu7::MotorZeroOffsetBase, float_to_centi_i16_saturating,
                        GuardPolicy::None,
                        Length<1, kJointCount,
                               "offsets_deg length must be between 1 and 21 (matching the hand "
                               "SKU DOF count)">,
                        Retry::Yes>;
inline constexpr auto get_zero_position =
    read_and_convert<Read::Holding, RegAddrTalu7::MotorZeroOffsetBase, Registers<kJointCount>,
                     each_value<centi_float>, AnyLength>;

// --- bus settings and slave id -----------------------------------------------------------------

inline constexpr auto get_rs485_baudrate =
    read_and_convert<Read::HoldingRegister, RegAddrTalu7::Rs485Baudrate, Registers<1>,
                     first_value<rs485_baudrate_from_code>, AtLeast<1>>;
inline constexpr auto set_rs485_baudrate = write_one<RegAddrTalu7::Rs485Baudrate, rs485_code>;
inline constexpr auto get_canfd_baudrate =
    read_and_convert<Read::HoldingRegister, RegAddrTalu7::CanFdBaudrate, Registers<1>,
                     first_value<canfd_baudrate_from_code>, AtLeast<1>>;
inline constexpr auto set_canfd_baudrate = write_one<RegAddrTalu7::CanFdBaudrate, canfd_code>;
// The slave id the hand keeps (the low byte of its register); a change is the
// hand's alone: the context goes on addressing whatever id each call names.
inline constexpr auto get_device_slave_id =
    read_and_convert<Read::HoldingRegister, RegAddrTalu7::SlaveId, Registers<1>,
                     first_value<low_byte>, AtLeast<1>>;
inline constexpr auto set_device_slave_id = write_one<RegAddrTalu7::SlaveId, u8_register>;

// --- protection currents and limits ------------------------------------------------------------

inline constexpr auto set_global_protect_current =
    write_one<RegAddrTalu7::GlobalProtectCurrent, protect_current_register>;
inline constexpr auto set_joint_protect_current =
    write_joint_one<RegAddrTalu7::JointProtectCurrentBase, protect_current_register>;
inline constexpr auto get_global_protect_current =
    read_and_convert<Read::HoldingOnce, RegAddrTalu7::GlobalProtectCurrent, Registers<1>,
                     first_value<unsigned_float>, AtLeast<1>>;
inline constexpr auto get_all_joint_protect_currents =
    read_and_convert<Read::HoldingOnce, RegAddrTalu7::JointProtectCurrentBase,
                     Registers<kJointCount>, each_value<unsigned_float>, AnyLength>;
// (lower, upper) speed limits in rpm, each list as long as its reply.
inline constexpr auto get_all_joint_speed_limits =
    read_pair_and_convert<Read::HoldingOnce, RegAddrTalu7::JointMinSpeedBase,
                          RegAddrTalu7::JointMaxSpeedBase, Registers<kJointCount>,
                          each_value<centi_float>>;
inline constexpr auto set_joint_speed_limits =
    write_joint_pair<RegAddrTalu7::JointMinSpeedBase, RegAddrTalu7::JointMaxSpeedBase>;
// Writes the pair, then reads every limit back into the slave's limit cache;
// a failed read-back only leaves the cache as it was.
asio::awaitable<Result<void>> set_joint_position_limits(DeviceContext& ctx, uint8_t slave_id,
                                                        uint16_t joint_id, float min_pos,
                                                        float max_pos);
inline constexpr auto get_max_continuous_current =
    read_and_convert<Read::HoldingRegister, RegAddrTalu7::MaxContinuousCurrent, Registers<1>,
                     first_value<signed_float>, AtLeast<1>>;

// --- system status: input registers, one attempt -----------------------------------------------

inline constexpr auto get_system_status =
    read_and_convert<Read::Input, RegAddrTalu7::SystemStatus, Registers<5>,
                     system_status_from_registers, AtLeast<5>,
                     "CommError: Failed to read system status">;
template <RegAddrTalu7 R>
inline constexpr auto get_input_register =
    read_and_convert<Read::Input, R, Registers<1>, first_value<u16_value>, AtLeast<1>>;
inline constexpr auto get_system_current = get_input_register<RegAddrTalu7::SystemCurrent>;
inline constexpr auto get_system_voltage = get_input_register<RegAddrTalu7::SystemVoltage>;
inline constexpr auto get_system_power = get_input_register<RegAddrTalu7::SystemPower>;
inline constexpr auto get_system_temperature = get_input_register<RegAddrTalu7::SystemTemperature>;
// Bit i set: motor i is online.
inline constexpr auto get_motor_online_status =
    read_and_convert<Read::Input, RegAddrTalu7::MotorOnlineBase, Registers<2>, u32_low_high,
                     AtLeast<2>>;

}  // namespace talu7
