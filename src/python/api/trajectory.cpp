#include "python/api/trajectory.hpp"

#include <utility>

#include "orvik/api/talu7_teach.hpp"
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
}

}  // namespace talu7::py
