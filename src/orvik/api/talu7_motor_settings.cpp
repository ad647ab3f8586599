#include "orvik/api/talu7_motor_settings.hpp"

namespace talu7 {

asio::awaitable<Result<void>> set_joint_position_limits(DeviceContext& ctx, uint8_t slave_id,
                                                        uint16_t joint_id, float min_pos,
                                                        float max_pos) {
    auto written = co_await write_joint_pair<RegAddrTalu7::JointMinPositionBase,
                                             RegAddrTalu7::JointMaxPositionBase>(
        ctx, slave_id, joint_id, min_pos, max_pos);
    if (!written) co_return written;
    // The limits are written; a failed read-back only leaves the cache as it was.
    auto refreshed = co_await refresh_joint_position_limits_cache(ctx, slave_id);
    (void)refreshed;
    co_return ok();
}

}  // namespace talu7
