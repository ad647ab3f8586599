/*
 * Gives tests a view of the simulated hand in engineering units, in both directions. A write hook
 * decodes motor commands from the four register blocks that can carry them and keeps the latest
 * target per slave and joint, which mit_target returns. The setters go the other way and fill the
 * registers that the host reads. Decoded targets sit under their own mutex and are shared with the
 * hook; the hand is held by reference and must outlive the model.
 */
#include "sim/hand_model.hpp"

#include "orvik/api/factory.hpp"
#include "orvik/api/talu7_motor_conversions.hpp"
#include "proto/orvik/reg_addr.hpp"

namespace talu7::sim {

namespace {

constexpr int kJoints = 21;
constexpr uint16_t kGroup = 5;  // kp, kd, position, velocity, torque

uint16_t at(RegAddrTalu7 base, int index = 0) {
    return static_cast<uint16_t>(reg_number(base) + index);
}

// The hand stores what the host sends; a model decodes without the host's rounding.
uint16_t centi_i16(float value) {
    return float_to_centi_i16_saturating(value);
}

// Reads the group back from the hand's registers, not from the write itself, so parts that came in
// earlier chunks are included. The raw words stay beside the decoded values so that a test can
// check the exact encoding. Gains are unsigned hundredths: raw 250 gives 2.5.
MitTarget decode_group(const SimHand& hand, uint8_t slave, uint16_t first, MitTarget previous) {
    MitTarget t;
    t.raw_kp = hand.holding(slave, first);
    t.raw_kd = hand.holding(slave, first + 1);
    t.raw_position = hand.holding(slave, first + 2);
    t.raw_velocity = hand.holding(slave, first + 3);
    t.raw_torque = hand.holding(slave, first + 4);
    t.kp = static_cast<float>(t.raw_kp) / 100.0f;
    t.kd = static_cast<float>(t.raw_kd) / 100.0f;
    t.position = centi_i16_to_float(t.raw_position);
    t.velocity = centi_i16_to_float(t.raw_velocity);
    t.torque = i16_to_float(t.raw_torque);
    // The write count is the one thing carried over from the previous target.
    t.writes = previous.writes + 1;
    return t;
}

}  // namespace

// The hook shares ownership of the decoded state and doesn't capture the model, so a write after
// the model is gone still finds valid memory.
HandModel::HandModel(SimHand& hand) : hand_(hand), decoded_(std::make_shared<Decoded>()) {
    hand_.add_write_hook(
        [decoded = decoded_](SimHand& h, uint8_t slave, uint16_t address,
                             std::span<const uint16_t> values) -> std::optional<uint8_t> {
            decode_write(h, *decoded, slave, address, values.size());
            return std::nullopt;
        });
}

// A joint's group is decoded once the write reaches its last register: long
// blocks may arrive in several chunks (CAN FD) that split a group.
void HandModel::decode_write(SimHand& hand, Decoded& decoded, uint8_t slave, uint16_t address,
                             size_t count) {
    const uint32_t end = address + static_cast<uint32_t>(count);
    const auto covers = [&](uint32_t reg) { return reg >= address && reg < end; };
    std::lock_guard lock(decoded.m);
    const auto store = [&](uint16_t joint, uint16_t first) {
        // The lookup creates a missing entry, so a joint's first group starts from a default
        // target. The old target is passed by value and can be overwritten with the result.
        auto& target = decoded.targets[{slave, joint}];
        target = decode_group(hand, slave, first, target);
    };

    // Single joint: id, then one group.
    const uint16_t joint_block = at(RegAddrTalu7::MitJointId);
    if (covers(joint_block + kGroup)) {
        const uint16_t joint = hand.holding(slave, joint_block);
        // An id of 21 or more stores nothing, so no target appears for a joint that the hand
        // doesn't have.
        if (joint < kJoints) store(joint, joint_block + 1);
    }
    // Whole hand: joint j at 1100 + 5j.
    for (int j = 0; j < kJoints; ++j) {
        const uint16_t first = at(RegAddrTalu7::MultiMitBase, kGroup * j);
        // A write of 7 registers from 1103 reaches 1104 and 1109, the last registers of joints 0
        // and 1, so both are decoded, joint 0 with the gains and position already stored.
        if (covers(first + kGroup - 1)) store(static_cast<uint16_t>(j), first);
    }
    // One finger: index k, then joints 16 - 4k .. 19 - 4k.
    const uint16_t finger_block = at(RegAddrTalu7::FingerMitIndex);
    // The four groups of a finger are decoded together, once the last of the 20 registers after
    // the index is written.
    if (covers(finger_block + 4 * kGroup)) {
        const uint16_t finger = hand.holding(slave, finger_block);
        // The index is kept even when it is out of range, so a test can see what the host sent;
        // only 1 to 4 store targets. Finger 1 maps to joints 12 to 15 and finger 4 to joints 0 to
        // 3.
        decoded.finger_index[slave] = finger;
        if (finger >= 1 && finger <= 4) {
            for (int g = 0; g < 4; ++g) {
                store(static_cast<uint16_t>(16 - 4 * finger + g),
                      at(RegAddrTalu7::FingerMitParamBase, kGroup * g));
            }
        }
    }
    // Thumb: groups for CMC_flex (20), CMC_abd (19), CMC_rotation (16), MCP (17), IP (18).
    static constexpr uint16_t kThumbGroupJoint[] = {20, 19, 16, 17, 18};
    for (int g = 0; g < 5; ++g) {
        const uint16_t first = at(RegAddrTalu7::ThumbMitParamBase, kGroup * g);
        // Thumb groups are independent: each is decoded when its own last register is written, so
        // a write may update just some of them.
        if (covers(first + kGroup - 1)) store(kThumbGroupJoint[g], first);
    }
}

void HandModel::set_serial_number(uint8_t slave, std::string_view text) {
    hand_.set_input(slave, at(RegAddrTalu7::SerialNumber), string_to_registers(text));
}

void HandModel::set_firmware_version(uint8_t slave, std::string_view text) {
    hand_.set_input(slave, at(RegAddrTalu7::FirmwareVersion), string_to_registers(text));
}

void HandModel::set_hardware_version(uint8_t slave, std::string_view text) {
    hand_.set_input(slave, at(RegAddrTalu7::HardwareVersion), string_to_registers(text));
}

void HandModel::set_motor_sn(uint8_t slave, uint16_t motor, std::string_view text) {
    // Each motor has ten registers, so motor 3 starts 30 after the first; a longer text would run
    // into the next motor's.
    hand_.set_input(slave, at(RegAddrTalu7::Motor0Sn, 10 * motor), string_to_registers(text));
}

void HandModel::set_touch_vendor(uint8_t slave, uint16_t code) {
    hand_.set_holding(slave, at(RegAddrTalu7::TouchVendor), code);
}

void HandModel::set_hand_type(uint8_t slave, uint16_t code) {
    hand_.set_holding(slave, at(RegAddrTalu7::HandType), code);
}

// The slave argument picks the hand whose register is set; the value is just what that register
// reads and may differ from it.
void HandModel::set_slave_id_register(uint8_t slave, uint16_t value) {
    hand_.set_holding(slave, at(RegAddrTalu7::SlaveId), value);
}

void HandModel::set_motor_speed(uint8_t slave, uint16_t joint, float rpm) {
    hand_.set_input(slave, at(RegAddrTalu7::MotorSpeedBase, joint), centi_i16(rpm));
}

void HandModel::set_motor_position(uint8_t slave, uint16_t joint, float degrees) {
    hand_.set_input(slave, at(RegAddrTalu7::MotorPositionBase, joint), centi_i16(degrees));
}

void HandModel::set_motor_positions(uint8_t slave, std::span<const float> degrees) {
    // Values past the 21st are ignored, and a shorter span leaves the remaining joints as they
    // were.
    for (size_t j = 0; j < degrees.size() && j < kJoints; ++j) {
        set_motor_position(slave, static_cast<uint16_t>(j), degrees[j]);
    }
}

void HandModel::set_motor_current(uint8_t slave, uint16_t joint, int16_t milliamps) {
    // The cast keeps the two's complement bits, so -5 is stored as 0xFFFB.
    hand_.set_input(slave, at(RegAddrTalu7::MotorCurrentBase, joint),
                    static_cast<uint16_t>(milliamps));
}

void HandModel::set_motor_status_word(uint8_t slave, uint16_t joint, uint16_t word) {
    hand_.set_input(slave, at(RegAddrTalu7::MotorErrorCodeBase, joint), word);
}

// Changes just bit 8 and keeps the rest: 0x0003 becomes 0x0103 and goes back to 0x0003.
// set_motor_status_word replaces the whole word, so calling it afterwards overwrites this bit.
void HandModel::set_stalled(uint8_t slave, uint16_t joint, bool stalled) {
    const uint16_t reg = at(RegAddrTalu7::MotorErrorCodeBase, joint);
    const uint16_t word = hand_.input(slave, reg);
    hand_.set_input(slave, reg,
                    static_cast<uint16_t>(stalled ? word | 0x100 : word & ~uint16_t{0x100}));
}

void HandModel::set_joint_limits(uint8_t slave, uint16_t joint, float min_degrees,
                                 float max_degrees) {
    hand_.set_holding(slave, at(RegAddrTalu7::JointMinPositionBase, joint), centi_i16(min_degrees));
    hand_.set_holding(slave, at(RegAddrTalu7::JointMaxPositionBase, joint), centi_i16(max_degrees));
}

void HandModel::set_system_status(uint8_t slave, uint8_t state, uint8_t error_code,
                                  uint16_t current_ma, uint16_t voltage_v, uint16_t power_w,
                                  uint16_t temperature_c) {
    // State and error code share the first register, high and low byte: state 2 with error 5 gives
    // 0x0205. The other four values follow in consecutive registers, so their order here matters.
    const uint16_t values[] = {static_cast<uint16_t>(state << 8 | error_code), current_ma,
                               voltage_v, power_w, temperature_c};
    hand_.set_input(slave, at(RegAddrTalu7::SystemStatus), values);
}

// Empty until a complete group for the joint has been decoded. The result is a copy that later
// writes don't change.
std::optional<MitTarget> HandModel::mit_target(uint8_t slave, uint16_t joint) const {
    std::lock_guard lock(decoded_->m);
    auto it = decoded_->targets.find({slave, joint});
    if (it == decoded_->targets.end()) return std::nullopt;
    return it->second;
}

// A result of 0 means either that no finger block was completed or that the host wrote index 0.
uint16_t HandModel::last_finger_mit_index(uint8_t slave) const {
    std::lock_guard lock(decoded_->m);
    auto it = decoded_->finger_index.find(slave);
    return it == decoded_->finger_index.end() ? 0 : it->second;
}

// Erasing the targets also restarts their write counts; the hand's registers keep their values.
void HandModel::clear_mit_targets() {
    std::lock_guard lock(decoded_->m);
    decoded_->targets.clear();
    decoded_->finger_index.clear();
}

}  // namespace talu7::sim
