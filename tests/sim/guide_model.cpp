/*
 * Moves scripted joints as if guided by hand, through two hooks on the simulated hand. The write
 * hook notes when a joint was made limp or was given a gain again; the read hook turns the time
 * since then into a position and puts it into the joint's input register. Both work on one State
 * under its mutex. They take their values from the hand's registers, so writes must be stored
 * before the write hook runs, and the read hook must run before the registers are read out.
 */
#include "sim/guide_model.hpp"

#include "orvik/api/talu7_motor_conversions.hpp"
#include "proto/orvik/reg_addr.hpp"

namespace talu7::sim {

namespace {

constexpr int kJoints = 21;
constexpr uint16_t kGroup = 5;  // kp, kd, position, velocity, torque

}  // namespace

// The hooks hold the state by shared_ptr and don't capture the model itself, so they stay valid
// after the model is destroyed.
GuideModel::GuideModel(SimHand& hand, Clock clock) : state_(std::make_shared<State>()) {
    state_->clock = std::move(clock);
    hand.add_write_hook(
        [state = state_](SimHand& h, uint8_t slave, uint16_t address,
                         std::span<const uint16_t> values) -> std::optional<uint8_t> {
            on_write(h, *state, slave, address, values.size());
            return std::nullopt;
        });
    hand.add_read_hook([state = state_](SimHand& h, uint8_t slave, bool holding, uint16_t address,
                                        uint16_t count) {
        if (!holding) on_read(h, *state, slave, address, count);
    });
}

void GuideModel::script(uint8_t slave, uint16_t joint, Script points) {
    std::lock_guard lock(state_->m);
    // A new script replaces the whole joint: its served list is emptied, and it needs another limp
    // command before it moves.
    state_->joints[{slave, joint}] = Joint{std::move(points), std::nullopt, {}};
}

std::vector<float> GuideModel::served(uint8_t slave, uint16_t joint) const {
    std::lock_guard lock(state_->m);
    auto it = state_->joints.find({slave, joint});
    return it == state_->joints.end() ? std::vector<float>{} : it->second.served;
}

float GuideModel::position_at(const Script& points, double ms) {
    if (points.empty()) return 0.0f;
    if (ms <= points.front().first) return points.front().second;
    // Times must ascend. With points (0, 0) and (100, 10), 50 ms gives 5. Two points at the same
    // time make a jump, and exactly at that time the earlier value holds.
    for (size_t i = 1; i < points.size(); ++i) {
        const auto& [t1, p1] = points[i];
        if (ms <= t1) {
            const auto& [t0, p0] = points[i - 1];
            const double f = t1 > t0 ? (ms - t0) / (t1 - t0) : 1.0;
            return static_cast<float>(p0 + f * (p1 - p0));
        }
    }
    return points.back().second;
}

// A gain-free MIT command makes a scripted joint limp (a repeated one keeps
// the first start); a command with a gain ends the guiding.
void GuideModel::on_write(SimHand& hand, State& state, uint8_t slave, uint16_t address,
                          size_t count) {
    // The end is exclusive and 32 bits wide, so a write that reaches register 65535 doesn't wrap
    // to 0.
    const uint32_t end = address + static_cast<uint32_t>(count);
    const auto covers = [&](uint32_t reg) { return reg >= address && reg < end; };
    std::lock_guard lock(state.m);
    const auto command = [&](uint16_t joint, uint16_t first) {
        auto it = state.joints.find({slave, joint});
        if (it == state.joints.end()) return;
        const bool limp = hand.holding(slave, first) == 0 && hand.holding(slave, first + 1) == 0;
        if (!limp) {
            it->second.limp_since.reset();
        } else if (!it->second.limp_since) {
            it->second.limp_since = state.clock();
        }
    };
    const uint16_t joint_block = reg_number(RegAddrTalu7::MitJointId);
    // The block is the joint id followed by five registers, and it counts once its last one is
    // written. Id and gains may come from an earlier write, so they are read from the hand.
    if (covers(joint_block + kGroup)) command(hand.holding(slave, joint_block), joint_block + 1);
    for (int j = 0; j < kJoints; ++j) {
        const auto first =
            static_cast<uint16_t>(reg_number(RegAddrTalu7::MultiMitBase) + kGroup * j);
        if (covers(first + kGroup - 1)) command(static_cast<uint16_t>(j), first);
    }
}

void GuideModel::on_read(SimHand& hand, State& state, uint8_t slave, uint16_t address,
                         uint16_t count) {
    std::lock_guard lock(state.m);
    for (auto& [key, joint] : state.joints) {
        const auto register_of =
            static_cast<uint16_t>(reg_number(RegAddrTalu7::MotorPositionBase) + key.second);
        // One read may span several joints; each one in range gets the position for its own
        // elapsed time.
        if (key.first != slave || !joint.limp_since || register_of < address ||
            register_of >= address + count) {
            continue;
        }
        const std::chrono::duration<double, std::milli> elapsed = state.clock() - *joint.limp_since;
        const float position = position_at(joint.points, elapsed.count());
        hand.set_input(slave, register_of, float_to_centi_i16_saturating(position));
        // Reading the register back keeps the rounded value that the host decodes, not the
        // script's exact one.
        joint.served.push_back(centi_i16_to_float(hand.input(slave, register_of)));
    }
}

}  // namespace talu7::sim
