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

// --- collision snapshot ------------------------------------------------------------------
// Writers run under the device context lock; the readers never take it. Slave
// ids above 247 and joints above 20 are ignored by the writers and read as
// inactive.

// True when a mark triggered at `trigger` has lapsed at `now` under an
// auto-clear time of `auto_clear_ms` (0: never lapses). An elapsed time equal
// to the auto-clear time has lapsed; a trigger after `now` counts as no time.
bool collision_mark_lapsed(const std::optional<Instant>& trigger, uint32_t auto_clear_ms,
                           Instant now);

void mark_collision_active(CollisionSnapshot& snapshot, uint8_t slave_id, uint16_t joint,
                           Instant instant);
void reset_collision_entry(CollisionSnapshot& snapshot, uint8_t slave_id, uint16_t joint);
void reset_slave_collision_entries(CollisionSnapshot& snapshot, uint8_t slave_id);

// The joint's flag; a lapsed mark is cleared on the way, so it disappears as
// soon as anyone looks, even with no task running.
bool read_collision_active(CollisionSnapshot& snapshot, const AutoClearTable& auto_clear,
                           uint8_t slave_id, uint16_t joint);
std::array<bool, kJointCount> read_all_collision_active(CollisionSnapshot& snapshot,
                                                        const AutoClearTable& auto_clear,
                                                        uint8_t slave_id);

// --- auto-clear times ---------------------------------------------------------------------
void set_auto_clear_time_ms(AutoClearTable& table, uint8_t slave_id, uint32_t ms);
// 1000 for slave ids without an entry.
uint32_t get_auto_clear_time_ms(const AutoClearTable& table, uint8_t slave_id);

}  // namespace talu7
