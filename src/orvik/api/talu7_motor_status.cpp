/*
 * Reads the speeds, positions, currents and status words of all 21 motors in one request and
 * stores them in the context's status cache. The request runs from the speed block to the end of
 * the error code block, and status_block cuts each block out of the reply by its register address.
 * The cache is updated here only after a full reply; a failed or short read returns an error
 * first.
 */
#include "orvik/api/talu7_motor_status.hpp"

#include <fmt/format.h>

#include <span>

#include "orvik/api/talu7_motor_conversions.hpp"
#include "proto/orvik/reg_addr.hpp"

namespace talu7 {

namespace {

constexpr uint16_t kStatusWindowStart = reg_number(RegAddrTalu7::MotorSpeedBase);
// The speed block must have the lowest address of the four and the error code block the highest,
// or status_block would reach outside the window.
constexpr uint16_t kStatusWindowCount =
    reg_number(RegAddrTalu7::MotorErrorCodeBase) + kJointCount - kStatusWindowStart;

// The joint block of the status window that starts at register `base`.
std::span<const uint16_t> status_block(std::span<const uint16_t> window, RegAddrTalu7 base) {
    return window.subspan(reg_number(base) - kStatusWindowStart, kJointCount);
}

}  // namespace

asio::awaitable<Result<Talu7MotorStatusData>> read_motor_status_bulk(DeviceContext& ctx,
                                                                     uint8_t slave_id) {
    auto read = co_await ctx.read_input_registers(slave_id, kStatusWindowStart, kStatusWindowCount);
    if (!read) {
        co_return fail(Error("CommError: Failed to perform bulk read for motor status",
                             std::move(read).error()));
    }
    const std::span<const uint16_t> window(*read);
    // This check keeps each subspan below in range; surplus registers are ignored.
    if (window.size() < kStatusWindowCount) {
        co_return fail(
            fmt::format("CommError: Bulk read returned insufficient data, expected {}, got {}",
                        kStatusWindowCount, window.size()));
    }
    Talu7MotorStatusData status;
    status.velocities = centi_i16s_to_floats(status_block(window, RegAddrTalu7::MotorSpeedBase));
    status.positions = centi_i16s_to_floats(status_block(window, RegAddrTalu7::MotorPositionBase));
    status.currents = i16s_to_floats(status_block(window, RegAddrTalu7::MotorCurrentBase));
    const auto words = status_block(window, RegAddrTalu7::MotorErrorCodeBase);
    // The hand has one status word per motor; it serves as both fields.
    status.statuses.assign(words.begin(), words.end());
    status.errors = status.statuses;
    ctx.update_motor_status_cache(slave_id, status);
    co_return status;
}

}  // namespace talu7
