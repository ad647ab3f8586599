/*
 * Moves raw bytes over a serial descriptor opened at a fixed rate. Reads poll with a timeout and
 * sort the outcome into data, nothing yet or failure; writes pass an installable gate and then
 * loop until all bytes are accepted. The object is the sole owner of its descriptor, with -1 for
 * none, and hands it to the close call together with the pid of the process that opened it.
 */
#include "can/zqwl_port.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

#include "serial/base.hpp"
#include "utils/fn_slot.hpp"

namespace talu7::zqwl {

namespace {

std::string os_error(int err) {
    return fmt::format("{} (os error {})", std::system_category().message(err), err);
}

// A write to a full output queue waits this long for room before it fails.
constexpr int kWriteStallMs = 1000;

constexpr short kLineGone = POLLHUP | POLLERR | POLLNVAL;

FnSlot<ZqwlWriteGate> g_write_gate;

// A text is the reason to refuse; no value, or no gate installed, lets the write go ahead.
std::optional<std::string> write_refusal(std::span<const uint8_t> bytes) {
    const auto gate = g_write_gate.get();
    return gate ? (*gate)(bytes) : std::nullopt;
}

}  // namespace

void set_zqwl_write_gate(ZqwlWriteGate gate) {
    g_write_gate.set(std::move(gate));
}

Result<ZqwlPort> ZqwlPort::open(const std::string& name) {
    auto fd = open_serial_fd(name, kPortBaudRate);
    if (!fd) return fail(std::move(fd).error());
    return ZqwlPort(*fd, ::getpid());
}

// The source is left with -1, so its destructor does not close the descriptor that moved here.
ZqwlPort::ZqwlPort(ZqwlPort&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), opener_(other.opener_) {}

ZqwlPort& ZqwlPort::operator=(ZqwlPort&& other) noexcept {
    // Without this test a self-move would close the descriptor still in use.
    if (this != &other) {
        if (fd_ >= 0) close_serial_fd(fd_, opener_);
        fd_ = std::exchange(other.fd_, -1);
        opener_ = other.opener_;
    }
    return *this;
}

ZqwlPort::~ZqwlPort() {
    if (fd_ >= 0) close_serial_fd(fd_, opener_);
}

PortRead ZqwlPort::read(std::span<uint8_t> into, std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    // Negative timeouts become 0, since poll would take them as waiting without end.
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(timeout.count(), 0)));
    if (ready < 0) {
        if (errno == EINTR) return {PortRead::Kind::Timeout, 0, {}};
        return {PortRead::Kind::Failed, 0, os_error(errno)};
    }
    if (ready == 0) return {PortRead::Kind::Timeout, 0, {}};
    // Read before the hang-up bits are looked at, so bytes that came in ahead of a hang-up are
    // still delivered.
    const ssize_t n = ::read(fd_, into.data(), into.size());
    if (n > 0) return {PortRead::Kind::Data, static_cast<size_t>(n), {}};
    // The end of the line, not a lull: the adapter is gone.
    if (n == 0 && (p.revents & kLineGone) != 0) return {PortRead::Kind::Failed, 0, "hang-up"};
    if (n == 0) return {PortRead::Kind::Empty, 0, {}};
    if (errno == EAGAIN || errno == EINTR) return {PortRead::Kind::Empty, 0, {}};
    return {PortRead::Kind::Failed, 0, os_error(errno)};
}

Result<void> ZqwlPort::write_all(std::span<const uint8_t> bytes) {
    // The gate sees the whole buffer once, before the first byte goes out.
    if (auto refused = write_refusal(bytes)) return fail(std::move(*refused));
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n > 0) {
            // A partial write goes on with the rest: if 30 of 80 bytes were accepted, 50 remain.
            bytes = bytes.subspan(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd p{fd_, POLLOUT, 0};
            // The limit applies to each stall, not to the whole write. On failure the first part
            // of the buffer may already have been sent.
            if (::poll(&p, 1, kWriteStallMs) > 0) continue;
            return fail("Operation timed out");
        }
        // A write that returns 0 sets no errno, so EIO stands in for it.
        return fail(os_error(n < 0 ? errno : EIO));
    }
    return ok();
}

void ZqwlPort::discard_buffers() {
    (void)::tcflush(fd_, TCIOFLUSH);
}

bool ZqwlPort::hung_up() const {
    pollfd p{fd_, 0, 0};  // hang-ups and errors are reported whatever is asked
    return ::poll(&p, 1, 0) > 0 && (p.revents & kLineGone) != 0;
}

}  // namespace talu7::zqwl
