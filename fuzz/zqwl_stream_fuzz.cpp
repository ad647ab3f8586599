// Feeds arbitrary adapter output to the ZQWL stream parser, split into reads
// at points the input chooses, and checks what the parser promises: after
// each read only an incomplete packet stays behind, and every record it keeps
// has an unmarked id and at most 127 data bytes.
// Input: [read size selector][stream bytes...]
//
// The same input also describes a well-formed stream of CAN records and
// heartbeats of both kinds, which is cut into reads at points the input
// chooses: every record must come back whole and in order, and nothing may
// stay behind.
// Input read as: [cut count][cut sizes...][packets...], each packet a kind
// byte and what that kind takes.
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

// Hands out the input's bytes; zeros once it is used up.
class Input {
  public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    uint32_t u32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = v << 8 | byte();
        return v;
    }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

void round_trip(const uint8_t* data, size_t size) {
    Input in(data, size);
    std::vector<size_t> cuts(in.byte() % 16 + 1);
    for (auto& cut : cuts) cut = in.byte() % 64 + 1;

    std::vector<uint8_t> stream;
    std::vector<zqwl::CanRecord> records;
    while (!in.empty()) {
        const uint8_t kind = in.byte() % 3;
        if (kind == 0 || kind == 1) {  // heartbeats, their contents anything
            std::vector<uint8_t> beat(kind == 0 ? 32 : 17);
            beat[0] = 0x5A;
            beat[1] = kind == 0 ? 0xFE : 0xFF;
            for (size_t i = 2; i < beat.size(); ++i) beat[i] = in.byte();
            stream.insert(stream.end(), beat.begin(), beat.end());
        } else {
            zqwl::CanRecord r;
            r.can_id = in.u32() & 0x1FFFFFFF;
            r.data.resize(in.byte() % 65);
            for (auto& b : r.data) b = in.byte();
            r.flags = r.can_id > 0x7FF ? 0x05 : 0x01;
            const auto wire = zqwl::encode_can_record(r.can_id, r.data);
            stream.insert(stream.end(), wire.begin(), wire.end());
            records.push_back(std::move(r));
        }
    }

    std::vector<uint8_t> buffer;
    std::deque<zqwl::ConfigFrame> configs;
    zqwl::FrameMap frames;
    for (size_t at = 0, i = 0; at < stream.size(); ++i) {
        const size_t n = std::min(cuts[i % cuts.size()], stream.size() - at);
        buffer.insert(buffer.end(), stream.begin() + at, stream.begin() + at + n);
        at += n;
        zqwl::parse_stream(buffer, configs, frames);
    }
    if (!buffer.empty() || !configs.empty()) __builtin_trap();
    // The map keeps the order of arrival per CAN id.
    for (const auto& r : records) {
        auto it = frames.find(r.can_id);
        if (it == frames.end() || it->second.empty()) __builtin_trap();
        const zqwl::CanRecord& got = it->second.front();
        if (got.can_id != r.can_id || got.data != r.data || got.flags != r.flags) __builtin_trap();
        it->second.pop_front();
    }
    for (const auto& [id, list] : frames) {
        if (!list.empty()) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    install_once();
    if (size < 1) return 0;
    run(data + 1, size - 1, size_t{data[0]} % 64 + 1);
    round_trip(data, size);
    return 0;
}
