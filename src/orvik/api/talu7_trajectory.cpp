/*
 * Keeps a joint's collision mark consistent between the slave's CollisionState and the shared
 * snapshot, with a query that also expires lapsed marks and a reset for the whole slave.
 */
#include "orvik/api/talu7_trajectory.hpp"

#include "modbus/device_ctx.hpp"
#include "orvik/shared_state.hpp"

namespace talu7 {

bool is_joint_collision_active(DeviceContext& ctx, uint8_t slave_id, uint16_t joint) {
    if (!DeviceContext::is_valid_slave(slave_id) || joint >= kJointCount) return false;
    // A bad slave id or joint has returned false by now, so the arrays are indexed only in range.
    CollisionState& state = ctx.collision_state[slave_id];
    if (!state.active[joint]) return false;
    const uint32_t auto_clear_ms = ctx.collision_config[slave_id].auto_clear_time_ms;
    if (!collision_mark_lapsed(state.trigger_times[joint], auto_clear_ms, monotonic_now())) {
        return true;
    }
    state.active[joint] = false;
    state.trigger_times[joint].reset();
    // Let the current sample be judged again; the violation history stays.
    state.last_evaluated_sequence[joint] = 0;
    reset_collision_entry(*ctx.collision_snapshot, slave_id, joint);
    return false;
}

void reset_collision_state(DeviceContext& ctx, uint8_t slave_id) {
    if (!DeviceContext::is_valid_slave(slave_id)) return;
    ctx.collision_state[slave_id] = CollisionState{};
    // Cleared together with the state; otherwise the snapshot would keep entries for marks that
    // are gone.
    reset_slave_collision_entries(*ctx.collision_snapshot, slave_id);
}

}  // namespace talu7
