// The hand's joint layout, written once: 21 joints numbered 0..20, the four
// fingers from the pinky up (four joints each: Abd_MCP, MCP, PIP, DIP), then
// the thumb's five (CMC_rotation, MCP, IP, CMC_abd, CMC_flex).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "orvik/structs.hpp"
#include "utils/error.hpp"

namespace talu7 {

inline constexpr uint16_t kFingerCount = 4;
inline constexpr uint16_t kJointsPerFinger = 4;
inline constexpr uint16_t kThumbFirstJoint = 16;
inline constexpr uint16_t kThumbJointCount = 5;
static_assert(kThumbFirstJoint + kThumbJointCount == kJointCount);

// Finger 1 (index) .. 4 (pinky).
inline Result<void> check_finger_index(uint16_t finger_index) {
    if (finger_index < 1 || finger_index > kFingerCount) return fail("finger_index must be 1..4");
    return ok();
}

// The first joint of finger 1 (index) .. 4 (pinky): 12, 8, 4, 0.
constexpr uint16_t finger_first_joint(uint16_t finger_index) {
    return static_cast<uint16_t>(kThumbFirstJoint - kJointsPerFinger * finger_index);
}

// The hand lays a thumb block out as CMC_flex, CMC_abd, CMC_rotation, MCP, IP:
// entry i is the thumb joint (0 = joint 16) written i-th.
inline constexpr std::array<size_t, kThumbJointCount> kThumbDeviceOrder = {4, 3, 0, 1, 2};

}  // namespace talu7
