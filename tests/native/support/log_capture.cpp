#include "native/support/log_capture.hpp"

#include <algorithm>
#include <mutex>
#include <stdexcept>

namespace talu7::testing {

struct LogCapture::State {
    mutable std::mutex m;
    std::vector<CapturedRecord> records;
};

// The process's logger while tests run: forwards each record to every live
// LogCapture.
class CaptureSink final : public log::Logger {
  public:
    static CaptureSink& instance() {
        static CaptureSink* sink = [] {
            auto owned = std::make_unique<CaptureSink>();
            CaptureSink* raw = owned.get();
            if (!log::set_logger(std::move(owned))) {
                throw std::logic_error("another logger is installed; LogCapture cannot capture");
            }
            return raw;
        }();
        return *sink;
    }

    bool enabled(log::Level, std::string_view) const override { return true; }

    void log(const log::Record& record) override {
        std::lock_guard lock(m_);
        for (LogCapture* c : captures_) c->add(record);
    }

    void attach(LogCapture* c) {
        std::lock_guard lock(m_);
        captures_.push_back(c);
    }
    void detach(LogCapture* c) {
        std::lock_guard lock(m_);
        captures_.erase(std::remove(captures_.begin(), captures_.end(), c), captures_.end());
    }

  private:
    std::mutex m_;
    std::vector<LogCapture*> captures_;
};

LogCapture::LogCapture(log::LevelFilter level)
    : previous_level_(log::max_level()), state_(std::make_unique<State>()) {
    CaptureSink::instance().attach(this);
    log::set_max_level(level);
}

LogCapture::~LogCapture() {
    log::set_max_level(previous_level_);
    CaptureSink::instance().detach(this);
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
