/*
 * One recorder for the whole process copies each log record and passes it on to the listeners.
 * Captures and subscriptions both reach it through recorder(), which installs it on first use. If
 * that fails, captures stay empty and subscribing returns false.
 */
#include "sim/log_capture.hpp"

#include <map>
#include <memory>
#include <mutex>

namespace talu7::sim {

namespace {

class RecordingLogger final : public log::Logger {
  public:
    bool enabled(log::Level, std::string_view) const override { return true; }
    void log(const log::Record& r) override {
        std::lock_guard lock(m);
        records.push_back({r.level, std::string(r.target), std::string(r.message)});
        // Listeners run under the mutex, so one that logs, subscribes or reads the records would
        // deadlock. In return, no listener call is still running once unsubscribing returns.
        for (auto& [owner, listener] : listeners) listener(r);
    }
    mutable std::mutex m;
    std::vector<CapturedRecord> records;
    std::map<const void*, LogListener> listeners;
};

RecordingLogger* recorder() {
    // Installation is tried once; a failure is remembered as null and not retried.
    static RecordingLogger* installed = [] {
        auto logger = std::make_unique<RecordingLogger>();
        RecordingLogger* raw = logger.get();
        return log::set_logger(std::move(logger)).ok() ? raw : nullptr;
    }();
    return installed;
}

}  // namespace

bool subscribe_to_logs(const void* owner, LogListener listener) {
    auto* r = recorder();
    if (r == nullptr) return false;
    std::lock_guard lock(r->m);
    // A second subscription by the same owner replaces its first.
    r->listeners[owner] = std::move(listener);
    return true;
}

void unsubscribe_from_logs(const void* owner) {
    if (auto* r = recorder()) {
        std::lock_guard lock(r->m);
        r->listeners.erase(owner);
    }
}

LogCapture::LogCapture() : previous_(log::max_level()) {
    if (auto* r = recorder()) {
        std::lock_guard lock(r->m);
        r->records.clear();
    }
    log::set_max_level(log::LevelFilter::Trace);
}

LogCapture::~LogCapture() {
    // Overlapping captures must end in reverse order, or the level left behind is the wrong one.
    log::set_max_level(previous_);
}

bool LogCapture::active() const {
    return recorder() != nullptr;
}

std::vector<CapturedRecord> LogCapture::records() const {
    auto* r = recorder();
    if (r == nullptr) return {};
    std::lock_guard lock(r->m);
    return r->records;
}

size_t LogCapture::count(log::Level level, const std::string& target,
                         const std::string& message) const {
    size_t n = 0;
    for (const auto& rec : records()) {
        n += rec.level == level && rec.target == target && rec.message == message;
    }
    return n;
}

size_t LogCapture::count_target(const std::string& target) const {
    size_t n = 0;
    for (const auto& rec : records()) n += rec.target == target;
    return n;
}

}  // namespace talu7::sim
