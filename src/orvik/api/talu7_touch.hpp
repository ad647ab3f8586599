// Touch sensing: the 11 touch modules of the hand, served by Pressure modules
// (registers 4000..4700, part of the hand's register map) or Matrix modules
// (registers 5003..5910, addressed by number). Routed operations use the Matrix
// registers when the slave's cached touch vendor is Matrix and the Pressure
// registers otherwise.
//
// Every operation takes the device context (its lock held by the caller) and a
// slave id 0..247 (the summary read and the Matrix block operations, which
// keep nothing per slave, pass any id to the link); module ids run 0..10. A
// Matrix module's point count comes from the device: a count of 0 reads
// nothing, and a count beyond the module's 60-register slot is never used to
// size a read. Checks run in this order: module
// id, slave id, vendor requirement, command value; caches change only after
// the register operation succeeded.
#pragma once

#include <array>
#include <asio.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "modbus/device_ctx.hpp"
#include "orvik/structs.hpp"
#include "proto/orvik/enums.hpp"
#include "utils/error.hpp"

namespace talu7 {

inline constexpr const char* kTouchTarget = "dn_talu7_sdk::orvik::api::talu7_touch";

inline constexpr uint16_t kMatrixSlotSize = 60;  // data registers per Matrix module slot

// Pressure data arrays: input-register address and length per module.
extern const std::array<uint16_t, kTouchModuleCount> kPressureArrayAddresses;
extern const std::array<uint16_t, kTouchModuleCount> kPressureArrayLengths;

template <class T>
using TouchResult = asio::awaitable<Result<T>>;

// --- all modules -----------------------------------------------------------------------
TouchResult<void> set_all_touch_modules_enabled(DeviceContext& ctx, uint8_t slave_id,
                                                uint16_t bits);
TouchResult<uint16_t> get_all_touch_modules_enabled(DeviceContext& ctx, uint8_t slave_id);
TouchResult<void> calibrate_touch_zero(DeviceContext& ctx, uint8_t slave_id);
TouchResult<void> calibrate_pressure_touch_zero(DeviceContext& ctx, uint8_t slave_id);
TouchResult<void> set_pressure_touch_force_tare(DeviceContext& ctx, uint8_t slave_id,
                                                PressureTouchForceTareCommand command);
TouchResult<void> set_touch_data_type(DeviceContext& ctx, uint8_t slave_id,
                                      TouchDataMode data_type);
TouchResult<TouchDataMode> get_touch_data_type(DeviceContext& ctx, uint8_t slave_id);
TouchResult<void> set_touch_module_value_type(DeviceContext& ctx, uint8_t slave_id,
                                              TouchModuleValueType data_type);
TouchResult<TouchModuleValueType> get_touch_module_value_type(DeviceContext& ctx, uint8_t slave_id);
TouchResult<std::vector<uint16_t>> get_touch_summary(DeviceContext& ctx, uint8_t slave_id);
// The summary and all 11 module arrays; failed module reads become zeros.
TouchResult<Talu7TouchData> get_all_touch_data(DeviceContext& ctx, uint8_t slave_id);

TouchResult<void> set_matrix_touch_output_mode(DeviceContext& ctx, uint8_t slave_id,
                                               MatrixTouchOutputMode mode);
// true: force output.
TouchResult<bool> get_matrix_touch_output_mode(DeviceContext& ctx, uint8_t slave_id);
TouchResult<void> set_matrix_touch_tare(DeviceContext& ctx, uint8_t slave_id,
                                        MatrixTouchTareCommand command);
TouchResult<MatrixTouchTareStatus> get_matrix_touch_tare_status(DeviceContext& ctx,
                                                                uint8_t slave_id);
TouchResult<std::vector<MatrixTouchTareStatus>> get_all_matrix_touch_module_tare_statuses(
    DeviceContext& ctx, uint8_t slave_id);
TouchResult<void> restart_matrix_touch_modules(DeviceContext& ctx, uint8_t slave_id);
TouchResult<std::vector<uint16_t>> get_all_matrix_touch_module_point_counts(DeviceContext& ctx,
                                                                            uint8_t slave_id);
TouchResult<std::vector<std::string>> get_all_matrix_touch_module_serial_numbers(DeviceContext& ctx,
                                                                                 uint8_t slave_id);

// --- one module ------------------------------------------------------------------------
TouchResult<void> set_touch_module_enabled(DeviceContext& ctx, uint8_t slave_id, uint8_t module_id,
                                           bool enabled);
TouchResult<bool> get_touch_module_enabled(DeviceContext& ctx, uint8_t slave_id, uint8_t module_id);
TouchResult<void> calibrate_touch_zero_single(DeviceContext& ctx, uint8_t slave_id,
                                              uint8_t module_id);
TouchResult<void> calibrate_pressure_touch_module_zero(DeviceContext& ctx, uint8_t slave_id,
                                                       uint8_t module_id);
TouchResult<void> set_pressure_touch_module_force_tare(DeviceContext& ctx, uint8_t slave_id,
                                                       uint8_t module_id,
                                                       PressureTouchForceTareCommand command);
TouchResult<std::vector<uint16_t>> get_touch_module_data(DeviceContext& ctx, uint8_t slave_id,
                                                         uint8_t module_id);
TouchResult<std::string> get_matrix_touch_module_serial_number(DeviceContext& ctx, uint8_t slave_id,
                                                               uint8_t module_id);
TouchResult<void> restart_matrix_touch_module(DeviceContext& ctx, uint8_t slave_id,
                                              uint8_t module_id);
TouchResult<uint16_t> get_matrix_touch_module_point_count(DeviceContext& ctx, uint8_t slave_id,
                                                          uint8_t module_id);
TouchResult<void> set_matrix_touch_module_output_mode(DeviceContext& ctx, uint8_t slave_id,
                                                      uint8_t module_id,
                                                      MatrixTouchOutputMode mode);
TouchResult<MatrixTouchOutputMode> get_matrix_touch_module_output_mode(DeviceContext& ctx,
                                                                       uint8_t slave_id,
                                                                       uint8_t module_id);
TouchResult<void> set_matrix_touch_module_tare(DeviceContext& ctx, uint8_t slave_id,
                                               uint8_t module_id, MatrixTouchTareCommand command);
TouchResult<MatrixTouchTareStatus> get_matrix_touch_module_tare_status(DeviceContext& ctx,
                                                                       uint8_t slave_id,
                                                                       uint8_t module_id);

}  // namespace talu7
