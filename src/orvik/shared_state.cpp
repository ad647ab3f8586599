/*
 * Keeps which joints of which hand have a collision mark, and lets marks run out after a per-hand
 * time. Writers stamp or blank entries under the snapshot's exclusive lock. No timer is involved:
 * each read compares the trigger time with the hand's auto-clear time and blanks what has lapsed.
 * Reads try a shared lock first and take the exclusive one only when there is something to blank.
 */
#include "orvik/shared_state.hpp"

namespace talu7 {

namespace {

// Equals the 1000 that AutoClearTable starts with, so an id past the table reads like one that was
// never set.
constexpr uint32_t kDefaultAutoClearMs = 1000;

bool in_table(uint8_t slave_id) {
    return slave_id < kSlaveCount;
}
bool in_table(uint8_t slave_id, uint16_t joint) {
    return in_table(slave_id) && joint < kJointCount;
}

// An inactive entry never counts as lapsed, so reading blank entries stays on the shared lock.
bool lapsed(const CollisionEntry& entry, uint32_t auto_clear_ms, Instant now) {
    return entry.active && collision_mark_lapsed(entry.trigger_time, auto_clear_ms, now);
}

}  // namespace

bool collision_mark_lapsed(const std::optional<Instant>& trigger, uint32_t auto_clear_ms,
                           Instant now) {
    if (auto_clear_ms == 0 || !trigger) return false;
    // Readers take `now` before they get the lock, so a mark set meanwhile can carry a later
    // trigger. With 1000 ms, a mark at 5000 ms still holds at 5999 and has lapsed at 6000.
    const auto elapsed = now > *trigger ? now - *trigger : Instant::duration::zero();
    return elapsed >= Millis(auto_clear_ms);
}

void mark_collision_active(CollisionSnapshot& snapshot, uint8_t slave_id, uint16_t joint,
                           Instant instant) {
    if (!in_table(slave_id, joint)) return;
    std::unique_lock lock(snapshot.lock);
    snapshot.rows[slave_id][joint] = CollisionEntry{instant, true};
}

void reset_collision_entry(CollisionSnapshot& snapshot, uint8_t slave_id, uint16_t joint) {
    if (!in_table(slave_id, joint)) return;
    std::unique_lock lock(snapshot.lock);
    snapshot.rows[slave_id][joint] = CollisionEntry{};
}

void reset_slave_collision_entries(CollisionSnapshot& snapshot, uint8_t slave_id) {
    if (!in_table(slave_id)) return;
    std::unique_lock lock(snapshot.lock);
    // The whole row goes under one lock, so a reader of all joints never sees it half reset.
    snapshot.rows[slave_id].fill(CollisionEntry{});
}

bool read_collision_active(CollisionSnapshot& snapshot, const AutoClearTable& auto_clear,
                           uint8_t slave_id, uint16_t joint) {
    if (!in_table(slave_id, joint)) return false;
    // Taken before the snapshot lock: the two locks are never held together.
    const uint32_t ms = get_auto_clear_time_ms(auto_clear, slave_id);
    const Instant now = monotonic_now();
    {
        std::shared_lock lock(snapshot.lock);
        const CollisionEntry& entry = snapshot.rows[slave_id][joint];
        if (!lapsed(entry, ms, now)) return entry.active;
    }
    // Re-check under the write lock: a mark set in between must stay.
    std::unique_lock lock(snapshot.lock);
    CollisionEntry& entry = snapshot.rows[slave_id][joint];
    if (lapsed(entry, ms, now)) entry = CollisionEntry{};
    return entry.active;
}

std::array<bool, kJointCount> read_all_collision_active(CollisionSnapshot& snapshot,
                                                        const AutoClearTable& auto_clear,
                                                        uint8_t slave_id) {
    std::array<bool, kJointCount> flags{};
    if (!in_table(slave_id)) return flags;
    const uint32_t ms = get_auto_clear_time_ms(auto_clear, slave_id);
    const Instant now = monotonic_now();
    {
        std::shared_lock lock(snapshot.lock);
        const auto& row = snapshot.rows[slave_id];
        bool any_lapsed = false;
        for (const CollisionEntry& entry : row) any_lapsed = any_lapsed || lapsed(entry, ms, now);
        // The flags are copied under the same lock as the check, so they all belong to one moment.
        if (!any_lapsed) {
            for (int j = 0; j < kJointCount; ++j) flags[j] = row[j].active;
            return flags;
        }
    }
    // The row may have changed between the two locks, so every entry is judged again and the flags
    // are built from scratch.
    std::unique_lock lock(snapshot.lock);
    auto& row = snapshot.rows[slave_id];
    for (int j = 0; j < kJointCount; ++j) {
        if (lapsed(row[j], ms, now)) row[j] = CollisionEntry{};
        flags[j] = row[j].active;
    }
    return flags;
}

void set_auto_clear_time_ms(AutoClearTable& table, uint8_t slave_id, uint32_t ms) {
    if (!in_table(slave_id)) return;
    std::unique_lock lock(table.lock);
    // Entries store their trigger and no deadline, so a new time also applies to marks already
    // set, from the next read on.
    table.ms[slave_id] = ms;
}

uint32_t get_auto_clear_time_ms(const AutoClearTable& table, uint8_t slave_id) {
    if (!in_table(slave_id)) return kDefaultAutoClearMs;
    std::shared_lock lock(table.lock);
    return table.ms[slave_id];
}

}  // namespace talu7
