/*
 * Two hooks on the simulated hand and the public methods share one State behind a mutex. Each
 * request, read or write, first moves the slave's joints up to the present and publishes the
 * result in the status registers. A write then has the MIT groups it completed decoded into new
 * targets and a log record. The setters store their value without touching the hand, so it shows
 * in the registers from the next request on.
 */
#include "sim/joint_dynamics.hpp"

#include <array>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

#include "orvik/api/talu7_motor_conversions.hpp"
#include "proto/orvik/reg_addr.hpp"

namespace talu7::sim {

namespace {

constexpr int kJoints = 21;
constexpr uint16_t kGroup = 5;  // kp, kd, position, velocity, torque
constexpr uint16_t kStallBit = 0x100;
// Current per degree of blocked error and unit of kp, and its ceiling (mA).
constexpr float kCurrentPerDegree = 20.0f;
constexpr float kMaxCurrent = 3000.0f;

uint16_t reg(RegAddrTalu7 base, int index = 0) {
    return static_cast<uint16_t>(reg_number(base) + index);
}

// kp and kd are those of the latest command. A command's velocity and torque are logged but play
// no part in the motion.
struct Joint {
    float position = 0.0f;
    std::optional<float> target;
    float kp = 0.0f;
    float kd = 0.0f;
    float speed_rpm = 0.0f;
    float current = 0.0f;
    std::optional<float> placed;       // set by the test, applied at the next request
    std::optional<float> shown_speed;  // reported instead of the real one until commanded
    std::optional<float> obstacle;
    // False until the next advance picks a side, so moving a wall picks the side anew.
    bool obstacle_side_known = false;
    bool obstacle_above = true;  // the wall is above the joint
    // Set by the first advance that finds the joint pushing, so stall time counts from that
    // request and not from the moment of contact.
    std::optional<std::chrono::steady_clock::time_point> blocked_since;
    bool forced_stall = false;
};

struct Slave {
    std::array<Joint, kJoints> joints;
    bool loaded = false;  // positions taken from the hand's registers
    std::chrono::steady_clock::time_point last;
};

// `first` is the register of kp and the other four values follow it. Gains are in hundredths: a
// register value of 250 gives 2.5.
JointCommand decode_group(const SimHand& hand, uint8_t slave, uint16_t joint, uint16_t first) {
    JointCommand c;
    c.joint = joint;
    c.kp = static_cast<float>(hand.holding(slave, first)) / 100.0f;
    c.kd = static_cast<float>(hand.holding(slave, first + 1)) / 100.0f;
    c.position = centi_i16_to_float(hand.holding(slave, first + 2));
    c.velocity = centi_i16_to_float(hand.holding(slave, first + 3));
    c.torque = i16_to_float(hand.holding(slave, first + 4));
    return c;
}

}  // namespace

// The result points into this record, so keep the copy returned by commands() alive while using
// it.
const JointCommand* CommandRecord::find(uint16_t joint) const {
    for (const auto& c : joints) {
        if (c.joint == joint) return &c;
    }
    return nullptr;
}

struct JointDynamics::State {
    mutable std::mutex m;
    mutable std::condition_variable cv;
    std::map<uint8_t, Slave> slaves;
    std::vector<CommandRecord> log;
    double tau_s = 0.0;
    std::chrono::milliseconds stall_after{50};
    bool enabled = true;

    // The slave's joints, taken from the hand's registers at its first
    // request (runs in a hook, under the hand's lock).
    Slave& slave(SimHand& hand, uint8_t id, std::chrono::steady_clock::time_point now) {
        // A setter may have created this entry before any request, so `loaded`, not the entry's
        // existence, decides whether the registers are read. Setting `last` to now makes the first
        // step zero seconds long.
        Slave& s = slaves[id];
        if (s.loaded) return s;
        s.loaded = true;
        s.last = now;
        for (int j = 0; j < kJoints; ++j) {
            s.joints[j].position =
                centi_i16_to_float(hand.input(id, reg(RegAddrTalu7::MotorPositionBase, j)));
        }
        return s;
    }

    // Steps in order: placement, wall side, motion, wall, then speed and current. Placement comes
    // before the wall side, so a joint placed in the same request has its wall on the side of its
    // new position.
    void advance(SimHand& hand, uint8_t id, std::chrono::steady_clock::time_point now) {
        Slave& s = slave(hand, id, now);
        const double dt = std::chrono::duration<double>(now - s.last).count();
        s.last = now;
        for (int j = 0; j < kJoints; ++j) {
            Joint& joint = s.joints[j];
            if (joint.placed) {
                joint.position = *std::exchange(joint.placed, std::nullopt);
                // Without this a driven joint would run back to its earlier target. `old` is read
                // afterwards, so the jump does not count as speed.
                joint.target = joint.position;
            }
            if (joint.obstacle && !joint.obstacle_side_known) {
                joint.obstacle_side_known = true;
                joint.obstacle_above = joint.position <= *joint.obstacle;
            }
            const float old = joint.position;
            float next = old;
            // With kp and kd both zero the joint stays where it is, even with a target set.
            const bool driven = joint.target && !(joint.kp == 0.0f && joint.kd == 0.0f);
            if (driven) {
                const float gap = *joint.target - old;
                // The exponential makes the result independent of how often requests arrive. With
                // a time constant of 0.1 s, a gap of 10 degrees and 0.1 s elapsed, the joint moves
                // 10 * (1 - 1/e), about 6.3 degrees.
                next = tau_s <= 0.0 ? *joint.target
                                    : old + gap * static_cast<float>(1.0 - std::exp(-dt / tau_s));
            }
            bool blocked = false;
            if (joint.obstacle) {
                const float wall = *joint.obstacle;
                if (joint.obstacle_above && next >= wall) {
                    // A target exactly at the wall is reached without pushing, so it draws no
                    // current and starts no stall time.
                    blocked = driven && *joint.target > wall;
                    next = std::fmin(next, wall);
                } else if (!joint.obstacle_above && next <= wall) {
                    blocked = driven && *joint.target < wall;
                    next = std::fmax(next, wall);
                }
            }
            joint.position = next;
            // One rpm is 6 degrees per second: 12 degrees in 0.1 s is 120 degrees per second, or
            // 20 rpm. Two requests at the same instant give 0 instead of a division by zero.
            joint.speed_rpm = dt > 0.0 ? static_cast<float>((next - old) / dt / 6.0) : 0.0f;
            if (blocked) {
                if (!joint.blocked_since) joint.blocked_since = now;
                // With kp 2 and a target 10 degrees past the wall this is 2 * 10 * 20 = 400 mA. It
                // is negative for a wall below the joint, hence the clamp on both sides.
                const float push = joint.kp * (*joint.target - next) * kCurrentPerDegree;
                joint.current = std::fmax(-kMaxCurrent, std::fmin(kMaxCurrent, push));
            } else {
                joint.blocked_since.reset();
                joint.current = 0.0f;
            }
        }
        publish(hand, id, s, now);
    }

    // The joint state overrules the registers here: a position, speed or current written to them
    // directly lasts until the next request.
    void publish(SimHand& hand, uint8_t id, const Slave& s,
                 std::chrono::steady_clock::time_point now) const {
        for (int j = 0; j < kJoints; ++j) {
            const Joint& joint = s.joints[j];
            hand.set_input(id, reg(RegAddrTalu7::MotorPositionBase, j),
                           float_to_centi_i16_saturating(joint.position));
            hand.set_input(
                id, reg(RegAddrTalu7::MotorSpeedBase, j),
                float_to_centi_i16_saturating(joint.shown_speed.value_or(joint.speed_rpm)));
            hand.set_input(id, reg(RegAddrTalu7::MotorCurrentBase, j),
                           float_to_i16_saturating(joint.current));
            const bool stalled = joint.forced_stall ||
                                 (joint.blocked_since && now - *joint.blocked_since >= stall_after);
            const uint16_t at = reg(RegAddrTalu7::MotorErrorCodeBase, j);
            // The word is read back so that its other bits survive. The stall bit itself is
            // rewritten each time, so one set directly in the register is cleared unless the joint
            // is stalled here.
            const uint16_t word = hand.input(id, at);
            hand.set_input(
                id, at, static_cast<uint16_t>(stalled ? (word | kStallBit) : (word & ~kStallBit)));
        }
    }

    // Decodes the MIT groups this write completed into targets and a log record.
    void take_command(SimHand& hand, uint8_t id, uint16_t address, size_t count,
                      std::chrono::steady_clock::time_point now) {
        const uint32_t end = address + static_cast<uint32_t>(count);
        // A group counts as commanded when the write covers its last register. Its values are read
        // from the holding registers, so a write that stops short is ignored, while one of the
        // last register alone takes the rest as they stand.
        const auto covers = [&](uint32_t r) { return r >= address && r < end; };
        CommandRecord record{now, id, address, {}};
        const auto take = [&](uint16_t joint, uint16_t first) {
            // The joint number of a single command comes from a register and may be out of range;
            // such a command is dropped before it can index the joint array.
            if (joint >= kJoints) return;
            record.joints.push_back(decode_group(hand, id, joint, first));
        };
        const uint16_t single = reg(RegAddrTalu7::MitJointId);
        if (covers(single + kGroup)) take(hand.holding(id, single), single + 1);
        for (int j = 0; j < kJoints; ++j) {
            const uint16_t first = reg(RegAddrTalu7::MultiMitBase, kGroup * j);
            if (covers(first + kGroup - 1)) take(static_cast<uint16_t>(j), first);
        }
        const uint16_t finger_block = reg(RegAddrTalu7::FingerMitIndex);
        // The finger block counts as a whole, once its fourth group is complete.
        if (covers(finger_block + 4 * kGroup)) {
            const uint16_t finger = hand.holding(id, finger_block);
            if (finger >= 1 && finger <= 4) {
                for (int g = 0; g < 4; ++g) {
                    // Finger 1 maps to joints 12 to 15 and finger 4 to joints 0 to 3.
                    take(static_cast<uint16_t>(16 - 4 * finger + g),
                         reg(RegAddrTalu7::FingerMitParamBase, kGroup * g));
                }
            }
        }
        // Joint of each thumb group in block order. Subtracting 16 gives its slot in `thumb`,
        // which puts the record in joint order: group 0 is joint 20 and lands in slot 4.
        static constexpr uint16_t kThumbGroupJoint[] = {20, 19, 16, 17, 18};
        std::vector<JointCommand> thumb(5);
        bool thumb_block = false;
        for (int g = 0; g < 5; ++g) {
            const uint16_t first = reg(RegAddrTalu7::ThumbMitParamBase, kGroup * g);
            if (!covers(first + kGroup - 1)) continue;
            thumb_block = true;
            thumb[kThumbGroupJoint[g] - 16] = decode_group(hand, id, kThumbGroupJoint[g], first);
        }
        if (thumb_block) {
            for (const auto& c : thumb) {
                // Slots whose group was not written keep the default joint 0, which is no thumb
                // joint, and are left out.
                if (c.joint != 0) record.joints.push_back(c);
            }
        }
        // Writes that complete no group, such as those to other registers, leave log and targets
        // alone.
        if (record.joints.empty()) return;
        Slave& s = slave(hand, id, now);
        for (const auto& c : record.joints) {
            Joint& joint = s.joints[c.joint];
            joint.target = c.position;
            joint.shown_speed.reset();
            joint.kp = c.kp;
            joint.kd = c.kd;
        }
        log.push_back(std::move(record));
        cv.notify_all();
    }
};

JointDynamics::JointDynamics(SimHand& hand) : state_(std::make_shared<State>()) {
    hand.add_write_hook(
        [state = state_](SimHand& h, uint8_t slave, uint16_t address,
                         std::span<const uint16_t> values) -> std::optional<uint8_t> {
            const auto now = std::chrono::steady_clock::now();
            // Hooks already hold the hand's lock here, so the order is hand first, then State. The
            // methods below hold this mutex without calling the hand; a call there could deadlock.
            std::lock_guard lock(state->m);
            if (!state->enabled) return std::nullopt;
            // Advancing first charges the elapsed time to the old target; the new one acts from
            // now on.
            state->advance(h, slave, now);
            state->take_command(h, slave, address, values.size(), now);
            return std::nullopt;
        });
    hand.add_read_hook([state = state_](SimHand& h, uint8_t slave, bool, uint16_t, uint16_t) {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard lock(state->m);
        if (state->enabled) state->advance(h, slave, now);
    });
}

void JointDynamics::set_enabled(bool enabled) {
    std::lock_guard lock(state_->m);
    if (enabled && !state_->enabled) {
        // The next request then rereads the positions and restarts the clock, so the time spent
        // switched off does not count as motion.
        for (auto& [id, s] : state_->slaves) s.loaded = false;
    }
    state_->enabled = enabled;
}

void JointDynamics::set_time_constant(std::chrono::duration<double> tau) {
    std::lock_guard lock(state_->m);
    state_->tau_s = tau.count();
}

void JointDynamics::set_obstacle(uint8_t slave, uint16_t joint, float position) {
    std::lock_guard lock(state_->m);
    // Creates the slave's entry if no request has come yet. at() throws for a joint of 21 or more,
    // here and in the other methods that take a joint.
    Joint& j = state_->slaves[slave].joints.at(joint);
    j.obstacle = position;
    j.obstacle_side_known = false;
}

void JointDynamics::clear_obstacles() {
    std::lock_guard lock(state_->m);
    for (auto& [id, s] : state_->slaves) {
        for (auto& j : s.joints) {
            j.obstacle.reset();
            j.blocked_since.reset();
        }
    }
}

void JointDynamics::set_stall_after(std::chrono::milliseconds d) {
    std::lock_guard lock(state_->m);
    state_->stall_after = d;
}

void JointDynamics::force_stall(uint8_t slave, uint16_t joint, bool stalled) {
    std::lock_guard lock(state_->m);
    state_->slaves[slave].joints.at(joint).forced_stall = stalled;
}

void JointDynamics::set_position(uint8_t slave, uint16_t joint, float degrees) {
    std::lock_guard lock(state_->m);
    state_->slaves[slave].joints.at(joint).placed = degrees;
}

void JointDynamics::report_speed(uint8_t slave, uint16_t joint, float rpm) {
    std::lock_guard lock(state_->m);
    state_->slaves[slave].joints.at(joint).shown_speed = rpm;
}

float JointDynamics::position(uint8_t slave, uint16_t joint) const {
    std::lock_guard lock(state_->m);
    auto it = state_->slaves.find(slave);
    if (it == state_->slaves.end()) return 0.0f;
    const Joint& j = it->second.joints.at(joint);
    // A placement still waiting for its request is reported as if done. Otherwise this is the
    // position as of the last request, since reading it here moves nothing.
    return j.placed ? *j.placed : j.position;
}

std::vector<CommandRecord> JointDynamics::commands() const {
    std::lock_guard lock(state_->m);
    return state_->log;
}

std::vector<CommandRecord> JointDynamics::commands_to(uint16_t address) const {
    std::lock_guard lock(state_->m);
    std::vector<CommandRecord> out;
    for (const auto& r : state_->log) {
        if (r.address == address) out.push_back(r);
    }
    return out;
}

void JointDynamics::clear_commands() {
    std::lock_guard lock(state_->m);
    state_->log.clear();
}

bool JointDynamics::wait_for_commands(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->m);
    // Counts the whole log since it was last cleared, not just records that arrive during the
    // wait. False on timeout.
    return state_->cv.wait_for(lock, timeout, [&] { return state_->log.size() >= count; });
}

}  // namespace talu7::sim
