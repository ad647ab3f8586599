#include "modbus/rtu_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "serial/base.hpp"
#include "sim/pty_server.hpp"
#include "utils/runtime.hpp"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

namespace talu7 {
namespace {

using Values = std::vector<uint16_t>;

// A client on slave 1 of a simulated hand, over a real pseudo-terminal.
class RtuClientOnPty : public ::testing::Test {
  protected:
    RtuClientOnPty() {
        auto port = open_serial_port(rt.executor(), pty.path(), 5'000'000);
        if (!port) throw std::runtime_error(port.error().message());
        client = std::make_unique<RtuClient>(std::move(*port), 1, 5'000'000);
    }
    ~RtuClientOnPty() override {
        pty.stop();
        rt.shutdown();
    }

    template <class T>
    T run(asio::awaitable<T> op) {
        return block_on(rt, std::move(op));
    }
    // One attempt under a deadline: the register operations' 100 ms where a
    // timeout is expected, a generous one where the reply must come.
    std::optional<RtuResult<Values>> attempt(asio::awaitable<RtuResult<Values>> op,
                                             std::chrono::milliseconds deadline = 100ms) {
        return run(with_timeout(deadline, std::move(op)));
    }
    static constexpr auto kAnswered = 5s;

    Runtime rt{"rtu-test", 2};
    sim::SimHand hand{{1, 2}};
    sim::PtyServer pty{hand};
    std::unique_ptr<RtuClient> client;
};

TEST_F(RtuClientOnPty, ReadsAndWritesRegistersOfTheSelectedSlave) {
    hand.set_holding(1, 2, Values{10, 20, 30});
    hand.set_input(2, 1800, Values{0x0102, 500});

    auto holding = run(client->read_holding_registers(2, 3));
    ASSERT_TRUE(holding) << holding.error().message;
    EXPECT_THAT(*holding, ElementsAre(10, 20, 30));

    ASSERT_TRUE(run(client->write_single_register(117, 1)));
    const Values block{1, 2, 3, 4};
    ASSERT_TRUE(run(client->write_multiple_registers(1000, block)));
    EXPECT_EQ(hand.holding(1, 117), 1);
    EXPECT_EQ(hand.holding(1, 1003), 4);

    client->set_slave(2);
    auto input = run(client->read_input_registers(1800, 2));
    ASSERT_TRUE(input) << input.error().message;
    EXPECT_THAT(*input, ElementsAre(0x0102, 500));
}

TEST_F(RtuClientOnPty, ReadsTheLargestBlockTheProtocolAllows) {
    Values ramp(kMaxReadCount);
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<uint16_t>(i * 257);
    hand.set_input(1, 2030, ramp);
    auto values = run(client->read_input_registers(2030, kMaxReadCount));
    ASSERT_TRUE(values) << values.error().message;
    EXPECT_EQ(*values, ramp);
}

TEST_F(RtuClientOnPty, RefusesCountsOutsideTheProtocolLimitsWithoutSending) {
    auto expect_refused = [&](asio::awaitable<RtuResult<Values>> op, const char* message) {
        auto r = run(std::move(op));
        ASSERT_FALSE(r) << message;
        EXPECT_EQ(r.error().kind, RtuError::Kind::NotSent);
        EXPECT_EQ(r.error().message, message);
    };
    expect_refused(client->read_holding_registers(0, 0), "read count 0 outside 1..125");
    expect_refused(client->read_input_registers(0, 126), "read count 126 outside 1..125");
    expect_refused(client->write_multiple_registers(0, {}), "write count 0 outside 1..123");
    const Values too_many(kMaxWriteCount + 1, 7);
    expect_refused(client->write_multiple_registers(0, too_many), "write count 124 outside 1..123");
    EXPECT_EQ(pty.frames_handled(), 0u);
}

TEST_F(RtuClientOnPty, ReportsExceptionResponsesWithTheirCode) {
    hand.inject({sim::FaultKind::Exception, 2});
    auto r = run(client->read_holding_registers(0, 1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, RtuError::Kind::Exception);
    EXPECT_EQ(r.error().exception_code, 2);
}

TEST_F(RtuClientOnPty, RefusesCorruptOrForeignRepliesAndRecoversOnTheNextRequest) {
    struct Case {
        sim::FaultKind fault;
        const char* message;
    };
    const Case cases[] = {
        {sim::FaultKind::BadCrc, "CRC mismatch"},
        {sim::FaultKind::WrongSlave, "reply from slave 2 to a request for slave 1"},
        {sim::FaultKind::WrongFunction, "reply with function code 0x04 to a request with 0x03"},
    };
    hand.set_holding(1, 5, 55);
    for (const auto& c : cases) {
        hand.inject({c.fault});
        auto r = attempt(client->read_holding_registers(5, 1), kAnswered);
        ASSERT_TRUE(r.has_value()) << c.message;
        ASSERT_FALSE(*r) << c.message;
        EXPECT_EQ(r->error().kind, RtuError::Kind::Client);
        EXPECT_THAT(r->error().message, HasSubstr(c.message));

        auto next = attempt(client->read_holding_registers(5, 1), kAnswered);
        ASSERT_TRUE(next.has_value() && *next) << c.message;
        EXPECT_THAT(**next, ElementsAre(55));
    }
}

TEST_F(RtuClientOnPty, AShortReplyNeverCompletesAndTimesOut) {
    hand.inject({sim::FaultKind::ShortFrame, 4, 0ms, 2});
    EXPECT_FALSE(attempt(client->read_holding_registers(0, 2)).has_value());
    auto next = attempt(client->read_holding_registers(0, 2), kAnswered);
    ASSERT_TRUE(next.has_value() && *next);
}

TEST_F(RtuClientOnPty, AcceptsAReplyThatArrivesInTwoPieces) {
    hand.set_input(1, 3050, Values{0x4142, 0x4344, 0x4546});
    hand.inject({sim::FaultKind::SplitReply, 4, 20ms});
    auto r = attempt(client->read_input_registers(3050, 3), kAnswered);
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(*r) << r->error().message;
    EXPECT_THAT(**r, ElementsAre(0x4142, 0x4344, 0x4546));
}

TEST_F(RtuClientOnPty, ALateReplyIsNeverTakenAsTheAnswerToTheNextRequest) {
    hand.set_input(1, 10, 111);
    hand.set_input(1, 20, 222);
    hand.inject({sim::FaultKind::LateReply, 4, 150ms});
    EXPECT_FALSE(attempt(client->read_input_registers(10, 1)).has_value());
    // The late reply for register 10 is now waiting in the port.
    ASSERT_TRUE(pty.wait_for_replies(1, 5s));
    auto next = attempt(client->read_input_registers(20, 1), kAnswered);
    ASSERT_TRUE(next.has_value() && *next);
    EXPECT_THAT(**next, ElementsAre(222));
}

TEST_F(RtuClientOnPty, NoReplyTimesOutAndLeavesNothingPending) {
    hand.inject({sim::FaultKind::NoReply});
    EXPECT_FALSE(attempt(client->write_single_register(1, 2)).has_value());
    auto next = attempt(client->write_single_register(1, 3), kAnswered);
    ASSERT_TRUE(next.has_value() && *next);
    EXPECT_EQ(hand.holding(1, 1), 3);
}

TEST_F(RtuClientOnPty, DisconnectClosesThePortOnce) {
    ASSERT_TRUE(run(client->disconnect()));
    auto again = run(client->disconnect());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "serial port is already closed");
    auto r = run(client->read_holding_registers(0, 1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, RtuError::Kind::NotSent);
    EXPECT_EQ(r.error().message, "serial port is closed");
}

}  // namespace
}  // namespace talu7
