// An asynchronous Modbus RTU client on a serial stream. One request at a time
// (the device context lock serialises callers).
//
// Replies are matched to their request: bytes that cannot be the reply are
// skipped until it comes (see find_rtu_reply). A request abandoned without its
// reply (deadline, cancellation) may still be answered later, and a hand that
// is busy answers the requests it holds in order, each one late. So the
// client keeps one rule, which every request obeys on its way out: no request
// goes to a hand while a reply of that hand may still come. It first waits
// (guard) until every such reply has come or can no longer come
// (kRtuLateReplyWindow past its attempt's deadline), discarding it; only then
// is it sent, and every frame of its shape that arrives afterwards is its own
// reply. Since a hand answers in order, its answer to an earlier request
// starts the windows of the later ones it owes afresh: a stream may queue
// more of them in a busy hand than one window covers. One exception: a
// streamed block write (LateEchoes::Accepted), whose lost echo is no error,
// goes out at once past late echoes of writes of its own registers, since
// any of them taken for its own says no more than its own would; an
// exception among them refused an earlier block, and the block reports it as
// its stream's instead of its own answer. A refusal that comes after the
// stream's last block returned is logged by the wait that meets it
// (LateReply::settled_by). The rules over those replies are the ledger's
// (late_replies.hpp); the client reads the port and asks it. A hand is a slave id;
// a request to slave 0 (the broadcast probe) reaches every hand, and every
// hand may answer it: a reply to it leaves the others' answers to wait for,
// and only a hand's own answer settles what that hand owes, wherever it is
// read (in another hand's exchange or wait too, where it is no reply of
// theirs); a probe waits out an earlier probe's whole window, since any
// number of hands may answer it.
// Any other reply taken at once leaves nothing to wait for, whatever bytes
// follow it, unless they begin a second copy of it; nor does a reply that
// came damaged (its CRC fails) and alone while no other hand's reply may
// still come: the hand did answer (with another hand's reply on its way, a
// bit error may have made that one look like it).
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <asio.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "modbus/late_replies.hpp"
#include "modbus/rtu_frame.hpp"
#include "utils/error.hpp"
#include "utils/runtime.hpp"

namespace talu7 {

class ReadinessWatcher;

class RtuClient {
  public:
    // With `link`, the port's waits are served by that watcher instead of
    // asio's reactor (see readiness.hpp), or by the watcher of the thread
    // that runs the request's steps when there is one (current_watcher):
    // nothing else wakes when the port receives.
    RtuClient(asio::posix::stream_descriptor stream, uint8_t slave_id, uint32_t baud_rate,
              std::shared_ptr<ReadinessWatcher> link = nullptr);
    // The client must outlive its requests (and guard waits): each refers to
    // it until it ends. A debug build stops here when one is still out.
    ~RtuClient();

    // Addresses later requests to `slave_id`.
    void set_slave(uint8_t slave_id) {
        slave_ = slave_id;
        ++slave_selections_;
    }
    uint8_t slave() const { return slave_; }
    // How often set_slave was called (selection is cheap, but callers promise
    // to select only on change; tests hold them to it).
    uint64_t slave_selections() const { return slave_selections_; }
    uint32_t baud_rate() const { return baud_rate_; }

    // Whether a reply to an earlier request may still come from the hand that
    // the next request goes to (the selected slave). The usual case costs one
    // test.
    bool guard_needed();
    // Waits until every reply that guard_needed() stands for has come (and
    // the line has been quiet for a moment, for a copy of it) or can no longer
    // come, discarding what arrives; never past the latest window. Of the
    // answers to a probe of slave 0, only the selected hand's own counts,
    // and none for another probe, which waits out the window. Late
    // replies of earlier operations are not theirs to pay: deadlines() stand
    // still meanwhile. Those of the operation's own earlier attempt (its
    // retry waits for them) are its own, and its deadline runs on. A
    // cancellation that cuts the wait short leaves those requests to the
    // next guard. Every request waits so on its own; this is for callers
    // that want the wait over before their deadline starts.
    enum class Whose { EarlierOperations, ThisOperation };
    asio::awaitable<void> guard(Whose whose = Whose::EarlierOperations);

    // Whether a request goes out past late echoes of writes of its own
    // function, address and quantity. Accepted only by a block write whose
    // lost echo counts as success (a streamed command: the next one
    // supersedes it): such an echo taken for its own tells no more than its
    // own would. Every other request waits for them.
    enum class LateEchoes { WaitedFor, Accepted };

    // Sends one request once no reply it could meet may still come (see
    // guard), and returns the values (reads), nothing (writes), or an
    // RtuError. A request with a count outside the Modbus limits, or on a
    // closed port, fails as NotSent without touching the line. Bytes that
    // cannot be the reply are skipped; the request waits for its reply until
    // it is cancelled (a deadline around it or the task's cancellation), and a
    // cancellation ends it with asio's operation_aborted exception, not with an
    // RtuError. A request that ends without its reply is remembered for the
    // next one.
    asio::awaitable<RtuResult<std::vector<uint16_t>>> request(ModbusRequest request);
    // One attempt of a register operation: the wait of request() (for
    // `whose` late replies), then the request under its own `deadline`, which
    // starts once the wait is over. nullopt when the deadline passed.
    asio::awaitable<std::optional<RtuResult<std::vector<uint16_t>>>> attempt(
        const ModbusRequest& request, std::chrono::milliseconds deadline, Whose whose,
        LateEchoes echoes = LateEchoes::WaitedFor);

    // The same as request(), one request kind each.
    asio::awaitable<RtuResult<std::vector<uint16_t>>> read_holding_registers(uint16_t address,
                                                                             uint16_t count);
    asio::awaitable<RtuResult<std::vector<uint16_t>>> read_input_registers(uint16_t address,
                                                                           uint16_t count);
    asio::awaitable<RtuResult<std::vector<uint16_t>>> write_single_register(uint16_t address,
                                                                            uint16_t value);
    asio::awaitable<RtuResult<std::vector<uint16_t>>> write_multiple_registers(
        uint16_t address, std::span<const uint16_t> values);

    // Closes the port. Later requests fail with a client error; a second
    // disconnect reports that the port is already closed.
    asio::awaitable<Result<void>> disconnect();
    // Whether disconnect() closed the port; may be asked from any thread.
    bool closed() const { return closed_.load(std::memory_order_acquire); }

    // The deadlines that stand still while guard() waits: an operation that
    // runs under with_timeout(d, op, client.deadlines()) is not charged for
    // the late replies of earlier requests.
    const std::shared_ptr<PausableDeadlines>& deadlines() const { return deadlines_; }

    // Requests whose late reply may still come (for tests).
    size_t unanswered() const { return late_.size(); }

  private:
    struct InFlight;
    asio::awaitable<std::optional<RtuResult<std::vector<uint16_t>>>> guarded_attempt(
        const ModbusRequest& request, std::chrono::milliseconds deadline, Whose whose,
        LateEchoes echoes);
    // The request on the line, its reply awaited until `stop`; sent only
    // once no reply it could meet may still come (LateReplies::must_wait).
    asio::awaitable<RtuResult<std::vector<uint16_t>>> exchange(
        const ModbusRequest& request, WaitStop& stop, LateEchoes echoes = LateEchoes::WaitedFor);
    // Before `in_flight` goes out: drops what came since the last reply,
    // counting the answers among it of the blocks it goes out past.
    void discard_stale_input(InFlight& in_flight);
    // Answers to a probe of slave 0 among `bytes`, read in a wait that was
    // not for them (another hand's exchange or late replies): each settles
    // what its hand owes the probe, and none is any request's reply.
    void note_probe_answers(std::span<const uint8_t> bytes);
    // Writes what the driver takes at once; sets `ec` only on a port failure.
    size_t write_now(std::span<const uint8_t> bytes, asio::error_code& ec);
    // Reads what the driver holds already; 0 when nothing. Sets `ec` on a
    // port failure (or the end of the stream).
    size_t read_now(std::span<uint8_t> into, asio::error_code& ec);
    // Waits for bytes, then reads them; `ec` as read_now, or operation_aborted
    // when cancelled. Always suspends first, so that a line that never falls
    // silent still lets the task's deadline and cancellation in.
    asio::awaitable<size_t> receive(std::span<uint8_t> into, asio::error_code& ec, WaitStop& stop);
    // The same for guard(): nullopt when the port fails; a cancellation
    // throws operation_aborted.
    asio::awaitable<std::optional<size_t>> receive_some(std::span<uint8_t> into, WaitStop& stop);
    // Bytes for the reply search, or nothing for `quiet` (nullopt then):
    // settles a reply found behind a frame still arriving (ReplySearch).
    asio::awaitable<std::optional<size_t>> receive_unless_quiet(std::span<uint8_t> into,
                                                                asio::error_code& ec,
                                                                WaitStop& stop);
    // Writes `rest` once the port takes it.
    asio::awaitable<void> send_rest(std::span<const uint8_t> rest, asio::error_code& ec,
                                    WaitStop& stop);
    // Who serves a wait of the task running now (watcher mode only).
    ReadinessWatcher& waiter() const;

    asio::posix::stream_descriptor stream_;
    // The process that opened the port (the client is built right after the
    // open): a forked child's copy of the client only closes its descriptor.
    pid_t opener_;
    std::atomic<bool> closed_{false};
    std::shared_ptr<ReadinessWatcher> link_;
    uint8_t slave_;
    uint32_t baud_rate_;
    uint64_t slave_selections_ = 0;
    std::vector<uint8_t> rx_;
    LateReplies late_;
    unsigned busy_ = 0;  // requests and guard waits under way (see ~RtuClient)
    std::shared_ptr<PausableDeadlines> deadlines_ = std::make_shared<PausableDeadlines>();
};

}  // namespace talu7
