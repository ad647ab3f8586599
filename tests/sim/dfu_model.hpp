// The firmware-update side of a simulated hand: command register 500, status
// block 501..505 (status, announced size, accepted offset), target 508 and the
// packet register 506. A packet write at 506 is taken as one command even
// though it spans 507..509; the hand's own registers there keep their values.
// Fault knobs cover the failures an update must survive or report.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "sim/sim_hand.hpp"

namespace talu7::sim {

struct DfuKnobs {
    int ready_after_polls = 2;            // status reads answering 0 after the start command
    std::optional<uint16_t> init_status;  // answered instead of Ready (e.g. an error 10..14)
    // 508 reads back this instead of the target written (0: firmware without targets).
    std::optional<uint16_t> target_readback;
    int fail_packet = 0;        // 1-based packet write attempt that fails (0: none)
    int fail_packet_times = 1;  // consecutive attempts failing from fail_packet on
    // 1-based packet write attempt lost on the way: neither taken nor answered.
    int lose_packet = 0;
    std::optional<uint32_t> freeze_offset_at;  // the offset stops advancing once it got here
    int error_after_packets = -1;              // after this many accepted packets the status turns
    uint16_t error_status = 13;                //   into error_status
    // 1-based packet write attempt that the hand takes but whose reply gets
    // `packet_reply_fault` (lost, damaged, ...) on the way back (0: none).
    int fault_packet_reply = 0;
    int fault_packet_replies = 1;  // consecutive attempts from fault_packet_reply on
    Fault packet_reply_fault{FaultKind::NoReply};
    // The status-block read number `status_read_fault_at` (1: the first)
    // after that packet reply fault gets this fault.
    std::optional<Fault> status_read_fault;
    int status_read_fault_at = 1;
    // After that packet reply fault, status reads show the offset without
    // that packet (not flashed yet) until this long after the first of them.
    std::chrono::milliseconds trail_after_fault{0};
    // The finish command is carried out, but its reply gets this fault (frame fronts).
    std::optional<FaultKind> finish_fault;
    // A packet whose reply gets a fault (the one above or a random one: a
    // slow flash write, a sector erase, made the reply miss its time) shows
    // in the offset only this long after the hand received it.
    std::chrono::milliseconds slow_show{0};
    // Every such packet after the first shows after this instead (0: slow_show).
    std::chrono::milliseconds slow_show_later{0};
    // While a packet is not shown yet (slow_show, trail_after_fault), status
    // reads say Writing (2) instead of Write OK.
    bool writing_while_hidden = false;
    // A one-packet write buffer: the last packet received is written (and
    // shown in the offset) only when the next one comes, or at once when it
    // completes the announced size.
    bool hold_last_packet = false;
    uint32_t offset_lag = 0;    // the offset shown trails the bytes accepted by this
    uint32_t offset_round = 0;  // the offset shown is rounded up to a multiple of this
    // A packet beyond the announced size is refused with ERR_OVERFLOW; a hand
    // without the check appends it too.
    bool overflow_check = true;
    // With writing_while_hidden: Writing only this long after the hidden
    // packet came, then Write OK with the offset before it (0: all along).
    std::chrono::milliseconds writing_for{0};
    // The accepted packet number `show_late_packet` (1-based; -1: the one
    // completing the announced size) shows only `show_late_by` after it came,
    // the status read meanwhile from a copy (an erase at a sector boundary).
    int show_late_packet = 0;
    std::chrono::milliseconds show_late_by{0};
    // The packet whose reply got the fault above shows only once the status
    // read that status_read_fault held has been answered: that answer, and
    // only it, is older than the packet.
    bool show_after_held_read = false;
    // The status read fault applies to the first status-block read at least
    // this long after the packet reply fault (instead of status_read_fault_at).
    std::optional<std::chrono::milliseconds> status_read_fault_after;
    // A rolled back flash write: the accepted packet number `drop_packet`
    // (1-based) is acknowledged, and `drop_after` later (0: at once, never
    // shown) the hand goes back by a packet: the last packet it holds is gone
    // and its offset is a packet lower, status Write OK. The change shows at
    // the next request the hand serves.
    int drop_packet = 0;
    std::chrono::milliseconds drop_after{0};
    // fault_packet_reply and lose_packet count the attempts after the drop
    // (1: the first attempt after it) instead of from the start.
    bool faults_from_drop = false;
    // Each packet's reply comes this long after the packet (a flash write).
    std::chrono::milliseconds packet_time{0};
};

class DfuModel {
  public:
    DfuModel(SimHand& hand, uint8_t slave, DfuKnobs knobs = {});

    struct Snapshot {
        std::vector<uint8_t> image;          // bytes accepted, in offset order
        std::vector<uint16_t> packet_sizes;  // header of every accepted packet
        uint32_t total = 0;
        uint32_t offset = 0;
        uint16_t target = 0;
        uint16_t status = 0;
        int packet_attempts = 0;
        int start_commands = 0;
        int finish_commands = 0;
        int abort_commands = 0;
        int drops = 0;  // packets the hand went back by
    };
    Snapshot snapshot() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace talu7::sim
