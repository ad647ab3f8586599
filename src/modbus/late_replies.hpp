// The late-reply ledger of one link (the RTU client's port, one CAN FD
// adapter, the host's CAN functions): the requests that went out and ended
// without their reply, which may still come, and every rule over them. The
// routes do the reading; the ledger says what a request must wait for, what a
// frame read meanwhile settles, and how long the rest may still come.
//
// The rules, the same on every route:
// - One hand answers its requests in order, and every hand may answer a
//   probe of slave 0: a request to a hand waits for what that hand owes and
//   for every probe it has not answered under its own id; a probe waits for
//   everything, and for every earlier probe whoever answered it.
// - A hand's answer to an earlier request says its replies to the later ones
//   are all still to come: their windows run again from that answer (a
//   stream may queue more of them in a busy hand than one window covers).
// - A hand's answer under its own id to a probe, wherever it is read, settles
//   what that hand owes the probe once the probe is the first thing it owes;
//   it is never taken as any request's reply.
// - A streamed block write goes out past late echoes of writes of its own
//   registers (same_echo): any of them taken for its own says no more than
//   its own would.
// - A late refusal of a block write whose call never heard of it is logged.
#pragma once

#include <algorithm>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "modbus/rtu_frame.hpp"

namespace talu7 {

// The deadline of one attempt of a register operation.
inline constexpr std::chrono::milliseconds kRtuAttemptDeadline{100};
// How long past its attempt's deadline a reply is still expected to arrive:
// a hand answers at most 100 ms late, USB serial adapters hold received bytes
// up to their latency timer (16 ms by default) before passing them on, and a
// loaded host may wake the reader late.
inline constexpr std::chrono::milliseconds kRtuLateReplyWindow{200};

// Until when the reply to a request sent at `sent_at`, abandoned now (at its
// attempt's deadline or before it), may still come.
inline std::chrono::steady_clock::time_point late_reply_until(
    std::chrono::steady_clock::time_point sent_at) {
    return std::max(std::chrono::steady_clock::now(), sent_at + kRtuAttemptDeadline) +
           kRtuLateReplyWindow;
}

// Whether a late reply to `earlier` is an echo that `next`, a streamed block
// write, may take for its own: the echo of a block write names only the
// function, the address and the quantity.
bool same_echo(const ModbusRequest& earlier, const ModbusRequest& next);

// A request that went out and ended without its reply (or a reply of which a
// second copy had begun), which may still come until `until`.
struct LateReply {
    ModbusRequest request;
    uint8_t slave;
    std::chrono::steady_clock::time_point until;
    // A probe of slave 0: the hands known to have answered it under their own
    // id, who owe nothing more (an answer under id 0 names no hand).
    std::bitset<256> answered{};
    // A block write whose call ended without hearing of a refusal (a
    // streamed block, which reports success; on CAN FD any block, failed for
    // want of its reply): a refusal that comes late and settles it is logged
    // at Warn, naming the block (settled_by).
    bool refusal_unheard = false;

    // Whether a request to `next` must wait for the reply this may still bring.
    bool awaited_by(uint8_t next) const;
    // A hand's answer to this probe of slave 0 under the id `by`.
    void answered_under(uint8_t by);
    // Whether `frame` (slave id first; CRC aside) from hand `by` may answer it.
    bool answered_by(uint8_t by, std::span<const uint8_t> frame) const;
    // `frame`, a late reply, settles this request: a refusal is logged when
    // no call heard of it.
    void settled_by(std::span<const uint8_t> frame) const;
};

class LateReplies {
  public:
    using Clock = std::chrono::steady_clock;

    bool empty() const { return entries_.empty(); }
    size_t size() const { return entries_.size(); }
    void clear() { entries_.clear(); }
    // In the order their requests went out.
    std::span<const LateReply> entries() const { return entries_; }

    // Records a request that went without its reply (or a probe, answered
    // or not: the other hands' answers may still come).
    LateReply& record(LateReply entry);
    void forget_expired(Clock::time_point now);

    // Whether a request to `next` must wait for a reply that may still come;
    // `streamed`, when given, is a block write that goes out past late echoes
    // of its own shape. Forgets what expired.
    bool must_wait(uint8_t next, const ModbusRequest* streamed = nullptr);
    // How many replies a request to `hand` would wait for.
    size_t owed_by(uint8_t hand) const;
    // Whether a hand may still answer a probe of slave 0.
    bool owes_probe_answers() const;
    // Whether a reply of a hand other than `slave` (or to a probe) may have
    // come since `since`.
    bool others_may_answer(uint8_t slave, Clock::time_point since) const;

    // `hand` answered the earliest request it owes: that one is settled, and
    // the later ones it owes are all still to come.
    void earliest_answered(uint8_t hand);
    // A hand's answer `frame` under its own id `by`, read where it is no
    // request's reply: settles what that hand owes a probe of slave 0 when
    // that probe is the first thing it owes. Whether it did.
    bool probe_answered(uint8_t by, std::span<const uint8_t> frame);

    // The wait before a request to one hand: the replies it waits for, taken
    // out of the ledger until finish() puts back what may still come.
    class Wait {
      public:
        Wait(const Wait&) = delete;
        Wait& operator=(const Wait&) = delete;
        // Puts back what may still come unless finish() did.
        ~Wait();

        // How many replies it awaits.
        size_t size() const { return taken_.size(); }
        // Nothing awaited may still come.
        bool done() const { return unseen_ == 0; }
        // Until when the latest awaited reply may come.
        Clock::time_point until() const { return until_; }
        // The first reply still awaited (a hand answers in order), or none.
        const LateReply* front() const;
        // `frame`, from hand `by`, read in the wait: the earliest awaited
        // request it may answer, if any, is settled by it (a probe only for
        // the hand waiting), and the windows of the replies that hand owes
        // after it run again. Returns what it settled.
        const LateReply* settled_by(uint8_t by, std::span<const uint8_t> frame);
        // The wait was cut short: the last reply seen (when every awaited one
        // was) may still be followed by a copy until `quiet_until`.
        void cut_short(std::optional<Clock::time_point> quiet_until);
        // Puts back what may still come: the replies not seen, and the
        // probes, which the other hands may still answer.
        void finish();

      private:
        friend class LateReplies;
        struct Taken {
            LateReply entry;
            bool seen = false;
        };
        // Takes out of `ledger` what a request to `next` waits for.
        Wait(LateReplies& ledger, uint8_t next);

        LateReplies& ledger_;
        uint8_t next_;
        std::vector<Taken> taken_;
        size_t unseen_ = 0;
        Clock::time_point until_{};
        bool finished_ = false;
    };
    // Takes out what a request to `next` waits for (forgetting what expired).
    Wait take_awaited(uint8_t next) { return Wait(*this, next); }

  private:
    // Few at any time, each only for its window (on a bus of three hands
    // with late, lost and copied replies and probes, at most 3): a scan of
    // them all costs less than an index by hand would.
    std::vector<LateReply> entries_;
};

}  // namespace talu7
