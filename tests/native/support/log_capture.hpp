// Captures log records for assertions. Each LogCapture sees only the records
// emitted while it is alive, so a test owns exactly its own records (several
// may be alive at once). Built on the simulator's recording logger, the one
// logger of the test process.
//
//   LogCapture logs;
//   ... run the code under test ...
//   EXPECT_THAT(logs.messages(kDeviceCtxTarget, log::Level::Warn), ElementsAre("..."));
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/logging.hpp"

namespace talu7::testing {

struct CapturedRecord {
    log::Level level;
    std::string target;
    std::string message;
    std::string file;
    uint32_t line;
};

class LogCapture {
  public:
    // Raises the facade's maximum level to `level` while alive.
    explicit LogCapture(log::LevelFilter level = log::LevelFilter::Trace);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<CapturedRecord> records() const;
    // Records of `target`, optionally of one level only.
    std::vector<CapturedRecord> records(std::string_view target,
                                        std::optional<log::Level> level = std::nullopt) const;
    // Messages of `target`, optionally of one level only, in emission order.
    std::vector<std::string> messages(std::string_view target,
                                      std::optional<log::Level> level = std::nullopt) const;
    void clear();

  private:
    void add(const log::Record& record);

    log::LevelFilter previous_level_;
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace talu7::testing
