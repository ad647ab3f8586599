/*
 * Checks console logging from the filter up to whole written lines: which records pass, how level
 * names are coloured, how a line is laid out and what happens when another logger is already in
 * place. The configured level is set outside any logger object, so the fixture puts it back to
 * Info after each test. Time and output are handed in by the tests, which lets them compare exact
 * strings.
 */
#include "utils/console_logger.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "native/support/log_capture.hpp"

namespace talu7::log {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

constexpr const char* kOwnTarget = "dn_talu7_sdk::modbus::canfd_ctx";

class ConsoleLoggerTest : public ::testing::Test {
  protected:
    void TearDown() override { set_configured_level(LogLevel::Info); }
};

TEST_F(ConsoleLoggerTest, FilterAppliesTheConfiguredLevelThenQuietsOutsideLibraries) {
    struct Case {
        LogLevel configured;
        Level level;
        const char* target;
        bool written;
    };
    // Library targets need Warn or above however verbose the configured level is: at Info, a Warn
    // from asio passes and an Info does not, and at Trace an Info from libusb is still dropped.
    // Own targets follow the configured level alone.
    const Case cases[] = {
        {LogLevel::Info, Level::Debug, kOwnTarget, false},
        {LogLevel::Info, Level::Info, kOwnTarget, true},
        {LogLevel::Info, Level::Warn, "asio::detail::scheduler", true},
        {LogLevel::Info, Level::Info, "asio", false},
        {LogLevel::Trace, Level::Info, "libusb::io", false},
        {LogLevel::Trace, Level::Trace, "serialport", false},
        {LogLevel::Trace, Level::Error, "tracing::span", true},
        {LogLevel::Trace, Level::Trace, kOwnTarget, true},
        {LogLevel::Debug, Level::Trace, kOwnTarget, false},
        {LogLevel::Debug, Level::Debug, kOwnTarget, true},
        {LogLevel::Warn, Level::Info, kOwnTarget, false},
        {LogLevel::Warn, Level::Warn, kOwnTarget, true},
        {LogLevel::Error, Level::Warn, kOwnTarget, false},
        {LogLevel::Error, Level::Error, kOwnTarget, true},
        {LogLevel::Error, Level::Error, "hyper::proto", true},
        // Only a prefix quiets: a target that merely contains the name is ours.
        {LogLevel::Debug, Level::Debug, "dn_talu7_sdk::asio_glue", true},
    };
    for (const auto& c : cases) {
        set_configured_level(c.configured);
        EXPECT_EQ(log_record_filter(c.level, c.target), c.written)
            << "configured " << int(c.configured) << " record " << level_name(c.level) << " "
            << c.target;
    }
}

TEST_F(ConsoleLoggerTest, LevelNamesAreWrappedInTheirAnsiColours) {
    // Each name ends with the reset code, so its colour does not run on into the text after it.
    const std::pair<Level, const char*> cases[] = {
        {Level::Error, "\x1b[31mERROR\x1b[0m"}, {Level::Warn, "\x1b[33mWARN\x1b[0m"},
        {Level::Info, "\x1b[32mINFO\x1b[0m"},   {Level::Debug, "\x1b[34mDEBUG\x1b[0m"},
        {Level::Trace, "\x1b[37mTRACE\x1b[0m"},
    };
    for (const auto& [level, expected] : cases) {
        std::string out;
        colored_level_name(out, level, level_colour(level));
        EXPECT_EQ(out, expected);
    }
}

// A sys_days value counts days in UTC, so the result does not depend on the machine's time zone.
SystemTime at(sys_days day, milliseconds since_midnight) {
    return day + since_midnight;
}

TEST_F(ConsoleLoggerTest, LineIsUtcTimeWithMillisecondsThenColouredLevelThenMessage) {
    struct Case {
        SystemTime now;
        Level level;
        const char* expected;
    };
    // The second row adds 999 microseconds to the last millisecond of a leap day: the fraction
    // must be cut off, since rounding 23:59:59.999999 would carry into 1 March. The third row
    // shows that zero fields keep their full width.
    const Case cases[] = {
        {at(2026y / 12 / 10, 5h + 30min + 58s + 123ms), Level::Info,
         "2026-12-10T05:30:58.123Z[\x1b[32mINFO\x1b[0m] hand ready"},
        {at(2024y / 2 / 29, 23h + 59min + 59s + 999ms) + 999us, Level::Warn,
         "2024-02-29T23:59:59.999Z[\x1b[33mWARN\x1b[0m] hand ready"},
        {at(2025y / 1 / 1, 0ms), Level::Error,
         "2025-01-01T00:00:00.000Z[\x1b[31mERROR\x1b[0m] hand ready"},
    };
    for (const auto& c : cases) {
        const Record record{c.level, kOwnTarget, "hand ready", "src/x.cpp", 1};
        std::string out;
        format_log_line(out, record.message, record, c.now);
        EXPECT_EQ(out, c.expected);
    }
}

TEST_F(ConsoleLoggerTest, LoggerWritesOneWholeLinePerPassingRecord) {
    std::vector<std::string> lines;
    // The sink stores one entry per call, so a line written in pieces would show up as several
    // entries. The fixed clock, one second past midnight, gives both expected lines the same
    // timestamp.
    ConsoleLogger logger([&lines](std::string_view line) { lines.emplace_back(line); },
                         [] { return at(2026y / 12 / 10, 1s); });
    set_configured_level(LogLevel::Info);
    EXPECT_FALSE(logger.enabled(Level::Trace, kOwnTarget));
    logger.log({Level::Info, kOwnTarget, "first", "f", 1});
    logger.log({Level::Debug, kOwnTarget, "dropped", "f", 2});
    logger.log({Level::Info, "asio", "dropped too", "f", 3});
    // Changed on the live logger: the Trace record below passes only if the level is looked up for
    // each record, not kept from construction.
    set_configured_level(LogLevel::Trace);
    logger.log({Level::Trace, kOwnTarget, "second", "f", 4});
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "2026-12-10T00:00:01.000Z[\x1b[32mINFO\x1b[0m] first\n",
                         "2026-12-10T00:00:01.000Z[\x1b[37mTRACE\x1b[0m] second\n"}));
}

TEST_F(ConsoleLoggerTest, InstallingOverAnotherLoggerIsRefusedWithOneDebugRecord) {
    // The test process's recording logger is installed first, as the Python
    // logging bridge is in the module.
    testing::LogCapture logs;
    // The second call must add no record of its own, hence exactly one refusal below.
    init_logger_once();
    init_logger_once();
    const auto refusals = logs.messages(kLoggingTarget, Level::Debug);
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_TRUE(refusals[0].starts_with("Logger already initialized: ")) << refusals[0];
    // Trace is what the capture set when it was created, so an install that applied a different
    // level despite the refusal would fail here.
    EXPECT_EQ(max_level(), LevelFilter::Trace) << "unchanged by the refusal";
}

}  // namespace
}  // namespace talu7::log
