/*
 * Talks to the simulated hand over a real pseudo-terminal, sending Modbus RTU requests as raw
 * bytes and checking the replies. The server works alongside the test, so the tests wait for bytes
 * to arrive or for its counters to change. They cover finding frames among noise, giving up on
 * partial ones, clients that come and go, and stopping.
 */
#include "sim/pty_server.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "modbus/rtu_frame.hpp"

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

namespace talu7::sim {
namespace {

// The client side of the pseudo-terminal as plain file descriptor I/O.
class RawClient {
  public:
    // Raw mode is needed because a terminal may otherwise echo bytes, translate line endings or
    // hold input back until a newline, which would spoil binary frames. O_NOCTTY keeps the port
    // from becoming the controlling terminal of the test.
    explicit RawClient(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY)) {
        termios tio{};
        tcgetattr(fd_, &tio);
        cfmakeraw(&tio);
        tcsetattr(fd_, TCSANOW, &tio);
    }
    ~RawClient() { ::close(fd_); }
    bool is_open() const { return fd_ >= 0; }
    void send(const Bytes& bytes) {
        ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    // Reads until `count` bytes came or 2 s passed.
    Bytes receive(size_t count) {
        Bytes out;
        while (out.size() < count) {
            pollfd p{fd_, POLLIN, 0};
            // A timeout or an error ends the loop with the bytes that came so far, so callers have
            // to check the size.
            if (::poll(&p, 1, 2000) <= 0) break;
            uint8_t buf[256];
            const ssize_t n = ::read(fd_, buf, std::min(sizeof buf, count - out.size()));
            if (n <= 0) break;
            out.insert(out.end(), buf, buf + n);
        }
        return out;
    }

  private:
    int fd_;
};

Bytes read_request(uint8_t slave, uint16_t address, uint16_t count) {
    return *encode_rtu_request(ReadHoldingRegisters{address, count}, slave);
}

TEST(RtuRequestLength, FollowsTheRequestLayout) {
    EXPECT_EQ(rtu_request_length({}), 0u);
    EXPECT_EQ(rtu_request_length({1, 3}), 8u);
    EXPECT_EQ(rtu_request_length({1, 6}), 8u);
    // Zero means that the length can't be told yet. A write-multiple request has its byte count in
    // the seventh byte, so with 4 data bytes it is 7 + 4 + 2 checksum bytes = 13 long.
    EXPECT_EQ(rtu_request_length({1, 16, 0, 0, 0, 2}), 0u);
    EXPECT_EQ(rtu_request_length({1, 16, 0, 0, 0, 2, 4}), 13u);
}

TEST(PtyServer, AnswersRequestsAfterSkippingNoiseOnTheLine) {
    SimHand hand;
    hand.set_holding(1, 7, 0xBEEF);
    PtyServer pty(hand);
    RawClient client(pty.path());
    ASSERT_TRUE(client.is_open());

    Bytes noisy{0x55, 0x01, 0x10};  // noise that looks like the start of a frame
    const Bytes request = read_request(1, 7, 1);
    noisy.insert(noisy.end(), request.begin(), request.end());
    client.send(noisy);
    // Slave, function, byte count, two data bytes and two checksum bytes make 7. The register
    // value is at index 3 and 4, high byte first.
    const Bytes reply = client.receive(7);
    ASSERT_EQ(reply.size(), 7u);
    EXPECT_EQ(reply[3], 0xBE);
    EXPECT_EQ(reply[4], 0xEF);
    EXPECT_EQ(pty.frames_handled(), 1u);
}

TEST(PtyServer, DropsAPartialFrameAfterSilence) {
    SimHand hand;
    PtyServer pty(hand);
    RawClient client(pty.path());
    client.send({0x01, 0x10, 0x00});    // a write-multiple header that never completes
    // Without the pause, the request below could be taken for the rest of the unfinished frame.
    std::this_thread::sleep_for(60ms);  // longer than the inter-frame silence
    client.send(read_request(1, 0, 1));
    EXPECT_EQ(client.receive(7).size(), 7u);
}

TEST(PtyServer, ServesAClientThatReopensThePort) {
    SimHand hand;
    PtyServer pty(hand);
    for (int round = 0; round < 2; ++round) {
        // The client closes its end when the round finishes, so the second round finds a port that
        // was already hung up once.
        RawClient client(pty.path());
        client.send(read_request(1, 0, 2));
        EXPECT_EQ(client.receive(9).size(), 9u) << "round " << round;
    }
}

TEST(PtyServer, StopsPromptlyWhileAReplyIsHeldBack) {
    SimHand hand;
    hand.inject({FaultKind::LateReply, 4, 60s});
    PtyServer pty(hand);
    RawClient client(pty.path());
    client.send(read_request(1, 0, 1));
    // Waits for the request to be taken in, since stopping earlier would not meet a reply that is
    // being held.
    for (int i = 0; i < 5000 && pty.frames_handled() == 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(pty.frames_handled(), 1u);
    const auto start = std::chrono::steady_clock::now();
    pty.stop();
    // The reply is held for 60 s, so finishing within 10 s shows that stop() does not wait for it.
    // The held reply is dropped, not sent.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(pty.replies_sent(), 0u);
}

}  // namespace
}  // namespace talu7::sim
