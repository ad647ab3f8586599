// The parts of a device context that are shared by reference with its Python
// object, so that collision queries and drag target updates never wait for
// the device context lock.
#pragma once

#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "orvik/structs.hpp"
#include "utils/clock.hpp"

namespace talu7 {

struct CollisionEntry {
    std::optional<Instant> trigger_time;
    bool active = false;
};

struct CollisionSnapshot {
    mutable std::shared_mutex lock;
    std::vector<std::array<CollisionEntry, kJointCount>> rows =
        std::vector<std::array<CollisionEntry, kJointCount>>(kSlaveCount);
};

struct AutoClearTable {
    mutable std::shared_mutex lock;
    std::vector<uint32_t> ms = std::vector<uint32_t>(kSlaveCount, 1000);
};

struct ServoDragTarget {
    float target_pos = 0.0f;
    Instant updated_at{};
};

struct ServoDragTargetCache {
    mutable std::mutex lock;
    std::map<std::pair<uint8_t, uint16_t>, ServoDragTarget> entries;
};

}  // namespace talu7
