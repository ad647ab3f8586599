/*
 * Stores reply settings under a mutex and applies them when one reply of the hand is turned into
 * an ordered list of frames. One-shot settings are used up by that reply, the others stay until
 * changed.
 */
#include "sim/can_replies.hpp"

#include <utility>

namespace talu7::sim {

void CanReplyKnobs::frames_before_next_reply(std::vector<std::vector<uint8_t>> frames) {
    const std::lock_guard lock(m_);
    before_next_reply_ = std::move(frames);
}

void CanReplyKnobs::set_duplicate_replies(bool on) {
    const std::lock_guard lock(m_);
    duplicates_ = on;
}

void CanReplyKnobs::duplicate_next_reply() {
    const std::lock_guard lock(m_);
    duplicate_next_ = true;
}

void CanReplyKnobs::set_reply_slave(std::optional<uint8_t> slave) {
    const std::lock_guard lock(m_);
    reply_slave_ = slave;
}

void CanReplyKnobs::set_broadcast_answers_later(bool on) {
    const std::lock_guard lock(m_);
    broadcast_later_ = on;
}

void CanReplyKnobs::forget_next_reply_knobs() {
    const std::lock_guard lock(m_);
    before_next_reply_.clear();
    duplicate_next_ = false;
}

CanReplyFrames CanReplyKnobs::reply_frames(SimReply reply) {
    using Kind = CanReplyFrame::Kind;
    const std::lock_guard lock(m_);
    std::vector<CanReplyFrame> out;
    for (auto& frame : std::exchange(before_next_reply_, {})) {
        if (!frame.empty()) out.push_back({Kind::Before, frame[0], std::move(frame)});
    }
    // The exchange comes first so that the one-shot flag is cleared even when duplicates_ is
    // already on.
    bool twice = std::exchange(duplicate_next_, false) || duplicates_;
    if (reply.twice) {
        // A doubled reply holds the same frame back to back, so 16 bytes become one frame of 8 and
        // a separate copy.
        reply.bytes.resize(reply.bytes.size() / 2);
        twice = true;
    }
    // Only the carrying id changes; the slave byte inside the frame stays. An empty reply would
    // have no first byte to read.
    const uint8_t from = reply_slave_.value_or(reply.bytes[0]);
    out.push_back({Kind::Reply, from, reply.bytes});
    if (twice) out.push_back({Kind::Copy, from, std::move(reply.bytes)});
    if (broadcast_later_) {
        for (auto& later : reply.later) {
            out.push_back({Kind::Later, later.bytes[0], std::move(later.bytes), later.gap});
        }
    }
    return {from, std::move(out)};
}

}  // namespace talu7::sim
