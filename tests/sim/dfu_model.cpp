/*
 * Plays the firmware-update registers of a simulated hand through a write hook and a read hook
 * that share one State under its mutex. Writes to the total, target, command and packet registers
 * build up an image, an accepted offset and a status, while the knobs decide which packets are
 * lost, refused, hidden or rolled back. Reads first settle what is pending and then rewrite the
 * registers, so the reader gets values computed at that moment. No timer runs: delays are kept as
 * deadlines and compared with the steady clock when a request arrives.
 */
#include "sim/dfu_model.hpp"

#include <algorithm>
#include <mutex>
#include <thread>

namespace talu7::sim {

namespace {
constexpr uint16_t kCmd = 500;
constexpr uint16_t kStatus = 501;
constexpr uint16_t kTotalH = 502;
constexpr uint16_t kPacket = 506;
constexpr uint16_t kTarget = 508;
// Registers at the front of a packet write that are not image data; the first of them is the
// packet's size.
constexpr uint16_t kPacketHeader = 4;

constexpr uint16_t kIdle = 0;
constexpr uint16_t kReady = 1;
constexpr uint16_t kWriting = 2;
constexpr uint16_t kWriteOk = 3;
constexpr uint16_t kFinish = 4;
constexpr uint16_t kErrOverflow = 12;
constexpr uint8_t kServerDeviceFailure = 4;  // Modbus exception for a refused packet
}  // namespace

// Owned jointly by the model and both hooks. The methods take no lock themselves, so a caller must
// already hold m; the hooks do.
struct DfuModel::State {
    std::mutex m;
    DfuKnobs knobs;
    Snapshot s;
    bool waiting_ready = false;
    int polls_left = 0;
    int accepted = 0;
    // The offset shown while the packet whose reply got the fault is not
    // flashed yet, and until when (set by the first status read after it).
    std::optional<uint32_t> trail_offset;
    std::optional<std::chrono::steady_clock::time_point> trail_until;
    // Packets not shown yet: the offset before each, when it came, and
    // until when (or until the held status read was answered).
    struct Slow {
        uint32_t before;
        std::chrono::steady_clock::time_point received;
        std::chrono::steady_clock::time_point until;
        bool until_released = false;
    };
    std::vector<Slow> slow;
    // Status-block reads to go until status_read_fault applies (0: none).
    int status_reads_to_fault = 0;
    // status_read_fault_after: applies to the first read from then on.
    std::optional<std::chrono::steady_clock::time_point> fault_read_from;
    // The held read went out: the next status read releases the packets
    // shown only after it.
    bool release_at_next_read = false;
    // The rolled back write: when it comes due, and the attempts before it.
    std::optional<std::chrono::steady_clock::time_point> drop_due;
    std::optional<int> drop_attempt;
    uint16_t last_size = 0;
    int slow_shown = 0;  // packets shown late after a reply fault

    // Drops timed entries whose deadline has passed. Entries marked until_released ignore the
    // clock and leave only through the read hook, after the held read.
    bool slow_now() {
        const auto now = std::chrono::steady_clock::now();
        std::erase_if(slow, [now](const Slow& p) { return !p.until_released && now >= p.until; });
        return !slow.empty();
    }
    bool writing_now() const {
        if (!knobs.writing_while_hidden) return false;
        // A trailing packet, or writing_for of zero, keeps Writing up for as long as the packet is
        // hidden. Otherwise one hidden packet still within writing_for of its arrival is enough.
        if (trail_offset || knobs.writing_for.count() == 0) return true;
        const auto now = std::chrono::steady_clock::now();
        return std::any_of(slow.begin(), slow.end(),
                           [&](const Slow& p) { return now < p.received + knobs.writing_for; });
    }

    // Packet attempts as the fault knobs count them (-1: not counting yet).
    int counted_attempt() const {
        // With faults_from_drop, a drop during attempt 5 makes attempt 6 count as 1. Before the
        // drop the result is -1, which the 1-based knobs do not match.
        if (!knobs.faults_from_drop) return s.packet_attempts;
        return drop_attempt ? s.packet_attempts - *drop_attempt : -1;
    }

    // The hand goes back by a packet: the last one it holds is gone.
    void go_back() {
        // Capped by the image size so that neither the resize nor the offset can wrap below zero.
        // With 300 bytes held and a last packet of 100, image and offset both end at 200.
        const uint32_t n = std::min<uint32_t>(last_size, static_cast<uint32_t>(s.image.size()));
        s.image.resize(s.image.size() - n);
        s.offset = s.offset > n ? s.offset - n : 0;
        s.status = kWriteOk;
        drop_attempt = s.packet_attempts;
        ++s.drops;
    }
    void drop_if_due() {
        if (drop_due && std::chrono::steady_clock::now() >= *drop_due) {
            drop_due.reset();
            go_back();
        }
    }

    bool hiding = false;  // whether the last shown_offset() left a packet out

    // The offset as a status read shows it now.
    uint32_t shown_offset(bool status_read) {
        // Starts from the accepted offset and only lowers it for hidden packets. With packets
        // hidden that began at 100 and 200, the reader sees 100, since an offset cannot skip the
        // earlier one. Sets hiding on the way, which publish() relies on.
        uint32_t shown = s.offset;
        hiding = false;
        if (slow_now()) {
            for (const Slow& p : slow) shown = std::min(shown, p.before);
            hiding = true;
        }
        if (trail_offset) {
            const auto now = std::chrono::steady_clock::now();
            // The trail's clock starts at the first status-block read, not at the fault, so the
            // old offset is seen at least once however late that read comes.
            if (status_read && !trail_until) trail_until = now + knobs.trail_after_fault;
            if (trail_until && now >= *trail_until) {
                trail_offset.reset();
                trail_until.reset();
            } else {
                shown = std::min(shown, *trail_offset);
                hiding = hiding || trail_until.has_value();
            }
        }
        if (knobs.offset_round > 0) {
            // Integer round-up: an offset of 100 with a step of 64 gives 163 / 64 * 64 = 128.
            shown = (shown + knobs.offset_round - 1) / knobs.offset_round * knobs.offset_round;
        }
        return shown;
    }

    // The registers as the hand shows them, rewritten before every read.
    void publish(SimHand& h, uint8_t slave, bool status_read = false) {
        // Must come before the status is worked out, because this call refreshes hiding and prunes
        // the slow list that writing_now() looks at.
        const uint32_t offset = shown_offset(status_read);
        const uint16_t status =
            s.status == kWriteOk && hiding && writing_now() ? kWriting : s.status;
        const uint16_t block[5] = {
            status, static_cast<uint16_t>(s.total >> 16), static_cast<uint16_t>(s.total & 0xFFFF),
            static_cast<uint16_t>(offset >> 16), static_cast<uint16_t>(offset & 0xFFFF)};
        h.set_holding(slave, kStatus, block);
        h.set_holding(slave, kTarget, knobs.target_readback.value_or(s.target));
    }

    std::optional<uint8_t> packet(SimHand& h, std::span<const uint16_t> values) {
        drop_if_due();
        // Counted before any fault is considered, so lost and refused packets use up an attempt
        // number too, while accepted grows only for packets that reach the image.
        ++s.packet_attempts;
        const int attempt = counted_attempt();
        if (attempt == knobs.lose_packet) {
            h.inject({FaultKind::NoReply});
            return std::nullopt;
        }
        // Uses the plain attempt count, so faults_from_drop does not shift it. With fail_packet 3
        // and fail_packet_times 2, attempts 3 and 4 are refused and the image stays as it was.
        const int first = knobs.fail_packet;
        if (first > 0 && s.packet_attempts >= first &&
            s.packet_attempts < first + knobs.fail_packet_times) {
            return kServerDeviceFailure;
        }
        const uint16_t size = values.empty() ? 0 : values[0];
        s.packet_sizes.push_back(size);
        const uint32_t at = static_cast<uint32_t>(s.image.size());
        // An overflow returns no exception code; the sender learns of it from the status register.
        // With 250 of 300 bytes held, a packet of 100 is turned away and one of 50 fits.
        if (knobs.overflow_check && at + size > s.total) {
            s.status = kErrOverflow;
            return std::nullopt;
        }
        for (size_t i = kPacketHeader; i < values.size(); ++i) {
            s.image.push_back(static_cast<uint8_t>(values[i] >> 8));
            s.image.push_back(static_cast<uint8_t>(values[i] & 0xFF));
        }
        last_size = size;
        ++accepted;
        const auto now = std::chrono::steady_clock::now();
        bool reply_faulted = false;
        // A fault already acting on this request counts as well, so slow_show also applies to
        // faults that the knobs below did not inject.
        if (const auto f = h.acting_fault()) {
            reply_faulted =
                *f == FaultKind::NoReply || *f == FaultKind::BadCrc || *f == FaultKind::LateReply;
        }
        if (knobs.fault_packet_reply > 0 && attempt >= knobs.fault_packet_reply &&
            attempt < knobs.fault_packet_reply + knobs.fault_packet_replies) {
            h.inject(knobs.packet_reply_fault);
            reply_faulted = true;
            if (knobs.status_read_fault) {
                if (knobs.status_read_fault_after) {
                    fault_read_from = now + *knobs.status_read_fault_after;
                } else {
                    status_reads_to_fault = knobs.status_read_fault_at;
                }
            }
            // s.offset has not yet been raised for this packet, so this is the offset without it.
            if (knobs.trail_after_fault.count() > 0) trail_offset = s.offset;
            if (knobs.show_after_held_read) slow.push_back({at, now, now, true});
        }
        if (reply_faulted && knobs.slow_show.count() > 0) {
            const bool later = slow_shown > 0 && knobs.slow_show_later.count() > 0;
            slow.push_back({at, now, now + (later ? knobs.slow_show_later : knobs.slow_show)});
            ++slow_shown;
        }
        const uint32_t received = static_cast<uint32_t>(s.image.size());
        // Either the chosen packet number or, for -1, the packet that brings the image up to the
        // announced total.
        if (knobs.show_late_packet == accepted ||
            (knobs.show_late_packet == -1 && received >= s.total)) {
            slow.push_back({at, now, now + knobs.show_late_by});
        }
        if (accepted == knobs.drop_packet) {
            // An immediate drop has to happen before the offset is raised below, or the lost
            // packet would show. With 200 bytes held and a packet of 100, the image goes 300 and
            // back to 200, go_back() lowers the offset to 100, and the code below lifts it to 200
            // again.
            if (knobs.drop_after.count() == 0) {
                go_back();
            } else {
                drop_due = now + knobs.drop_after;
            }
        }
        // The caps combine and the lowest wins: 300 bytes held with a lag of 50 show as 250, and
        // hold_last_packet shows only what came before this packet until the total is reached. The
        // final max keeps a cap from pulling back an offset already reported.
        const uint32_t holding = static_cast<uint32_t>(s.image.size());
        uint32_t shown = holding > knobs.offset_lag ? holding - knobs.offset_lag : 0;
        if (knobs.hold_last_packet && holding < s.total) shown = std::min(shown, at);
        if (knobs.freeze_offset_at) shown = std::min(shown, *knobs.freeze_offset_at);
        s.offset = std::max(s.offset, shown);
        s.status = kWriteOk;
        if (knobs.error_after_packets >= 0 && accepted >= knobs.error_after_packets) {
            s.status = knobs.error_status;
        }
        return std::nullopt;
    }

    void command(SimHand& h, uint16_t value) {
        switch (value) {
            case 1:  // start
                // A restart clears the image and the accepted count but not packet_attempts, so
                // knobs that number attempts run on across restarts while those that number
                // accepted packets begin again. Total and target are kept.
                ++s.start_commands;
                s.status = kIdle;
                s.offset = 0;
                s.image.clear();
                s.packet_sizes.clear();
                accepted = 0;
                waiting_ready = true;
                polls_left = knobs.ready_after_polls;
                break;
            case 3:  // finish
                ++s.finish_commands;
                s.status = kFinish;
                if (knobs.finish_fault) h.inject({*knobs.finish_fault});
                break;
            case 4:  // abort
                ++s.abort_commands;
                s.status = kIdle;
                waiting_ready = false;
                break;
            default:
                break;
        }
    }
};

DfuModel::DfuModel(SimHand& hand, uint8_t slave, DfuKnobs knobs)
    : state_(std::make_shared<State>()) {
    state_->knobs = knobs;
    // The hooks capture the shared pointer, not the model, so the state stays valid if the
    // DfuModel is destroyed before the hand.
    auto st = state_;
    hand.add_write_hook([st, slave](SimHand& h, uint8_t s, uint16_t address,
                                    std::span<const uint16_t> values) -> std::optional<uint8_t> {
        if (s != slave) return std::nullopt;
        std::optional<uint8_t> refused;
        // Copied out under the lock so that the sleep can run after its release; sleeping inside
        // would block snapshot() for the whole packet time.
        std::chrono::milliseconds packet_time{0};
        {
            std::lock_guard lock(st->m);
            st->drop_if_due();
            if (address == kPacket) {
                refused = st->packet(h, values);
                packet_time = st->knobs.packet_time;
            } else if (address == kCmd && values.size() == 1) {
                st->command(h, values[0]);
            } else if (address == kTotalH && values.size() == 2) {
                st->s.total = static_cast<uint32_t>(values[0]) << 16 | values[1];
            } else if (address == kTarget && values.size() == 1) {
                st->s.target = values[0];
            }
            // A packet write also covered 507..509; show the hand's own values again.
            st->publish(h, s);
        }
        // The packet's flash write: the reply comes once it is done.
        if (packet_time.count() > 0) std::this_thread::sleep_for(packet_time);
        return refused;
    });
    hand.add_read_hook(
        [st, slave](SimHand& h, uint8_t s, bool holding, uint16_t address, uint16_t count) {
            // Lets through reads that touch 501..508. A read of 500 alone ends at 501 and is
            // skipped, since nothing there needs refreshing.
            if (s != slave || !holding || address > kTarget || address + count <= kStatus) return;
            std::lock_guard lock(st->m);
            st->drop_if_due();
            const bool status_block = address == kStatus && count == 5;
            // Runs before a new fault is set up below, so the held read itself still shows the old
            // offset and the following status-block read is the first to show the packet.
            if (status_block && st->release_at_next_read) {
                st->release_at_next_read = false;
                std::erase_if(st->slow, [](const State::Slow& p) { return p.until_released; });
            }
            // Only status-block reads move the countdown: a value of 2 lets one pass and faults
            // the second.
            const bool fault_now =
                status_block &&
                ((st->status_reads_to_fault > 0 && --st->status_reads_to_fault == 0) ||
                 (st->fault_read_from && std::chrono::steady_clock::now() >= *st->fault_read_from));
            if (fault_now) {
                // Injected while the read acts: it applies to this read.
                st->fault_read_from.reset();
                st->release_at_next_read = true;
                Fault f = *st->knobs.status_read_fault;
                f.at_address = kStatus;
                h.inject(f);
            }
            // Any read covering the status register counts as a poll. With ready_after_polls at 2,
            // two reads answer idle and the third answers Ready or init_status.
            if (st->waiting_ready && address <= kStatus) {
                if (st->polls_left > 0) {
                    --st->polls_left;
                } else {
                    st->waiting_ready = false;
                    st->s.status = st->knobs.init_status.value_or(kReady);
                }
            }
            st->publish(h, s, status_block);
        });
}

DfuModel::Snapshot DfuModel::snapshot() const {
    // Copies the accepted state; the offset here ignores the hiding and rounding that only status
    // reads apply.
    std::lock_guard lock(state_->m);
    return state_->s;
}

}  // namespace talu7::sim
