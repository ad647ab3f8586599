/*
 * Decides which log records reach the console, renders each as one UTC-stamped line and hands that
 * line to a sink in a single call. The level is one process-wide atomic, so a change applies to
 * every ConsoleLogger at once. The default sink and flush share one mutex around stdout.
 * init_logger_once offers a ConsoleLogger to the logging facade and, if it is accepted, opens the
 * facade's own limit.
 */
#include "utils/console_logger.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <ctime>

namespace talu7::log {

namespace {

std::atomic<uint8_t> g_configured_level{static_cast<uint8_t>(LogLevel::Info)};

// Targets of the libraries underneath us (I/O runtime, USB, serial ports,
// Modbus) and of web, TLS, WebSocket and instrumentation libraries that an
// embedding program may route through the same facade.
constexpr std::string_view kQuietTargetPrefixes[] = {
    "asio",  "libusb",  "libserialport", "serialport", "libmodbus",   "tokio",   "mio",
    "hyper", "reqwest", "rustls",        "openssl",    "tungstenite", "tracing",
};

// A function-local static is built on first use, so logging from another file's static
// initialisers finds a ready mutex.
std::mutex& stdout_mutex() {
    static std::mutex m;
    return m;
}

// Write and flush happen under one lock, so lines from different threads do not interleave.
void write_stdout(std::string_view line) {
    std::lock_guard lock(stdout_mutex());
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

void set_configured_level(LogLevel level) {
    // Relaxed order is enough because no other data is published with the level.
    g_configured_level.store(static_cast<uint8_t>(level), std::memory_order_relaxed);
}

LogLevel configured_level() {
    return static_cast<LogLevel>(g_configured_level.load(std::memory_order_relaxed));
}

AnsiColour level_colour(Level level) {
    switch (level) {
        case Level::Error:
            return AnsiColour::Red;
        case Level::Warn:
            return AnsiColour::Yellow;
        case Level::Info:
            return AnsiColour::Green;
        case Level::Debug:
            return AnsiColour::Blue;
        case Level::Trace:
            return AnsiColour::White;
    }
    return AnsiColour::White;
}

bool log_record_filter(Level level, std::string_view target) {
    // Facade levels count from Error = 1, configured levels from Error = 0.
    const int severity = static_cast<int>(level) - 1;
    // With Error configured (0), a Warn record gives 2 - 1 = 1 and is dropped, even though Warn
    // would pass the library check below.
    if (severity > static_cast<int>(configured_level())) return false;
    if (level == Level::Error || level == Level::Warn) return true;
    for (std::string_view prefix : kQuietTargetPrefixes) {
        // A plain text prefix: "asio" also covers "asio::ssl" and any longer target starting with
        // those letters.
        if (target.starts_with(prefix)) return false;
    }
    return true;
}

void colored_level_name(std::string& out, Level level, AnsiColour colour) {
    fmt::format_to(std::back_inserter(out), "\x1b[{}m{}\x1b[0m", static_cast<int>(colour),
                   level_name(level));
}

void format_log_line(std::string& out, std::string_view message, const Record& record,
                     SystemTime now) {
    // Floor keeps the millisecond part within 0 to 999, even before 1970: -0.25 s floors to second
    // -1 and leaves 750, where truncation would leave -250.
    const auto ms = std::chrono::floor<std::chrono::milliseconds>(now);
    const auto secs = std::chrono::floor<std::chrono::seconds>(ms);
    const std::time_t t = std::chrono::system_clock::to_time_t(secs);
    std::tm utc{};
    gmtime_r(&t, &utc);
    fmt::format_to(std::back_inserter(out), "{:%Y-%m-%dT%H:%M:%S}.{:03}Z[", utc,
                   (ms - secs).count());
    colored_level_name(out, record.level, level_colour(record.level));
    fmt::format_to(std::back_inserter(out), "] {}", message);
}

// Empty arguments are replaced here because calling an empty std::function throws.
ConsoleLogger::ConsoleLogger(Sink sink, Clock clock)
    : sink_(sink ? std::move(sink) : Sink(write_stdout)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {}

bool ConsoleLogger::enabled(Level level, std::string_view target) const {
    return log_record_filter(level, target);
}

// Checks the filter itself, so callers need not ask enabled first. No lock is held around the
// sink: a custom one used from several threads must do its own locking.
void ConsoleLogger::log(const Record& record) {
    if (!enabled(record.level, record.target)) return;
    std::string line;
    format_log_line(line, record.message, record, clock_());
    line.push_back('\n');
    sink_(line);
}

void ConsoleLogger::flush() {
    std::lock_guard lock(stdout_mutex());
    std::fflush(stdout);
}

void init_logger_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto installed = set_logger(std::make_unique<ConsoleLogger>());
        if (installed) {
            // The console filter alone applies the configured level from now on.
            set_max_level(LevelFilter::Trace);
            return;
        }
        // Goes to the logger already in place, whose maximum level is left as it was.
        T7_DEBUG(kLoggingTarget, "Logger already initialized: {}", installed.error().message());
    });
}

}  // namespace talu7::log
