#include "modbus/rtu_client.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>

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
// A reply still arriving when the guard's time is up is let finish: the guard
// ends on a line quiet for this long, but never more than kGuardOverrun late.
constexpr auto kQuietLine = std::chrono::milliseconds(20);
constexpr auto kGuardOverrun = std::chrono::milliseconds(500);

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

bool is_read(const ModbusRequest& request) {
    const uint8_t fc = function_code(request);
    return fc == 3 || fc == 4;
}

// The first register and the count a read asks for.
std::optional<std::pair<uint16_t, uint16_t>> read_span(const ModbusRequest& request) {
    if (const auto* r = std::get_if<ReadHoldingRegisters>(&request)) {
        return std::pair(r->address, r->count);
    }
    if (const auto* r = std::get_if<ReadInputRegisters>(&request)) {
        return std::pair(r->address, r->count);
    }
    return std::nullopt;
}

bool same_registers(const ModbusRequest& a, const ModbusRequest& b) {
    const auto span = read_span(a);
    return span && function_code(a) == function_code(b) && span == read_span(b);
}

// Whether a late reply to `stale` (sent to `stale_slave`) could pass for the
// reply to `next` (sent to `slave`): requests of one function code, to slaves
// whose replies one frame can carry (a probe of slave 0 takes any slave's).
// A read reply carries no address, so any such read could take it; a write
// could take an exception reply, or an echo of the same address and value or
// quantity. Replies of another function code are skipped as foreign.
bool could_pass_for(const ModbusRequest& stale, uint8_t stale_slave, const ModbusRequest& next,
                    uint8_t slave, RtuClient::GuardScope scope) {
    return (is_read(next) || scope == RtuClient::GuardScope::Every) &&
           function_code(stale) == function_code(next) &&
           (stale_slave == slave || stale_slave == 0 || slave == 0);
}

// Whether a late reply to `stale` must be waited out before `next`: it could
// pass for next's reply and carry other data. A read of the same registers
// from the same slave (or a probe of slave 0, whose late reply next can only
// take from its own slave) would be given what next asks for, as a retry is:
// no wait for it. It stays remembered for the reads after next.
bool must_wait_out(const ModbusRequest& stale, uint8_t stale_slave, const ModbusRequest& next,
                   uint8_t slave, RtuClient::GuardScope scope) {
    if (!could_pass_for(stale, stale_slave, next, slave, scope)) return false;
    const bool same_slave = stale_slave == slave || (stale_slave == 0 && slave != 0);
    return !(same_slave && is_read(next) && same_registers(stale, next));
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

// Remembers a request that went out for guard() unless its reply was taken.
struct RtuClient::InFlight {
    RtuClient& client;
    const ModbusRequest& request;
    uint8_t slave;
    Clock::time_point sent_at = Clock::now();
    bool settled = false;  // the reply was taken, or the request never left

    ~InFlight() {
        if (settled) return;
        try {
            if (!client.rx_.empty()) {
                T7_DEBUG(kTarget, "slave[{}] discarded {} received bytes that held no reply", slave,
                         client.rx_.size());
            }
            // Abandoned at its deadline or before it (cancelled): the reply
            // may still come until the window past that deadline is over.
            const auto until =
                std::max(Clock::now(), sent_at + kRtuAttemptDeadline) + kRtuLateReplyWindow;
            client.unanswered_.push_back({request, slave, until});
        } catch (...) {
            // Out of memory while unwinding: the request is forgotten.
        }
    }
};

RtuClient::RtuClient(asio::posix::stream_descriptor stream, uint8_t slave_id, uint32_t baud_rate,
                     std::shared_ptr<ReadinessWatcher> link)
    : stream_(std::move(stream)), link_(std::move(link)), slave_(slave_id), baud_rate_(baud_rate) {
    if (link_ && stream_.is_open()) {
        const int fd = stream_.release();
        stream_ = asio::posix::stream_descriptor(parked_context(), fd);
    }
}

RtuClient::~RtuClient() = default;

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
    stream_.close(ec);
    if (ec) co_return fail(fmt::format("closing the serial port failed: {}", ec.message()));
    co_return ok();
}

void RtuClient::discard_stale_input() {
    // Whatever came since the last reply belongs to no request sent from now
    // on. Reading out what the driver holds (nearly always nothing: one read
    // that finds the port empty) costs a fraction of a flush of its queue
    // (TCFLSH), and bytes that reach the queue a moment later are no different
    // from bytes that come just after a flush: the reply search skips them.
    std::array<uint8_t, kReadChunk> scratch;
    asio::error_code ec;
    for (int i = 0; i < kMaxStaleReads && read_now(scratch, ec) == scratch.size(); ++i) {
    }
    rx_.clear();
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

void RtuClient::forget_expired(Clock::time_point now) {
    std::erase_if(unanswered_, [now](const Unanswered& u) { return u.until <= now; });
}

bool RtuClient::guard_needed(const ModbusRequest& request, GuardScope scope) {
    if (unanswered_.empty()) return false;  // the usual case costs this test only
    forget_expired(Clock::now());
    return std::any_of(unanswered_.begin(), unanswered_.end(), [&](const Unanswered& u) {
        return must_wait_out(u.request, u.slave, request, slave_, scope);
    });
}

asio::awaitable<void> RtuClient::guard(const ModbusRequest& request, GuardScope scope) {
    if (!guard_needed(request, scope) || !stream_.is_open()) co_return;
    std::vector<Unanswered> awaited;
    Clock::time_point until{};
    std::erase_if(unanswered_, [&](const Unanswered& u) {
        if (!must_wait_out(u.request, u.slave, request, slave_, scope)) return false;
        awaited.push_back(u);
        until = std::max(until, u.until);
        return true;
    });
    // Every late reply awaited has come once each, in order, has been seen.
    std::vector<uint8_t> late;
    auto all_came = [&] {
        size_t at = 0;
        for (const auto& u : awaited) {
            const auto found =
                find_rtu_reply(u.request, u.slave, std::span<const uint8_t>(late).subspan(at));
            if (found.length == 0) return false;
            at += found.start + found.length;
        }
        return true;
    };
    const auto started = Clock::now();
    const auto limit = until + kGuardOverrun;
    std::optional<Clock::time_point> last_byte;
    // The wait belongs to the abandoned request, not to the next one: the
    // deadline of the operation that asked for the next request stands still.
    auto pause = deadlines_->pause();
    try {
        for (;;) {
            const auto now = Clock::now();
            const auto quiet = last_byte ? *last_byte + kQuietLine : now;
            const auto end = std::min(limit, all_came() ? quiet : std::max(until, quiet));
            if (now >= end) break;
            const size_t have = late.size();
            late.resize(have + kReadChunk);
            auto n = co_await with_deadline(end - now, [&](WaitStop& stop) {
                return receive_some({late.data() + have, kReadChunk}, stop);
            });
            late.resize(have + (n && *n ? **n : 0));
            if (n && !*n) break;  // the port failed: the request will report it
            if (n) last_byte = Clock::now();
        }
    } catch (...) {
        // Cut short (a cancelled task): the late replies may still come, and
        // the next operation they could answer waits for them again.
        unanswered_.insert(unanswered_.end(), awaited.begin(), awaited.end());
        throw;
    }
    // The late replies may have come in pieces: the driver's whole queue goes.
    detail::flush_input(stream_.native_handle());
    rx_.clear();
    T7_DEBUG(kTarget, "slave[{}] waited {} ms for late replies, discarded {} bytes", slave_,
             std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count(),
             late.size());
}

asio::awaitable<RtuResult<Values>> RtuClient::request(ModbusRequest request) {
    WaitStop stop(co_await asio::this_coro::executor, co_await asio::this_coro::cancellation_state);
    co_return co_await this->request(std::move(request), stop);
}

asio::awaitable<RtuResult<Values>> RtuClient::request(ModbusRequest request, WaitStop& stop) {
    using enum RtuError::Kind;
    if (auto reason = refusal(request)) co_return rtu_failure(NotSent, std::move(*reason));
    if (!stream_.is_open()) co_return rtu_failure(NotSent, "serial port is closed");
    auto frame = encode_rtu_request(request, slave_);
    if (!frame) co_return rtu_failure(NotSent, frame.error().message());

    // A cancelled task sends nothing.
    stop.throw_if_stopped();
    discard_stale_input();
    InFlight in_flight{*this, request, slave_};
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
    for (;;) {
        const auto found = find_rtu_reply(request, slave_, rx_, from);
        if (found.length != 0) {
            in_flight.settled = true;
            const size_t end = found.start + found.length;
            if (found.start != 0 || end != rx_.size()) {
                T7_DEBUG(kTarget, "slave[{}] discarded {} received bytes around the reply", slave_,
                         rx_.size() - found.length);
            }
            if (end != rx_.size()) {
                // Something follows the reply: perhaps a second copy of it,
                // which must not answer a later read.
                unanswered_.push_back({request, slave_, Clock::now() + kRtuLateReplyWindow});
            }
            if (!unanswered_.empty() &&
                std::any_of(unanswered_.begin(), unanswered_.end(), [&](const Unanswered& u) {
                    return could_pass_for(u.request, u.slave, request, slave_,
                                          GuardScope::ReadsOnly);
                })) {
                // The reply taken may be the late one of an earlier attempt
                // (a retry): this read's own reply may then still come.
                unanswered_.push_back(
                    {request, slave_,
                     in_flight.sent_at + kRtuAttemptDeadline + kRtuLateReplyWindow});
            }
            // The frame's own slave id: a probe of slave 0 takes any slave's reply.
            const auto reply = std::span<const uint8_t>(rx_).subspan(found.start, found.length);
            co_return parse_checked_rtu_reply(request, reply[0], reply);
        }
        from = found.resume;
        if (from > kMaxHeld) {
            rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(from));
            from = 0;
        }
        // Straight into the reply buffer, which keeps its capacity between requests.
        const size_t have = rx_.size();
        rx_.resize(have + kReadChunk);
        // Bytes the driver holds already (often the whole reply) are taken
        // directly: a read the reactor finds complete at once is handed to
        // another worker, waking it. Every other read waits first, so that a
        // line that never falls silent still lets the task's deadline and
        // cancellation in.
        const std::span<uint8_t> into{rx_.data() + have, kReadChunk};
        size_t n = direct_read ? read_now(into, ec) : 0;
        direct_read = n == 0 && !ec;
        if (direct_read) n = co_await receive(into, ec, stop);
        rx_.resize(have + n);
        if (ec == asio::error::operation_aborted) throw asio::system_error(ec);
        if (ec) co_return rtu_failure(Client, fmt::format("serial read failed: {}", ec.message()));
    }
}

}  // namespace talu7
