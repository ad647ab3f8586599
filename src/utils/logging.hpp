// The logging facade: one process-wide logger slot (the first installation
// wins), an atomic maximum level, and records with level, target, message,
// file and line. Messages are formatted only when the level is enabled, so the
// kHz servo paths pay one atomic load per disabled record.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"

namespace talu7::log {

// Record levels, most severe first. The numbering matches a level filter:
// a record passes when its level is <= the filter.
enum class Level : uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// A maximum level: Off (0) disables everything, otherwise a Level value.
enum class LevelFilter : uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"

struct Record {
    Level level;
    std::string_view target;   // module path, e.g. "dn_talu7_sdk::modbus::device_ctx"
    std::string_view message;  // already formatted
    std::string_view file;     // source path relative to the project root
    uint32_t line;
};

class Logger {
  public:
    virtual ~Logger() = default;
    virtual bool enabled(Level level, std::string_view target) const = 0;
    virtual void log(const Record& record) = 0;
    virtual void flush() {}
};

// Installs the process's logger. Fails if one is already installed; the
// rejected logger is dropped.
Result<void> set_logger(std::unique_ptr<Logger> logger);
// The installed logger, or nullptr. Never uninstalled, so the pointer stays valid.
Logger* logger();

void set_max_level(LevelFilter filter);
LevelFilter max_level();

namespace detail {
extern std::atomic<uint8_t> g_max_level;
void emit(Level level, std::string_view target, const char* file, uint32_t line,
          std::string_view message);
}  // namespace detail

inline bool enabled(Level level) {
    return static_cast<uint8_t>(level) <= detail::g_max_level.load(std::memory_order_relaxed);
}

// Holds back the records that the calling thread emits while it lives and
// emits them in order when it ends (into an enclosing one's, if any). For code
// that must not emit under a lock it holds: a logger may take locks of its own
// (the Python bridge's takes the interpreter lock). Declare it before the lock,
// so that the lock is released first.
class DeferredRecords {
  public:
    DeferredRecords();
    ~DeferredRecords();
    DeferredRecords(const DeferredRecords&) = delete;
    DeferredRecords& operator=(const DeferredRecords&) = delete;

    struct Held {
        Level level;
        std::string target;
        std::string message;
        const char* file;
        uint32_t line;
    };
    void hold(Held record) { held_.push_back(std::move(record)); }

  private:
    DeferredRecords* outer_;
    std::vector<Held> held_;
};

}  // namespace talu7::log

// Logs a fmt-formatted message under `target`, building it only when `level`
// is enabled. File paths are made project-relative by the build.
#define T7_LOG(level, target, ...)                                        \
    do {                                                                  \
        if (::talu7::log::enabled(level)) {                               \
            ::talu7::log::detail::emit(level, target, __FILE__, __LINE__, \
                                       ::fmt::format(__VA_ARGS__));       \
        }                                                                 \
    } while (false)
#define T7_ERROR(target, ...) T7_LOG(::talu7::log::Level::Error, target, __VA_ARGS__)
#define T7_WARN(target, ...) T7_LOG(::talu7::log::Level::Warn, target, __VA_ARGS__)
#define T7_INFO(target, ...) T7_LOG(::talu7::log::Level::Info, target, __VA_ARGS__)
#define T7_DEBUG(target, ...) T7_LOG(::talu7::log::Level::Debug, target, __VA_ARGS__)
#define T7_TRACE(target, ...) T7_LOG(::talu7::log::Level::Trace, target, __VA_ARGS__)
