#include "sim/pty_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "modbus/rtu_frame.hpp"

namespace talu7::sim {

namespace {

// Modbus RTU ends a frame after 3.5 characters of silence; a partial frame
// that sees no byte for this long is noise and is dropped.
constexpr int kInterFrameSilenceMs = 20;
// How much later than its delay a late reply may still go out.
constexpr auto kOverdue = std::chrono::milliseconds(50);
// While no client holds the slave side open the master reports a hang-up
// continuously; poll it at this pace instead of spinning.
constexpr int kHangupPollMs = 5;

[[noreturn]] void throw_errno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

size_t rtu_request_length(const std::vector<uint8_t>& received) {
    if (received.size() < 2) return 0;
    if (received[1] != 16) return 8;  // reads, write single, and anything unknown
    if (received.size() < 7) return 0;
    return 9 + size_t{received[6]};
}

PtyServer::PtyServer(SimHand& hand) : hand_(hand) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master_ < 0) throw_errno("posix_openpt");
    std::array<char, 64> name{};
    termios tio{};
    if (grantpt(master_) != 0 || unlockpt(master_) != 0 ||
        ptsname_r(master_, name.data(), name.size()) != 0 || tcgetattr(master_, &tio) != 0) {
        const int err = errno;
        ::close(master_);
        throw std::system_error(err, std::generic_category(), "pseudo-terminal setup");
    }
    // Termios calls on the master act on the slave side: make it a raw 8-bit line.
    cfmakeraw(&tio);
    tcsetattr(master_, TCSANOW, &tio);
    path_ = name.data();
    stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    release_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
    if (stop_fd_ < 0 || release_fd_ < 0) {
        const int err = errno;
        if (stop_fd_ >= 0) ::close(stop_fd_);
        ::close(master_);
        throw std::system_error(err, std::generic_category(), "eventfd");
    }
    thread_ = std::thread([this] { serve(); });
}

PtyServer::~PtyServer() {
    stop();
    ::close(stop_fd_);
    ::close(release_fd_);
    ::close(master_);
}

void PtyServer::stop() {
    if (!stopping_.exchange(true)) {
        const uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
}

bool PtyServer::wait_for_replies(uint64_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, timeout, [&] { return replies_sent_.load() >= count; });
}

void PtyServer::release() {
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(release_fd_, &one, sizeof one);
}

bool PtyServer::take_release() {
    uint64_t one = 0;
    return ::read(release_fd_, &one, sizeof one) == sizeof one;
}

bool PtyServer::await_release() {
    while (!take_release()) {
        std::array<pollfd, 2> p{{{stop_fd_, POLLIN, 0}, {release_fd_, POLLIN, 0}}};
        if (::poll(p.data(), p.size(), -1) < 0 && errno != EINTR) return false;
        if (p[0].revents != 0) return false;
    }
    return !stopping_;
}

bool PtyServer::pause(std::chrono::milliseconds d, bool until_input) {
    if (d.count() <= 0) return !stopping_;
    std::array<pollfd, 2> p{{{stop_fd_, POLLIN, 0}, {master_, POLLIN, 0}}};
    const int ready = ::poll(p.data(), until_input ? 2 : 1, static_cast<int>(d.count()));
    return ready == 0 || (ready > 0 && p[0].revents == 0);
}

bool PtyServer::write_all(const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(master_, data, size);
        if (n > 0) {
            data += n;
            size -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;  // client gone
        std::array<pollfd, 2> p{{{master_, POLLOUT, 0}, {stop_fd_, POLLIN, 0}}};
        if (::poll(p.data(), p.size(), -1) < 0 && errno != EINTR) return false;
        if (p[1].revents != 0) return false;
    }
    return true;
}

void PtyServer::babble(std::chrono::milliseconds duration, bool held) {
    // Bytes no frame begins with (no reply carries function code 0 or 0xFF),
    // a few every millisecond, as a line with a faulty transceiver.
    static constexpr uint8_t kNoise[] = {0x00, 0xFF, 0x00, 0x55};
    const auto end = held ? std::chrono::steady_clock::time_point::max()
                          : std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end && !(held && take_release())) {
        if (!write_all(kNoise, sizeof kNoise) || !pause(std::chrono::milliseconds(1))) return;
    }
}

void PtyServer::deliver(const SimReply& reply) {
    if (reply.babble.count() > 0) babble(reply.babble);
    if (reply.bytes.empty()) return;
    const size_t first = reply.split_at > 0 && reply.split_at < reply.bytes.size()
                             ? reply.split_at
                             : reply.bytes.size();
    const auto start = std::chrono::steady_clock::now();
    if (first == reply.bytes.size() &&
        !(reply.held ? await_release() : pause(reply.delay, reply.release_on_next_request))) {
        return;
    }
    // A late reply that a starved simulator thread could only send well past
    // its time would be later than the fault asked for: it is lost instead.
    if (reply.delay.count() > 0 && first == reply.bytes.size() &&
        std::chrono::steady_clock::now() > start + reply.delay + kOverdue) {
        return;
    }
    if (!write_all(reply.bytes.data(), first)) return;
    if (first < reply.bytes.size()) {
        if (!pause(reply.delay)) return;
        if (!write_all(reply.bytes.data() + first, reply.bytes.size() - first)) return;
    }
    for (const auto& later : reply.later) {
        if (!pause(later.gap) || !write_all(later.bytes.data(), later.bytes.size())) return;
    }
    {
        std::lock_guard lock(m_);
        replies_sent_.fetch_add(1);
    }
    cv_.notify_all();
    if (reply.noise_after.count() > 0) babble(reply.noise_after, reply.held);
}

void PtyServer::drain_frames() {
    for (;;) {
        const size_t needed = rtu_request_length(rx_);
        if (needed == 0 || rx_.size() < needed) return;
        const std::span<const uint8_t> frame(rx_.data(), needed);
        const uint16_t carried = static_cast<uint16_t>(frame[needed - 2] | frame[needed - 1] << 8);
        if (crc16_modbus(frame.first(needed - 2)) != carried) {
            // Out of step with the frame boundaries: slide by one byte.
            rx_.erase(rx_.begin());
            continue;
        }
        auto refused = rate_gate_.refuse(master_);
        SimReply reply = refused ? SimReply{std::move(*refused)} : hand_.handle_frame(frame);
        rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(needed));
        frames_handled_.fetch_add(1);
        deliver(reply);
        if (stopping_) return;
    }
}

void PtyServer::serve() {
    std::array<uint8_t, 512> buf;
    while (!stopping_) {
        std::array<pollfd, 2> p{{{master_, POLLIN, 0}, {stop_fd_, POLLIN, 0}}};
        const int timeout = rx_.empty() ? -1 : kInterFrameSilenceMs;
        const int ready = ::poll(p.data(), p.size(), timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (p[1].revents != 0) return;
        if (ready == 0) {
            rx_.clear();  // silence after a partial frame
            continue;
        }
        if (p[0].revents & POLLIN) {
            const ssize_t n = ::read(master_, buf.data(), buf.size());
            if (n > 0) {
                rx_.insert(rx_.end(), buf.begin(), buf.begin() + n);
                drain_frames();
                continue;
            }
        }
        if (p[0].revents & (POLLHUP | POLLERR)) {
            // No client has the slave side open.
            rx_.clear();
            if (!pause(std::chrono::milliseconds(kHangupPollMs))) return;
        }
    }
}

}  // namespace talu7::sim
