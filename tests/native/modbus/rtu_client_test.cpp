#include "modbus/rtu_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "serial/base.hpp"
#include "sim/pty_server.hpp"
#include "utils/readiness.hpp"
#include "utils/runtime.hpp"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

namespace talu7 {
namespace {

using Values = std::vector<uint16_t>;

// Who wakes the client when the port receives: asio's reactor, or a
// readiness watcher that the runtime drives.
enum class Waits { InTheReactor, OnAWatcher };

// A client on slave 1 of a simulated hand, over a real pseudo-terminal; every
// case runs with both kinds of waits.
class RtuClientOnPty : public ::testing::TestWithParam<Waits> {
  protected:
    RtuClientOnPty() {
        auto port = open_serial_port(rt.executor(), pty.path(), 5'000'000);
        if (!port) throw std::runtime_error(port.error().message());
        std::shared_ptr<ReadinessWatcher> watcher;
        if (GetParam() == Waits::OnAWatcher) {
            watcher = ReadinessWatcher::create();
            watcher->serve_on(rt);
        }
        client = std::make_unique<RtuClient>(std::move(*port), 1, 5'000'000, std::move(watcher));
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

    // A reply `delay` late. With `released`, it goes out as soon as the next
    // request arrives, if that is sooner: a client that sends that request
    // without waiting gets this reply while its request is out.
    static sim::Fault late_reply(std::chrono::milliseconds delay, bool released = false) {
        sim::Fault late{sim::FaultKind::LateReply, 4, delay};
        late.release_on_next_request = released;
        return late;
    }
    // Registers 10 (111) and 20 (222) of slave 1, and a read of 10 abandoned
    // at its deadline whose reply goes out as soon as the next request arrives.
    void abandon_a_read_of_10_answered_late() {
        hand.set_input(1, 10, 111);
        hand.set_input(1, 20, 222);
        hand.inject(late_reply(200ms, true));
        EXPECT_FALSE(attempt(client->read_input_registers(10, 1)).has_value());
    }
    // Sends `request` the way the register operations do: late replies of
    // abandoned requests to its hand waited out first.
    std::optional<RtuResult<Values>> guarded(const ModbusRequest& request,
                                             std::chrono::milliseconds deadline = kAnswered) {
        if (client->guard_needed()) run(client->guard());
        return attempt(client->request(request), deadline);
    }

    Runtime rt{"rtu-test", 2};
    sim::SimHand hand{{1, 2}};
    sim::PtyServer pty{hand};
    std::unique_ptr<RtuClient> client;
};

INSTANTIATE_TEST_SUITE_P(Waits, RtuClientOnPty,
                         ::testing::Values(Waits::InTheReactor, Waits::OnAWatcher),
                         [](const auto& info) {
                             return info.param == Waits::InTheReactor ? "InTheReactor"
                                                                      : "OnAWatcher";
                         });

TEST_P(RtuClientOnPty, ReadsAndWritesRegistersOfTheSelectedSlave) {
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

TEST_P(RtuClientOnPty, ReadsTheLargestBlockTheProtocolAllows) {
    Values ramp(kMaxReadCount);
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<uint16_t>(i * 257);
    hand.set_input(1, 2030, ramp);
    auto values = run(client->read_input_registers(2030, kMaxReadCount));
    ASSERT_TRUE(values) << values.error().message;
    EXPECT_EQ(*values, ramp);
}

TEST_P(RtuClientOnPty, RefusesCountsOutsideTheProtocolLimitsWithoutSending) {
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

TEST_P(RtuClientOnPty, ReportsExceptionResponsesWithTheirCode) {
    hand.inject({sim::FaultKind::Exception, 2});
    auto r = run(client->read_holding_registers(0, 1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, RtuError::Kind::Exception);
    EXPECT_EQ(r.error().exception_code, 2);
}

TEST_P(RtuClientOnPty, SkipsForeignOrDamagedFramesUntilItsDeadlineAndRecovers) {
    const sim::Fault faults[] = {
        {sim::FaultKind::BadCrc},
        {sim::FaultKind::WrongSlave},
        {sim::FaultKind::WrongFunction},
        {sim::FaultKind::ShortFrame, 4, 0ms, 0},  // cut in half, the rest never sent
    };
    hand.set_holding(1, 5, 55);
    for (const auto& fault : faults) {
        hand.inject(fault);
        EXPECT_FALSE(attempt(client->read_holding_registers(5, 1)).has_value())
            << static_cast<int>(fault.kind);
        auto r = guarded(ReadHoldingRegisters{5, 1});
        ASSERT_TRUE(r.has_value() && *r) << static_cast<int>(fault.kind);
        EXPECT_THAT(**r, ElementsAre(55));
    }
}

TEST_P(RtuClientOnPty, FindsItsReplyBehindBytesThatCannotStartIt) {
    using Bytes = std::vector<uint8_t>;
    auto sealed = [](Bytes frame) {
        const uint16_t crc = crc16_modbus(frame);
        frame.push_back(static_cast<uint8_t>(crc & 0xFF));
        frame.push_back(static_cast<uint8_t>(crc >> 8));
        return frame;
    };
    struct Case {
        const char* what;
        size_t junk;   // false start: the reply's own first bytes
        Bytes prefix;  // or these bytes
    };
    const Case cases[] = {
        {"one byte of a false start", 1, {}},
        {"a false start up to the byte count", 3, {}},
        {"a noise byte", 0, {0x00}},
        {"a frame for another slave", 0, sealed({0x02, 0x04, 0x06, 1, 2, 3, 4, 5, 6})},
        {"a frame of another function", 0, sealed({0x01, 0x03, 0x06, 1, 2, 3, 4, 5, 6})},
        {"a frame that fails its CRC", 0, {0x01, 0x04, 0x06, 1, 2, 3, 4, 5, 6, 0, 0}},
        {"a write echo", 0, sealed({0x01, 0x10, 0x0B, 0xEA, 0x00, 0x03})},
    };
    hand.set_input(1, 3050, Values{0x4142, 0x4344, 0x4546});
    for (const auto& c : cases) {
        sim::Fault fault{sim::FaultKind::JunkBeforeReply};
        fault.junk = c.junk;
        fault.prefix = c.prefix;
        hand.inject(fault);
        auto r = attempt(client->read_input_registers(3050, 3), kAnswered);
        ASSERT_TRUE(r.has_value()) << c.what;
        ASSERT_TRUE(*r) << c.what << ": " << r->error().message;
        EXPECT_THAT(**r, ElementsAre(0x4142, 0x4344, 0x4546)) << c.what;
    }
}

TEST_P(RtuClientOnPty, AProbeOfSlaveZeroTakesAReplyFromAnySlave) {
    hand.set_slaves({0});
    hand.set_holding(0, 3, 33);
    hand.inject({sim::FaultKind::WrongSlave});  // the hand answers with id 1
    client->set_slave(0);
    auto r = attempt(client->read_holding_registers(3, 1), kAnswered);
    ASSERT_TRUE(r.has_value() && *r);
    EXPECT_THAT(**r, ElementsAre(33));
}

TEST_P(RtuClientOnPty, AcceptsAReplyThatArrivesInTwoPieces) {
    hand.set_input(1, 3050, Values{0x4142, 0x4344, 0x4546});
    hand.inject({sim::FaultKind::SplitReply, 4, 20ms});
    auto r = attempt(client->read_input_registers(3050, 3), kAnswered);
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(*r) << r->error().message;
    EXPECT_THAT(**r, ElementsAre(0x4142, 0x4344, 0x4546));
}

TEST_P(RtuClientOnPty, ACopyOfAReplyThatComesAfterTheReadNeverAnswersTheNextOne) {
    // The copy reaches the port after the first read has taken its reply and
    // ended; the same read again must carry the register's new value.
    hand.set_input(1, 10, 111);
    hand.inject({sim::FaultKind::DuplicateReply, 4, 20ms});
    auto first = attempt(client->read_input_registers(10, 1), kAnswered);
    ASSERT_TRUE(first.has_value() && *first);
    EXPECT_THAT(**first, ElementsAre(111));
    std::this_thread::sleep_for(100ms);  // the copy has come meanwhile
    hand.set_input(1, 10, 333);
    auto second = attempt(client->read_input_registers(10, 1), kAnswered);
    ASSERT_TRUE(second.has_value() && *second);
    EXPECT_THAT(**second, ElementsAre(333));
}

TEST_P(RtuClientOnPty, NoRequestGoesToAHandWhoseLateReplyMayStillCome) {
    abandon_a_read_of_10_answered_late();
    EXPECT_EQ(client->unanswered(), 1u);

    // Another hand's requests go at once: its replies carry its own id.
    client->set_slave(2);
    EXPECT_FALSE(client->guard_needed());
    // Every request to the hand waits, whatever it asks: a busy hand answers
    // in order, and sent at once even a read of register 10 again would get
    // the late reply, with what register 10 held back then.
    client->set_slave(1);
    hand.set_input(1, 10, 333);
    ASSERT_TRUE(client->guard_needed());
    run(client->guard());
    EXPECT_EQ(client->unanswered(), 0u);
    for (auto [address, value] : {std::pair<uint16_t, uint16_t>{10, 333}, {20, 222}}) {
        auto r = attempt(client->read_input_registers(address, 1), kAnswered);
        ASSERT_TRUE(r.has_value() && *r) << address;
        EXPECT_THAT(**r, ElementsAre(value)) << address;
    }
}

TEST_P(RtuClientOnPty, ALateReplyIsAwaitedUntilTheWindowPastItsAttemptsDeadline) {
    // A read of 10 given up without its reply, which comes 250 ms after the
    // read went out: within the window past the attempt's deadline however
    // soon the caller gave up. The next read, of the same shape, waits for it.
    struct Case {
        const char* what;
        std::chrono::milliseconds given_up_after;
    };
    const Case cases[] = {
        {"given up at its deadline", 100ms},
        {"given up early", 10ms},
    };
    hand.set_input(1, 20, 222);
    for (const auto& c : cases) {
        // A loaded machine may fire the deadline only after the reply came,
        // and the read takes it: that try shows nothing, and the case is
        // tried again, up to three times. A read that never gives up at its
        // deadline takes the reply every time.
        bool given_up = false;
        for (int i = 0; i < 3 && !given_up; ++i) {
            hand.set_input(1, 10, 111);
            hand.inject(late_reply(250ms, true));
            given_up = !attempt(client->read_input_registers(10, 1), c.given_up_after).has_value();
            if (!given_up) continue;
            auto next = attempt(client->read_input_registers(20, 1), kAnswered);
            ASSERT_TRUE(next.has_value() && *next) << c.what;
            EXPECT_THAT(**next, ElementsAre(222)) << c.what << ": took the late reply";
        }
        EXPECT_TRUE(given_up) << c.what << ": the read waited past its deadline for the reply";
    }
}

TEST_P(RtuClientOnPty, ABusyHandsQueuedRepliesEachReachTheirOwnRequest) {
    // A hand busy for three requests answers each of them 160 ms late, in
    // order, the later ones queued behind the earlier ones: its replies are
    // not released by the next request. Reads of one shape with different
    // contents, each abandoned at its deadline or answered.
    const uint16_t addresses[] = {3030, 3050, 3060, 3030, 3050};
    for (uint16_t a : addresses) hand.set_input(1, a, Values(10, a));
    sim::Fault busy = late_reply(160ms);
    busy.times = 3;
    hand.inject(busy);
    int answered = 0;
    for (uint16_t a : addresses) {
        auto r = guarded(ReadInputRegisters{a, 10}, 100ms);
        if (!r.has_value()) continue;
        ASSERT_TRUE(*r) << a << ": " << r->error().message;
        EXPECT_EQ(**r, Values(10, a)) << "a read of " << a << " took another read's reply";
        ++answered;
    }
    EXPECT_EQ(answered, 2);  // the reads after the busy spell
}

TEST_P(RtuClientOnPty, AHandBusyThroughAStreamOwesItsEchoesUntilEachOneCame) {
    // Four streamed blocks go out past each other's late echoes into a busy
    // hand, which answers them one by one, 160-180 ms apart (the test
    // releases each echo): the last echo comes over 600 ms after the last
    // block went out, far past that block's window. The reads after the
    // stream go out only once the hand answered every block: sent earlier,
    // the first read's reply would come after its own window, and the
    // second read, of the same shape, would take it.
    hand.set_input(1, 3050, Values(10, 3050));
    hand.set_input(1, 3060, Values(10, 3060));
    sim::Fault busy = late_reply(0ms);
    busy.held = true;
    busy.times = 4;
    hand.inject(busy);
    using Whose = RtuClient::Whose;
    using LateEchoes = RtuClient::LateEchoes;
    for (uint16_t v = 1; v <= 4; ++v) {
        const ModbusRequest block = WriteMultipleRegisters{1100, {v, v}};
        EXPECT_FALSE(
            run(client->attempt(block, 30ms, Whose::EarlierOperations, LateEchoes::Accepted))
                .has_value())
            << "block " << v << " went out at once and its echo is held";
    }
    EXPECT_EQ(client->unanswered(), 4u);
    auto reads = [&]() -> asio::awaitable<std::vector<std::optional<RtuResult<Values>>>> {
        std::vector<std::optional<RtuResult<Values>>> got;
        for (uint16_t address : {3050, 3060}) {
            if (client->guard_needed()) co_await client->guard();
            got.push_back(co_await with_timeout(100ms, client->read_input_registers(address, 10)));
        }
        co_return got;
    };
    const auto start = std::chrono::steady_clock::now();
    auto task = spawn_on(rt, reads());
    for (const auto at : {100ms, 260ms, 440ms, 620ms}) {
        std::this_thread::sleep_until(start + at);
        pty.release();
    }
    const auto got = task.wait();
    ASSERT_EQ(got.size(), 2u);
    for (size_t i = 0; i < got.size(); ++i) {
        const uint16_t address = i == 0 ? 3050 : 3060;
        if (!got[i].has_value()) {
            ADD_FAILURE() << "the read of " << address << " missed its reply";
        } else if (!*got[i]) {
            ADD_FAILURE() << address << ": " << got[i]->error().message;
        } else {
            EXPECT_EQ(**got[i], Values(10, address))
                << "the read of " << address << " took another read's reply";
        }
    }
    EXPECT_EQ(hand.holding(1, 1101), 4);
}

TEST_P(RtuClientOnPty, AStrayByteAfterAReplyOpensNoWait) {
    // A byte at bus release is a common artefact: it is no copy of the reply.
    hand.set_input(1, 10, 111);
    hand.set_input(1, 20, 222);
    hand.inject({sim::FaultKind::StrayAfterReply});
    auto first = attempt(client->read_input_registers(10, 1), kAnswered);
    ASSERT_TRUE(first.has_value() && *first);
    EXPECT_THAT(**first, ElementsAre(111));
    EXPECT_FALSE(client->guard_needed());
    // The reply's first bytes after it are a second copy under way: the next
    // request waits for it, and gets its own reply.
    sim::Fault copy_begun{sim::FaultKind::StrayAfterReply};
    copy_begun.prefix = {0x01, 0x04};
    hand.inject(copy_begun);
    first = attempt(client->read_input_registers(10, 1), kAnswered);
    ASSERT_TRUE(first.has_value() && *first);
    EXPECT_TRUE(client->guard_needed());
    auto next = guarded(ReadInputRegisters{20, 1});
    ASSERT_TRUE(next.has_value() && *next);
    EXPECT_THAT(**next, ElementsAre(222));
}

TEST_P(RtuClientOnPty, TheWaitOnABabblingLineEndsWithTheWindow) {
    // No reply, and noise on the line well past the window (until 600 ms):
    // the guard ends when the late reply can no longer come (at 300 ms), not
    // when the line falls silent.
    hand.set_input(1, 20, 222);
    hand.inject({sim::FaultKind::Babble, 4, 600ms});
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_FALSE(attempt(client->read_input_registers(10, 1)).has_value());
    ASSERT_TRUE(client->guard_needed());
    run(client->guard());
    const auto waited = std::chrono::steady_clock::now() - sent;
    EXPECT_LT(waited, kRtuAttemptDeadline + kRtuLateReplyWindow + 200ms)
        << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
    // The hand answers once the noise is over.
    auto r = guarded(ReadInputRegisters{20, 1});
    ASSERT_TRUE(r.has_value() && *r);
    EXPECT_THAT(**r, ElementsAre(222));
}

TEST_P(RtuClientOnPty, AReplyWhoseDataHoldsAnotherFrameIsTakenWhole) {
    // The status reply's data begins with the bytes of an exception frame
    // (01 84 02 C2 C1: IllegalDataAddress); it arrives in two pieces, the
    // second a moment after the first.
    Values status(111, 0);
    status[0] = 388, status[1] = 706, status[2] = 49408;
    hand.set_input(1, 2030, status);
    hand.inject({sim::FaultKind::SplitReply, 4, 5ms});
    auto r = attempt(client->read_input_registers(2030, 111), kAnswered);
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(*r) << r->error().message;
    EXPECT_EQ(**r, status);
}

TEST_P(RtuClientOnPty, TheWaitForALateReplyIsNotChargedToTheNextRequestsDeadline) {
    // A probe of slave 0 that went unanswered within its attempt: its reply
    // may still come, from any slave, for 200 ms. The next request, to slave
    // 1 under a deadline shorter than that wait, gets its own reply.
    struct Case {
        const char* what;
        sim::BroadcastPolicy policy;
    };
    const Case cases[] = {
        {"no hand answers the probe", sim::BroadcastPolicy::Silent},
        {"the hand answers it 100 ms late", sim::BroadcastPolicy::OwnId},
    };
    hand.set_slaves({1});
    hand.set_holding(1, 108, 0x7E);
    hand.set_holding(1, 5, 55);
    for (const auto& c : cases) {
        hand.set_broadcast_policy(c.policy);
        if (c.policy != sim::BroadcastPolicy::Silent) hand.inject(late_reply(200ms));
        client->set_slave(0);
        EXPECT_FALSE(attempt(client->read_holding_registers(108, 1)).has_value()) << c.what;
        client->set_slave(1);
        ASSERT_TRUE(client->guard_needed()) << c.what;
        auto guarded_read = [&]() -> asio::awaitable<RtuResult<Values>> {
            co_await client->guard();
            co_return co_await client->read_holding_registers(5, 1);
        };
        auto r = run(with_timeout(150ms, guarded_read(), client->deadlines()));
        ASSERT_TRUE(r.has_value()) << c.what << ": the wait used up the deadline";
        ASSERT_TRUE(*r) << c.what << ": " << r->error().message;
        EXPECT_THAT(**r, ElementsAre(55)) << c.what;  // not the probe's 0x7E
        EXPECT_FALSE(client->guard_needed()) << c.what << ": hand 1 owes nothing more";
    }
}

TEST_P(RtuClientOnPty, AWaitCutShortLeavesTheLateReplyToTheNextWait) {
    hand.inject({sim::FaultKind::NoReply});
    EXPECT_FALSE(attempt(client->read_holding_registers(5, 1)).has_value());
    auto waited = [&]() -> asio::awaitable<bool> {
        co_await client->guard();
        co_return true;
    };
    // A deadline that does not stand still for the wait cuts it short.
    EXPECT_FALSE(run(with_timeout(20ms, waited())).has_value());
    EXPECT_EQ(client->unanswered(), 1u);
    EXPECT_TRUE(client->guard_needed());
}

TEST_P(RtuClientOnPty, AWaitCutShortAfterTheLateReplyCameLeavesOnlyTheLineToSettle) {
    // The late reply comes once the read has given up, while the wait for it
    // runs; noise keeps the line busy after it, and the wait is cut short.
    // Once the line could have settled, the hand owes nothing more: the next
    // request does not sit out the rest of the window (until 200 ms past the
    // read's deadline).
    hand.set_input(1, 10, 111);
    hand.set_input(1, 20, 222);
    auto waited = [&]() -> asio::awaitable<bool> {
        co_await client->guard();
        co_return true;
    };
    // A simulator starved for longer than the line takes to settle lets the
    // wait end on its own: there is nothing to cut then, and the case runs
    // again.
    bool cut = false;
    for (int tries = 0; tries < 3 && !cut; ++tries) {
        sim::Fault late = late_reply(0ms);
        late.held = true;
        late.noise_after = 1ms;  // until the next release
        hand.inject(late);
        ASSERT_FALSE(attempt(client->read_input_registers(10, 1)).has_value());
        ASSERT_EQ(client->unanswered(), 1u);
        pty.release();  // the reply, then the noise
        cut = !run(with_timeout(100ms, waited())).has_value();
        if (cut) {
            // The line settles 20 ms after the last byte the wait saw.
            std::this_thread::sleep_for(30ms);
            EXPECT_FALSE(client->guard_needed()) << "the reply came, yet the next request waits";
        }
        pty.release();  // the noise ends
    }
    EXPECT_TRUE(cut) << "the noise never kept the wait going until it was cut";
    auto next = guarded(ReadInputRegisters{20, 1});
    ASSERT_TRUE(next.has_value() && *next);
    EXPECT_THAT(**next, ElementsAre(222));
}

TEST_P(RtuClientOnPty, AnUnansweredProbeOfSlaveZeroHoldsEveryHandAProbeOfOneIdOnlyItsOwn) {
    // Every hand may answer a probe of slave 0, late.
    hand.set_slaves({1});
    hand.set_broadcast_policy(sim::BroadcastPolicy::Silent);
    client->set_slave(0);
    EXPECT_FALSE(attempt(client->read_holding_registers(108, 1)).has_value());
    for (uint8_t id : {0x7E, 0x7F, 0}) {
        client->set_slave(id);
        EXPECT_TRUE(client->guard_needed()) << int{id};
    }
    run(client->guard());
    client->set_slave(0x7E);
    EXPECT_FALSE(attempt(client->read_holding_registers(108, 1)).has_value());
    client->set_slave(0x7F);
    EXPECT_FALSE(client->guard_needed());
    client->set_slave(0);
    EXPECT_TRUE(client->guard_needed());
}

TEST_P(RtuClientOnPty, ASecondHandsAnswerToAProbeOfSlaveZeroNeverAnswersItsNextRequest) {
    // Hands 1 and 2 both answer a probe of slave 0, hand 2 a moment after
    // hand 1: the probe takes hand 1's answer, and hand 2's is still to come
    // when the next request goes to hand 2 (same shape: it passes every check).
    hand.set_broadcast_policy(sim::BroadcastPolicy::OwnId);
    hand.set_holding(1, 120, 11);
    hand.set_holding(2, 120, 22);
    hand.set_holding(2, 130, 77);
    for (const auto gap : {3ms, 30ms}) {
        hand.set_broadcast_stagger(gap);
        client->set_slave(0);
        auto probe = attempt(client->read_holding_registers(120, 1), kAnswered);
        ASSERT_TRUE(probe.has_value() && *probe) << gap.count();
        EXPECT_THAT(**probe, ElementsAre(11)) << gap.count();
        client->set_slave(2);
        auto next = guarded(ReadHoldingRegisters{130, 1});
        ASSERT_TRUE(next.has_value() && *next) << gap.count();
        EXPECT_THAT(**next, ElementsAre(77)) << gap.count() << " ms apart";
    }
}

TEST_P(RtuClientOnPty, OnlyAHandsOwnAnswerToAProbeOfSlaveZeroSettlesWhatItOwes) {
    // Three hands answer a probe of slave 0 in turn, hand 2 last; the next
    // request goes to hand 2 and reads another register of the probe's
    // shape, which any hand's answer to the probe would pass for.
    hand.set_slaves({1, 2, 3});
    hand.set_broadcast_policy(sim::BroadcastPolicy::OwnId);
    for (uint8_t id : {1, 2, 3}) {
        hand.set_holding(id, 120, static_cast<uint16_t>(10 * id));
        hand.set_holding(id, 130, static_cast<uint16_t>(70 + id));
    }
    struct Case {
        const char* what;
        std::vector<sim::SimHand::BroadcastAnswer> answers;
        std::chrono::milliseconds late;  // the whole probe's answers this late
    };
    const Case cases[] = {
        {"hands 1, 3, 2 at 0, 3, 40 ms", {{1, 0ms}, {3, 3ms}, {2, 40ms}}, 0ms},
        {"hands 1, 3, 2 at 0, 25, 90 ms", {{1, 0ms}, {3, 25ms}, {2, 90ms}}, 0ms},
        {"hands 1, 2 at 120, 160 ms, past the deadline", {{1, 0ms}, {2, 40ms}}, 120ms},
    };
    for (const auto& c : cases) {
        hand.set_broadcast_answers(c.answers);
        if (c.late.count() > 0) hand.inject(late_reply(c.late));
        client->set_slave(0);
        auto probe =
            attempt(client->read_holding_registers(120, 1), c.late.count() > 0 ? 100ms : kAnswered);
        if (c.late.count() > 0) {
            EXPECT_FALSE(probe.has_value()) << c.what;
        } else {
            ASSERT_TRUE(probe.has_value() && *probe) << c.what;
            EXPECT_THAT(**probe, ElementsAre(10)) << c.what;
        }
        for (uint8_t id : {2, 3}) {
            client->set_slave(id);
            auto next = guarded(ReadHoldingRegisters{130, 1});
            ASSERT_TRUE(next.has_value() && *next) << c.what << ", hand " << int{id};
            EXPECT_THAT(**next, ElementsAre(70 + id)) << c.what << ", hand " << int{id};
        }
    }
}

TEST_P(RtuClientOnPty, ARetriedProbeOfSlaveZeroTakesAnAnswerToItself) {
    // The first attempt's answers come after its deadline (hand 1 at 120 ms,
    // hand 2 at 160 ms); each hand answers the retry in the same order.
    // Whatever the retry takes must answer the retry: the hand it names is
    // asked at once, and the other waits for its answer to the retry.
    hand.set_broadcast_policy(sim::BroadcastPolicy::OwnId);
    hand.set_broadcast_answers({{1, 0ms}, {2, 40ms}});
    hand.set_holding(1, 120, 10);
    hand.set_holding(2, 120, 20);
    hand.set_holding(1, 130, 71);
    hand.set_holding(2, 130, 72);
    hand.inject(late_reply(120ms));
    client->set_slave(0);
    const ModbusRequest probe = ReadHoldingRegisters{120, 1};
    using Whose = RtuClient::Whose;
    EXPECT_FALSE(run(client->attempt(probe, 100ms, Whose::EarlierOperations)).has_value());
    auto retry = run(client->attempt(probe, 100ms, Whose::ThisOperation));
    ASSERT_TRUE(retry.has_value() && *retry);
    EXPECT_THAT(**retry, ElementsAre(10)) << "hand 1 answers the retry first";
    client->set_slave(1);
    EXPECT_FALSE(client->guard_needed());
    for (uint8_t id : {1, 2}) {
        client->set_slave(id);
        auto next = guarded(ReadHoldingRegisters{130, 1});
        ASSERT_TRUE(next.has_value() && *next) << "hand " << int{id};
        EXPECT_THAT(**next, ElementsAre(70 + id)) << "hand " << int{id};
    }
}

TEST_P(RtuClientOnPty, AnotherHandsLateReplyDamagedIntoThisHandsIdIsNotThisHandsAnswer) {
    // Hand 2 answers an abandoned read 150 ms late, a bit error turning its
    // id into 1, while hand 1, busy, answers its read of the same shape
    // 150 ms late too: the damaged frame is all that read of hand 1 gets.
    // Taken for hand 1's damaged answer, it would let hand 1's late answer
    // reach the next read.
    hand.set_input(1, 10, 111);
    hand.set_input(1, 20, 222);
    hand.set_input(2, 10, 0x2222);
    sim::Fault damaged = late_reply(150ms);
    damaged.damaged_id = 1;
    hand.inject(damaged);
    hand.inject(late_reply(150ms));
    client->set_slave(2);
    EXPECT_FALSE(attempt(client->read_input_registers(10, 1)).has_value());
    client->set_slave(1);
    EXPECT_FALSE(attempt(client->read_input_registers(10, 1)).has_value());
    auto next = guarded(ReadInputRegisters{20, 1});
    ASSERT_TRUE(next.has_value() && *next);
    EXPECT_THAT(**next, ElementsAre(222));
}

TEST_P(RtuClientOnPty, AHandThatAnsweredAProbeOfSlaveZeroUnderItsOwnIdIsAskedAtOnce) {
    // Hand 1 answers first. Under its own id it has answered and owes
    // nothing more, while hand 2's answer may still come; under id 0 nobody
    // can tell which hand answered, so both wait.
    hand.set_holding(1, 120, 11);
    hand.set_holding(2, 120, 22);
    hand.set_broadcast_stagger(30ms);
    const struct {
        sim::BroadcastPolicy policy;
        bool answerer_waits;
    } rows[] = {{sim::BroadcastPolicy::OwnId, false}, {sim::BroadcastPolicy::Zero, true}};
    for (const auto& row : rows) {
        hand.set_broadcast_policy(row.policy);
        client->set_slave(0);
        auto probe = attempt(client->read_holding_registers(120, 1), kAnswered);
        ASSERT_TRUE(probe.has_value() && *probe);
        client->set_slave(1);
        EXPECT_EQ(client->guard_needed(), row.answerer_waits);
        client->set_slave(2);
        EXPECT_TRUE(client->guard_needed());
        run(client->guard());
    }
}

TEST_P(RtuClientOnPty, AProbeAnswerReadInAnotherHandsWaitSettlesWhatItsHandOwes) {
    // Hands 7E and 7F answer a probe of slave 0 under their own ids, 7F
    // later: the probe takes 7E's answer, and 7F's comes while the client
    // waits on 7E (the hand takes 7E's next request in only once its own
    // answer to the probe is out). Read there, it settles what 7F owes the
    // probe: the next request to 7F goes out at once instead of waiting out
    // the probe's window (300 ms), and gets its own reply.
    hand.set_slaves({0x7E, 0x7F});
    hand.set_broadcast_policy(sim::BroadcastPolicy::OwnId);
    for (uint8_t id : {0x7E, 0x7F}) {
        hand.set_holding(id, 108, id);
        hand.set_holding(id, 109, static_cast<uint16_t>(0x100 + id));
    }
    // What becomes of the first read of 7E after the probe.
    enum class First { Answered, GivenUpThenAwaited, Lost };
    struct Case {
        const char* what;
        std::chrono::milliseconds answer_7f;  // after the probe
        std::chrono::milliseconds pause;      // before the first read of 7E
        First first;
    };
    const Case cases[] = {
        {"during the request to 7E", 40ms, 0ms, First::Answered},
        {"before the request to 7E went out", 20ms, 80ms, First::Answered},
        {"during a request to 7E that missed its reply", 40ms, 0ms, First::Lost},
        {"during the wait for 7E's late reply", 150ms, 0ms, First::GivenUpThenAwaited},
    };
    for (const auto& c : cases) {
        hand.set_broadcast_answers({{0x7E, 0ms}, {0x7F, c.answer_7f}});
        client->set_slave(0);
        auto probe = attempt(client->read_holding_registers(108, 1), kAnswered);
        ASSERT_TRUE(probe.has_value() && *probe) << c.what;
        EXPECT_THAT(**probe, ElementsAre(0x7E)) << c.what;
        client->set_slave(0x7E);
        EXPECT_FALSE(client->guard_needed()) << c.what << ": 7E answered the probe";
        std::this_thread::sleep_for(c.pause);
        if (c.first == First::Answered) {
            auto read_7e = attempt(client->read_holding_registers(109, 1), kAnswered);
            ASSERT_TRUE(read_7e.has_value() && *read_7e) << c.what;
            EXPECT_THAT(**read_7e, ElementsAre(0x17E)) << c.what;
        } else {
            if (c.first == First::Lost) hand.inject({sim::FaultKind::NoReply});
            const auto deadline = c.first == First::Lost ? 100ms : 20ms;
            EXPECT_FALSE(attempt(client->read_holding_registers(109, 1), deadline).has_value())
                << c.what;
            EXPECT_TRUE(client->guard_needed()) << c.what;
        }
        if (c.first == First::GivenUpThenAwaited) {
            auto read_7e = guarded(ReadHoldingRegisters{109, 1});
            ASSERT_TRUE(read_7e.has_value() && *read_7e) << c.what;
            EXPECT_THAT(**read_7e, ElementsAre(0x17E)) << c.what;
        }
        client->set_slave(0x7F);
        EXPECT_FALSE(client->guard_needed())
            << c.what << ": 7F's answer to the probe came, yet its next request waits";
        const auto sent = std::chrono::steady_clock::now();
        auto read_7f = guarded(ReadHoldingRegisters{109, 1});
        const auto took = std::chrono::steady_clock::now() - sent;
        ASSERT_TRUE(read_7f.has_value() && *read_7f) << c.what;
        EXPECT_THAT(**read_7f, ElementsAre(0x17F)) << c.what;
        EXPECT_LT(took, 150ms)
            << c.what << ": " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms";
        // Whatever is left of the windows passes before the next case.
        client->set_slave(0);
        run(client->guard());
    }
}

TEST_P(RtuClientOnPty, NoReplyTimesOutAndLeavesNothingPending) {
    hand.inject({sim::FaultKind::NoReply});
    EXPECT_FALSE(attempt(client->write_single_register(1, 2)).has_value());
    auto next = attempt(client->write_single_register(1, 3), kAnswered);
    ASSERT_TRUE(next.has_value() && *next);
    EXPECT_EQ(hand.holding(1, 1), 3);
}

TEST_P(RtuClientOnPty, DisconnectClosesThePortOnce) {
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
