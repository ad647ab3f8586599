#include "serial/base.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <vector>

#include "native/support/log_capture.hpp"
#include "sim/pty_server.hpp"
#include "utils/runtime.hpp"

using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace talu7 {
namespace {

TEST(FormatBaudRate, UsesTheLargestUnitThatDividesTheRateExactly) {
    const std::pair<uint32_t, const char*> cases[] = {
        {5'000'000, "5 Mbps"},   {2'000'000, "2 Mbps"},
        {1'000'000, "1 Mbps"},   {1'500'000, "1500 kbps"},
        {250'000, "250 kbps"},   {500'000, "500 kbps"},
        {115'200, "115200 bps"}, {1'200, "1200 bps"},
        {999, "999 bps"},        {0, "0 bps"},
    };
    for (const auto& [rate, text] : cases) EXPECT_EQ(format_baud_rate(rate), text) << rate;
}

TEST(OpenSerialPort, AMissingPortFailsNamingThePortAndTheSystemError) {
    asio::io_context io;
    auto port = open_serial_port(io.get_executor(), "/dev/ttyT7-missing", 1'000'000);
    ASSERT_FALSE(port);
    EXPECT_THAT(port.error().message(), HasSubstr("/dev/ttyT7-missing"));
    EXPECT_THAT(port.error().message(), HasSubstr("No such file or directory"));
}

TEST(OpenSerialPort, ANameWithANulInsideIsRefusedBeforeAnythingIsOpened) {
    asio::io_context io;
    testing::LogCapture logs;
    using namespace std::string_literals;
    auto port = open_serial_port(io.get_executor(), "/dev/ptmx\0/dev/ttyUSB0"s, 1'000'000);
    ASSERT_FALSE(port);
    EXPECT_EQ(port.error().message(), "cannot open serial port: its name contains a NUL character");
    EXPECT_TRUE(logs.records(kSerialBaseTarget).empty());
}

TEST(OpenSerialPort, AFileThatIsNoTerminalIsRefused) {
    asio::io_context io;
    auto port = open_serial_port(io.get_executor(), "/dev/null", 1'000'000);
    ASSERT_FALSE(port);
    EXPECT_THAT(port.error().message(), HasSubstr("/dev/null"));
    EXPECT_THAT(port.error().message(), HasSubstr("Inappropriate ioctl"));
}

TEST(OpenSerialPort, OpensAPseudoTerminalAtFiveMegabitsAndLogsTheRate) {
    sim::SimHand hand;
    sim::PtyServer pty(hand);
    testing::LogCapture logs;
    asio::io_context io;
    auto port = open_serial_port(io.get_executor(), pty.path(), 5'000'000);
    ASSERT_TRUE(port) << port.error().message();
    EXPECT_TRUE(port->is_open());
    EXPECT_THAT(logs.messages(kSerialBaseTarget, log::Level::Debug),
                ElementsAre("opening serial_port: " + pty.path() + ", baudrate: 5 Mbps"));
    EXPECT_THAT(logs.records(kSerialBaseTarget)[0].file, HasSubstr("src/serial/base"));
}

// Whether the terminal at `path` is set for exclusive use. The test runs as
// root, whose opens the flag does not refuse; others get "busy" while it holds.
bool exclusive(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    int flag = -1;
    const int rc = ::ioctl(fd, TIOCGEXCL, &flag);
    ::close(fd);
    if (rc != 0) throw std::runtime_error("cannot read the exclusive-use flag of " + path);
    return flag != 0;
}

TEST(OpenSerialPort, ClosingGivesUpExclusiveUseThatTheOtherSideWouldKeep) {
    // The simulated hand holds the pseudo-terminal's other side open, so the
    // flag would outlive the descriptor that set it.
    sim::SimHand hand;
    sim::PtyServer pty(hand);
    asio::io_context io;
    auto port = open_serial_port(io.get_executor(), pty.path(), 5'000'000);
    ASSERT_TRUE(port) << port.error().message();
    EXPECT_TRUE(exclusive(pty.path()));
    asio::error_code ec;
    close_serial_port(*port, ::getpid(), ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_FALSE(port->is_open());
    EXPECT_FALSE(exclusive(pty.path()));

    auto fd = open_serial_fd(pty.path(), 5'000'000);
    ASSERT_TRUE(fd) << fd.error().message();
    EXPECT_TRUE(exclusive(pty.path()));
    close_serial_fd(*fd, ::getpid());
    EXPECT_FALSE(exclusive(pty.path()));
}

// Each opens the port and returns what closes it, as the process that
// opened it knows it (a forked child runs the same closing on its copy).
using Close = std::function<void()>;
using PortOpener = std::function<Result<Close>()>;

std::vector<std::pair<const char*, PortOpener>> port_openers(asio::io_context& io,
                                                             const std::string& path) {
    return {
        {"stream",
         [&io, path]() -> Result<Close> {
             auto port = open_serial_port(io.get_executor(), path, 5'000'000);
             if (!port) return fail(std::move(port).error());
             auto held = std::make_shared<asio::posix::stream_descriptor>(std::move(*port));
             return Close([held, opener = ::getpid()] {
                 asio::error_code ec;
                 close_serial_port(*held, opener, ec);
             });
         }},
        {"descriptor",
         [path]() -> Result<Close> {
             auto fd = open_serial_fd(path, 5'000'000);
             if (!fd) return fail(std::move(fd).error());
             return Close([fd = *fd, opener = ::getpid()] { close_serial_fd(fd, opener); });
         }},
    };
}

std::string busy_text(const std::string& path) {
    return "cannot open serial port " + path + ": Device or resource busy (os error 16)";
}

// Two holders of one port, through either opener: the second is refused as
// busy whoever runs it, until the first closes. Root (this test runs as root
// where it can) opens a terminal whatever its exclusive-use flag says.
TEST(OpenSerialPort, ASecondOpenOfAnOpenPortFailsAsBusyForRootTooUntilTheFirstCloses) {
    sim::SimHand hand;
    sim::PtyServer pty(hand);
    asio::io_context io;
    const auto openers = port_openers(io, pty.path());
    for (const auto& [first, open_first] : openers) {
        for (const auto& [second, open_second] : openers) {
            const std::string pair = fmt::format("{} after {}", second, first);
            auto held = open_first();
            ASSERT_TRUE(held) << pair << ": " << held.error().message();
            auto refused = open_second();
            ASSERT_FALSE(refused) << pair << ": opened a port that is held";
            EXPECT_EQ(refused.error().message(), busy_text(pty.path())) << pair;
            // The refusal left the holder's exclusive use as it was.
            EXPECT_TRUE(exclusive(pty.path())) << pair;
            (*held)();
            auto after = open_second();
            ASSERT_TRUE(after) << pair << " once closed: " << after.error().message();
            (*after)();
        }
    }
}

// Forks; the child runs `in_child` and ends with _exit, the parent gets its pid.
pid_t fork_child(const std::function<void()>& in_child) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        in_child();
        ::_exit(0);
    }
    return pid;
}

int wait_child(pid_t pid) {
    int status = -1;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// A forked child's copy of the descriptor shares the opener's open file
// description: unlocking it, or clearing the terminal's exclusive-use flag,
// there would hand the port the opener still uses to the next program.
TEST(OpenSerialPort, AForkedChildThatClosesItsCopyLeavesTheOpenerThePort) {
    sim::SimHand hand;
    sim::PtyServer pty(hand);
    asio::io_context io;
    const auto openers = port_openers(io, pty.path());
    for (const auto& [first, open_first] : openers) {
        for (const auto& [second, open_second] : openers) {
            const std::string pair = fmt::format("{} after {}", second, first);
            auto held = open_first();
            ASSERT_TRUE(held) << pair << ": " << held.error().message();
            const pid_t child = fork_child([&] { (*held)(); });
            ASSERT_GT(child, 0) << pair;
            ASSERT_EQ(wait_child(child), 0) << pair;
            auto refused = open_second();
            ASSERT_FALSE(refused) << pair << ": opened the port the opener holds";
            EXPECT_EQ(refused.error().message(), busy_text(pty.path())) << pair;
            EXPECT_TRUE(exclusive(pty.path())) << pair;
            (*held)();
            auto after = open_second();
            ASSERT_TRUE(after) << pair << " once closed: " << after.error().message();
            (*after)();
        }
    }
}

// And the other way: the opener's close gives the port up even while a
// forked child still holds a copy of its descriptor, so it can open it again.
TEST(OpenSerialPort, TheOpenerClosesAndReopensItsPortWhileAForkedChildHoldsACopy) {
    sim::SimHand hand;
    sim::PtyServer pty(hand);
    asio::io_context io;
    const auto openers = port_openers(io, pty.path());
    for (const auto& [first, open_first] : openers) {
        for (const auto& [second, open_second] : openers) {
            const std::string pair = fmt::format("{} after {}", second, first);
            auto held = open_first();
            ASSERT_TRUE(held) << pair << ": " << held.error().message();
            int go[2];
            ASSERT_EQ(::pipe(go), 0);
            // The child keeps its copy until the parent lets it end.
            const pid_t child = fork_child([&] {
                ::close(go[1]);
                char byte;
                while (::read(go[0], &byte, 1) < 0 && errno == EINTR) {
                }
            });
            ASSERT_GT(child, 0) << pair;
            ::close(go[0]);
            (*held)();
            EXPECT_FALSE(exclusive(pty.path())) << pair;
            auto again = open_second();
            EXPECT_TRUE(again) << pair << ": " << (again ? "" : again.error().message());
            if (again) {
                EXPECT_TRUE(exclusive(pty.path())) << pair;
                (*again)();
            }
            ::close(go[1]);
            EXPECT_EQ(wait_child(child), 0) << pair;
        }
    }
}

}  // namespace
}  // namespace talu7
