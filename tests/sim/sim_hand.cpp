/*
 * Answers Modbus RTU requests from in-memory register tables kept per hand, then spoils the
 * finished reply if a fault applies. handle_frame checks the CRC, settles which hand is meant,
 * draws a fault, and runs the request through read_locked or write_locked, which log it and call
 * the guards and hooks. read_registers and write_registers join at that middle step, with no
 * frame, address check or fault. One recursive mutex guards registers, hooks, faults and log, and
 * it stays held while hooks run, so a hook can call back into the hand on the same thread.
 */
#include "sim/sim_hand.hpp"

#include <algorithm>

#include "modbus/rtu_frame.hpp"

namespace talu7::sim {

namespace {

// Big-endian, as Modbus sends registers: 0x12 0x34 gives 0x1234. There is no bounds check, so the
// caller must know that at + 1 lies inside the frame.
uint16_t be16(std::span<const uint8_t> b, size_t at) {
    return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v & 0xFF));
}

// The CRC goes low byte first, the reverse of put16. It covers what is in the frame at this
// moment, so this has to be the last step in building one.
void seal(std::vector<uint8_t>& frame) {
    const uint16_t crc = crc16_modbus(frame);
    frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
}

std::vector<uint8_t> exception_frame(uint8_t slave, uint8_t fc, uint8_t code) {
    // The top bit of the function code marks an exception: 3 becomes 0x83. With the code and the
    // CRC the frame is five bytes.
    std::vector<uint8_t> f{slave, static_cast<uint8_t>(fc | 0x80), code};
    seal(f);
    return f;
}

}  // namespace

SimHand::SimHand(std::set<uint8_t> slaves) {
    set_slaves(std::move(slaves));
}

void SimHand::set_slaves(std::set<uint8_t> slaves) {
    std::lock_guard lock(m_);
    slaves_ = std::move(slaves);
    // Indexing creates zeroed registers for a new hand and leaves those of a known one alone. A
    // hand taken off the bus keeps its registers and has them again when it returns.
    for (uint8_t s : slaves_) regs_[s];
}

bool SimHand::answers(uint8_t slave) const {
    std::lock_guard lock(m_);
    return slaves_.count(slave) != 0;
}

void SimHand::set_broadcast_policy(BroadcastPolicy policy) {
    std::lock_guard lock(m_);
    broadcast_ = policy;
}

void SimHand::set_broadcast_stagger(std::chrono::milliseconds gap) {
    std::lock_guard lock(m_);
    broadcast_answers_.clear();
    if (gap.count() <= 0 || slaves_.size() < 2) return;
    // The set is ordered, so these are the two lowest ids: with hands 1, 2 and 5 and a gap of 20
    // ms, hand 1 answers at 0 and hand 2 at 20. The choice is made now and does not follow a later
    // set_slaves.
    broadcast_answers_ = {{*slaves_.begin(), std::chrono::milliseconds(0)},
                          {*std::next(slaves_.begin()), gap}};
}

void SimHand::set_broadcast_answers(std::vector<BroadcastAnswer> answers) {
    std::lock_guard lock(m_);
    broadcast_answers_ = std::move(answers);
}

uint16_t SimHand::holding(uint8_t slave, uint16_t address) const {
    std::lock_guard lock(m_);
    auto it = regs_.find(slave);
    // A hand without registers reads as 0. The tables have 65536 entries, so a 16-bit address
    // cannot miss.
    return it == regs_.end() ? 0 : it->second.holding[address];
}

uint16_t SimHand::input(uint8_t slave, uint16_t address) const {
    std::lock_guard lock(m_);
    auto it = regs_.find(slave);
    return it == regs_.end() ? 0 : it->second.input[address];
}

void SimHand::set_holding(uint8_t slave, uint16_t address, std::span<const uint16_t> values) {
    std::lock_guard lock(m_);
    auto& r = regs_[slave].holding;
    // Values past the last register are dropped: four values at 65534 store two. This path neither
    // logs nor calls write hooks, so a hook can use it without setting itself off.
    for (size_t i = 0; i < values.size() && address + i < r.size(); ++i) r[address + i] = values[i];
}

void SimHand::set_input(uint8_t slave, uint16_t address, std::span<const uint16_t> values) {
    std::lock_guard lock(m_);
    auto& r = regs_[slave].input;
    for (size_t i = 0; i < values.size() && address + i < r.size(); ++i) r[address + i] = values[i];
}

void SimHand::add_write_hook(WriteHook hook) {
    std::lock_guard lock(m_);
    write_hooks_.push_back(std::move(hook));
}

void SimHand::add_read_hook(ReadHook hook) {
    std::lock_guard lock(m_);
    read_hooks_.push_back(std::move(hook));
}

void SimHand::add_read_guard(ReadGuard guard) {
    std::lock_guard lock(m_);
    read_guards_.push_back(std::move(guard));
}

void SimHand::inject(Fault fault) {
    std::lock_guard lock(m_);
    faults_.push_back(fault);
}

void SimHand::clear_faults() {
    std::lock_guard lock(m_);
    // Also ends a random busy spell under way, since its remainder waits in this queue. The random
    // rate stays as it is.
    faults_.clear();
}

std::optional<FaultKind> SimHand::acting_fault() const {
    std::lock_guard lock(m_);
    return acting_fault_;
}

std::vector<RequestRecord> SimHand::requests() const {
    std::lock_guard lock(m_);
    // The caller gets a copy, which later requests do not change.
    return log_;
}

void SimHand::clear_requests() {
    std::lock_guard lock(m_);
    log_.clear();
}

void SimHand::set_random_faults(double rate, std::vector<Fault> kinds, uint32_t seed) {
    std::lock_guard lock(m_);
    // Read before the move below empties `kinds`. A zero rate keeps take_fault from picking out of
    // an empty list.
    random_rate_ = kinds.empty() ? 0.0 : rate;
    random_kinds_ = std::move(kinds);
    random_.seed(seed);
}

// Must be called with the mutex held. Queue order decides among the injected faults, and one bound
// to another address is skipped but stays queued.
std::optional<Fault> SimHand::take_fault(uint16_t address, bool random) {
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->at_address && *it->at_address != address) continue;
        Fault f = *it;
        // The copy above is made first because the erase destroys the entry. With times 2 the
        // first match leaves 1 and the second removes it; a negative count is never lowered, so
        // that fault stays.
        if (it->times > 0 && --it->times == 0) faults_.erase(it);
        return f;
    }
    if (!random || random_rate_ <= 0.0) return std::nullopt;
    // Kinds bound to an address hit only requests there.
    std::vector<const Fault*> here;
    for (const Fault& f : random_kinds_) {
        if (!f.at_address || *f.at_address == address) here.push_back(&f);
    }
    // The emptiness test comes first, so a request that no kind fits leaves the generator
    // untouched and the seeded sequence does not shift.
    if (!here.empty() && std::uniform_real_distribution<double>(0.0, 1.0)(random_) < random_rate_) {
        std::uniform_int_distribution<size_t> pick(0, here.size() - 1);
        Fault f = *here[pick(random_)];
        if (f.times > 1) {
            // The rest of a busy spell: the requests that come next.
            Fault rest = f;
            --rest.times;
            // At the front, so the spell goes on before other queued faults. A kind with times 3
            // hits this request and leaves 2 in the queue, still bound to its address if it has
            // one.
            faults_.push_front(rest);
        }
        return f;
    }
    return std::nullopt;
}

SimHand::ReadOutcome SimHand::read_locked(uint8_t slave, bool holding, uint16_t address,
                                          uint16_t count, std::unique_lock<std::recursive_mutex>&) {
    // Logged before the checks, so a refused read shows up in the log too.
    log_.push_back({slave, static_cast<uint8_t>(holding ? 3 : 4), address, count, {}});
    if (count == 0 || count > kMaxReadCount) return {{}, uint8_t{3}};
    // The end may equal 65536: address 65535 with count 1 passes, with count 2 it gets exception
    // 2.
    if (static_cast<uint32_t>(address) + count > 65536) return {{}, uint8_t{2}};
    // Guards run before the hooks, so a refused read does not advance a device model. The first
    // code returned wins.
    for (auto& guard : read_guards_) {
        if (auto code = guard(slave, holding, address, count)) return {{}, code};
    }
    for (auto& hook : read_hooks_) hook(*this, slave, holding, address, count);
    // Looked up after the hooks, so the reply carries whatever they have just stored.
    const auto& r = holding ? regs_[slave].holding : regs_[slave].input;
    return {std::vector<uint16_t>(r.begin() + address, r.begin() + address + count), std::nullopt};
}

std::optional<uint8_t> SimHand::write_locked(uint8_t slave, uint8_t function, uint16_t address,
                                             std::span<const uint16_t> values,
                                             std::unique_lock<std::recursive_mutex>&) {
    log_.push_back({slave, function, address, static_cast<uint16_t>(values.size()),
                    std::vector<uint16_t>(values.begin(), values.end())});
    // Checked before the first store: a write that runs past the end changes no register.
    if (static_cast<uint32_t>(address) + values.size() > 65536) return uint8_t{2};
    auto& r = regs_[slave].holding;
    for (size_t i = 0; i < values.size(); ++i) r[address + i] = values[i];
    for (auto& hook : write_hooks_) {
        // The values are already stored at this point and stay stored. A code only turns the
        // answer into an exception and keeps the remaining hooks from running.
        if (auto code = hook(*this, slave, address, values)) return code;
    }
    return std::nullopt;
}

SimHand::ReadOutcome SimHand::read_registers(uint8_t slave, bool holding, uint16_t address,
                                             uint16_t count) {
    std::unique_lock lock(m_);
    // Guards, hooks and the log work as for a bus read, but no fault is drawn and the id is not
    // checked against the hands on the bus.
    return read_locked(slave, holding, address, count, lock);
}

std::optional<uint8_t> SimHand::write_registers(uint8_t slave, uint16_t address,
                                                std::span<const uint16_t> values) {
    std::unique_lock lock(m_);
    // A host write carries no function code: logged as the one a bus would use.
    const auto function = static_cast<uint8_t>(values.size() == 1 ? 6 : 16);
    return write_locked(slave, function, address, values, lock);
}

SimReply SimHand::handle_frame(std::span<const uint8_t> frame) {
    std::unique_lock lock(m_);
    // The least a frame can hold is id, function and a two-byte CRC. This also keeps be16(frame,
    // 2) in bounds further down.
    if (frame.size() < 4) return {};
    const uint16_t crc =
        static_cast<uint16_t>(frame[frame.size() - 2] | frame[frame.size() - 1] << 8);
    if (crc16_modbus(frame.first(frame.size() - 2)) != crc) return {};
    uint8_t slave = frame[0];
    // A request to 0 that no hand owns: per the broadcast policy, the first
    // hand's registers answer it, under its address or under 0.
    const bool broadcast = slave == 0 && slaves_.count(0) == 0;
    if (broadcast && (broadcast_ == BroadcastPolicy::Silent || slaves_.empty())) return {};
    // The hands that answer a broadcast in turn, the first of them in `slave`.
    std::vector<BroadcastAnswer> turns;
    if (broadcast) {
        for (const auto& a : broadcast_answers_) {
            // An entry for a hand that is no longer on the bus loses its turn. If none is left,
            // the lowest id answers as if no order had been set.
            if (slaves_.count(a.slave) != 0) turns.push_back(a);
        }
        slave = turns.empty() ? *slaves_.begin() : turns.front().slave;
    }
    if (slaves_.count(slave) == 0) return {};
    const uint8_t fc = frame[1];
    // Drawn before the request acts: a lost request never reaches the hand
    // (logged with its fault only, without values).
    auto fault = take_fault(be16(frame, 2));
    if (fault && fault->kind == FaultKind::LostRequest) {
        log_.push_back({slave, fc, be16(frame, 2), 0, {}, fault->kind});
        return {};
    }

    // Hand `slave`'s answer; nothing when the frame gets no reply at all.
    auto answer = [&](uint8_t slave) -> std::optional<std::vector<uint8_t>> {
        std::vector<uint8_t> reply;
        switch (fc) {
            case 3:
            case 4: {
                // Id, function, address, count and CRC make exactly 8 bytes. Another length gets
                // silence, not an exception, and is not logged.
                if (frame.size() != 8) return {};
                const uint16_t address = be16(frame, 2), count = be16(frame, 4);
                auto out = read_locked(slave, fc == 3, address, count, lock);
                if (out.exception) {
                    reply = exception_frame(slave, fc, *out.exception);
                    break;
                }
                // The third byte counts data bytes, not registers: three registers give 6, and a
                // frame of 3 + 6 + 2 = 11 bytes.
                reply = {slave, fc, static_cast<uint8_t>(out.values.size() * 2)};
                for (uint16_t v : out.values) put16(reply, v);
                seal(reply);
                break;
            }
            case 6: {
                if (frame.size() != 8) return {};
                const uint16_t value = be16(frame, 4);
                if (auto code =
                        write_locked(slave, fc, be16(frame, 2), std::span(&value, 1), lock)) {
                    reply = exception_frame(slave, fc, *code);
                } else {
                    // A successful single write is answered by its own request. For a broadcast
                    // the echoed id is still 0 here; as_broadcast then puts in the one the policy
                    // asks for.
                    reply.assign(frame.begin(), frame.end());
                }
                break;
            }
            case 16: {
                // Id, function, address, quantity, byte count and CRC take 9 bytes before the
                // first value.
                if (frame.size() < 9) return {};
                const uint16_t address = be16(frame, 2), quantity = be16(frame, 4);
                const uint8_t byte_count = frame[6];
                // Quantity, byte count and real length must agree: two registers need byte count 4
                // and a frame of 13 bytes. A mismatch is refused before write_locked, so nothing
                // is stored or logged.
                if (quantity == 0 || quantity > kMaxWriteCount || byte_count != 2 * quantity ||
                    frame.size() != 9u + byte_count) {
                    reply = exception_frame(slave, fc, 3);
                    break;
                }
                std::vector<uint16_t> values(quantity);
                for (size_t i = 0; i < quantity; ++i) values[i] = be16(frame, 7 + 2 * i);
                if (auto code = write_locked(slave, fc, address, values, lock)) {
                    reply = exception_frame(slave, fc, *code);
                } else {
                    // The reply repeats id, function, address and quantity, without the values,
                    // and so needs a CRC of its own.
                    reply.assign(frame.begin(), frame.begin() + 6);
                    seal(reply);
                }
                break;
            }
            default:
                reply = exception_frame(slave, fc, 1);
        }
        return reply;
    };
    // Set only while the first hand acts, so its hooks can ask acting_fault(). It is reset before
    // other hands take their turn at a broadcast.
    acting_fault_ = fault ? std::optional(fault->kind) : std::nullopt;
    auto first = answer(slave);
    acting_fault_.reset();
    if (!first) return {};
    std::vector<uint8_t> reply = std::move(*first);
    // The id is covered by the CRC, so the old one is cut off and computed anew.
    const auto as_broadcast = [&](std::vector<uint8_t>& r, uint8_t own) {
        r[0] = broadcast_ == BroadcastPolicy::Zero ? 0 : own;
        r.resize(r.size() - 2);
        seal(r);
    };
    if (broadcast && !reply.empty()) {
        as_broadcast(reply, slave);
        // Done after resealing, or the new CRC would hide the damage. Only the first hand has
        // acted on the request in this case.
        if (turns.empty() && slaves_.size() > 1) reply.back() ^= 0x5A;  // all talking at once
    }
    SimReply out{std::move(reply)};
    if (!turns.empty()) out.delay = turns.front().after;
    for (size_t i = 1, before = 0; i < turns.size(); ++i) {
        // Each further hand carries out the request on its own registers, with its own log entry
        // and hook calls.
        auto other = answer(turns[i].slave).value_or(std::vector<uint8_t>{});
        if (other.empty()) continue;
        as_broadcast(other, turns[i].slave);
        // Gaps count from the frame before: answers due at 0, 20 and 50 ms give gaps of 20 and 30.
        // The list is not sorted, so it has to be given in rising order.
        out.later.push_back({turns[i].after - turns[before].after, std::move(other)});
        before = i;
    }
    const size_t logged = log_.size();
    // None before the request acted: one injected while it acted (by a
    // device model's hook) applies to it.
    if (!fault) fault = take_fault(be16(frame, 2), false);
    if (!fault) return out;
    if (logged != 0) log_.back().fault = fault->kind;
    // Faults reshape the first reply only. Frames in out.later keep their bytes, and as their gaps
    // count from the reply, a delay moves them along with it.
    auto& b = out.bytes;
    switch (fault->kind) {
        case FaultKind::NoReply:
            b.clear();
            break;
        case FaultKind::LateReply:
            out.delay = fault->delay;
            out.release_on_next_request = fault->release_on_next_request;
            out.noise_after = fault->noise_after;
            out.held = fault->held;
            break;
        case FaultKind::BadCrc:
            b.back() ^= 0xFF;
            break;
        case FaultKind::ShortFrame: {
            // With truncate 0, a 9-byte reply loses 5 bytes and keeps 4. A cut as long as the
            // reply leaves nothing, which means no reply.
            const size_t cut = fault->truncate == 0 ? b.size() - b.size() / 2 : fault->truncate;
            b.resize(b.size() > cut ? b.size() - cut : 0);
            break;
        }
        case FaultKind::WrongSlave:
            // Resealed below, so the frame is valid and only the id tells it is wrong. Id 255
            // wraps to 0.
            b[0] = static_cast<uint8_t>(b[0] + 1);
            b.resize(b.size() - 2);
            seal(b);
            break;
        case FaultKind::WrongFunction:
            // 3 becomes 4 and anything else becomes 3, so the code always differs from the one in
            // the reply.
            b[1] = static_cast<uint8_t>(b[1] == 3 ? 4 : 3);
            b.resize(b.size() - 2);
            seal(b);
            break;
        case FaultKind::Exception:
            // Replaces a finished reply: the request has acted, and a write stays stored although
            // the client is told it failed.
            b = exception_frame(slave, fc, fault->exception_code);
            break;
        case FaultKind::SplitReply:
            out.split_at = b.size() / 2;
            out.delay = fault->delay;
            break;
        case FaultKind::ShortRead:
            // Only a normal read reply with data qualifies; an exception reply has the top bit set
            // in b[1] and passes unchanged.
            if ((fc == 3 || fc == 4) && b.size() > 5 && b[1] == fc) {
                // Two bytes per register, never more than there are. Three registers with truncate
                // 1: 11 bytes shrink to 7 without CRC, the byte count goes from 6 to 4, and seal
                // makes it 9.
                const size_t drop = std::min<size_t>(2 * fault->truncate, b[2]);
                b.resize(b.size() - 2 - drop);
                b[2] = static_cast<uint8_t>(b[2] - drop);
                seal(b);
            }
            break;
        case FaultKind::JunkBeforeReply:
            if (!fault->prefix.empty()) {
                b.insert(b.begin(), fault->prefix.begin(), fault->prefix.end());
            } else {
                // A false start: the reply's own first bytes.
                const std::vector<uint8_t> start(
                    b.begin(),
                    b.begin() + static_cast<std::ptrdiff_t>(std::min(fault->junk, b.size())));
                // Inserted from a separate copy, because a vector may not be given a range of
                // itself to insert.
                b.insert(b.begin(), start.begin(), start.end());
            }
            break;
        case FaultKind::StrayAfterReply:
            if (fault->prefix.empty()) {
                b.push_back(0x00);
            } else {
                b.insert(b.end(), fault->prefix.begin(), fault->prefix.end());
            }
            break;
        case FaultKind::Babble:
            b.clear();
            out.babble = fault->delay;
            break;
        case FaultKind::DuplicateReply: {
            const size_t once = b.size();
            const std::vector<uint8_t> copy = b;
            b.insert(b.end(), copy.begin(), copy.end());
            // The bytes alone do not show where the copy begins, so a front sending one frame per
            // message needs this flag.
            out.twice = true;
            // Back to back, the copy goes out in the same write.
            if (fault->delay.count() > 0) out.split_at = once;
            out.delay = fault->delay;
            break;
        }
        case FaultKind::LostRequest:
            break;  // handled before the request acted
    }
    // Comes after the switch so that no reseal above can cover it. Where junk was put in front,
    // byte 0 is the first junk byte.
    if (fault->damaged_id && !b.empty()) b[0] = *fault->damaged_id;
    return out;
}

}  // namespace talu7::sim
