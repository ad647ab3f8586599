// The console logger: coloured lines on standard output, filtered by the
// configured LogLevel, with outside libraries kept to errors and warnings.
// It is installed at most once per process, and only when no other logger
// (such as the Python logging bridge) got there first.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "proto/orvik/enums.hpp"
#include "utils/logging.hpp"

namespace talu7::log {

inline constexpr const char* kLoggingTarget = "dn_talu7_sdk::utils::logging";

using SystemTime = std::chrono::system_clock::time_point;

// The level `init_logging` configures (Info until then). One byte, read by
// every filter call without a lock.
void set_configured_level(LogLevel level);
LogLevel configured_level();

// Standard ANSI foreground colour codes.
enum class AnsiColour : uint8_t { Red = 31, Green = 32, Yellow = 33, Blue = 34, White = 37 };
AnsiColour level_colour(Level level);

// Whether the console writes a record: the configured level first, then
// outside libraries (see kQuietTargetPrefixes) only at Error and Warn.
bool log_record_filter(Level level, std::string_view target);

// "ESC[32mINFOESC[0m"
void colored_level_name(std::string& out, Level level, AnsiColour colour);
// "2026-12-10T05:30:58.123Z[ESC[32mINFOESC[0m] message" (no line end).
void format_log_line(std::string& out, std::string_view message, const Record& record,
                     SystemTime now);

class ConsoleLogger : public Logger {
  public:
    using Sink = std::function<void(std::string_view line)>;
    using Clock = std::function<SystemTime()>;
    // Defaults: standard output and the wall clock.
    explicit ConsoleLogger(Sink sink = {}, Clock clock = {});

    bool enabled(Level level, std::string_view target) const override;
    void log(const Record& record) override;
    void flush() override;

  private:
    Sink sink_;
    Clock clock_;
};

// Tries once per process to install a ConsoleLogger; a refusal is logged at
// Debug ("Logger already initialized: ...") and is not an error.
void init_logger_once();

}  // namespace talu7::log
