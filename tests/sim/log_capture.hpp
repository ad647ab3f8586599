// Captures log records in tests. The process has one logger slot; the first
// LogCapture installs a recording logger there (and keeps it for the rest of
// the process), each LogCapture clears what came before it and raises the
// level to Trace for its lifetime.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "utils/logging.hpp"

namespace talu7::sim {

struct CapturedRecord {
    log::Level level;
    std::string target;
    std::string message;
};

class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // False when another logger was installed first (records are then not seen).
    bool active() const;
    std::vector<CapturedRecord> records() const;
    // Records with this level and target whose message equals `message`.
    size_t count(log::Level level, const std::string& target, const std::string& message) const;
    // Records with this target (any level, any message).
    size_t count_target(const std::string& target) const;

  private:
    log::LevelFilter previous_;
};

// Forwards every record the recording logger receives to `listener` until
// unsubscribed (the process has one logger; other capture fixtures share it).
// False when another logger was installed first.
using LogListener = std::function<void(const log::Record&)>;
bool subscribe_to_logs(const void* owner, LogListener listener);
void unsubscribe_from_logs(const void* owner);

}  // namespace talu7::sim
