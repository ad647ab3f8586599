/*
 * Keeps the process's logger and maximum level in atomics, so logging threads read them without a
 * lock, and routes formatted records to that logger. A record that passed the level check reaches
 * emit(), which hands it to the thread's innermost DeferredRecords if there is one, otherwise to
 * the logger.
 */
#include <mutex>

#include "utils/logging.hpp"

namespace talu7::log {

namespace detail {
// Starts at 0 (Off), so T7_LOG formats nothing until set_max_level() raises it.
std::atomic<uint8_t> g_max_level{0};
}

namespace {
std::atomic<Logger*> g_logger{nullptr};
std::mutex g_install_mutex;
thread_local DeferredRecords* t_deferred = nullptr;
}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return "WARN";
        case Level::Info:
            return "INFO";
        case Level::Debug:
            return "DEBUG";
        case Level::Trace:
            return "TRACE";
    }
    return "TRACE";
}

Result<void> set_logger(std::unique_ptr<Logger> logger) {
    // Makes the check and the store one step: of two racing installers, the second sees the
    // first's logger and fails.
    std::lock_guard lock(g_install_mutex);
    if (g_logger.load(std::memory_order_acquire) != nullptr) {
        return fail(
            "SetLoggerError(attempted to set a logger after the logging system was "
            "already initialized)");
    }
    // Installed loggers live for the whole process.
    g_logger.store(logger.release(), std::memory_order_release);
    return ok();
}

Logger* logger() {
    return g_logger.load(std::memory_order_acquire);
}

void set_max_level(LevelFilter filter) {
    detail::g_max_level.store(static_cast<uint8_t>(filter), std::memory_order_relaxed);
}

LevelFilter max_level() {
    return static_cast<LevelFilter>(detail::g_max_level.load(std::memory_order_relaxed));
}

DeferredRecords::DeferredRecords() : outer_(t_deferred) {
    t_deferred = this;
}

DeferredRecords::~DeferredRecords() {
    // Must come before the loop: emit() would otherwise append to held_ while it is being
    // iterated.
    t_deferred = outer_;
    for (const Held& r : held_) detail::emit(r.level, r.target, r.file, r.line, r.message);
}

void detail::emit(Level level, std::string_view target, const char* file, uint32_t line,
                  std::string_view message) {
    if (t_deferred != nullptr) {
        // The views may dangle once the caller's statement ends, so both texts are copied.
        t_deferred->hold({level, std::string(target), std::string(message), file, line});
        return;
    }
    Logger* l = logger();
    if (l == nullptr || !l->enabled(level, target)) return;
    l->log(Record{level, target, message, file, line});
}

}  // namespace talu7::log
