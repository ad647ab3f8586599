#include "modbus/late_replies.hpp"

#include "utils/logging.hpp"

namespace talu7 {

namespace {

using Clock = std::chrono::steady_clock;

// Records of the link go with the register operations that use it.
constexpr const char* kTarget = "dn_talu7_sdk::modbus::device_ctx";

// Whether a reply to a request sent to `earlier` may come while a request
// to `next` is out: requests to one hand are answered in order, and every
// hand may answer a request to slave 0.
bool same_hand(uint8_t earlier, uint8_t next) {
    return earlier == next || earlier == 0 || next == 0;
}

// A hand answers in order: its answer to an earlier request says that its
// replies to the later ones among `later` are all still to come, the next one
// no later than a request sent now would be answered. Their windows run from
// now at least. Returns until when the latest of them may come then.
template <typename Later, typename Entry>
Clock::time_point owed_after(Later& later, uint8_t hand, Entry entry) {
    Clock::time_point latest{};
    if (hand == 0) return latest;  // an answer under id 0 names no hand
    const auto until = late_reply_until(Clock::now());
    for (auto& item : later) {
        LateReply* u = entry(item);
        if (u == nullptr || !u->awaited_by(hand)) continue;
        u->until = std::max(u->until, until);
        latest = std::max(latest, u->until);
    }
    return latest;
}

}  // namespace

bool same_echo(const ModbusRequest& earlier, const ModbusRequest& next) {
    const auto* a = std::get_if<WriteMultipleRegisters>(&earlier);
    const auto* b = std::get_if<WriteMultipleRegisters>(&next);
    return a != nullptr && b != nullptr && a->address == b->address &&
           a->values.size() == b->values.size();
}

bool LateReply::awaited_by(uint8_t next) const {
    return same_hand(slave, next) && (next == 0 || !answered[next]);
}

void LateReply::answered_under(uint8_t by) {
    if (by != 0) answered.set(by);
}

bool LateReply::answered_by(uint8_t by, std::span<const uint8_t> frame) const {
    return (slave == by || slave == 0) && frame.size() >= 2 &&
           reply_fits(reply_shape(request), frame);
}

void LateReply::settled_by(std::span<const uint8_t> frame) const {
    const auto* block = std::get_if<WriteMultipleRegisters>(&request);
    if (!refusal_unheard || block == nullptr || frame.size() < 3 || !is_exception_frame(frame)) {
        return;
    }
    T7_WARN(kTarget, "{} failed with exception: {}, in a late reply after its call had ended",
            block_write_label(slave, block->address, block->values),
            modbus_exception_name(frame[2]));
}

LateReply& LateReplies::record(LateReply entry) {
    return entries_.emplace_back(std::move(entry));
}

void LateReplies::forget_expired(Clock::time_point now) {
    std::erase_if(entries_, [now](const LateReply& u) { return u.until <= now; });
}

bool LateReplies::must_wait(uint8_t next, const ModbusRequest* streamed) {
    if (entries_.empty()) return false;  // the usual case costs this test only
    forget_expired(Clock::now());
    return std::any_of(entries_.begin(), entries_.end(), [&](const LateReply& u) {
        return u.awaited_by(next) && !(streamed != nullptr && same_echo(u.request, *streamed));
    });
}

size_t LateReplies::owed_by(uint8_t hand) const {
    return static_cast<size_t>(std::count_if(
        entries_.begin(), entries_.end(), [&](const LateReply& u) { return u.awaited_by(hand); }));
}

bool LateReplies::owes_probe_answers() const {
    return std::any_of(entries_.begin(), entries_.end(),
                       [](const LateReply& u) { return u.slave == 0; });
}

bool LateReplies::others_may_answer(uint8_t slave, Clock::time_point since) const {
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](const LateReply& u) { return u.slave != slave && u.until > since; });
}

void LateReplies::earliest_answered(uint8_t hand) {
    const auto earliest = std::find_if(entries_.begin(), entries_.end(),
                                       [&](const LateReply& u) { return u.awaited_by(hand); });
    if (earliest != entries_.end()) entries_.erase(earliest);
    owed_after(entries_, hand, [](LateReply& u) { return &u; });
}

bool LateReplies::probe_answered(uint8_t by, std::span<const uint8_t> frame) {
    if (by == 0) return false;
    // Only the probe's answer when the probe is the first thing the hand
    // still owes: a hand answers in order, and its answer to an earlier
    // request may have the same shape.
    const auto earliest = std::find_if(entries_.begin(), entries_.end(),
                                       [by](const LateReply& u) { return u.awaited_by(by); });
    if (earliest == entries_.end() || earliest->slave != 0 || !earliest->answered_by(by, frame)) {
        return false;
    }
    earliest->answered_under(by);
    owed_after(entries_, by, [](LateReply& u) { return &u; });
    return true;
}

LateReplies::Wait::Wait(LateReplies& ledger, uint8_t next) : ledger_(ledger), next_(next) {
    const auto now = Clock::now();
    std::erase_if(ledger.entries_, [&](const LateReply& u) {
        if (u.until <= now) return true;
        if (!u.awaited_by(next)) return false;
        taken_.push_back({u});
        until_ = std::max(until_, u.until);
        return true;
    });
    unseen_ = taken_.size();
}

LateReplies::Wait::~Wait() {
    try {
        finish();
    } catch (...) {
        // Out of memory while unwinding: the replies are forgotten.
    }
}

const LateReply* LateReplies::Wait::front() const {
    for (const auto& t : taken_) {
        if (!t.seen) return &t.entry;
    }
    return nullptr;
}

const LateReply* LateReplies::Wait::settled_by(uint8_t by, std::span<const uint8_t> frame) {
    auto it = std::find_if(taken_.begin(), taken_.end(), [&](const Taken& t) {
        return !t.seen && t.entry.answered_by(by, frame);
    });
    if (it == taken_.end()) {
        // Another hand's answer to a probe this wait is done with: that
        // hand owes it no more.
        it = std::find_if(taken_.begin(), taken_.end(), [&](const Taken& t) {
            return t.seen && t.entry.slave == 0 && by != 0 && t.entry.awaited_by(by) &&
                   t.entry.answered_by(by, frame);
        });
        if (it == taken_.end()) return nullptr;
    }
    auto& u = it->entry;
    // Only a first answer moves the windows: repeats of it cannot keep the
    // wait going.
    bool first = true;
    if (u.slave == 0) {
        // Another hand's answer to a probe settles nothing for the hand
        // waiting; nor does any answer for a probe waiting.
        first = u.awaited_by(by);
        u.answered_under(by);
        if (!it->seen && !u.awaited_by(next_)) {
            it->seen = true;
            --unseen_;
        }
    } else {
        u.settled_by(frame);
        it->seen = true;
        --unseen_;
    }
    if (first) {
        const auto later = std::span(it + 1, taken_.end());
        until_ = std::max(
            until_, owed_after(later, by, [](Taken& t) { return t.seen ? nullptr : &t.entry; }));
    }
    return &u;
}

void LateReplies::Wait::cut_short(std::optional<Clock::time_point> quiet_until) {
    if (!done() || taken_.empty() || !quiet_until || taken_.back().entry.slave == 0) return;
    auto& last = taken_.back();
    last.seen = false;
    ++unseen_;
    last.entry.until = std::min(last.entry.until, *quiet_until);
}

void LateReplies::Wait::finish() {
    if (finished_) return;
    finished_ = true;
    const auto now = Clock::now();
    for (const auto& t : taken_) {
        if ((!t.seen || t.entry.slave == 0) && t.entry.until > now) {
            ledger_.entries_.push_back(t.entry);
        }
    }
}

}  // namespace talu7
