/*
 * Copies the log records forwarded by the simulator's logger into a mutex-guarded list and hands
 * out copies of it. The queries build on each other: messages are taken from the records of a
 * target, which are filtered from a full snapshot, so the lock is held only while that snapshot is
 * copied.
 */
#include "native/support/log_capture.hpp"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "sim/log_capture.hpp"

namespace talu7::testing {

struct LogCapture::State {
    mutable std::mutex m;
    std::vector<CapturedRecord> records;
};

LogCapture::LogCapture(log::LevelFilter level)
    : previous_level_(log::max_level()), state_(std::make_unique<State>()) {
    // The process has one logger slot; the simulator's recording logger owns it
    // and forwards each record here.
    if (!sim::subscribe_to_logs(this, [this](const log::Record& r) { add(r); })) {
        throw std::logic_error("another logger is installed; LogCapture cannot capture");
    }
    // Set only once the subscription has succeeded: a constructor that throws runs no destructor,
    // so nothing would put the level back.
    log::set_max_level(level);
}

LogCapture::~LogCapture() {
    // Restores the level found at construction, so overlapping captures must end in reverse order
    // of creation.
    log::set_max_level(previous_level_);
    sim::unsubscribe_from_logs(this);
}

void LogCapture::add(const log::Record& record) {
    std::lock_guard lock(state_->m);
    state_->records.push_back({record.level, std::string(record.target),
                               std::string(record.message), std::string(record.file), record.line});
}

std::vector<CapturedRecord> LogCapture::records() const {
    std::lock_guard lock(state_->m);
    return state_->records;
}

std::vector<CapturedRecord> LogCapture::records(std::string_view target,
                                                std::optional<log::Level> level) const {
    std::vector<CapturedRecord> out;
    // The loop runs over a temporary snapshot, so moving records out of it leaves the stored ones
    // intact.
    for (auto& r : records()) {
        if (r.target == target && (!level || r.level == *level)) out.push_back(std::move(r));
    }
    return out;
}

std::vector<std::string> LogCapture::messages(std::string_view target,
                                              std::optional<log::Level> level) const {
    std::vector<std::string> out;
    for (auto& r : records(target, level)) out.push_back(std::move(r.message));
    return out;
}

void LogCapture::clear() {
    std::lock_guard lock(state_->m);
    state_->records.clear();
}

}  // namespace talu7::testing
