#include "serial/base.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <system_error>

#include "serial/termios_linux.hpp"
#include "utils/logging.hpp"

namespace talu7 {

namespace {

Failure<Error> os_failure(const std::string& port_name, const char* what, int err) {
    return fail(fmt::format("{} {}: {} (os error {})", what, port_name,
                            std::system_category().message(err), err));
}

std::mutex g_gate_mutex;
std::shared_ptr<const SerialOpenGate> g_gate;

std::optional<std::string> gate_refusal(const std::string& port_name) {
    std::shared_ptr<const SerialOpenGate> gate;
    {
        std::lock_guard lock(g_gate_mutex);
        gate = g_gate;
    }
    return gate ? (*gate)(port_name) : std::nullopt;
}

}  // namespace

void set_serial_open_gate(SerialOpenGate gate) {
    std::lock_guard lock(g_gate_mutex);
    g_gate = gate ? std::make_shared<const SerialOpenGate>(std::move(gate)) : nullptr;
}

std::string format_baud_rate(uint32_t baud_rate) {
    if (baud_rate >= 1'000'000 && baud_rate % 1'000'000 == 0) {
        return fmt::format("{} Mbps", baud_rate / 1'000'000);
    }
    if (baud_rate >= 1'000 && baud_rate % 1'000 == 0) {
        return fmt::format("{} kbps", baud_rate / 1'000);
    }
    return fmt::format("{} bps", baud_rate);
}

namespace {
// Only the opener gives the port up: a forked child's copy of the descriptor
// shares the opener's open file description, whose lock and terminal flag an
// unlock or TIOCNXCL there would lift under the opener.
void give_up_port(int fd, pid_t opener) {
    if (::getpid() != opener) return;
    (void)::ioctl(fd, TIOCNXCL);
    // Released now, not when the last copy of the descriptor goes (a child
    // forked meanwhile holds one until it exits).
    (void)::flock(fd, LOCK_UN);
}
}  // namespace

void close_serial_fd(int fd, pid_t opener) {
    give_up_port(fd, opener);
    ::close(fd);
}

void close_serial_port(asio::posix::stream_descriptor& stream, pid_t opener, asio::error_code& ec) {
    if (stream.is_open()) give_up_port(stream.native_handle(), opener);
    stream.close(ec);
}

Result<int> open_serial_fd(const std::string& port_name, uint32_t baud_rate) {
    // The system takes the name up to a NUL: a name with one inside would open
    // some other device than the one asked for.
    if (port_name.find('\0') != std::string::npos) {
        return fail("cannot open serial port: its name contains a NUL character");
    }
    T7_DEBUG(kSerialBaseTarget, "opening serial_port: {}, baudrate: {}", port_name,
             format_baud_rate(baud_rate));
    if (auto refusal = gate_refusal(port_name)) {
        return fail(fmt::format("cannot open serial port {}: {}", port_name, *refusal));
    }
    // Non-blocking so that open never waits for carrier, and no controlling
    // terminal so that a hang-up cannot signal the process.
    const int fd = ::open(port_name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return os_failure(port_name, "cannot open serial port", errno);

    // Two masters on one bus corrupt each other's frames. The terminal's
    // exclusive mode (below) refuses no open by root or CAP_SYS_ADMIN; a lock
    // on the port binds every program that opens it through here, root too.
    // Taken first: a port another program holds keeps its exclusive mode.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) return os_failure(port_name, "cannot open serial port", EBUSY);
        return os_failure(port_name, "cannot take exclusive use of serial port", err);
    }
    if (::ioctl(fd, TIOCEXCL) != 0) {
        const int err = errno;
        ::close(fd);
        return os_failure(port_name, "cannot take exclusive use of serial port", err);
    }
    if (const int err = detail::configure_raw_8n1(fd, baud_rate); err != 0) {
        close_serial_fd(fd, ::getpid());
        return os_failure(port_name, "cannot configure serial port", err);
    }
    detail::request_low_latency(fd);
    detail::flush_input(fd);
    return fd;
}

Result<asio::posix::stream_descriptor> open_serial_port(const asio::any_io_executor& executor,
                                                        const std::string& port_name,
                                                        uint32_t baud_rate) {
    auto fd = open_serial_fd(port_name, baud_rate);
    if (!fd) return fail(std::move(fd).error());
    asio::posix::stream_descriptor stream(executor);
    asio::error_code ec;
    stream.assign(*fd, ec);
    if (ec) {
        close_serial_fd(*fd, ::getpid());
        return os_failure(port_name, "cannot register serial port", ec.value());
    }
    return stream;
}

}  // namespace talu7
