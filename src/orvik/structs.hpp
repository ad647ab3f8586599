// Plain records shared by the device API, motion control and the Python layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "proto/orvik/enums.hpp"

namespace talu7 {

constexpr int kJointCount = 21;
constexpr int kSlaveCount = 248;  // slave ids 0..247
constexpr int kTouchModuleCount = 11;
constexpr int kTouchSummaryCount = 42;  // input registers 4100..4141

// One bulk reading of the motors; one entry per joint (21 when read from a hand).
struct Talu7MotorStatusData {
    std::vector<uint16_t> statuses;
    std::vector<float> velocities;  // rpm
    std::vector<float> positions;   // degrees
    std::vector<float> currents;    // mA
    std::vector<uint16_t> errors;
};

struct CollisionProtectionConfig {
    bool enable = false;
    uint8_t source = static_cast<uint8_t>(CollisionDetectionSource::HardwareOnly);
    float max_position_error = 15.0f;  // degrees
    float max_current = 800.0f;        // mA
    uint32_t debounce_time_ms = 100;
    uint32_t max_cached_status_age_ms = 50;
    uint8_t strategy = static_cast<uint8_t>(CollisionProtectionStrategy::SoftStop);
    uint32_t auto_clear_time_ms = 1000;
};

// Identity of one hand.
struct DeviceInfo {
    SkuType sku_type = SkuType::MediumRight;  // superseded by hand_type
    HandType hand_type = HandType::Left;
    OrvikHardwareType hardware_type = OrvikHardwareType::Talu7Qoral;
    std::string serial_number;
    std::string firmware_version;
    std::string hardware_version;
};

// True for the editions with touch sensing (21, 22, 24, 27).
constexpr bool is_touch_hardware(OrvikHardwareType type) {
    return type == OrvikHardwareType::Talu7QoralTouch ||
           type == OrvikHardwareType::Talu7QoralSeerisTouch ||
           type == OrvikHardwareType::Talu7KrelTouch || type == OrvikHardwareType::Talu7LumetTouch;
}

struct SerialPortCfg {
    uint8_t slave_id = 0;
    Baudrate baudrate = Baudrate::Baud1Mbps;
};

// Fingertip 6-DoF pose in cartesian space.
struct FingertipPose {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
    float rx = 0.0f;
    float ry = 0.0f;
    float rz = 0.0f;
};

// One hand found by discovery. The optional fields are set when its identity was read.
struct DetectedDevice {
    OrvikProtocolType protocol_type = OrvikProtocolType::Modbus;
    std::string port_name;
    uint8_t slave_id = 0;
    Baudrate baudrate = Baudrate::Baud5Mbps;  // serial rate, or CAN FD arbitration rate
    uint32_t data_baudrate = 0;               // CAN FD data rate in bit/s; 0 for Modbus
    std::optional<OrvikHardwareType> hardware_type;
    std::optional<TouchVendor> touch_vendor;
    std::optional<SkuType> sku_type;
    std::optional<std::string> serial_number;
    std::optional<std::string> firmware_version;
    std::optional<std::string> hardware_version;
};

// One ZQWL CAN FD adapter found among the USB serial ports.
struct ZqwlDeviceInfo {
    std::string port_name;
    uint16_t vid = 0;
    uint16_t pid = 0;
    bool supports_canfd = false;
    uint8_t channel_count = 0;
    std::string description;
};

// One reading of the controller's system status registers 1800..1804.
struct Talu7SystemStatus {
    uint8_t system_state = 0;  // 0 normal, 1 fault (high byte of 1800)
    uint8_t error_code = 0;    // 0 none, 1 comm, 2 no calibration, 3 temperature (low byte)
    uint16_t current_ma = 0;
    uint16_t voltage_v = 0;
    uint16_t power_w = 0;
    uint16_t temperature_c = 0;

    bool is_normal() const { return system_state == 0 && error_code == 0; }
};

// One reading of all touch data: the summary forces and each module's points,
// modules in the order Palm, ThumbTip, ThumbPad, IndexTip, ... PinkyPad.
struct Talu7TouchData {
    std::vector<uint16_t> summary;               // 42 values, registers 4100..4141
    std::vector<std::vector<uint16_t>> modules;  // 11 lists, one per module
};

}  // namespace talu7
