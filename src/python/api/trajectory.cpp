#include "python/api/trajectory.hpp"

#include <utility>

#include "orvik/api/talu7_teach.hpp"
#include "orvik/api/talu7_trajectory.hpp"
#include "orvik/shared_state.hpp"
#include "python/context_lock.hpp"
#include "python/data_classes_py.hpp"
#include "python/py_device.hpp"

namespace talu7::py {

namespace {

// ---------------------------------------------------------------------------
// Teach, replay and admittance: the run holds the context lock throughout.

asio::awaitable<Result<std::vector<float>>> talu7_teach_joint(CtxArg self, uint8_t slave_id,
                                                              uint16_t joint_id, float dt,
                                                              float duration) {
    auto guard = co_await self.lock();
    co_return co_await teach_joint(self.ctx->value, slave_id, joint_id, dt, duration);
}

asio::awaitable<Result<std::vector<std::vector<float>>>> talu7_teach_hand(CtxArg self,
                                                                          uint8_t slave_id,
                                                                          float dt,
                                                                          float duration) {
    auto guard = co_await self.lock();
    co_return co_await teach_hand(self.ctx->value, slave_id, dt, duration);
}

asio::awaitable<Result<void>> talu7_replay_joint(CtxArg self, uint8_t slave_id, uint16_t joint_id,
                                                 std::vector<float> positions, float dt, float kp,
                                                 float kd) {
    auto guard = co_await self.lock();
    co_return co_await replay_joint(self.ctx->value, slave_id, joint_id, std::move(positions), dt,
                                    kp, kd);
}

asio::awaitable<Result<void>> talu7_replay_hand(CtxArg self, uint8_t slave_id,
                                                std::vector<std::vector<float>> trajectory,
                                                float dt, float kp, float kd) {
    auto guard = co_await self.lock();
    co_return co_await replay_hand(self.ctx->value, slave_id, std::move(trajectory), dt, kp, kd);
}

// Reserved entry points: they fail once the context is theirs, whatever the arguments.
asio::awaitable<Result<void>> admittance_unavailable(CtxArg self) {
    auto guard = co_await self.lock();
    co_return fail("Admittance control requires tactile sensor integration (not yet implemented)");
}

asio::awaitable<Result<void>> talu7_admittance_joint(CtxArg self, uint8_t /*slave_id*/,
                                                     uint16_t /*joint_id*/,
                                                     float /*equilibrium_pos*/, float /*mass*/,
                                                     float /*damping*/, float /*stiffness*/,
                                                     float /*dt*/, float /*duration*/) {
    return admittance_unavailable(std::move(self));
}

asio::awaitable<Result<void>> talu7_admittance_hand(CtxArg self, uint8_t /*slave_id*/,
                                                    std::vector<float> /*equilibrium_positions*/,
                                                    std::vector<float> /*mass*/,
                                                    std::vector<float> /*damping*/,
                                                    std::vector<float> /*stiffness*/, float /*dt*/,
                                                    float /*duration*/) {
    return admittance_unavailable(std::move(self));
}

// ---------------------------------------------------------------------------
// Collision protection. Set, get and reset wait for the context on the
// calling thread, without the interpreter lock; the two queries read the
// object's own snapshot handles and never touch the context lock.

Result<void> talu7_set_collision_protection_config(CtxArg self, uint8_t slave_id,
                                                   CollisionProtectionConfig config) {
    return with_context_blocking(
        self, "talu7_set_collision_protection_config", [&](DeviceContext& ctx) -> Result<void> {
            if (!DeviceContext::is_valid_slave(slave_id)) return ok();
            ctx.collision_config[slave_id] = config;
            set_auto_clear_time_ms(*ctx.auto_clear_table, slave_id, config.auto_clear_time_ms);
            if (!config.enable) reset_collision_state(ctx, slave_id);
            return ok();
        });
}

Result<CollisionProtectionConfig> talu7_get_collision_protection_config(CtxArg self,
                                                                        uint8_t slave_id) {
    return with_context_blocking(self, "talu7_get_collision_protection_config",
                                 [&](DeviceContext& ctx) -> Result<CollisionProtectionConfig> {
                                     if (!DeviceContext::is_valid_slave(slave_id))
                                         return CollisionProtectionConfig{};
                                     return ctx.collision_config[slave_id];
                                 });
}

Result<void> talu7_reset_collision_state(CtxArg self, uint8_t slave_id) {
    return with_context_blocking(self, "talu7_reset_collision_state",
                                 [&](DeviceContext& ctx) -> Result<void> {
                                     reset_collision_state(ctx, slave_id);
                                     return ok();
                                 });
}

bool talu7_is_collision_active(CtxArg self, uint8_t slave_id, uint16_t joint_id) {
    return read_collision_active(*self.collision_snapshot, *self.auto_clear_times, slave_id,
                                 joint_id);
}

std::vector<bool> talu7_get_all_collision_active(CtxArg self, uint8_t slave_id) {
    const auto flags =
        read_all_collision_active(*self.collision_snapshot, *self.auto_clear_times, slave_id);
    return std::vector<bool>(flags.begin(), flags.end());
}

void collision_methods(std::vector<CallableDef>& out) {
    out.push_back(
        method<talu7_set_collision_protection_config,
               "DeviceContext.talu7_set_collision_protection_config", "slave_id", "config">(
            "talu7_set_collision_protection_config($self, slave_id, config)\n--\n\n"
            "Configure collision and stall protection for a specific device."));
    out.push_back(method<talu7_get_collision_protection_config,
                         "DeviceContext.talu7_get_collision_protection_config", "slave_id">(
        "talu7_get_collision_protection_config($self, slave_id)\n--\n\n"
        "Get collision and stall protection configuration for a specific device."));
    out.push_back(
        method<talu7_is_collision_active, "DeviceContext.talu7_is_collision_active", "slave_id",
               "joint_id">("talu7_is_collision_active($self, slave_id, joint_id)\n--\n\n"
                           "Check if a specific joint has an active collision/stall state.\n\n"
                           "This is a synchronous read from the shared collision snapshot."));
    out.push_back(method<talu7_get_all_collision_active,
                         "DeviceContext.talu7_get_all_collision_active", "slave_id">(
        "talu7_get_all_collision_active($self, slave_id)\n--\n\n"
        "Get the collision/stall active state for all 21 joints in a single call.\n"
        "Returns a list of 21 booleans.\n\n"
        "This is a synchronous read from the shared collision snapshot."));
    out.push_back(
        method<talu7_reset_collision_state, "DeviceContext.talu7_reset_collision_state",
               "slave_id">("talu7_reset_collision_state($self, slave_id)\n--\n\n"
                           "Reset the collision/stall state for all joints of a specific device."));
}

void teach_methods(std::vector<CallableDef>& out) {
    out.push_back(
        method<talu7_teach_joint, "DeviceContext.talu7_teach_joint", "slave_id", "joint_id", "dt",
               "duration">("talu7_teach_joint($self, slave_id, joint_id, dt, duration)\n--\n\n"
                           "Enter teaching (backdrive) mode for a single joint.\n\n"
                           "Sets Kp=0, Kd=0, τ_ff=0 for free manual movement.\n"
                           "Records joint position at each dt interval.\n\n"
                           "Args:\n"
                           "    slave_id: Slave device ID\n"
                           "    joint_id: Joint index (0-based)\n"
                           "    dt: Recording interval in seconds\n"
                           "    duration: Total recording time in seconds\n\n"
                           "Returns:\n"
                           "    List of recorded positions (one per dt sample)"));
    out.push_back(
        method<talu7_teach_hand, "DeviceContext.talu7_teach_hand", "slave_id", "dt", "duration">(
            "talu7_teach_hand($self, slave_id, dt, duration)\n--\n\n"
            "Enter teaching (backdrive) mode for all joints.\n\n"
            "Sets Kp=0, Kd=0, τ_ff=0 on all joints for free manual movement.\n"
            "Records all joint positions at each dt interval.\n\n"
            "Args:\n"
            "    slave_id: Slave device ID\n"
            "    dt: Recording interval in seconds\n"
            "    duration: Total recording time in seconds\n\n"
            "Returns:\n"
            "    List of position arrays (each of length = joint count)"));
    out.push_back(method<talu7_replay_joint, "DeviceContext.talu7_replay_joint", "slave_id",
                         "joint_id", "positions", "dt", "kp", "kd">(
        "talu7_replay_joint($self, slave_id, joint_id, positions, dt, kp, kd)\n--\n\n"
        "Replay a recorded single-joint trajectory.\n\n"
        "Args:\n"
        "    slave_id: Slave device ID\n"
        "    joint_id: Joint index (0-based)\n"
        "    positions: List of recorded positions\n"
        "    dt: Playback interval in seconds\n"
        "    kp: Position gain\n"
        "    kd: Velocity damping gain"));
    out.push_back(
        method<talu7_replay_hand, "DeviceContext.talu7_replay_hand", "slave_id", "trajectory", "dt",
               "kp", "kd">("talu7_replay_hand($self, slave_id, trajectory, dt, kp, kd)\n--\n\n"
                           "Replay a recorded full-hand trajectory.\n\n"
                           "Args:\n"
                           "    slave_id: Slave device ID\n"
                           "    trajectory: List of position arrays\n"
                           "    dt: Playback interval in seconds\n"
                           "    kp: Position gain\n"
                           "    kd: Velocity damping gain"));
    out.push_back(
        method<talu7_admittance_joint, "DeviceContext.talu7_admittance_joint", "slave_id",
               "joint_id", "equilibrium_pos", "mass", "damping", "stiffness", "dt", "duration">(
            "talu7_admittance_joint($self, slave_id, joint_id, equilibrium_pos, mass, damping, "
            "stiffness, dt, duration)\n--\n\n"
            "[RESERVED] Single joint admittance control.\n\n"
            "Requires tactile sensor integration (not yet implemented)."));
    out.push_back(method<talu7_admittance_hand, "DeviceContext.talu7_admittance_hand", "slave_id",
                         "equilibrium_positions", "mass", "damping", "stiffness", "dt", "duration">(
        "talu7_admittance_hand($self, slave_id, equilibrium_positions, mass, damping, stiffness, "
        "dt, duration)\n--\n\n"
        "[RESERVED] Full hand admittance control.\n\n"
        "Requires tactile sensor integration (not yet implemented)."));
}

}  // namespace

void trajectory_methods(std::vector<CallableDef>& out) {
    teach_methods(out);
    collision_methods(out);
}

}  // namespace talu7::py
