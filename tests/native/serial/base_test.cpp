#include "serial/base.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <functional>
#include <optional>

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
    close_serial_port(*port, ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_FALSE(port->is_open());
    EXPECT_FALSE(exclusive(pty.path()));

    auto fd = open_serial_fd(pty.path(), 5'000'000);
    ASSERT_TRUE(fd) << fd.error().message();
    EXPECT_TRUE(exclusive(pty.path()));
    close_serial_fd(*fd);
    EXPECT_FALSE(exclusive(pty.path()));
}

// Two holders of one port, through either opener: the second is refused as
// busy whoever runs it, until the first closes. Root (this test runs as root
// where it can) opens a terminal whatever its exclusive-use flag says.
TEST(OpenSerialPort, ASecondOpenOfAnOpenPortFailsAsBusyForRootTooUntilTheFirstCloses) {
    sim::SimHand hand;
    sim::PtyServer pty(hand);
    asio::io_context io;
    const std::string busy =
        "cannot open serial port " + pty.path() + ": Device or resource busy (os error 16)";
    // Each opens the port and returns what closes it.
    using Close = std::function<void()>;
    const std::pair<const char*, std::function<Result<Close>()>> openers[] = {
        {"stream",
         [&]() -> Result<Close> {
             auto port = open_serial_port(io.get_executor(), pty.path(), 5'000'000);
             if (!port) return fail(std::move(port).error());
             auto held = std::make_shared<asio::posix::stream_descriptor>(std::move(*port));
             return Close([held] {
                 asio::error_code ec;
                 close_serial_port(*held, ec);
             });
         }},
        {"descriptor",
         [&]() -> Result<Close> {
             auto fd = open_serial_fd(pty.path(), 5'000'000);
             if (!fd) return fail(std::move(fd).error());
             return Close([fd = *fd] { close_serial_fd(fd); });
         }},
    };
    for (const auto& [first, open_first] : openers) {
        for (const auto& [second, open_second] : openers) {
            const std::string pair = fmt::format("{} after {}", second, first);
            auto held = open_first();
            ASSERT_TRUE(held) << pair << ": " << held.error().message();
            auto refused = open_second();
            ASSERT_FALSE(refused) << pair << ": opened a port that is held";
            EXPECT_EQ(refused.error().message(), busy) << pair;
            // The refusal left the holder's exclusive use as it was.
            EXPECT_TRUE(exclusive(pty.path())) << pair;
            (*held)();
            auto after = open_second();
            ASSERT_TRUE(after) << pair << " once closed: " << after.error().message();
            (*after)();
        }
    }
}

}  // namespace
}  // namespace talu7
