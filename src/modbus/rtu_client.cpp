#include "modbus/rtu_client.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <optional>

#include "serial/base.hpp"
#include "serial/termios_linux.hpp"
#include "utils/logging.hpp"
#include "utils/readiness.hpp"
#include "utils/runtime.hpp"

namespace talu7 {

namespace {

using Clock = std::chrono::steady_clock;
using Values = std::vector<uint16_t>;

// Records of the link go with the register operations that use it.
constexpr const char* kTarget = "dn_talu7_sdk::modbus::device_ctx";
// Bytes asked of the port per read: any reply frame fits (at most 5 + 255).
constexpr size_t kReadChunk = 260;
// Received bytes that hold no reply are dropped from the front beyond this,
// so that a babbling line cannot grow the buffer without end.
constexpr size_t kMaxHeld = 4096;
// Stale input read out before a request, at most (a line that never falls
// silent is not read out for good: the reply search skips the rest).
constexpr int kMaxStaleReads = 16;
// How long a quiet line settles what came: a reply found behind a frame
// still arriving is taken once nothing more has come for this long, and the
// guard, once every awaited reply has come, lets a copy of it finish. A
// frame's bytes follow each other within a few character times; a USB
// serial adapter may hold the last of them for its latency timer (16 ms by
// default).
constexpr auto kQuietLine = std::chrono::milliseconds(20);

// Counts outside the protocol limits would overflow the reply's byte count;
// such a request is never sent.
std::optional<std::string> refusal(const ModbusRequest& request) {
    auto check = [](size_t count, uint16_t max, const char* what) -> std::optional<std::string> {
        if (count >= 1 && count <= max) return std::nullopt;
        return fmt::format("{} count {} outside 1..{}", what, count, max);
    };
    if (const auto* r = std::get_if<ReadHoldingRegisters>(&request)) {
        return check(r->count, kMaxReadCount, "read");
    }
    if (const auto* r = std::get_if<ReadInputRegisters>(&request)) {
        return check(r->count, kMaxReadCount, "read");
    }
    if (const auto* r = std::get_if<WriteMultipleRegisters>(&request)) {
        return check(r->values.size(), kMaxWriteCount, "write");
    }
    return std::nullopt;
}

// Whether `tail`, the bytes after a reply, may be the start of a second copy
// of it (a whole copy has come already and is no longer awaited).
bool begins_copy(std::span<const uint8_t> tail, std::span<const uint8_t> reply) {
    return !tail.empty() && tail.size() < reply.size() &&
           std::equal(tail.begin(), tail.end(), reply.begin());
}

// The completion token of one of the client's waits: stopped by the
// operation's stop, its error in `ec`.
auto stoppable(const WaitStop::Wait& wait, asio::error_code& ec) {
    return asio::bind_cancellation_slot(wait.slot(), asio::redirect_error(asio::use_awaitable, ec));
}

// Holds the descriptors of ports whose waits a ReadinessWatcher serves: asio
// wants an io_context for a descriptor, and nothing ever runs this one, so
// nothing but the watcher wakes when such a port receives.
asio::io_context& parked_context() {
    static auto* io = new asio::io_context(1);
    return *io;
}

}  // namespace

namespace {

// Counts a request or a guard wait under way, for ~RtuClient's check.
struct UnderWay {
    unsigned& count;
    explicit UnderWay(unsigned& c) : count(c) { ++count; }
    ~UnderWay() { --count; }
    UnderWay(const UnderWay&) = delete;
    UnderWay& operator=(const UnderWay&) = delete;
};

}  // namespace

// Remembers a request that went out for guard() unless nothing of it may
// still come.
struct RtuClient::InFlight {
    RtuClient& client;
    const ModbusRequest& request;
    uint8_t slave;
    // A streamed block (LateEchoes::Accepted): its call reports success
    // without its own answer, so a refusal that comes late is heard of no
    // other way than a record.
    bool streamed = false;
    // Late echoes of writes of its shape that it went out past
    // (LateEchoes::Accepted): the first echo it meets may be one of them.
    size_t passed = 0;
    // The bytes received since it went out, in the client's buffer (which
    // may hold more, reserved for a read under way).
    size_t received = 0;
    Clock::time_point sent_at = Clock::now();
    bool settled = false;  // nothing of it may still come, or it never left
    // An exception that answered one of the blocks it went out past.
    std::optional<RtuError> stream_refusal{};

    // Until when its reply may still come: the window past its attempt's
    // deadline, or past the moment it was given up, if later.
    Clock::time_point late_until() const { return late_reply_until(sent_at); }

    // An answer came (taken, or damaged). Past late echoes of its shape, that
    // answer may have been one of them: as many echoes may still come as
    // before, the last of them its own, within a window from now.
    void answered() {
        settled = true;
        if (passed == 0) return;
        drop_earliest_passed();
        unanswered_again(late_reply_until(Clock::now()));
    }

    // `frame`, of its shape, answered the earliest block it went out past:
    // it came before this one went out, or is an exception (a hand answers
    // in order, and this one's exception would be no echo to pass). A
    // refusal there is the stream's.
    void earlier_answered(std::span<const uint8_t> frame) {
        drop_earliest_passed();
        if (stream_refusal || !is_exception_frame(frame)) return;
        const uint8_t code = frame[2];
        stream_refusal =
            RtuError{RtuError::Kind::StreamRefused, code,
                     fmt::format("an earlier block of the stream failed with exception: {}",
                                 modbus_exception_name(code))};
        T7_DEBUG(kTarget, "slave[{}] {}", slave, stream_refusal->message);
    }

    // The answer of the earliest block it went out past came: the later
    // ones are still to come (LateReplies::earliest_answered).
    void drop_earliest_passed() {
        --passed;
        client.late_.earliest_answered(slave);
    }

    void unanswered_again(Clock::time_point until) {
        client.late_.record({request, slave, until, {}, streamed});
    }

    // Whether a reply of another hand (or to a probe of slave 0) may have
    // come while it was out: a bit error can turn that one into one of its
    // shape.
    bool others_may_answer() const { return client.late_.others_may_answer(slave, sent_at); }

    ~InFlight() {
        if (settled) return;
        try {
            const auto bytes =
                std::span<const uint8_t>(client.rx_).first(std::min(received, client.rx_.size()));
            if (is_damaged_reply(request, slave, bytes) && !others_may_answer()) {
                // The hand answered, and the line damaged the answer: nothing
                // more of it will come.
                T7_DEBUG(kTarget, "slave[{}] answered with a damaged reply", slave);
                answered();
            } else {
                if (!bytes.empty()) {
                    T7_DEBUG(kTarget, "slave[{}] discarded {} received bytes that held no reply",
                             slave, bytes.size());
                    if (slave != 0) client.note_probe_answers(bytes);
                }
                // Abandoned at its deadline or before it (cancelled): the
                // reply may still come until the window past that deadline
                // is over.
                unanswered_again(late_until());
            }
        } catch (...) {
            // Out of memory while unwinding: the request is forgotten.
        }
        // What it received is spent (the answers of blocks it went out past
        // among it are counted): none of it is for the next request.
        client.rx_.clear();
    }
};

RtuClient::RtuClient(asio::posix::stream_descriptor stream, uint8_t slave_id, uint32_t baud_rate,
                     std::shared_ptr<ReadinessWatcher> link)
    : stream_(std::move(stream)),
      opener_(::getpid()),
      link_(std::move(link)),
      slave_(slave_id),
      baud_rate_(baud_rate) {
    if (link_ && stream_.is_open()) {
        const int fd = stream_.release();
        stream_ = asio::posix::stream_descriptor(parked_context(), fd);
    }
}

RtuClient::~RtuClient() {
    assert(busy_ == 0 && "RtuClient destroyed with a request under way");
    asio::error_code ec;
    close_serial_port(stream_, opener_, ec);
}

asio::awaitable<RtuResult<Values>> RtuClient::read_holding_registers(uint16_t address,
                                                                     uint16_t count) {
    return request(ReadHoldingRegisters{address, count});
}

asio::awaitable<RtuResult<Values>> RtuClient::read_input_registers(uint16_t address,
                                                                   uint16_t count) {
    return request(ReadInputRegisters{address, count});
}

asio::awaitable<RtuResult<Values>> RtuClient::write_single_register(uint16_t address,
                                                                    uint16_t value) {
    return request(WriteSingleRegister{address, value});
}

asio::awaitable<RtuResult<Values>> RtuClient::write_multiple_registers(
    uint16_t address, std::span<const uint16_t> values) {
    return request(WriteMultipleRegisters{address, {values.begin(), values.end()}});
}

asio::awaitable<Result<void>> RtuClient::disconnect() {
    if (!stream_.is_open()) co_return fail("serial port is already closed");
    asio::error_code ec;
    close_serial_port(stream_, opener_, ec);
    closed_.store(true, std::memory_order_release);
    if (ec) co_return fail(fmt::format("closing the serial port failed: {}", ec.message()));
    co_return ok();
}

void RtuClient::discard_stale_input(InFlight& in_flight) {
    // Whatever came since the last reply belongs to no request sent from now
    // on. Reading out what the driver holds (nearly always nothing: one read
    // that finds the port empty) costs a fraction of a flush of its queue
    // (TCFLSH), and bytes that reach the queue a moment later are no different
    // from bytes that come just after a flush: the reply search skips them.
    std::array<uint8_t, kReadChunk> scratch;
    asio::error_code ec;
    // Answers of the blocks a streamed block goes out past may be in it, and
    // other hands' answers to a probe.
    const bool keep = in_flight.passed != 0 || late_.owes_probe_answers();
    for (int i = 0; i < kMaxStaleReads; ++i) {
        const size_t n = read_now(scratch, ec);
        if (keep) rx_.insert(rx_.end(), scratch.begin(), scratch.begin() + n);
        if (n != scratch.size()) break;
    }
    if (slave_ != 0) note_probe_answers(rx_);
    for (size_t from = 0; in_flight.passed != 0;) {
        const auto found = find_rtu_reply(in_flight.request, slave_, rx_, from);
        if (found.length == 0 || found.unsettled) break;
        in_flight.earlier_answered(
            std::span<const uint8_t>(rx_).subspan(found.start, found.length));
        from = found.start + found.length;
    }
    rx_.clear();
}

void RtuClient::note_probe_answers(std::span<const uint8_t> bytes) {
    if (bytes.empty() || !late_.owes_probe_answers()) return;
    for (size_t i = 0; i < late_.size(); ++i) {
        const auto& probe = late_.entries()[i];
        if (probe.slave != 0) continue;
        const ModbusRequest request = probe.request;
        for (size_t from = 0;;) {
            const auto found = find_rtu_reply(request, 0, bytes, from);
            if (found.length == 0 || found.unsettled) break;
            from = found.start + found.length;
            late_.probe_answered(bytes[found.start], bytes.subspan(found.start, found.length));
        }
    }
}

size_t RtuClient::write_now(std::span<const uint8_t> bytes, asio::error_code& ec) {
    for (;;) {
        const ssize_t n = ::write(stream_.native_handle(), bytes.data(), bytes.size());
        if (n >= 0) return static_cast<size_t>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            ec = asio::error_code(errno, asio::error::get_system_category());
        }
        return 0;
    }
}

size_t RtuClient::read_now(std::span<uint8_t> into, asio::error_code& ec) {
    for (;;) {
        const ssize_t n = ::read(stream_.native_handle(), into.data(), into.size());
        if (n > 0) return static_cast<size_t>(n);
        if (n == 0) {
            ec = asio::error::eof;
            return 0;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            ec = asio::error_code(errno, asio::error::get_system_category());
        }
        return 0;
    }
}

ReadinessWatcher& RtuClient::waiter() const {
    ReadinessWatcher* here = current_watcher();
    return here != nullptr ? *here : *link_;
}

asio::awaitable<size_t> RtuClient::receive(std::span<uint8_t> into, asio::error_code& ec,
                                           WaitStop& stop) {
    if (!link_) {
        const auto wait = stop.next_wait();
        co_return co_await stream_.async_read_some(asio::buffer(into.data(), into.size()),
                                                   stoppable(wait, ec));
    }
    for (;;) {
        {
            const auto wait = stop.next_wait();
            co_await async_wait_ready(waiter(), stream_.native_handle(), kReadable,
                                      stoppable(wait, ec));
        }
        if (ec) co_return 0;
        // Nothing after all (the wait may end spuriously): wait again.
        if (const size_t n = read_now(into, ec); n != 0 || ec) co_return n;
    }
}

asio::awaitable<std::optional<size_t>> RtuClient::receive_some(std::span<uint8_t> into,
                                                               WaitStop& stop) {
    asio::error_code ec;
    const size_t n = co_await receive(into, ec, stop);
    if (ec == asio::error::operation_aborted) throw asio::system_error(ec);
    if (ec) co_return std::nullopt;
    co_return n;
}

asio::awaitable<void> RtuClient::send_rest(std::span<const uint8_t> rest, asio::error_code& ec,
                                           WaitStop& stop) {
    if (!link_) {
        const auto wait = stop.next_wait();
        co_await asio::async_write(stream_, asio::buffer(rest.data(), rest.size()),
                                   stoppable(wait, ec));
        co_return;
    }
    while (!rest.empty()) {
        {
            const auto wait = stop.next_wait();
            co_await async_wait_ready(waiter(), stream_.native_handle(), kWritable,
                                      stoppable(wait, ec));
        }
        if (ec) co_return;
        rest = rest.subspan(write_now(rest, ec));
        if (ec) co_return;
    }
}

bool RtuClient::guard_needed() {
    return late_.must_wait(slave_);
}

asio::awaitable<void> RtuClient::guard(Whose whose) {
    if (!guard_needed() || !stream_.is_open()) co_return;
    const UnderWay under_way(busy_);
    // The replies awaited, in the order their requests went out: the order
    // in which one hand answers them.
    auto wait = late_.take_awaited(slave_);
    const uint8_t next = slave_;
    // What came after the last reply taken may hold the first of them (a
    // streamed block's own answer behind the late echo it took).
    std::vector<uint8_t> late(rx_.begin(), rx_.end());
    rx_.clear();      // keeps its capacity for the replies
    size_t from = 0;  // where the search for the next one goes on
    // Looks for the next awaited replies in what came; a reply behind a
    // frame still arriving counts once the line has been quiet. The ledger
    // says what each settles.
    auto search = [&](bool quiet) {
        while (const LateReply* u = wait.front()) {
            const auto found = find_rtu_reply(u->request, u->slave, late, from);
            if (found.length == 0 || (found.unsettled && !quiet)) {
                from = found.length == 0 ? found.resume : from;
                break;
            }
            from = found.start + found.length;
            wait.settled_by(late[found.start],
                            std::span<const uint8_t>(late).subspan(found.start, found.length));
        }
        // Bytes ruled out for good go, so that a babbling line holds no more
        // than a frame's worth and each search looks at new bytes only.
        if (from > kMaxHeld) {
            late.erase(late.begin(), late.begin() + static_cast<std::ptrdiff_t>(from));
            from = 0;
        }
    };
    const auto started = Clock::now();
    size_t discarded = 0;
    std::optional<Clock::time_point> last_byte;
    std::optional<PausableDeadlines::Pause> pause;
    if (whose == Whose::EarlierOperations) {
        pause.emplace(*deadlines_, co_await asio::this_coro::executor);
    }
    if (!late.empty()) {
        last_byte = started;
        discarded = late.size();
        search(false);
    }
    try {
        for (;;) {
            const auto now = Clock::now();
            const auto quiet = last_byte ? *last_byte + kQuietLine : now;
            // Never past the window; once every reply has come, as soon as
            // the line is quiet.
            const auto end = wait.done() ? std::min(wait.until(), quiet) : wait.until();
            if (now >= end) break;
            const auto wake = last_byte && quiet > now ? std::min(end, quiet) : end;
            const size_t have = late.size();
            late.resize(have + kReadChunk);
            auto n = co_await with_deadline(wake - now, [&](WaitStop& stop) {
                return receive_some({late.data() + have, kReadChunk}, stop);
            });
            late.resize(have + (n && *n ? **n : 0));
            if (n && !*n) break;  // the port failed: the request will report it
            if (n) {
                last_byte = Clock::now();
                discarded += **n;
            }
            search(!n);
        }
    } catch (...) {
        // Cut short (a cancelled task): the late replies not seen yet may
        // still come, and the next request to their hand waits for them
        // again; the last one seen only while the line settles, for a copy.
        wait.cut_short(last_byte ? std::optional(*last_byte + kQuietLine) : std::nullopt);
        wait.finish();
        throw;
    }
    wait.finish();
    // Other hands' answers to a probe that came meanwhile.
    if (next != 0) note_probe_answers(late);
    // The late replies may have come in pieces: the driver's whole queue goes.
    detail::flush_input(stream_.native_handle());
    rx_.clear();
    T7_DEBUG(kTarget, "slave[{}] waited {} ms for late replies, discarded {} bytes", slave_,
             std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count(),
             discarded);
}

asio::awaitable<RtuResult<Values>> RtuClient::request(ModbusRequest request) {
    if (guard_needed()) co_await guard(Whose::EarlierOperations);
    WaitStop stop(co_await asio::this_coro::executor, co_await asio::this_coro::cancellation_state);
    co_return co_await exchange(request, stop);
}

// Not a coroutine (one frame less per attempt) unless it waits: the caller
// awaits it at once, while `request` lives. The request runs in the
// caller's task, carrying the deadline to its waits.
asio::awaitable<std::optional<RtuResult<Values>>> RtuClient::attempt(
    const ModbusRequest& request, std::chrono::milliseconds deadline, Whose whose,
    LateEchoes echoes) {
    if (late_.must_wait(slave_, echoes == LateEchoes::Accepted ? &request : nullptr)) {
        return guarded_attempt(request, deadline, whose, echoes);
    }
    return with_deadline(deadline, [this, &request, echoes](WaitStop& stop) {
        return exchange(request, stop, echoes);
    });
}

asio::awaitable<std::optional<RtuResult<Values>>> RtuClient::guarded_attempt(
    const ModbusRequest& request, std::chrono::milliseconds deadline, Whose whose,
    LateEchoes echoes) {
    co_await guard(whose);
    co_return co_await with_deadline(deadline, [this, &request, echoes](WaitStop& stop) {
        return exchange(request, stop, echoes);
    });
}

asio::awaitable<RtuResult<Values>> RtuClient::exchange(const ModbusRequest& request, WaitStop& stop,
                                                       LateEchoes echoes) {
    using enum RtuError::Kind;
    if (auto reason = refusal(request)) co_return rtu_failure(NotSent, std::move(*reason));
    if (!stream_.is_open()) co_return rtu_failure(NotSent, "serial port is closed");
    auto frame = encode_rtu_request(request, slave_);
    if (!frame) co_return rtu_failure(NotSent, frame.error().message());

    const UnderWay under_way(busy_);
    // A cancelled task sends nothing.
    stop.throw_if_stopped();
    InFlight in_flight{*this, request, slave_, echoes == LateEchoes::Accepted};
    // What is still awaited from its hand now: late echoes it goes out past.
    in_flight.passed = late_.owed_by(slave_);
    discard_stale_input(in_flight);
    asio::error_code ec;
    // The frame nearly always fits the driver's queue at once (the port is
    // non-blocking): written directly, without a trip through the reactor.
    const size_t written = write_now(*frame, ec);
    if (!ec && written < frame->size()) {
        co_await send_rest(std::span<const uint8_t>(*frame).subspan(written), ec, stop);
    }
    // A cancelled request ends as cancelled (the deadline's or the task's),
    // never as a link failure.
    if (ec == asio::error::operation_aborted) throw asio::system_error(ec);
    if (ec) {
        // A frame cut short is no request the hand acts on.
        in_flight.settled = true;
        co_return rtu_failure(NotSent, fmt::format("serial write failed: {}", ec.message()));
    }

    size_t from = 0;
    // Not right after the request went out: the reply cannot be complete yet.
    bool direct_read = false;
    // A reply found behind a frame still arriving is taken once the line
    // has been quiet (see ReplySearch).
    bool quiet = false;
    for (;;) {
        const auto found = find_rtu_reply(request, slave_, rx_, from);
        if (found.length != 0 && (!found.unsettled || quiet)) {
            const size_t end = found.start + found.length;
            // The frame's own slave id: a probe of slave 0 takes any slave's reply.
            const auto reply = std::span<const uint8_t>(rx_).subspan(found.start, found.length);
            if (in_flight.passed != 0 && is_exception_frame(reply)) {
                in_flight.earlier_answered(reply);
                from = end;
                quiet = false;
                continue;
            }
            in_flight.answered();
            if (found.start != 0 || end != rx_.size()) {
                T7_DEBUG(kTarget, "slave[{}] discarded {} received bytes around the reply", slave_,
                         rx_.size() - found.length);
            }
            const bool copy_follows =
                begins_copy(std::span<const uint8_t>(rx_).subspan(end), reply);
            if (slave_ == 0) {
                // Every hand may answer a probe of slave 0: the others'
                // answers may still come, as if none had come yet. The hand
                // that answered under its own id has answered, unless a copy
                // of its answer is under way.
                auto& probe = late_.record({request, slave_, in_flight.late_until()});
                if (!copy_follows) probe.answered_under(reply[0]);
            } else if (copy_follows) {
                // A second copy of the reply under way must not answer the
                // next request; any other byte after it is no reply.
                late_.record({request, slave_, Clock::now() + kQuietLine});
            }
            // Skipped before it: other hands' answers to a probe, perhaps.
            if (slave_ != 0) note_probe_answers(std::span<const uint8_t>(rx_).first(found.start));
            auto result = parse_checked_rtu_reply(request, reply[0], reply);
            // What follows the reply may answer a block that the next
            // request goes out past (discard_stale_input).
            rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(end));
            if (result && in_flight.stream_refusal) co_return fail(*in_flight.stream_refusal);
            co_return result;
        }
        if (found.length == 0) from = found.resume;
        if (from > kMaxHeld) {
            rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(from));
            from = 0;
        }
        // Straight into the reply buffer, which keeps its capacity between requests.
        const size_t have = rx_.size();
        in_flight.received = have;
        rx_.resize(have + kReadChunk);
        const std::span<uint8_t> into{rx_.data() + have, kReadChunk};
        size_t n = 0;
        if (found.length != 0) {
            // Unsettled: more bytes, or a quiet line that takes what was found.
            try {
                const auto got = co_await receive_unless_quiet(into, ec, stop);
                quiet = !got;
                n = got.value_or(0);
            } catch (const asio::system_error& e) {
                if (e.code() != asio::error::operation_aborted) throw;
                ec = e.code();
            }
        } else {
            // Bytes the driver holds already (often the whole reply) are
            // taken directly: a read the reactor finds complete at once is
            // handed to another worker, waking it. Every other read waits
            // first, so that a line that never falls silent still lets the
            // task's deadline and cancellation in.
            n = direct_read ? read_now(into, ec) : 0;
            direct_read = n == 0 && !ec;
            if (direct_read) n = co_await receive(into, ec, stop);
        }
        rx_.resize(have + n);
        in_flight.received = rx_.size();
        if (ec == asio::error::operation_aborted) {
            // Its deadline passed before its own echo came: the refusal it
            // met is still the stream's to hear.
            if (in_flight.stream_refusal && stop.expired()) {
                co_return fail(*in_flight.stream_refusal);
            }
            throw asio::system_error(ec);
        }
        if (ec) co_return rtu_failure(Client, fmt::format("serial read failed: {}", ec.message()));
    }
}

asio::awaitable<std::optional<size_t>> RtuClient::receive_unless_quiet(std::span<uint8_t> into,
                                                                       asio::error_code& ec,
                                                                       WaitStop& stop) {
    // The quiet wait hears the task's cancellation; the attempt's deadline
    // ends the request at its next wait, at most kQuietLine later.
    auto got = co_await with_deadline(kQuietLine, [&](WaitStop& quiet) -> asio::awaitable<size_t> {
        asio::error_code read_error;
        const size_t n = co_await receive(into, read_error, quiet);
        if (read_error == asio::error::operation_aborted) throw asio::system_error(read_error);
        ec = read_error;
        co_return n;
    });
    stop.throw_if_stopped();
    co_return got;
}

}  // namespace talu7
