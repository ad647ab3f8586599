#include "orvik/device_ota.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "modbus/canfd_ctx.hpp"
#include "modbus/link.hpp"
#include "modbus/rtu_client.hpp"
#include "orvik/api/talu7_motor_limits.hpp"
#include "proto/orvik/reg_addr.hpp"
#include "utils/clock.hpp"
#include "utils/logging.hpp"
#include "utils/run_blocking.hpp"
#include "utils/runtime.hpp"
#include "utils/string_utils.hpp"

namespace talu7 {

namespace {

using std::chrono::milliseconds;

constexpr uint16_t kOtaCmd = reg_number(RegAddrTalu7::OtaCmd);
// First of the status block 501..505.
constexpr uint16_t kOtaStatus = reg_number(RegAddrTalu7::OtaStatus);
constexpr uint16_t kOtaTotalSizeH = reg_number(RegAddrTalu7::OtaTotalSizeH);
// Each packet is one write starting here.
constexpr uint16_t kOtaPacketSize = reg_number(RegAddrTalu7::OtaPacketSize);
constexpr uint16_t kOtaTarget = reg_number(RegAddrTalu7::OtaTarget);
constexpr uint16_t kStatusBlockLength = 5;

constexpr uint16_t kCmdStart = 1;
constexpr uint16_t kCmdFinish = 3;
constexpr uint16_t kCmdAbort = 4;

// Status register values; the whole register counts, not just its low byte.
constexpr uint16_t kStatusIdle = 0;
constexpr uint16_t kStatusReady = 1;
constexpr uint16_t kStatusWriting = 2;
constexpr uint16_t kFirstErrorStatus = 10;

constexpr int kWriteAttempts = 3;
// Status answers before a packet: one short of the count (a stale one, a
// write still going) is read once more.
constexpr int kPinShortAnswers = 2;
constexpr uint16_t kPacketHeaderRegisters = 4;

struct LinkProfile {
    uint16_t packet_size;  // image bytes per packet
    uint32_t window;       // bytes the host may run ahead of the hand
};
constexpr LinkProfile kCanfdProfile{46, 2048};
constexpr LinkProfile kModbusProfile{128, 4096};

// How far the hand may trail the host before the transfer counts as lost.
uint32_t lag_tolerance(uint16_t packet_size) {
    return std::max<uint32_t>(3u * packet_size, 384);
}

uint32_t minus_floor0(uint32_t a, uint32_t b) {
    return a > b ? a - b : 0;
}

const char* target_name(OtaTarget target) {
    switch (target) {
#define T7_OTA_TARGET_NAME(name, value) \
    case OtaTarget::name:               \
        return #name;
        T7_ENUM_OTA_TARGET(T7_OTA_TARGET_NAME)
#undef T7_OTA_TARGET_NAME
    }
    return "Unknown";
}

std::string errno_text(int err) {
    return std::error_code(err, std::generic_category()).message();
}

// A firmware file opened for reading, with its size; closed when it goes.
struct FirmwareFile {
    explicit FirmwareFile(int fd) : fd(fd) {}
    FirmwareFile(FirmwareFile&& other) noexcept
        : fd(std::exchange(other.fd, -1)), size(other.size) {}
    FirmwareFile& operator=(FirmwareFile&&) = delete;
    ~FirmwareFile() {
        if (fd >= 0) ::close(fd);
    }
    int fd;
    uint64_t size = 0;
};

// Bytes read per step: a cancelled update stops reading within one of them.
constexpr size_t kFirmwareReadPiece = size_t{1} << 20;

std::mutex& read_hook_mutex() {
    static std::mutex m;
    return m;
}
std::function<void(uint64_t)>& read_hook() {
    static std::function<void(uint64_t)> hook;
    return hook;
}

Error firmware_file_error(const std::string& path, int err) {
    return Error(fmt::format("Cannot read firmware file {}: {}", path, errno_text(err)));
}

// Opens the firmware file after checking it. Only a regular file is read:
// opening a FIFO waits for a writer, and a device may never end. So the kind
// is checked before the open, the open does not wait, and the kind is checked
// again on what was opened (the name may have changed hands in between). The
// size is bounded before anything is read.
Result<FirmwareFile> open_firmware(const std::string& path) {
    // The system would open the name cut at a NUL: a different file.
    if (path.find('\0') != std::string::npos) {
        return fail("Firmware file path contains a NUL character");
    }
    // A name that cannot be looked up at all counts as missing.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return fail(fmt::format("Firmware file not found: {}", path));
    }
    const auto not_regular = [&path] {
        return fail(fmt::format("Firmware file is not a regular file: {}", path));
    };
    if (!S_ISREG(st.st_mode)) return not_regular();
    FirmwareFile file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (file.fd < 0) return fail(firmware_file_error(path, errno));

    if (::fstat(file.fd, &st) != 0) return fail(firmware_file_error(path, errno));
    if (!S_ISREG(st.st_mode)) return not_regular();
    const off_t end = ::lseek(file.fd, 0, SEEK_END);
    if (end < 0 || ::lseek(file.fd, 0, SEEK_SET) < 0) return fail(firmware_file_error(path, errno));
    if (end == 0) return fail("Firmware file is empty");
    file.size = static_cast<uint64_t>(end);
    if (file.size > kMaxFirmwareFileSize) {
        return fail(fmt::format("Firmware file is too large: {} bytes (at most {} bytes)",
                                file.size, kMaxFirmwareFileSize));
    }
    return file;
}

// Fills `into` from the file's current position.
Result<void> read_piece(const FirmwareFile& file, const std::string& path, std::span<uint8_t> into,
                        uint64_t before) {
    size_t got = 0;
    while (got < into.size()) {
        const ssize_t n = ::read(file.fd, into.data() + got, into.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(firmware_file_error(path, errno));
        if (n == 0) {
            return fail(fmt::format("Firmware file shrank while reading: {} of {} bytes",
                                    before + got, file.size));
        }
        got += static_cast<size_t>(n);
    }
    std::function<void(uint64_t)> hook;
    {
        std::lock_guard lock(read_hook_mutex());
        hook = read_hook();
    }
    if (hook) hook(before + got);
    return ok();
}

// Reads the whole firmware file off the runtime's workers (a slow file system
// blocks no other task), piece by piece: a cancelled update stops reading at
// the next piece instead of reading on in the background.
asio::awaitable<Result<std::vector<uint8_t>>> read_firmware(const std::string& path) {
    auto file = co_await block_off_workers([&] { return open_firmware(path); });
    if (!file) co_return fail(std::move(file).error());
    std::vector<uint8_t> image(file->size);
    for (size_t got = 0; got < image.size(); got += kFirmwareReadPiece) {
        const auto cancelled = co_await asio::this_coro::cancellation_state;
        if (cancelled.cancelled() != asio::cancellation_type::none) {
            throw asio::system_error(asio::error::operation_aborted);
        }
        const std::span<uint8_t> piece(image.data() + got,
                                       std::min(kFirmwareReadPiece, image.size() - got));
        auto read = co_await block_off_workers([&] { return read_piece(*file, path, piece, got); });
        if (!read) co_return fail(std::move(read).error());
    }
    co_return image;
}

// Packet layout at 506: [packet size, 0, 0, 0] then the bytes in big-endian
// pairs, zero padded to the full packet size.
std::vector<uint16_t> encode_packet(std::span<const uint8_t> image, uint32_t offset,
                                    uint16_t packet_size) {
    std::vector<uint8_t> bytes(packet_size, 0);
    if (offset < image.size()) {
        const size_t n = std::min<size_t>(packet_size, image.size() - offset);
        std::copy_n(image.begin() + offset, n, bytes.begin());
    }
    std::vector<uint16_t> regs(kPacketHeaderRegisters, 0);
    regs[0] = packet_size;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        regs.push_back(static_cast<uint16_t>(bytes[i] << 8 | bytes[i + 1]));
    }
    return regs;
}

// One packet write, on the link the precedence gives a write that the host's
// register functions never carry: over CAN FD its frames; over Modbus RTU one
// attempt on the context's own client under its own deadline, sent once no
// earlier reply may still come from the hand, as every register operation is
// (the wait is not charged to the deadline).
asio::awaitable<Result<void>> write_packet(DeviceContext& ctx, uint8_t slave_id,
                                           std::vector<uint16_t> values, milliseconds deadline) {
    const auto label = [slave_id, len = values.size()] {
        return fmt::format("slave[{}] write_multiple_registers_with_timeout(address: {}, len: {})",
                           slave_id, kOtaPacketSize, len);
    };
    auto link = link_for(ctx, 16, HostFunctions::Never, label);
    if (!link) co_return fail(std::move(link).error());
    // Named, not a temporary in the co_await: g++ 12 destroys such temporaries twice.
    const ModbusRequest request = WriteMultipleRegisters{kOtaPacketSize, std::move(values)};
    const ExchangeOptions options{.label = label,
                                  .lost_reply = LostReply::Fails,
                                  .attempt_deadline = deadline,
                                  .outcome = Outcome::Packet};
    auto written = co_await link->exchange(slave_id, request, options);
    if (!written) co_return fail(std::move(written).error());
    co_return ok();
}

// The status block 501..505 as read from the hand.
struct StatusBlock {
    uint16_t status;
    uint32_t device_offset;
};
StatusBlock decode_status(const std::vector<uint16_t>& block) {
    return {block[0], static_cast<uint32_t>(block[3]) << 16 | block[4]};
}
bool is_transfer_error(uint16_t status) {
    return status == kStatusIdle || status >= kFirstErrorStatus;
}

// Leaves the state Aborted when the update ends in any other way than
// complete(): an error return, an exception, or the coroutine being cancelled
// or destroyed mid-way.
class AbortUnlessCompleted {
  public:
    explicit AbortUnlessCompleted(std::shared_ptr<DfuControl> control)
        : control_(std::move(control)) {}
    AbortUnlessCompleted(const AbortUnlessCompleted&) = delete;
    AbortUnlessCompleted& operator=(const AbortUnlessCompleted&) = delete;
    ~AbortUnlessCompleted() {
        if (!control_) return;
        try {
            set_state(DfuState::Aborted);
        } catch (...) {
            // An observer threw while the update was already failing; the state is set.
        }
    }
    void set_state(DfuState state) {
        std::lock_guard lock(control_->mutex);
        set_dfu_state(*control_, static_cast<uint8_t>(state));
    }
    void progress(float fraction) {
        std::lock_guard lock(control_->mutex);
        set_dfu_state(*control_, static_cast<uint8_t>(DfuState::Transfer));
        report_dfu_progress(*control_, fraction);
    }
    void complete() {
        set_state(DfuState::Completed);
        control_.reset();
    }

  private:
    std::shared_ptr<DfuControl> control_;
};

// One update from the state check on; the caller holds the update lock.
class UpdateSession {
  public:
    UpdateSession(DeviceContext& ctx, uint8_t slave_id, OtaTarget target, const DfuTiming& timing,
                  std::vector<uint8_t> image, AbortUnlessCompleted& state)
        : ctx_(ctx),
          slave_(slave_id),
          target_(target),
          timing_(timing),
          image_(std::move(image)),
          state_(state),
          profile_(ctx.is_canfd ? kCanfdProfile : kModbusProfile),
          padded_(static_cast<uint32_t>((image_.size() + profile_.packet_size - 1) /
                                        profile_.packet_size * profile_.packet_size)) {}

    // The update's steps; a cancellation after the start command went out
    // tells the hand to drop the update before it passes on, as the failures
    // after the start do: the hand would otherwise stay mid-update.
    asio::awaitable<Result<void>> run(uint64_t wait_secs) {
        std::exception_ptr cancelled;
        try {
            co_return co_await steps(wait_secs);
        } catch (...) {
            cancelled = std::current_exception();
            if (!detail::is_operation_aborted(cancelled)) throw;
        }
        if (start_sent_) {
            // The cancellation is taken; one more request may go out. Nobody
            // waits for this update any more: the CAN FD adapters' long
            // receive waits end first, so that the abort (and the wait for the
            // cancelled exchange's late reply before it) holds the link for
            // the usual time only. Aborted is reported once the abort went
            // out (state_ does it at the end), so an observer that saw it
            // knows the hand was told.
            co_await asio::this_coro::reset_cancellation_state();
            end_extended_rx_waits();
            co_await send_abort();
        }
        std::rethrow_exception(cancelled);
    }

  private:
    asio::awaitable<Result<void>> steps(uint64_t wait_secs) {
        (void)co_await clear_motor_errors(ctx_, slave_);
        if (auto r = co_await announce(); !r) co_return r;
        if (auto r = co_await wait_ready(wait_secs); !r) co_return r;
        state_.set_state(DfuState::Started);
        if (auto r = co_await send_image(); !r) co_return r;
        if (auto r = co_await verify(); !r) co_return r;
        if (auto r = co_await finish(); !r) co_return r;
        state_.complete();
        co_return ok();
    }

    // Steps up to the start command: target, its read-back, size, start.
    asio::awaitable<Result<void>> announce() {
        const auto target = static_cast<uint16_t>(target_);
        if (auto r = co_await ctx_.write_single_register_without_retry(slave_, kOtaTarget, target);
            !r) {
            co_return r;
        }
        if (target_ != OtaTarget::MainFw) {
            auto back = co_await ctx_.read_holding_registers_without_retry(slave_, kOtaTarget, 1);
            if (!back || back->empty() || (*back)[0] != target) {
                co_return fail(fmt::format(
                    "Failed to confirm OTA target {}. Device may not support target-based OTA "
                    "(V1.1+ required).",
                    target_name(target_)));
            }
            T7_INFO(kDeviceOtaTarget, "[{}] OTA Target confirmed: {}", slave_,
                    target_name(target_));
        }
        std::vector<uint16_t> size{static_cast<uint16_t>(padded_ >> 16),
                                   static_cast<uint16_t>(padded_ & 0xFFFF)};
        // A hand that never got the size would keep a stale one: no lost reply
        // counts as taken here.
        if (auto r = co_await ctx_.write_multiple_registers_without_retry(
                slave_, kOtaTotalSizeH, std::move(size), LostReply::Fails);
            !r) {
            co_return r;
        }
        start_sent_ = true;
        co_return co_await ctx_.write_single_register_without_retry(slave_, kOtaCmd, kCmdStart);
    }

    asio::awaitable<Result<void>> wait_ready(uint64_t wait_secs) {
        // Capped so the deadline stays representable; nobody waits 30 years.
        const milliseconds asked{std::min<uint64_t>(wait_secs, 1'000'000'000) * 1000};
        const milliseconds deadline = std::max(asked, timing_.min_ready_deadline);
        const Instant start = monotonic_now();
        while (true) {
            if (monotonic_now() - start > deadline) {
                co_return fail(fmt::format("Timeout waiting for Talu7 OTA ready status (waited {})",
                                           whole_seconds(deadline)));
            }
            auto r = co_await ctx_.read_holding_registers_without_retry(slave_, kOtaStatus, 1);
            if (r && !r->empty()) {
                const uint16_t status = (*r)[0];
                if (status == kStatusReady) co_return ok();
                if (status >= kFirstErrorStatus) {
                    co_return fail(fmt::format("Device error during OTA init: status={} ({})",
                                               status, ota_status_name(status)));
                }
            }
            co_await sleep_for(timing_.ready_poll);
        }
    }

    // One read of the status block 501..505: an error when the read failed
    // (logged at Debug, saying `when`), nothing when the reply was short.
    // With `limit`, the read is over by then on every link that takes one.
    asio::awaitable<Result<std::optional<StatusBlock>>> read_status(
        const char* when, std::optional<milliseconds> limit = std::nullopt) {
        // Named, not a temporary in the co_await: g++ 12 destroys such temporaries twice.
        auto reading =
            limit
                ? ctx_.read_holding_registers_within(slave_, kOtaStatus, kStatusBlockLength, *limit)
                : ctx_.read_holding_registers_without_retry(slave_, kOtaStatus, kStatusBlockLength);
        auto block = co_await std::move(reading);
        if (!block) {
            T7_DEBUG(kDeviceOtaTarget, "[{}] Failed to read OTA status {}: {}", slave_, when,
                     block.error().message());
            co_return fail(std::move(block).error());
        }
        if (block->size() < kStatusBlockLength) co_return std::nullopt;
        co_return decode_status(*block);
    }

    // Tells the hand to drop the update; its answer does not matter any more.
    asio::awaitable<void> send_abort() {
        (void)co_await ctx_.write_single_register_without_retry(slave_, kOtaCmd, kCmdAbort);
    }

    asio::awaitable<Result<void>> send_image() {
        const uint16_t packet_size = profile_.packet_size;
        Instant status_timer = monotonic_now();
        while (offset_ < padded_) {
            if (auto r = co_await wait_for_window(status_timer); !r) co_return r;
            if (auto r = co_await pin_offset(); !r) co_return r;
            if (auto r = co_await send_packet(); !r) co_return r;
            offset_ += packet_size;
            state_.progress(static_cast<float>(offset_) / static_cast<float>(padded_));
            if (monotonic_now() - status_timer >= timing_.status_check_interval) {
                if (auto r = co_await check_progress(status_timer); !r) co_return r;
            }
        }
        // A last packet written again must show as such before the verification.
        if (rewritten_at_) co_return co_await pin_offset();
        co_return ok();
    }

    // Before each packet: whether the hand shows exactly the bytes it
    // acknowledged. Only then may the packet be written again should its
    // reply be lost: an offset standing at the packet's start afterwards
    // means "not taken" only when nothing was held back or lost before the
    // write (a hand that keeps its last packet in a write buffer, or rolls a
    // failed flash write back, shows the same offset after taking the
    // packet). One status read per packet, more when it falls short or fails
    // (for up to pin_retry_for). After a packet was written again, the offset
    // must stand at the count for a whole quiet first: a hand answering from
    // a status copy through a longer erase may have taken the packet twice.
    // More than was sent ends the update.
    asio::awaitable<Result<void>> pin_offset() {
        pinned_ = false;
        if (rewritten_at_) {
            const Instant since = *rewritten_at_;
            rewritten_at_.reset();
            auto settled =
                co_await settled_offset(std::nullopt, offset_, since, Settling::AfterRewrite);
            if (!settled) co_return co_await aborted(std::move(settled).error());
            if (!*settled) {
                co_return co_await aborted(fmt::format(
                    "Talu7 OTA packet written again at offset {} unconfirmed: device offset {} did "
                    "not stand still at {} within {}",
                    offset_ - profile_.packet_size, device_offset_, offset_,
                    whole_seconds(timing_.confirm_limit)));
            }
            if (**settled != offset_) {
                co_return co_await aborted(fmt::format(
                    "Talu7 OTA packet written again at offset {} not confirmed: device offset {} "
                    "stands below the {} bytes the device acknowledged, so it lost or holds back "
                    "data",
                    offset_ - profile_.packet_size, **settled, offset_));
            }
            pinned_ = true;
            co_return ok();
        }
        if (offset_ == 0) co_return ok();  // nothing acknowledged yet: nothing to tell
        const Instant start = monotonic_now();
        int short_of = 0;
        while (short_of < kPinShortAnswers) {
            auto read = co_await read_status("before a packet");
            if (!read || !*read) {
                if (monotonic_now() - start >= timing_.pin_retry_for) break;
                co_await sleep_for(timing_.backpressure_error_pause);
                continue;
            }
            const StatusBlock s = **read;
            if (is_transfer_error(s.status)) co_return co_await aborted(transfer_error(s.status));
            device_offset_ = s.device_offset;
            if (s.device_offset > offset_) {
                co_return co_await aborted(surplus(s.device_offset, offset_));
            }
            if (s.device_offset == offset_) {
                pinned_ = true;
                co_return ok();
            }
            ++short_of;
        }
        co_return ok();
    }

    // Sends the abort command and returns `error`.
    asio::awaitable<Result<void>> aborted(Error error) {
        co_await send_abort();
        co_return fail(std::move(error));
    }
    asio::awaitable<Result<void>> aborted(std::string message) {
        co_return co_await aborted(Error(std::move(message)));
    }
    asio::awaitable<Result<void>> aborted(Failure<Error> failure) {
        co_return co_await aborted(std::move(failure.error));
    }

    // The hand shows more than it was sent: a packet went in twice.
    static Error surplus(uint32_t shown, uint32_t sent) {
        return Error(fmt::format(
            "OTA transfer failed: device offset {} is past the {} bytes sent, so a packet was "
            "taken twice",
            shown, sent));
    }

    // Writes the packet at offset_, in up to kWriteAttempts attempts. Packets
    // carry no offset: the hand appends each one it takes, so a packet taken
    // while its reply was lost or damaged must not go out again. After each
    // failed attempt the hand's offset tells whether it was taken; when it
    // cannot tell, the update is given up.
    asio::awaitable<Result<void>> send_packet() {
        const auto packet = encode_packet(image_, offset_, profile_.packet_size);
        std::optional<Instant> first_rewrite;
        for (int attempt = 1; attempt <= kWriteAttempts; ++attempt) {
            const Instant sent = monotonic_now();
            if (attempt > 1 && !first_rewrite) first_rewrite = sent;
            auto written =
                co_await write_packet(ctx_, slave_, packet, timing_.packet_write_deadline);
            if (!written) {
                T7_WARN(kDeviceOtaTarget, "[{}] OTA write failed at offset {}, attempt {}/{}: {}",
                        slave_, offset_, attempt, kWriteAttempts, written.error().message());
                co_await sleep_for(timing_.write_retry_pause);
                auto taken = co_await packet_taken(sent);
                if (!taken) co_return co_await aborted(std::move(taken).error());
                if (!*taken) continue;
            }
            // A packet written again (whether or not that write's reply came)
            // must then show in the offset once, for a whole quiet.
            rewritten_at_ = first_rewrite;
            co_return ok();
        }
        co_await send_abort();
        co_return fail(fmt::format("Talu7 OTA write failed after {} retries at offset {}",
                                   kWriteAttempts, offset_));
    }

    // Whether the hand took the packet at offset_, whose write went out at
    // `sent`. Its offset one packet further says taken (the offset never
    // passes what the hand received, a stale reply shows less, not more).
    // The offset standing at offset_ says not taken only when it stood there
    // for a whole quiet (see settled_offset) and the status read right before
    // the write showed the hand holding exactly the bytes it acknowledged.
    // Anything else cannot be told from a packet taken, and the update is
    // given up rather than risk the packet twice.
    asio::awaitable<Result<bool>> packet_taken(Instant sent) {
        const uint32_t taken_at = offset_ + profile_.packet_size;
        auto settled =
            co_await settled_offset(taken_at, taken_at, sent, Settling::WriteConfirmation);
        if (!settled) co_return fail(std::move(settled).error());
        if (!*settled) {
            co_return fail(fmt::format(
                "Talu7 OTA write at offset {} unconfirmed: device offset {} did not reach {} or "
                "stand still within {}",
                offset_, device_offset_, taken_at, whole_seconds(timing_.confirm_limit)));
        }
        const uint32_t shown = **settled;
        if (shown == taken_at) co_return true;
        if (shown == offset_ && pinned_) co_return false;
        std::string why;
        if (shown < offset_) {
            why = fmt::format(
                "stands below the {} bytes the device acknowledged (it holds a packet back or "
                "lost one)",
                offset_);
        } else if (offset_ == 0) {
            why =
                "stands at the packet's start, which a device that holds its last packet back "
                "shows after taking it, and no earlier packet showed whether this one does";
        } else {
            why = fmt::format(
                "stands at the packet's start, but the status read before the write did not show "
                "the device holding all {} bytes it acknowledged (it held a packet back, was "
                "still writing or lost one)",
                offset_);
        }
        co_return fail(fmt::format(
            "Talu7 OTA write at offset {} unconfirmed: device offset {} {}, so it does not tell "
            "whether the device took the packet; the update stops rather than risk writing it "
            "twice",
            offset_, shown, why));
    }

    enum class Settling { WriteConfirmation, AfterRewrite };

    // The hand's offset once it says something: `reached` or more as soon as
    // a read shows it, or another value once it has stood still for
    // confirm_quiet; nothing when neither came within confirm_limit (each
    // read bounded by it too); an error when the hand reports one or shows
    // more than `sent` bytes.
    //
    // The quiet runs from `quiet_from`, the send of the write in question
    // (the hand cannot have started it earlier), to the send of a read
    // showing the value still: a flash write that ends within confirm_quiet
    // shows in that read, whatever the link's own waits. Status Writing, a
    // read answered later than confirm_late_answer (a busy hand) or another
    // value start the quiet again from that answer (the hand was at that
    // value by then). A reply that never came (or came damaged) may still
    // come, as the answer to a later identical read, showing an older
    // offset: each spell of such reads, and each late one, costs one more
    // read past the quiet before the value counts as settled, so that at
    // least one read past it is the hand's answer of the moment.
    asio::awaitable<Result<std::optional<uint32_t>>> settled_offset(std::optional<uint32_t> reached,
                                                                    uint32_t sent,
                                                                    Instant quiet_from,
                                                                    Settling what) {
        const char* why =
            what == Settling::WriteConfirmation ? "write confirmation" : "check after a rewrite";
        const char* when = what == Settling::WriteConfirmation ? "after a failed packet write"
                                                               : "after a packet written again";
        const Instant start = monotonic_now();
        const Instant until = start + timing_.confirm_limit;
        std::optional<uint32_t> value;
        Instant since = quiet_from;
        int past_quiet = 0;
        int unanswered = 0;
        bool failing = false;  // the reads before this one failed
        while (true) {
            const Instant asked = monotonic_now();
            if (asked >= until) break;
            auto read = co_await read_status(
                when, std::chrono::duration_cast<milliseconds>(until - asked) + milliseconds(1));
            const Instant answered = monotonic_now();
            const auto took = std::chrono::duration_cast<milliseconds>(answered - asked);
            std::string step;
            if (!read) {
                // A spell of failed reads (a busy hand, answering in order
                // once free) yields at most one stale answer: the link takes
                // one reply per read and drops what it finds before the next.
                if (!failing) ++unanswered;
                failing = true;
                step = "no answer";
            } else if (!*read) {
                failing = false;
                step = "short answer";
            } else {
                failing = false;
                const StatusBlock s = **read;
                if (is_transfer_error(s.status)) co_return transfer_error(s.status);
                device_offset_ = s.device_offset;
                if (s.device_offset > sent) co_return fail(surplus(s.device_offset, sent));
                if (reached && s.device_offset >= *reached) {
                    T7_DEBUG(kDeviceOtaTarget, "[{}] OTA {} at offset {}: device offset {}", slave_,
                             why, offset_, s.device_offset);
                    co_return s.device_offset;
                }
                if (took > timing_.confirm_late_answer) {
                    // The hand is busy, and this may be another read's answer.
                    ++unanswered;
                    value.reset();
                    since = answered;
                    step = fmt::format("answered {} ms late", took.count());
                } else if (s.status == kStatusWriting) {
                    value.reset();
                    since = answered;
                    step = "the device is writing";
                } else if (value && *value != s.device_offset) {
                    value = s.device_offset;
                    since = answered;
                    past_quiet = 0;
                    step = "waiting for it to stand still";
                } else {
                    value = s.device_offset;
                    if (asked - since >= timing_.confirm_quiet) ++past_quiet;
                    step = fmt::format(
                        "standing still for {} ms",
                        std::chrono::duration_cast<milliseconds>(asked - since).count());
                    if (past_quiet > unanswered) {
                        T7_DEBUG(kDeviceOtaTarget, "[{}] OTA {} at offset {}: device offset {}, {}",
                                 slave_, why, offset_, s.device_offset, step);
                        co_return s.device_offset;
                    }
                }
                step = fmt::format("device offset {}, status={} ({}), {}", s.device_offset,
                                   s.status, ota_status_name(s.status), step);
            }
            T7_DEBUG(kDeviceOtaTarget, "[{}] OTA {} at offset {}: {}", slave_, why, offset_, step);
            const Instant now = monotonic_now();
            if (now >= until) break;
            co_await sleep_for(std::min<Instant::duration>(timing_.confirm_poll, until - now));
        }
        co_return std::nullopt;
    }

    // Waits while the host is more than a window ahead of the hand; gives up
    // when the hand's offset stands still for kBackpressureStallLimit.
    asio::awaitable<Result<void>> wait_for_window(Instant& status_timer) {
        Instant last_advance = monotonic_now();
        while (minus_floor0(offset_, device_offset_) > profile_.window) {
            if (monotonic_now() - last_advance > timing_.backpressure_stall_limit) {
                co_await send_abort();
                co_return fail(fmt::format(
                    "OTA transfer stalled: device offset {} did not advance for {} while waiting "
                    "for flow control (sent {} of {} bytes)",
                    device_offset_, whole_seconds(timing_.backpressure_stall_limit), offset_,
                    padded_));
            }
            auto read = co_await read_status("for backpressure control");
            if (!read) {
                co_await sleep_for(timing_.backpressure_error_pause);
                continue;
            }
            if (!*read) {
                co_await sleep_for(timing_.backpressure_poll);
                continue;
            }
            const StatusBlock s = **read;
            if (is_transfer_error(s.status)) {
                co_await send_abort();
                co_return fail(fmt::format(
                    "Device reset or error during OTA transfer: status={} ({}), current chunk "
                    "size: {}, max allowed size: {}, offset: {}, total: {}",
                    s.status, ota_status_name(s.status), profile_.packet_size, profile_.packet_size,
                    offset_, padded_));
            }
            if (s.device_offset > offset_) {
                co_return co_await aborted(surplus(s.device_offset, offset_));
            }
            if (s.device_offset > device_offset_) last_advance = monotonic_now();
            device_offset_ = s.device_offset;
            status_timer = monotonic_now();
            if (minus_floor0(offset_, device_offset_) > profile_.window) {
                co_await sleep_for(timing_.backpressure_poll);
            }
        }
        co_return ok();
    }

    // The periodic check during the transfer: device errors and a hand that
    // fell too far behind end the update; unreadable status is tried again
    // after the next packet.
    asio::awaitable<Result<void>> check_progress(Instant& status_timer) {
        auto read = co_await read_status("during transfer loop (will retry)");
        if (!read || !*read) co_return ok();
        const StatusBlock s = **read;
        if (is_transfer_error(s.status)) {
            co_await send_abort();
            co_return transfer_error(s.status);
        }
        device_offset_ = s.device_offset;
        if (device_offset_ > offset_) co_return co_await aborted(surplus(device_offset_, offset_));
        if (minus_floor0(offset_, lag_tolerance(profile_.packet_size)) > device_offset_) {
            co_await send_abort();
            co_return fail(fmt::format(
                "OTA transfer offset lag detected: expected near {}, device reported {}", offset_,
                device_offset_));
        }
        status_timer = monotonic_now();
        co_return ok();
    }

    // A device reset or error seen during the transfer, at offset_.
    Failure<Error> transfer_error(uint16_t status) const {
        return fail(fmt::format(
            "Device reset or error during OTA transfer at offset {}: status={} ({}), current chunk "
            "size: {}, max allowed size: {}, total: {}",
            offset_, status, ota_status_name(status), profile_.packet_size, profile_.packet_size,
            padded_));
    }

    // The hand's offset must come to the padded size: within verify_window,
    // waited out while the hand says Writing (as the wait for an
    // unconfirmed packet does), within verify_limit in all.
    asio::awaitable<Result<void>> verify() {
        const Instant start = monotonic_now();
        const Instant limit = start + timing_.verify_limit;
        Instant until = start + timing_.verify_window;
        while (monotonic_now() < std::min(until, limit)) {
            auto read = co_await read_status("during final verification");
            if (!read) {
                co_await sleep_for(timing_.verify_error_pause);
                continue;
            }
            if (!*read) {
                co_await sleep_for(timing_.verify_poll);
                continue;
            }
            const StatusBlock s = **read;
            if (s.status >= kFirstErrorStatus) {
                co_return fail(fmt::format(
                    "Device reset or error during final OTA verification: status={} ({}), last "
                    "chunk size: {}, max allowed size: {}, total: {}",
                    s.status, ota_status_name(s.status), profile_.packet_size, profile_.packet_size,
                    padded_));
            }
            if (s.device_offset == padded_) co_return ok();
            if (s.device_offset > padded_) {
                // More than was sent: a packet went in twice, or the count
                // cannot be trusted. Either way the image is not the file.
                co_await send_abort();
                co_return fail(fmt::format(
                    "OTA final verification failed: device offset {} is past the padded image "
                    "size {}",
                    s.device_offset, padded_));
            }
            if (s.status == kStatusWriting) until = monotonic_now() + timing_.verify_window;
            co_await sleep_for(timing_.verify_poll);
        }
        co_await send_abort();
        co_return fail(fmt::format(
            "OTA final verification failed: device offset mismatch (expected offset {})", padded_));
    }

    asio::awaitable<Result<void>> finish() {
        auto r = co_await ctx_.write_single_register_without_retry(slave_, kOtaCmd, kCmdFinish);
        if (r) {
            T7_INFO(kDeviceOtaTarget, "[{}] Talu7 OTA finish command sent and confirmed", slave_);
            co_return ok();
        }
        if (target_ == OtaTarget::MainFw && !r.error().is_refusal()) {
            // The main firmware reboots into the new image and may never
            // answer, or answer damaged; a refusal is still the hand saying no.
            T7_INFO(kDeviceOtaTarget,
                    "[{}] Talu7 OTA finish response timeout or reboot (expected for MainFw): {}",
                    slave_, r.error().message());
            co_return ok();
        }
        co_return fail(fmt::format("Talu7 OTA finish command failed: {}", r.error().message()));
    }

    DeviceContext& ctx_;
    uint8_t slave_;
    OtaTarget target_;
    const DfuTiming& timing_;
    std::vector<uint8_t> image_;
    AbortUnlessCompleted& state_;
    LinkProfile profile_;
    uint32_t padded_;
    uint32_t offset_ = 0;
    uint32_t device_offset_ = 0;
    // The status read before the packet at offset_ showed exactly offset_.
    bool pinned_ = false;
    // The send of the last packet written again, until its check.
    std::optional<Instant> rewritten_at_;
    bool start_sent_ = false;  // the hand may be mid-update from here on
};

}  // namespace

void set_firmware_read_hook(std::function<void(uint64_t)> hook) {
    std::lock_guard lock(read_hook_mutex());
    read_hook() = std::move(hook);
}

const char* ota_status_name(uint16_t status) {
    switch (status) {
        case 0:
            return "Idle";
        case 1:
            return "Ready";
        case 2:
            return "Writing";
        case 3:
            return "Write OK";
        case 4:
            return "Finish";
        case 10:
            return "ERR_SIZE (firmware size is 0)";
        case 11:
            return "ERR_PACKET (packet size is 0 or exceeds limit)";
        case 12:
            return "ERR_OVERFLOW (offset + packet > total size)";
        case 13:
            return "ERR_TIMEOUT (flash write timeout)";
        case 14:
            return "ERR_WRITE (flash write failed)";
        default:
            return "Unknown";
    }
}

asio::awaitable<Result<void>> start_dfu_talu7(DeviceContext& ctx, uint8_t slave_id,
                                              std::string file_path, OtaTarget target,
                                              uint64_t wait_secs, DfuStateObserver on_state,
                                              DfuProgressObserver on_progress, DfuTiming timing) {
    // Reads the image file and calls the observers: not on a spawner's thread.
    co_await leave_spawning_thread();
    if (!ctx.modbus_client && !ctx.is_canfd) {
        co_return fail("Talu7 OTA requires Modbus RTU or CANFD connection");
    }
    auto image = co_await read_firmware(file_path);
    if (!image) co_return fail(std::move(image).error());
    T7_INFO(kDeviceOtaTarget, "[{}] start_dfu_talu7: file={}, size={} bytes", slave_id, file_path,
            image->size());

    auto handle = co_await lock_global_device(slave_id);
    auto update_guard = co_await handle->update_lock.lock();
    {
        std::lock_guard lock(handle->control->mutex);
        DfuControl& control = *handle->control;
        if (dfu_state_is_busy(control.state)) {
            co_return fail(
                fmt::format("DFU not available, current state: {}", dfu_state_name(control.state)));
        }
        set_dfu_state_callback(control, std::move(on_state));
        set_dfu_progress_callback(control, std::move(on_progress));
        set_dfu_state(control, static_cast<uint8_t>(DfuState::Starting));
    }
    // Declared after the update guard, so Aborted is reported before the lock is released.
    AbortUnlessCompleted state(handle->control);
    UpdateSession session(ctx, slave_id, target, timing, std::move(*image), state);
    co_return co_await session.run(wait_secs);
}

}  // namespace talu7
