// Plain records shared by the device API, motion control and the Python layer.
#pragma once

#include <cstdint>
#include <vector>

namespace talu7 {

constexpr int kJointCount = 21;
constexpr int kSlaveCount = 248;  // slave ids 0..247

#define T7_ENUM_COLLISION_DETECTION_SOURCE(X) X(HardwareOnly, 0) X(SoftwareOnly, 1) X(Hybrid, 2)
#define T7_ENUM_COLLISION_PROTECTION_STRATEGY(X) X(SoftStop, 0) X(ZeroForce, 1) X(HoldActual, 2)

enum class CollisionDetectionSource : uint8_t {
#define T7_VARIANT(name, value) name = value,
    T7_ENUM_COLLISION_DETECTION_SOURCE(T7_VARIANT)
};
enum class CollisionProtectionStrategy : uint8_t { T7_ENUM_COLLISION_PROTECTION_STRATEGY(T7_VARIANT)
#undef T7_VARIANT
};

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

}  // namespace talu7
