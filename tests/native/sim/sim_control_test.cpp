/*
 * Feeds text control lines to the simulator and checks both the answer and the effect on the hand.
 * execute() returns "ok", with data where there is some, or "error: " and a reason; the effect is
 * then seen through register reads, whole Modbus frames or the request log. Faults, models and
 * register values stay in the hand between lines, so a test has to use up or clear what it sets
 * before the next step. The help text is checked against the parser as well.
 */
#include "sim/sim_control.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "modbus/rtu_frame.hpp"

namespace talu7::sim {
namespace {

// Reads from slave 1 and keeps the values only. Tests that care about a refusal call
// read_registers directly. Each call also counts as traffic on the hand, which the read-count test
// relies on.
std::vector<uint16_t> read(SimHand& hand, bool holding, uint16_t address, uint16_t count) {
    return hand.read_registers(1, holding, address, count).values;
}

TEST(SimControl, RegisterCommandsSetInputHoldingAndTextRegisters) {
    SimHand hand({1});
    SimControl control(hand);
    EXPECT_EQ(control.execute("input 1 3030 1 2 65535"), "ok");
    EXPECT_EQ(control.execute("holding 1 135 2"), "ok");
    EXPECT_EQ(control.execute("input-text 1 3050 DN QB"), "ok");
    EXPECT_EQ(read(hand, false, 3030, 3), (std::vector<uint16_t>{1, 2, 65535}));
    EXPECT_EQ(read(hand, true, 135, 1), std::vector<uint16_t>{2});
    // Text is packed two characters to a register, high byte first, and the space belongs to the
    // text: "DN" is 0x444E, " Q" is 0x2051, and the odd "B" is padded with zero to 0x4200.
    EXPECT_EQ(read(hand, false, 3050, 3), (std::vector<uint16_t>{0x444E, 0x2051, 0x4200}));
    EXPECT_EQ(control.execute("input-text 1 3050"), "ok");  // an empty text clears
    EXPECT_EQ(read(hand, false, 3050, 1), std::vector<uint16_t>{0});
}

TEST(SimControl, FaultsAndTheUpdateModelAttachToTheHand) {
    SimHand hand({1});
    SimControl control(hand);
    EXPECT_EQ(control.execute("fault exception code=2 times=1"), "ok");
    auto frame = encode_rtu_request(ReadHoldingRegisters{0, 1}, 1);
    ASSERT_TRUE(frame);
    const SimReply refused = hand.handle_frame(*frame);
    ASSERT_GE(refused.bytes.size(), 3u);
    // An exception reply repeats the function code with its top bit set, so 0x03 becomes 0x83, and
    // the next byte is the exception code.
    EXPECT_EQ(refused.bytes[1], 0x83);
    EXPECT_EQ(refused.bytes[2], 2);
    EXPECT_EQ(hand.handle_frame(*frame).bytes[1], 0x03) << "the fault applied once";

    EXPECT_EQ(control.execute("fault no-reply times=-1"), "ok");
    EXPECT_TRUE(hand.handle_frame(*frame).bytes.empty());
    EXPECT_TRUE(hand.handle_frame(*frame).bytes.empty()) << "-1: every request";
    // A fault with times=-1 does not run out, so without this the replies below would stay empty.
    hand.clear_faults();

    // The reply to this read is 7 bytes long.
    EXPECT_EQ(control.execute("fault short-frame truncate=0"), "ok");
    // Half of 7 rounds down to 3. No times option is given here, and the fault still ends after
    // one request: the next reply is 7 + 2 junk bytes = 9, with no cut.
    EXPECT_EQ(hand.handle_frame(*frame).bytes.size(), 3u) << "cut in half";
    EXPECT_EQ(control.execute("fault junk-before junk=2"), "ok");
    EXPECT_EQ(hand.handle_frame(*frame).bytes.size(), 9u);
    EXPECT_EQ(control.execute("fault duplicate-reply"), "ok");
    const SimReply twice = hand.handle_frame(*frame);
    EXPECT_EQ(twice.bytes.size(), 14u);
    EXPECT_EQ(control.execute("fault late-reply delay_ms=130 next=1"), "ok");
    const SimReply late = hand.handle_frame(*frame);
    // The delay is handed back as part of the reply, for the caller to apply.
    EXPECT_EQ(late.delay, std::chrono::milliseconds(130));
    EXPECT_TRUE(late.release_on_next_request);
    EXPECT_EQ(control.execute("fault junk-before junk=0"), "error: bad value for junk: 0");

    EXPECT_EQ(control.execute("dfu 1 ready_after_polls=0 init_status=11"), "ok");
    hand.write_registers(1, 500, std::vector<uint16_t>{1});
    // With no polls to wait for, the first read after the start already shows the chosen status.
    EXPECT_EQ(read(hand, true, 501, 1), std::vector<uint16_t>{11});
    EXPECT_EQ(control.execute("dfu 1"), "error: the update model is already attached");
}

TEST(SimControl, ReadsAreCountedPerFirstRegisterWithTheirTimes) {
    SimHand hand({1});
    SimControl control(hand);
    const auto before = std::chrono::steady_clock::now();
    read(hand, false, 2030, 111);
    read(hand, false, 2030, 111);
    read(hand, true, 4023, 1);
    // The answer is "ok", the count and then the times in microseconds. The two reads starting at
    // 2030 are counted together, and the one at 4023 has its own count.
    std::istringstream answer(control.execute("reads 1 2030"));
    std::string ok;
    uint64_t count = 0;
    int64_t first_us = 0;
    answer >> ok >> count >> first_us;
    EXPECT_EQ(ok, "ok");
    EXPECT_EQ(count, 2u);
    // Both sides use the steady clock in whole microseconds, so the first read can't come out
    // earlier than the time taken before it.
    EXPECT_GE(
        first_us,
        std::chrono::duration_cast<std::chrono::microseconds>(before.time_since_epoch()).count());
    // Only the start is compared, because the time that follows differs from run to run.
    EXPECT_EQ(control.execute("reads 1 4023").substr(0, 4), "ok 1");
    EXPECT_EQ(control.execute("clear-reads"), "ok");
    EXPECT_EQ(control.execute("reads 1 2030"), "ok 0");
    EXPECT_EQ(control.execute("read-latency 0"), "ok");
    EXPECT_EQ(control.execute("reads 1"), "error: usage: reads SLAVE ADDR");
    EXPECT_EQ(control.execute("read-latency -1"), "error: usage: read-latency MICROSECONDS");
}

TEST(SimControl, ObstacleAndStallCommandsDriveTheJointsOfTheHand) {
    SimHand hand({1});
    SimControl control(hand);
    EXPECT_EQ(control.execute("obstacle 1 9 20"), "ok");
    EXPECT_EQ(control.execute("stall 1 3 1"), "ok");
    // Targets are in hundredths of a degree: 6000 asks for 60, but the obstacle at 20 stops the
    // joint at 2000.
    hand.write_registers(1, 1050, std::vector<uint16_t>{9, 100, 10, 6000, 0, 0});  // joint 9 to 60
    EXPECT_EQ(read(hand, false, 2060 + 9, 1), std::vector<uint16_t>{2000});  // held at the wall
    EXPECT_EQ(read(hand, false, 2120 + 3, 1), std::vector<uint16_t>{0x100});
    EXPECT_EQ(control.execute("stall 1 3 0"), "ok");
    EXPECT_EQ(read(hand, false, 2120 + 3, 1), std::vector<uint16_t>{0});
}

TEST(SimControl, JointsFollowTheirCommandsUnlessMotionIsOff) {
    SimHand hand({1});
    SimControl control(hand);
    hand.set_input(1, 2060 + 4, 500);
    hand.write_registers(1, 1050, std::vector<uint16_t>{5, 100, 10, 3000, 0, 0});  // joint 5 to 30
    // Joint 4 keeps the value put into its register from outside, while joint 5 goes to its
    // target.
    EXPECT_EQ(read(hand, false, 2060 + 4, 2), (std::vector<uint16_t>{500, 3000}));
    EXPECT_EQ(control.execute("motion off"), "ok");
    hand.set_input(1, 2060 + 4, 700);  // registers set from outside stay as set
    hand.write_registers(1, 1050, std::vector<uint16_t>{5, 100, 10, 6000, 0, 0});
    // With motion off the command to 6000 has no effect, so joint 5 stays at 3000.
    EXPECT_EQ(read(hand, false, 2060 + 4, 2), (std::vector<uint16_t>{700, 3000}));
    EXPECT_EQ(control.execute("motion on"), "ok");  // from the registers as they are now
    hand.write_registers(1, 1050, std::vector<uint16_t>{5, 100, 10, 1000, 0, 0});
    // Joint 4 stays at 700 and does not jump back to the 500 it had before motion was switched
    // off.
    EXPECT_EQ(read(hand, false, 2060 + 4, 2), (std::vector<uint16_t>{700, 1000}));
}

TEST(SimControl, BadCommandsAreAnsweredWithTheReason) {
    SimHand hand({1});
    SimControl control(hand);
    // Answers are compared whole, so a change of wording shows up here. Many values sit just past
    // a limit: slave 248 when Modbus ends at 247, 65536 for a 16-bit register, 256 for a byte,
    // 4294967296 for 32 bits, and joint 21 when the last is 20. Two values from address 65535
    // would run past the last register. The empty line ends in a space, as the empty command word
    // is appended to the message.
    const std::pair<const char*, const char*> cases[] = {
        {"", "error: unknown command "},
        {"jump 1", "error: unknown command jump"},
        {"input 1 3030", "error: usage: input SLAVE ADDR VALUE..."},
        {"input 248 0 1", "error: bad slave or address"},
        {"holding 1 0 65536", "error: bad value 65536"},
        {"holding 1 65535 1 2", "error: registers beyond 65535"},
        {"dfu 1 speed=3", "error: unknown dfu knob speed"},
        {"dfu 1 fail_packet", "error: bad knob fail_packet"},
        {"fault meteor", "error: unknown fault meteor"},
        {"fault no-reply when=3", "error: unknown option when"},
        {"fault exception code=256", "error: bad value for code: 256"},
        {"fault late-reply delay_ms=-5", "error: bad value for delay_ms: -5"},
        {"fault no-reply times=-2", "error: bad value for times: -2"},
        {"dfu 1 error_status=65536", "error: bad value for error_status: 65536"},
        {"dfu 1 ready_after_polls=4294967296",
         "error: bad value for ready_after_polls: 4294967296"},
        {"dfu 1 fail_packet=-1", "error: bad value for fail_packet: -1"},
        {"obstacle 1 21 20", "error: usage: obstacle SLAVE JOINT DEGREES"},
        {"obstacle 1 9 nan", "error: usage: obstacle SLAVE JOINT DEGREES"},
        {"stall 1 3 2", "error: usage: stall SLAVE JOINT 0|1"},
        {"stall 248 3 1", "error: usage: stall SLAVE JOINT 0|1"},
        {"motion", "error: usage: motion on|off"},
        {"motion still", "error: usage: motion on|off"},
    };
    for (const auto& [line, answer] : cases) EXPECT_EQ(control.execute(line), answer) << line;
    // After all those errors the same control object must still take a good line.
    EXPECT_EQ(control.execute("ping"), "ok");
}

// The help is made from the table the parser takes its command words from:
// each form is listed with what it does, each command word is taken (its
// answer may be a usage error, never "unknown command"), and no other word is.
TEST(SimControl, TheHelpListsEveryControlLineTheParserTakesAndNoOther) {
    SimHand hand({1, 2});
    SimControl control(hand);
    const std::string help = control_help();
    std::set<std::string> words;
    for (const ControlLine& line : control_lines()) {
        const std::string word(command_word(line));
        words.insert(word);
        // The newlines around the form tie it to a full line of its own, so a form that is only
        // part of a longer one does not pass.
        EXPECT_NE(help.find("\n  " + std::string(line.form) + "\n      " + std::string(line.what)),
                  std::string::npos)
            << line.form;
        EXPECT_EQ(control.execute(word).rfind("error: unknown command", 0), std::string::npos)
            << word;
    }
    // Near misses of real words: longer, spelled with an underscore, or in capitals. Command words
    // have to match exactly.
    for (const char* other : {"help", "request", "faults", "dfu-model", "line_rate", "PING"}) {
        EXPECT_EQ(control.execute(other), std::string("error: unknown command ") + other);
    }
    // The lines a program under test needs first, with their forms.
    for (const char* form : {"\n  dfu SLAVE [KNOB=VALUE...]\n", "\n  line-rate BPS [garbage]\n",
                             "\n  requests\n", "\n  fault KIND [times=N]", "\n  clear-faults\n"}) {
        EXPECT_NE(help.find(form), std::string::npos) << form;
    }
    // The words are in a set, so several forms of one command count once.
    EXPECT_GE(words.size(), 22u);
    // Every fault kind the parser takes is listed, and every update knob
    // listed is taken.
    const auto kinds_at = help.find("\nfault KIND: ");
    ASSERT_NE(kinds_at, std::string::npos);
    // The heading itself begins with a newline, so the search for the end of the line starts one
    // character later.
    const std::string kinds = help.substr(kinds_at, help.find('\n', kinds_at + 1) - kinds_at);
    for (const std::string& kind : fault_kind_names()) {
        EXPECT_NE(kinds.find(" " + kind), std::string::npos) << kind;
        EXPECT_EQ(control.execute("fault " + kind + " times=0"), "ok") << kind;
    }
    // An exact count, so adding or removing a fault kind means updating this number too.
    EXPECT_EQ(fault_kind_names().size(), 13u);
    const auto knobs_at = help.find("\ndfu KNOB: ");
    ASSERT_NE(knobs_at, std::string::npos);
    // The 11 skips the heading, which is that many characters long with its leading newline, and
    // leaves just the list of knobs.
    std::istringstream knobs(
        help.substr(knobs_at + 11, help.find('\n', knobs_at + 1) - knobs_at - 11));
    // Every knob gets a slave of its own, as a second update model on the same slave would be
    // refused. The 16 knobs use slaves 10 to 25.
    int slave = 10;
    int listed = 0;
    for (std::string knob; std::getline(knobs, knob, ',');) {
        // The names are split at commas, which leaves a space before all but the first.
        if (knob.front() == ' ') knob.erase(0, 1);
        EXPECT_EQ(control.execute("dfu " + std::to_string(slave++) + " " + knob + "=0"), "ok")
            << knob;
        ++listed;
    }
    EXPECT_EQ(listed, 16);
}

TEST(SimControl, TouchCommandsLoadTheBlocksFailModuleReadsAndTheRequestLogShowsTraffic) {
    SimHand hand({1});
    SimControl control(hand);
    EXPECT_EQ(control.execute("touch pressure 1 1"), "ok");
    EXPECT_EQ(read(hand, true, 135, 1), std::vector<uint16_t>{1}) << "the pressure vendor";
    EXPECT_EQ(control.execute("touch matrix 1 counts=0,1,2,3,4,5,6,7,8,9,61 mask=5 busy_reads=0"),
              "ok");
    EXPECT_EQ(read(hand, true, 135, 1), std::vector<uint16_t>{2}) << "the matrix vendor";
    EXPECT_EQ(read(hand, true, 4023, 1), std::vector<uint16_t>{1});
    EXPECT_EQ(read(hand, true, 5191, 11),
              (std::vector<uint16_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 61}));
    // The mask 5 is binary 101, so the first and third registers read 1 and the second reads 0.
    EXPECT_EQ(read(hand, true, 5900, 3), (std::vector<uint16_t>{1, 0, 1}));

    EXPECT_EQ(control.execute("touch fail-module 1 3 times=1"), "ok");
    EXPECT_EQ(hand.read_registers(1, false, 4350, 21).exception, uint8_t{4});
    EXPECT_FALSE(hand.read_registers(1, false, 4350, 21).exception) << "failed once";
    // Unlike times=1 above, this failure does not wear off, so three reads in a row are refused.
    // The neighbouring slot shows that only the named module is hit.
    EXPECT_EQ(control.execute("touch fail-module 1 2 times=-1"), "ok");
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(hand.read_registers(1, true, 5360, 76).exception, uint8_t{4}) << "slot of 2";
    }
    EXPECT_FALSE(hand.read_registers(1, true, 5300, 60).exception) << "slot of 1 is fine";

    // Loading again fills the blocks with fresh values, so the zeros seen below come from the
    // clear commands. A 1 written to 4012 + 5 clears module 5 alone, and a 1 written to 4011
    // clears all modules.
    EXPECT_EQ(control.execute("touch pressure 1 1 zero-on-clear"), "ok");
    (void)hand.write_registers(1, 4012 + 5, std::vector<uint16_t>{1});
    EXPECT_EQ(read(hand, false, 4460, 21), std::vector<uint16_t>(21, 0)) << "module 5 zeroed";
    EXPECT_NE(read(hand, false, 4500, 1), std::vector<uint16_t>{0}) << "module 6 kept";
    (void)hand.write_registers(1, 4011, std::vector<uint16_t>{1});
    EXPECT_EQ(read(hand, false, 4500, 52), std::vector<uint16_t>(52, 0)) << "all zeroed";

    EXPECT_EQ(control.execute("clear-requests"), "ok");
    (void)hand.read_registers(1, true, 5191, 11);
    (void)hand.write_registers(1, 4000, std::vector<uint16_t>{1, 0});
    // Each entry is function, slave, address and register count, with the written values added for
    // a write. The log is cleared first because the reads and writes above are in it too.
    EXPECT_EQ(control.execute("requests"), "ok 3:1:5191:11 16:1:4000:2:1,0");

    for (const char* bad :
         {"touch", "touch pressure 248", "touch matrix 1 counts=1,2", "touch matrix 1 mask=x",
          "touch fail-module 1 11", "touch fail-module 1 1 times=-2", "touch tare 1"}) {
        // Searching from position 0 only makes this a test of how the answer begins. The lines
        // cover a missing or unknown subcommand, a slave or module out of range, 2 counts where 11
        // are needed, and bad option values.
        EXPECT_EQ(control.execute(bad).rfind("error: ", 0), 0u) << bad;
    }
}

}  // namespace
}  // namespace talu7::sim
