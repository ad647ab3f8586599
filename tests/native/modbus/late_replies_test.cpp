#include "modbus/late_replies.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace std::chrono_literals;

namespace talu7 {
namespace {

using Clock = std::chrono::steady_clock;
using Frame = std::vector<uint8_t>;

const ModbusRequest kRead4 = ReadInputRegisters{3050, 4};
const ModbusRequest kRead6 = ReadInputRegisters{3060, 6};
const ModbusRequest kBlock = WriteMultipleRegisters{1100, {1, 2}};

// A reply of `hand` to a read of `count` registers (the CRC is not looked at).
Frame read_reply(uint8_t hand, uint8_t count) {
    Frame f(5 + 2 * size_t{count}, 0);
    f[0] = hand;
    f[1] = 0x04;
    f[2] = static_cast<uint8_t>(2 * count);
    return f;
}

// The echo of `hand` to a block write.
Frame block_echo(uint8_t hand, uint16_t address, uint16_t quantity) {
    return {hand,
            0x10,
            static_cast<uint8_t>(address >> 8),
            static_cast<uint8_t>(address),
            static_cast<uint8_t>(quantity >> 8),
            static_cast<uint8_t>(quantity),
            0,
            0};
}

LateReply entry(const ModbusRequest& request, uint8_t slave, Clock::duration left = 1h) {
    return {request, slave, Clock::now() + left};
}

// Which entries a request waits for: a hand's own, and every probe it has not
// answered; a probe waits for all; a streamed block goes out past echoes of
// its own shape only.
TEST(LateReplies, ARequestWaitsForItsHandsRepliesAndTheProbesItOwes) {
    LateReplies ledger;
    ledger.record(entry(kRead4, 1));
    ledger.record(entry(kBlock, 2));
    ledger.record(entry(kRead4, 0)).answered_under(3);
    const ModbusRequest same_block = WriteMultipleRegisters{1100, {7, 8}};
    const ModbusRequest other_block = WriteMultipleRegisters{1102, {7, 8}};
    struct Case {
        const char* name;
        uint8_t next;
        const ModbusRequest* streamed;
        size_t owed;
        bool waits;
    };
    const Case cases[] = {
        {"a hand with a late reply and a probe", 1, nullptr, 2, true},
        {"a hand that answered the probe", 3, nullptr, 0, false},
        {"a hand that owes only the probe", 4, nullptr, 1, true},
        {"a probe", 0, nullptr, 3, true},
        {"a streamed block past its own echo", 2, &same_block, 2, true},
        {"a streamed block of other registers", 2, &other_block, 2, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ledger.owed_by(c.next), c.owed) << c.name;
        EXPECT_EQ(ledger.must_wait(c.next, c.streamed), c.waits) << c.name;
    }
    // Past its own echo only, a streamed block does not wait: hand 2 with
    // the probe settled.
    LateReplies streams;
    streams.record(entry(kBlock, 2));
    EXPECT_FALSE(streams.must_wait(2, &same_block));
    EXPECT_TRUE(streams.must_wait(2, &other_block));
    EXPECT_TRUE(streams.must_wait(2));
    EXPECT_EQ(ledger.size(), 3u);  // asking settles nothing
}

// A hand's answer under its own id seen anywhere settles what it owes a probe
// only when the probe is the first thing it owes and the answer has the
// probe's shape; an answer under id 0 names no hand.
TEST(LateReplies, AnOwnIdAnswerSettlesAProbeWhenItIsTheFirstThingTheHandOwes) {
    struct Case {
        const char* name;
        uint8_t by;
        Frame frame;
        bool settles;
    };
    const Case cases[] = {
        {"another hand's answer", 6, read_reply(6, 4), true},
        {"the answer of a hand that owes an earlier read", 5, read_reply(5, 4), false},
        {"an answer under id 0", 0, read_reply(0, 4), false},
        {"an answer of another shape", 6, read_reply(6, 6), false},
        {"a refusal", 6, Frame{6, 0x84, 0x02, 0, 0}, true},
    };
    for (const auto& c : cases) {
        LateReplies ledger;
        ledger.record(entry(kRead4, 5));
        ledger.record(entry(kRead4, 0));
        EXPECT_EQ(ledger.probe_answered(c.by, c.frame), c.settles) << c.name;
        EXPECT_EQ(ledger.must_wait(6), !(c.settles && c.by == 6)) << c.name;
        EXPECT_TRUE(ledger.must_wait(7)) << c.name;  // another hand still owes it
        EXPECT_EQ(ledger.size(), 2u) << c.name;      // the probe stays for the others
    }
}

// In a wait before a request to hand 4, a probe is settled for hand 4 by its
// own answer only; other hands' answers are counted (before and after), and
// the probe goes back for the hands that have not answered.
TEST(LateReplies, AWaitSettlesAProbeForTheWaitingHandByItsOwnAnswer) {
    LateReplies ledger;
    ledger.record(entry(kRead4, 0));
    ledger.record(entry(kRead4, 9));  // another hand's: not awaited
    {
        auto wait = ledger.take_awaited(4);
        EXPECT_EQ(wait.size(), 1u);
        EXPECT_EQ(ledger.size(), 1u);
        EXPECT_NE(wait.settled_by(6, read_reply(6, 4)), nullptr);
        EXPECT_FALSE(wait.done());
        EXPECT_EQ(wait.settled_by(4, read_reply(4, 6)), nullptr);  // not its shape
        EXPECT_FALSE(wait.done());
        EXPECT_NE(wait.settled_by(4, read_reply(4, 4)), nullptr);
        EXPECT_TRUE(wait.done());
        // Once the wait is done with it, other hands' answers still count.
        EXPECT_NE(wait.settled_by(7, read_reply(7, 4)), nullptr);
        EXPECT_TRUE(wait.done());
    }
    EXPECT_EQ(ledger.size(), 2u);
    for (const uint8_t hand : {4, 6, 7}) EXPECT_FALSE(ledger.must_wait(hand)) << int{hand};
    EXPECT_TRUE(ledger.must_wait(8));
}

// A hand answers in order: its answer to an earlier request pushes the
// windows of the later replies it owes, both in a wait (which then lasts to
// the new end) and where the ledger hears of it otherwise. Other hands'
// windows stay.
TEST(LateReplies, AHandsAnswerPushesTheWindowsOfItsLaterReplies) {
    const auto pushed = kRtuAttemptDeadline + kRtuLateReplyWindow;
    {
        LateReplies ledger;
        ledger.record(entry(kRead4, 1, 250ms));
        ledger.record(entry(kRead6, 1, 250ms));
        ledger.record(entry(kRead4, 1, 250ms));
        auto wait = ledger.take_awaited(1);
        const auto first_end = wait.until();
        const auto before = Clock::now();
        EXPECT_EQ(wait.settled_by(2, read_reply(2, 4)), nullptr);  // another hand's
        EXPECT_EQ(wait.until(), first_end);
        const LateReply* settled = wait.settled_by(1, read_reply(1, 4));
        ASSERT_NE(settled, nullptr);
        EXPECT_TRUE(std::holds_alternative<ReadInputRegisters>(settled->request));
        EXPECT_GE(wait.until(), before + pushed);
        ASSERT_NE(wait.front(), nullptr);
        EXPECT_EQ(std::get<ReadInputRegisters>(wait.front()->request).count, 6);
        // The rest in order; nothing more is awaited, and a copy settles nothing.
        const auto second_end = wait.until();
        EXPECT_NE(wait.settled_by(1, read_reply(1, 6)), nullptr);
        EXPECT_NE(wait.settled_by(1, read_reply(1, 4)), nullptr);
        EXPECT_TRUE(wait.done());
        EXPECT_EQ(wait.settled_by(1, read_reply(1, 4)), nullptr);
        EXPECT_LT(wait.until() - second_end, 100ms);
    }
    {
        // The earliest of a stream's echoes came while a block went out past
        // them; the windows already over are opened again from now.
        LateReplies ledger;
        ledger.record({kBlock, 1, Clock::now() - 1s});
        ledger.record({kBlock, 1, Clock::now() - 1s});
        ledger.record({kBlock, 2, Clock::now() - 1s});
        const auto before = Clock::now();
        ledger.earliest_answered(1);
        ASSERT_EQ(ledger.size(), 2u);
        EXPECT_EQ(ledger.entries()[0].slave, 1);
        EXPECT_GE(ledger.entries()[0].until, before + pushed);
        EXPECT_LT(ledger.entries()[1].until, before);
    }
    {
        // A probe answer seen anywhere pushes what the hand owes after it.
        LateReplies ledger;
        ledger.record(entry(kRead4, 0));
        ledger.record({kRead6, 6, Clock::now() - 1s});
        const auto before = Clock::now();
        ASSERT_TRUE(ledger.probe_answered(6, read_reply(6, 4)));
        EXPECT_GE(ledger.entries()[1].until, before + pushed);
    }
}

// What can no longer come is forgotten: before a request, and when a wait
// puts back what it did not see; a wait cut short keeps the last reply it
// saw only while a copy of it may follow.
TEST(LateReplies, ExpiredRepliesAreForgottenAndACutWaitKeepsWhatMayStillCome) {
    LateReplies ledger;
    ledger.record({kRead4, 1, Clock::now() - 1ms});
    EXPECT_FALSE(ledger.must_wait(1));
    EXPECT_TRUE(ledger.empty());

    ledger.record({kRead4, 1, Clock::now() - 1ms});
    ledger.record(entry(kRead6, 1));
    {
        auto wait = ledger.take_awaited(1);
        EXPECT_EQ(wait.size(), 1u);  // the expired one is gone
    }
    EXPECT_EQ(ledger.size(), 1u);  // the one not seen is back

    struct Case {
        const char* name;
        std::optional<Clock::time_point> quiet_until;
        size_t kept;
    };
    const Case cases[] = {
        {"cut after the line went quiet long ago", Clock::now() - 1ms, 0},
        {"cut while a copy may still come", Clock::now() + 1h, 1},
        {"cut before any byte came", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        LateReplies cut;
        cut.record(entry(kRead4, 1));
        {
            auto wait = cut.take_awaited(1);
            ASSERT_NE(wait.settled_by(1, read_reply(1, 4)), nullptr);
            wait.cut_short(c.quiet_until);
        }
        EXPECT_EQ(cut.size(), c.kept) << c.name;
        if (c.kept != 0) {
            EXPECT_LE(cut.entries()[0].until, *c.quiet_until) << c.name;
        }
    }
    ledger.clear();
    EXPECT_FALSE(ledger.must_wait(0));
}

// A late refusal of a block whose call never heard of it is named in a record;
// a late echo of the same block settles it quietly.
TEST(LateReplies, ABlockWriteIsSettledByItsEchoOrItsRefusal) {
    LateReplies ledger;
    auto& block = ledger.record(entry(kBlock, 1));
    block.refusal_unheard = true;
    auto wait = ledger.take_awaited(1);
    EXPECT_EQ(wait.settled_by(1, block_echo(1, 1102, 2)), nullptr);  // other registers
    EXPECT_NE(wait.settled_by(1, Frame{1, 0x90, 0x04, 0, 0}), nullptr);
    EXPECT_TRUE(wait.done());
}

}  // namespace
}  // namespace talu7
