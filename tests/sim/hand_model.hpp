// Device model of the hand's identity, motor and status registers on top of
// the simulated register map: typed setters for what the hand reports, and
// the MIT parameter blocks the host writes decoded back into per-joint
// targets (the thumb block's group order included), so tests can ask what a
// joint was told instead of decoding registers themselves.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "sim/sim_hand.hpp"

namespace talu7::sim {

// One joint's MIT parameters as the hand decoded them.
struct MitTarget {
    float kp = 0.0f;
    float kd = 0.0f;
    float position = 0.0f;  // degrees
    float velocity = 0.0f;  // rpm
    float torque = 0.0f;    // mA
    uint32_t writes = 0;    // how many MIT commands reached this joint

    // The raw registers, for checks of the encoding itself.
    uint16_t raw_kp = 0, raw_kd = 0, raw_position = 0, raw_velocity = 0, raw_torque = 0;
};

class HandModel {
  public:
    // Hooks into `hand`; the decoded state is shared with the hooks, so the
    // hand may outlive the model.
    explicit HandModel(SimHand& hand);

    // --- identity (input registers 3030.., holding 101, 108, 135) -----------------------------
    void set_serial_number(uint8_t slave, std::string_view text);
    void set_firmware_version(uint8_t slave, std::string_view text);
    void set_hardware_version(uint8_t slave, std::string_view text);
    void set_motor_sn(uint8_t slave, uint16_t motor, std::string_view text);
    void set_touch_vendor(uint8_t slave, uint16_t code);
    void set_hand_type(uint8_t slave, uint16_t code);  // 1 right, anything else left
    void set_slave_id_register(uint8_t slave, uint16_t value);

    // --- motor status (input registers 2030..2140) -------------------------------------------
    void set_motor_speed(uint8_t slave, uint16_t joint, float rpm);
    void set_motor_position(uint8_t slave, uint16_t joint, float degrees);
    void set_motor_positions(uint8_t slave, std::span<const float> degrees);
    void set_motor_current(uint8_t slave, uint16_t joint, int16_t milliamps);
    void set_motor_status_word(uint8_t slave, uint16_t joint, uint16_t word);
    // Sets or clears the stall bit (0x100) of the joint's status word.
    void set_stalled(uint8_t slave, uint16_t joint, bool stalled);

    // --- joint limits (holding registers 240.., 270..) ---------------------------------------
    void set_joint_limits(uint8_t slave, uint16_t joint, float min_degrees, float max_degrees);

    // --- system status (input registers 1800..1804) ------------------------------------------
    void set_system_status(uint8_t slave, uint8_t state, uint8_t error_code, uint16_t current_ma,
                           uint16_t voltage_v, uint16_t power_w, uint16_t temperature_c);

    // --- MIT targets decoded from the host's writes -------------------------------------------
    std::optional<MitTarget> mit_target(uint8_t slave, uint16_t joint) const;
    uint16_t last_finger_mit_index(uint8_t slave) const;
    void clear_mit_targets();

  private:
    struct Decoded {
        mutable std::mutex m;
        std::map<std::pair<uint8_t, uint16_t>, MitTarget> targets;
        std::map<uint8_t, uint16_t> finger_index;
    };
    static void decode_write(SimHand& hand, Decoded& decoded, uint8_t slave, uint16_t address,
                             size_t count);

    SimHand& hand_;
    std::shared_ptr<Decoded> decoded_;
};

}  // namespace talu7::sim
