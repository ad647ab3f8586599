// The bulk status read of the motors, on the device context (its lock held by
// the caller for the whole call).
#pragma once

#include <asio.hpp>
#include <cstdint>

#include "modbus/device_ctx.hpp"
#include "orvik/structs.hpp"
#include "utils/error.hpp"

namespace talu7 {

// Speeds, positions, currents and status words of all joints in one read of
// input registers 2030..2140; the record is also left in the status cache.
asio::awaitable<Result<Talu7MotorStatusData>> read_motor_status_bulk(DeviceContext& ctx,
                                                                     uint8_t slave_id);

}  // namespace talu7
