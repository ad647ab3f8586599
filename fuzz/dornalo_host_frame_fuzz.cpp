// Feeds arbitrary bulk reads to the USB adapter's host-frame decoder and
// checks its promises: one frame per 80 bytes plus one for a remainder of 12
// or more, data never longer than its DLC allows or than the bytes present,
// and ids masked to their kind. A frame re-encoded from a decoded standard or
// extended frame decodes to the same id, channel and data.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "can/dornalo_frame.hpp"

using namespace talu7::dornalo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    const auto frames = decode_host_frames(bytes);
    const size_t expected = size / kHostFrameSize + (size % kHostFrameSize >= kHostFrameHeader);
    if (frames.size() != expected) __builtin_trap();
    for (const auto& f : frames) {
        if (f.data.size() > dlc_length(f.dlc) || f.data.size() > 64) __builtin_trap();
        if ((f.can_id & kErrorFrameBit) == 0) {
            if (f.extended ? f.can_id > 0x1FFFFFFF : f.can_id > 0x7FF) __builtin_trap();
            if (f.can_id > 0x7FF || !f.extended) {
                const auto again =
                    decode_host_frame(encode_host_frame(f.channel, f.can_id, f.data));
                if (again.can_id != f.can_id || again.channel != f.channel) __builtin_trap();
                if (again.data.size() < f.data.size() ||
                    !std::equal(f.data.begin(), f.data.end(), again.data.begin())) {
                    __builtin_trap();
                }
            }
        } else if (f.can_id > 0x3FFFFFFF) {
            __builtin_trap();
        }
    }
    return 0;
}
