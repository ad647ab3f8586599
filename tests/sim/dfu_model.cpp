#include "sim/dfu_model.hpp"

#include <mutex>

namespace talu7::sim {

namespace {
constexpr uint16_t kCmd = 500;
constexpr uint16_t kStatus = 501;
constexpr uint16_t kTotalH = 502;
constexpr uint16_t kPacket = 506;
constexpr uint16_t kTarget = 508;
constexpr uint16_t kPacketHeader = 4;

constexpr uint16_t kIdle = 0;
constexpr uint16_t kReady = 1;
constexpr uint16_t kWriting = 2;
constexpr uint16_t kWriteOk = 3;
constexpr uint16_t kFinish = 4;
constexpr uint16_t kErrOverflow = 12;
constexpr uint8_t kServerDeviceFailure = 4;  // Modbus exception for a refused packet
}  // namespace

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
    // Packets not shown yet: the offset before each, and until when.
    struct Slow {
        uint32_t before;
        std::chrono::steady_clock::time_point until;
    };
    std::vector<Slow> slow;
    // Status-block reads to go until status_read_fault applies (0: none).
    int status_reads_to_fault = 0;

    bool slow_now() {
        const auto now = std::chrono::steady_clock::now();
        std::erase_if(slow, [now](const Slow& p) { return now >= p.until; });
        return !slow.empty();
    }

    bool hiding = false;  // whether the last shown_offset() left a packet out

    // The offset as a status read shows it now.
    uint32_t shown_offset(bool status_read) {
        uint32_t shown = s.offset;
        hiding = false;
        if (slow_now()) {
            for (const Slow& p : slow) shown = std::min(shown, p.before);
            hiding = true;
        }
        if (trail_offset) {
            const auto now = std::chrono::steady_clock::now();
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
            shown = (shown + knobs.offset_round - 1) / knobs.offset_round * knobs.offset_round;
        }
        return shown;
    }

    // The registers as the hand shows them, rewritten before every read.
    void publish(SimHand& h, uint8_t slave, bool status_read = false) {
        const uint32_t offset = shown_offset(status_read);
        const uint16_t status =
            s.status == kWriteOk && knobs.writing_while_hidden && hiding ? kWriting : s.status;
        const uint16_t block[5] = {
            status, static_cast<uint16_t>(s.total >> 16), static_cast<uint16_t>(s.total & 0xFFFF),
            static_cast<uint16_t>(offset >> 16), static_cast<uint16_t>(offset & 0xFFFF)};
        h.set_holding(slave, kStatus, block);
        h.set_holding(slave, kTarget, knobs.target_readback.value_or(s.target));
    }

    std::optional<uint8_t> packet(SimHand& h, std::span<const uint16_t> values) {
        ++s.packet_attempts;
        if (s.packet_attempts == knobs.lose_packet) {
            h.inject({FaultKind::NoReply});
            return std::nullopt;
        }
        const int first = knobs.fail_packet;
        if (first > 0 && s.packet_attempts >= first &&
            s.packet_attempts < first + knobs.fail_packet_times) {
            return kServerDeviceFailure;
        }
        const uint16_t size = values.empty() ? 0 : values[0];
        s.packet_sizes.push_back(size);
        const uint32_t at = static_cast<uint32_t>(s.image.size());
        if (knobs.overflow_check && at + size > s.total) {
            s.status = kErrOverflow;
            return std::nullopt;
        }
        for (size_t i = kPacketHeader; i < values.size(); ++i) {
            s.image.push_back(static_cast<uint8_t>(values[i] >> 8));
            s.image.push_back(static_cast<uint8_t>(values[i] & 0xFF));
        }
        ++accepted;
        bool reply_faulted = false;
        if (const auto f = h.acting_fault()) {
            reply_faulted =
                *f == FaultKind::NoReply || *f == FaultKind::BadCrc || *f == FaultKind::LateReply;
        }
        if (s.packet_attempts == knobs.fault_packet_reply) {
            h.inject(knobs.packet_reply_fault);
            reply_faulted = true;
            if (knobs.status_read_fault) status_reads_to_fault = knobs.status_read_fault_at;
            if (knobs.trail_after_fault.count() > 0) trail_offset = s.offset;
        }
        if (reply_faulted && knobs.slow_show.count() > 0) {
            slow.push_back({at, std::chrono::steady_clock::now() + knobs.slow_show});
        }
        const uint32_t received = static_cast<uint32_t>(s.image.size());
        uint32_t shown = received > knobs.offset_lag ? received - knobs.offset_lag : 0;
        if (knobs.hold_last_packet && received < s.total) shown = std::min(shown, at);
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
    auto st = state_;
    hand.add_write_hook([st, slave](SimHand& h, uint8_t s, uint16_t address,
                                    std::span<const uint16_t> values) -> std::optional<uint8_t> {
        if (s != slave) return std::nullopt;
        std::lock_guard lock(st->m);
        std::optional<uint8_t> refused;
        if (address == kPacket) {
            refused = st->packet(h, values);
        } else if (address == kCmd && values.size() == 1) {
            st->command(h, values[0]);
        } else if (address == kTotalH && values.size() == 2) {
            st->s.total = static_cast<uint32_t>(values[0]) << 16 | values[1];
        } else if (address == kTarget && values.size() == 1) {
            st->s.target = values[0];
        }
        // A packet write also covered 507..509; show the hand's own values again.
        st->publish(h, s);
        return refused;
    });
    hand.add_read_hook(
        [st, slave](SimHand& h, uint8_t s, bool holding, uint16_t address, uint16_t count) {
            if (s != slave || !holding || address > kTarget || address + count <= kStatus) return;
            std::lock_guard lock(st->m);
            const bool status_block = address == kStatus && count == 5;
            if (status_block && st->status_reads_to_fault > 0 && --st->status_reads_to_fault == 0) {
                // Injected while the read acts: it applies to this read.
                Fault f = *st->knobs.status_read_fault;
                f.at_address = kStatus;
                h.inject(f);
            }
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
    std::lock_guard lock(state_->m);
    return state_->s;
}

}  // namespace talu7::sim
