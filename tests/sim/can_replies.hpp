// The reply knobs every simulated CAN FD bus shares (the USB adapter's fake,
// the ZQWL adapter's simulator, a host program's bus), and the frames they
// make of one reply of the hand, in the order the bus carries them. Each bus
// keeps what is its medium's own: when each frame is there to be read, and
// under which master byte.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "sim/sim_hand.hpp"

namespace talu7::sim {

// One Modbus RTU frame on a CAN FD bus, under the CAN id of hand `from`.
struct CanReplyFrame {
    enum class Kind {
        Before,  // queued by a test right before the reply
        Reply,
        Copy,   // the reply again, a frame of its own
        Later,  // another hand's answer to a broadcast
    };
    Kind kind;
    uint8_t from;
    std::vector<uint8_t> bytes;
    std::chrono::milliseconds gap{0};  // Later: after the frame before it
};

// What the bus carries for one reply of the hand, in order.
struct CanReplyFrames {
    uint8_t from;  // the hand whose id the reply and its copy carry
    std::vector<CanReplyFrame> frames;
};

class CanReplyKnobs {
  public:
    // The next reply comes right behind these frames (complete Modbus RTU
    // frames, each under the CAN id of the hand in its first byte): another
    // hand's traffic, a stray copy or a damaged frame.
    void frames_before_next_reply(std::vector<std::vector<uint8_t>> frames);
    void set_duplicate_replies(bool on);  // each reply twice, back to back
    void duplicate_next_reply();          // the next reply twice
    // Answers as another slave (0: under the id of a broadcast).
    void set_reply_slave(std::optional<uint8_t> slave);
    // The other hands' answers to a broadcast (SimReply::later) come too,
    // each its gap after the one before it, under their own ids (off: dropped).
    void set_broadcast_answers_later(bool on);

  protected:
    // The frames the bus carries for the hand's `reply` (not empty), in
    // order: the frames queued for the next reply (taken), the reply, its
    // copy (each copy the hand sends is a frame of its own), the other hands'
    // answers to a broadcast.
    CanReplyFrames reply_frames(SimReply reply);
    // Forgets what was asked of the next reply only.
    void forget_next_reply_knobs();

  private:
    std::mutex m_;
    std::vector<std::vector<uint8_t>> before_next_reply_;
    bool duplicates_ = false;
    bool duplicate_next_ = false;
    std::optional<uint8_t> reply_slave_;
    bool broadcast_later_ = false;
};

}  // namespace talu7::sim
