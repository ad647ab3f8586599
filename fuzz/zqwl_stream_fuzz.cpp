// Feeds arbitrary adapter output to the ZQWL stream parser, split into reads
// at points the input chooses, and checks what the parser promises: after
// each read only an incomplete packet stays behind, and every record it keeps
// has an unmarked id and at most 127 data bytes.
// Input: [read size selector][stream bytes...]
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "can/zqwl_stream.hpp"
#include "utils/logging.hpp"

namespace {

using namespace talu7;

class NullLogger : public log::Logger {
  public:
    bool enabled(log::Level, std::string_view) const override { return true; }
    void log(const log::Record& record) override { sink_ += record.message.size(); }

  private:
    size_t sink_ = 0;
};

void install_once() {
    static const bool installed = [] {
        (void)log::set_logger(std::make_unique<NullLogger>());
        log::set_max_level(log::LevelFilter::Trace);
        return true;
    }();
    (void)installed;
}

// What may stay in the buffer after a parse: nothing, or the start of a
// packet that needs more bytes.
bool incomplete_packet(const std::vector<uint8_t>& b) {
    if (b.empty()) return true;
    if (b.size() >= 2 && b[0] == 0x49 && b[1] == 0x3B) return b.size() < zqwl::kConfigFrameSize;
    if (b[0] != 0x5A) return false;
    if (b.size() < 2) return true;
    if (b[1] == 0xFE) return b.size() < 32;
    if (b[1] == 0xFF) return b.size() < 17;
    return b.size() < size_t{b[1] & 0x7Fu} + 8;
}

void run(const uint8_t* data, size_t size, size_t step) {
    std::vector<uint8_t> buffer;
    std::deque<zqwl::ConfigFrame> configs;
    zqwl::FrameMap frames;
    for (size_t at = 0; at < size; at += step) {
        const size_t n = std::min(step, size - at);
        buffer.insert(buffer.end(), data + at, data + at + n);
        zqwl::parse_stream(buffer, configs, frames);
        if (!incomplete_packet(buffer)) __builtin_trap();
    }
    for (const auto& [id, list] : frames) {
        for (const auto& r : list) {
            if (r.data.size() > 0x7F || (id & 0x80000000u) != 0 || r.can_id != id) __builtin_trap();
        }
    }
    for (const auto& c : configs) {
        if (c.func_code < 0x40 || c.func_code > 0x44) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    install_once();
    if (size < 1) return 0;
    run(data + 1, size - 1, size_t{data[0]} % 64 + 1);
    return 0;
}
