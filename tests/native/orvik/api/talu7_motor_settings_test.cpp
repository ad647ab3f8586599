// The hand's settings as native device operations, against the simulated
// hand on a pseudo-terminal (the Modbus RTU link of a real port): per row,
// the request the hand received, the register it holds or the value read
// back, and how many requests a silent hand gets before the call fails (the
// row's retry policy) with what message.
#include "orvik/api/talu7_motor_settings.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pty_hand_fixture.hpp"

using namespace std::chrono_literals;

namespace talu7 {
namespace {

// The tables' calls run on the fixture from outside it.
class MotorSettingsOnPty : public test::PtyHandFixture {
  public:
    using PtyHandFixture::ctx;
    using PtyHandFixture::run;
};
using Fixture = MotorSettingsOnPty;
using Write = Result<void>;
using Values = std::vector<uint16_t>;

// Device operations, register checks and expected error texts all use this one address, so they
// have to change together.
constexpr uint8_t kSlave = 1;

// --- how results read in the tables ---------------------------------------------------------

std::string shown(bool v) {
    // As a non-template this is preferred over the arithmetic template below, which would also
    // accept bool.
    return v ? "true" : "false";
}
// Numbers print in their shortest form, so a float of 65535 reads "65535" and an 8-bit id prints
// as a number, not a character.
template <class T>
requires std::is_arithmetic_v<T> std::string shown(T v) {
    return fmt::format("{}", v);
}
// The quotes make leading or trailing blanks and leftover padding visible in a mismatch.
std::string shown(const std::string& v) {
    return '"' + v + '"';
}
// Prints the enum's own value, not the register code. The two differ: code 4 is read back as
// "Baudrate 5".
std::string shown(Baudrate v) {
    return fmt::format("Baudrate {}", static_cast<int>(v));
}
std::string shown(BaudrateCAN v) {
    return fmt::format("BaudrateCAN {}", static_cast<int>(v));
}
std::string shown(const std::vector<float>& v) {
    return fmt::format("{}", v);
}
// Used for the speed limits: the list of minimums, then the list of maximums.
std::string shown(const std::pair<std::vector<float>, std::vector<float>>& v) {
    return fmt::format("{} {}", v.first, v.second);
}
std::string shown(const Talu7SystemStatus& s) {
    return fmt::format("state {} error {} {} mA {} V {} W {} C", s.system_state, s.error_code,
                       s.current_ma, s.voltage_v, s.power_w, s.temperature_c);
}
// Turns success and failure into one string, so a table row can expect a value or an error through
// the same comparison.
template <class T>
std::string shown(const Result<T>& r) {
    if (!r) return "error: " + r.error().message();
    // Result<void> has no value to dereference, so that branch must be dropped at compile time.
    if constexpr (std::is_void_v<T>) {
        return "ok";
    } else {
        return shown(*r);
    }
}

// One request as the hand took it.
struct Request {
    uint8_t function;
    uint16_t address;
    Values values;  // written values; for a read, {count}
};

// Reduces the simulator's log to the fields the tables compare, keeping the order in which the
// hand took the requests.
std::vector<Request> taken(const sim::SimHand& hand) {
    std::vector<Request> out;
    for (const auto& r : hand.requests()) {
        // Functions 6 and 16 write registers. Reads carry no values, so their register count
        // stands in and one matcher serves both.
        const bool write = r.function == 6 || r.function == 16;
        out.push_back({r.function, r.address, write ? r.values : Values{r.count}});
    }
    return out;
}

// What the link says of a request no reply answered, after one attempt or two.
std::string silent_error(const Request& r, size_t attempts) {
    // The text must match the link's wording exactly, including the register values, because the
    // tests compare whole messages.
    std::string label;
    switch (r.function) {
        case 3:
        case 4:
            label = fmt::format("slave[{}] {}(address: {}, count: {})", kSlave,
                                r.function == 3 ? "read_holding_registers" : "read_input_registers",
                                r.address, r.values[0]);
            break;
        case 6:
            label = fmt::format("slave[{}] write_single_register(address: {}, value: {})", kSlave,
                                r.address, r.values[0]);
            break;
        // Function 16 lands here, the one block write used in the tables.
        default:
            label = fmt::format("slave[{}] write_multiple_registers(address: {}, data: [{}])",
                                kSlave, r.address, fmt::join(r.values, ", "));
    }
    // Only two outcomes are worded, one attempt or two, which are the counts used by the tables. A
    // policy with more attempts would need the real number here.
    return attempts == 1 ? label + " failed" : fmt::format("{} failed after {} attempts", label, 2);
}

// Values are compared as whole vectors, so callers pass a Values even for a single register. A
// wrong count or an extra value fails the match.
MATCHER_P3(IsRequest, function, address, values, "") {
    return arg.function == function && arg.address == address && arg.values == values;
}

// Every request of the call goes unanswered; the faults end once the hand has
// taken the `attempts` requests the call is expected to make (or a few seconds
// passed). The call returns as soon as its last attempt times out, and a
// starved simulator thread may read that attempt from the line only later:
// ending the faults first would let it answer, into the next case.
template <class F>
auto on_silent_hand(sim::SimHand& hand, size_t attempts, F call) {
    // Callers check the number of requests afterwards, so those of earlier steps must not be
    // counted.
    hand.clear_requests();
    hand.inject({sim::FaultKind::NoReply, 4, 0ms, 1, -1});
    auto result = call();
    // The limit keeps a call that makes too few requests from hanging the test; the caller's count
    // check then reports the shortfall.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (hand.requests().size() < attempts && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(5ms);
    }
    hand.clear_faults();
    return result;
}

// --- writes -----------------------------------------------------------------------------------

struct WriteCase {
    const char* name;
    std::function<Write(Fixture&)> call;
    std::vector<Request> requests;  // in order
    // A call with two writes stops when the first fails, so the second never adds to this count.
    size_t silent_attempts;         // requests a silent hand gets (the first request's)
};

// __VA_OPT__ adds the comma only when there are extra arguments, so operations without any still
// compile. Commas inside a braced list split it into several macro arguments, but __VA_ARGS__
// joins them again unchanged.
#define T7_CALL(op, ...) \
    [](Fixture& f) { return f.run(op(f.ctx(), kSlave __VA_OPT__(, ) __VA_ARGS__)); }

// Offsets and speeds are stored in hundredths, cut towards zero: 2.1f gives 209 and -12.349 gives
// -1234, held as 65536 - 1234 = 64302. Currents are whole numbers, 800.9 becoming 800.
// Out-of-range values saturate at the signed 16-bit limits: speed -1000 would be -100000 and is
// sent as -32768, raw 32768. Per-joint registers are base plus joint, so joint 20 uses 221 for
// current and 320 and 341 for speed. Baud rates are sent as codes, not as Mbit/s.
const WriteCase kWrites[] = {
    {"factory_reset", T7_CALL(factory_reset), {{6, 103, {1}}}, 1},
    {"reboot", T7_CALL(reboot), {{6, 111, {1}}}, 1},
    {"manual_calibration", T7_CALL(manual_calibration), {{6, 113, {1}}}, 1},
    {"reset_finger_defaults", T7_CALL(reset_finger_defaults), {{6, 102, {1}}}, 1},
    {"set_current_position_as_zero", T7_CALL(set_current_position_as_zero), {{6, 81, {1}}}, 2},
    {"set_zero_position (two offsets)",
     T7_CALL(set_zero_position, std::vector<float>{1.5f, -2.25f}),
     {{16, 60, {150, 65311}}},
     2},
    {"set_zero_position (21 offsets)",
     T7_CALL(set_zero_position, std::vector<float>(21, 2.1f)),
     {{16, 60, Values(21, 209)}},
     2},
    {"set_rs485_baudrate 5 Mbit/s",
     T7_CALL(set_rs485_baudrate, Baudrate::Baud5Mbps),
     {{6, 109, {4}}},
     1},
    {"set_rs485_baudrate 3 Mbit/s",
     T7_CALL(set_rs485_baudrate, Baudrate::Baud3Mbps),
     {{6, 109, {2}}},
     1},
    {"set_canfd_baudrate 5 Mbit/s",
     T7_CALL(set_canfd_baudrate, BaudrateCAN::Baud5Mbps),
     {{6, 110, {3}}},
     1},
    {"set_canfd_baudrate 4 Mbit/s",
     T7_CALL(set_canfd_baudrate, BaudrateCAN::Baud4Mbps),
     {{6, 110, {2}}},
     1},
    {"set_device_slave_id", T7_CALL(set_device_slave_id, uint8_t{255}), {{6, 108, {255}}}, 1},
    {"set_global_protect_current",
     T7_CALL(set_global_protect_current, 800.9f),
     {{6, 200, {800}}},
     1},
    {"set_global_protect_current saturates",
     T7_CALL(set_global_protect_current, 40000.0f),
     {{6, 200, {32767}}},
     1},
    {"set_joint_protect_current joint 20",
     T7_CALL(set_joint_protect_current, 20, 500.0f),
     {{6, 221, {500}}},
     1},
    {"set_joint_speed_limits",
     T7_CALL(set_joint_speed_limits, 0, -1000.0f, 1000.0f),
     {{6, 300, {32768}}, {6, 321, {32767}}},
     1},
    {"set_joint_speed_limits joint 20",
     T7_CALL(set_joint_speed_limits, 20, -12.349f, 15.75f),
     {{6, 320, {64302}}, {6, 341, {1575}}},
     1},
};
#undef T7_CALL

// Runs each row twice, first on an answering hand and then on a silent one, so a row states both
// the registers and the retry policy.
TEST_F(MotorSettingsOnPty, EverySettingWriteSendsItsRegistersWithItsRetryPolicy) {
    for (const auto& c : kWrites) {
        // Names the row in a failure message, since all rows share the same assertions.
        SCOPED_TRACE(c.name);
        hand.clear_requests();
        const auto written = c.call(*this);
        ASSERT_TRUE(written.ok()) << written.error().message();
        std::vector<::testing::Matcher<Request>> expected;
        for (const auto& r : c.requests)
            expected.push_back(IsRequest(r.function, r.address, r.values));
        // Matches order and number as well as content, so an extra request or swapped minimum and
        // maximum writes fail.
        EXPECT_THAT(taken(hand), ::testing::ElementsAreArray(expected));
        // The hand holds what was written.
        for (const auto& r : c.requests) {
            // Value i of a block belongs at address + i; this confirms that the block landed in
            // consecutive registers.
            for (size_t i = 0; i < r.values.size(); ++i) {
                EXPECT_EQ(hand.holding(kSlave, static_cast<uint16_t>(r.address + i)), r.values[i]);
            }
        }

        const auto silent = on_silent_hand(hand, c.silent_attempts, [&] { return c.call(*this); });
        ASSERT_FALSE(silent.ok());
        // The error names the first request, also for the speed limits, which would go on to a
        // second write if the first were answered.
        EXPECT_EQ(silent.error().message(), silent_error(c.requests[0], c.silent_attempts));
        EXPECT_EQ(hand.requests().size(), c.silent_attempts);
    }
}

// --- switches ---------------------------------------------------------------------------------

struct SwitchCase {
    const char* name;
    uint16_t address;
    // Plain function pointers are enough because all switches have the same signatures; an
    // operation with other parameters cannot be listed here.
    asio::awaitable<Write> (*set)(DeviceContext&, uint8_t, bool);
    asio::awaitable<Result<bool>> (*get)(DeviceContext&, uint8_t);
};

const SwitchCase kSwitches[] = {
    {"teaching_mode", 118, set_teaching_mode, get_teaching_mode},
    {"touch_screen", 107, set_touch_screen, get_touch_screen},
    {"buzzer_switch", 105, set_buzzer_switch, get_buzzer_switch},
    {"vibration_switch", 106, set_vibration_switch, get_vibration_switch},
    {"software_e_stop", 119, set_software_e_stop, get_software_e_stop},
    {"use_broadcast_id", 120, set_use_broadcast_id, get_use_broadcast_id},
    {"auto_calibration", 112, set_auto_calibration, get_auto_calibration},
    {"auto_clear_motor_error", 131, set_auto_clear_motor_error, get_auto_clear_motor_error},
};

// Writes and reads back both states, then checks an unusual nonzero value, then counts the
// attempts on a silent hand.
TEST_F(MotorSettingsOnPty, EachSwitchWritesOneOrZeroOnceAndReadsAnyNonzeroValueAsOn) {
    for (const auto& c : kSwitches) {
        SCOPED_TRACE(c.name);
        // On comes before off, so the off pass has to clear a register that really holds 1 and
        // cannot pass on an untouched zero.
        for (bool on : {true, false}) {
            hand.clear_requests();
            ASSERT_TRUE(run(c.set(ctx(), kSlave, on)).ok());
            EXPECT_THAT(taken(hand),
                        ::testing::ElementsAre(IsRequest(6, c.address, Values{uint16_t{on}})));
            EXPECT_EQ(hand.holding(kSlave, c.address), on ? 1 : 0);
            hand.clear_requests();
            // Comparing the shown text makes a failed read appear as its error message instead of
            // dereferencing an empty result.
            EXPECT_EQ(shown(run(c.get(ctx(), kSlave))), shown(on));
            EXPECT_THAT(taken(hand), ::testing::ElementsAre(IsRequest(3, c.address, Values{1})));
        }
        // Only the top bit is set. A getter that compared with 1, or kept just the low byte, would
        // report off.
        hand.set_holding(kSlave, c.address, 0x8000);
        EXPECT_EQ(shown(run(c.get(ctx(), kSlave))), "true");

        // A switch write is tried once, while the read below is tried twice and puts "Failed, "
        // before the link's message.
        const auto set = on_silent_hand(hand, 1, [&] { return run(c.set(ctx(), kSlave, true)); });
        EXPECT_EQ(shown(set), "error: " + silent_error({6, c.address, {1}}, 1));
        EXPECT_EQ(hand.requests().size(), 1u);
        const auto get = on_silent_hand(hand, 2, [&] { return run(c.get(ctx(), kSlave)); });
        EXPECT_EQ(shown(get), "error: Failed, " + silent_error({3, c.address, {1}}, 2));
        EXPECT_EQ(hand.requests().size(), 2u);
    }
}

// --- reads ------------------------------------------------------------------------------------

struct ReadCase {
    const char* name;
    // Sets registers directly in the simulator, so the conversion is tested without relying on the
    // matching setter.
    std::function<void(sim::SimHand&)> preset;
    std::function<std::string(Fixture&)> read;
    std::string expected;
    std::vector<Request> requests;  // {function, address, {count}}, in order
    // The prefix "Failed, " is also followed by the link's words; other text is the complete
    // message.
    std::string silent;             // what the call says on a silent hand ("" : the link's words)
    size_t silent_attempts;
};

// Wraps the result in shown, so rows for different return types fit one std::function signature.
#define T7_READ(op) [](Fixture& f) { return shown(f.run(op(f.ctx(), kSlave))); }

// Holding registers are read with function 3 and input registers with function 4; a preset in the
// wrong bank would leave the getter reading something else.
void holding(sim::SimHand& h, uint16_t address, Values values) {
    h.set_holding(kSlave, address, values);
}
void input(sim::SimHand& h, uint16_t address, Values values) {
    h.set_input(kSlave, address, values);
}

// Several rows differ just in how raw bits are read: 65535 is 65535 as a protect current but -1 as
// the continuous current, and slave id 257, which is 0x0101, keeps its low byte 1. An unknown baud
// code is an error after a single request, because the hand did answer and there is nothing to
// retry.
const ReadCase kReads[] = {
    {"get_zero_position",
     [](auto& h) {
         // 65311 is -225 as a signed 16-bit number, so -2.25 degrees. The 19 joints that are not
         // set read as 0.
         holding(h, 60, {150, 65311});
     },
     T7_READ(get_zero_position),
     "[1.5, -2.25, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]",
     {{3, 60, {21}}},
     "",
     2},
    {"get_rs485_baudrate code 4",
     [](auto& h) { holding(h, 109, {4}); },
     T7_READ(get_rs485_baudrate),
     "Baudrate 5",
     {{3, 109, {1}}},
     "Failed, ",
     2},
    {"get_rs485_baudrate code 0",
     [](auto& h) { holding(h, 109, {0}); },
     T7_READ(get_rs485_baudrate),
     "Baudrate 1",
     {{3, 109, {1}}},
     "Failed, ",
     2},
    {"get_rs485_baudrate code 3",
     [](auto& h) { holding(h, 109, {3}); },
     T7_READ(get_rs485_baudrate),
     "error: Invalid RS485 baudrate register value: 3",
     {{3, 109, {1}}},
     "Failed, ",
     2},
    {"get_canfd_baudrate code 3",
     [](auto& h) { holding(h, 110, {3}); },
     T7_READ(get_canfd_baudrate),
     "BaudrateCAN 5",
     {{3, 110, {1}}},
     "Failed, ",
     2},
    {"get_canfd_baudrate code 4",
     [](auto& h) { holding(h, 110, {4}); },
     T7_READ(get_canfd_baudrate),
     "error: Invalid CANFD baudrate register value: 4",
     {{3, 110, {1}}},
     "Failed, ",
     2},
    {"get_device_slave_id keeps the low byte",
     [](auto& h) { holding(h, 108, {257}); },
     T7_READ(get_device_slave_id),
     "1",
     {{3, 108, {1}}},
     "Failed, ",
     2},
    {"get_global_protect_current is unsigned",
     [](auto& h) { holding(h, 200, {65535}); },
     T7_READ(get_global_protect_current),
     "65535",
     {{3, 200, {1}}},
     "",
     1},
    {"get_all_joint_protect_currents",
     [](auto& h) {
         // Joint 0 is at 201. The second value shows that these currents are unsigned too.
         holding(h, 201, {800, 65535});
     },
     T7_READ(get_all_joint_protect_currents),
     "[800, 65535, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]",
     {{3, 201, {21}}},
     "",
     1},
    {"get_all_joint_speed_limits",
     [](auto& h) {
         // The minimums fill 300..320 and the maximums 321..341. Setting the first of one block
         // and the last of the other exposes an offset by one or a swap; 64036 is -1500, so -15.
         holding(h, 300, {64036});
         holding(h, 341, {1500});
     },
     T7_READ(get_all_joint_speed_limits),
     "[-15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0] "
     "[0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 15]",
     {{3, 300, {21}}, {3, 321, {21}}},
     "",
     1},
    {"get_max_continuous_current is signed",
     [](auto& h) { holding(h, 116, {65535}); },
     T7_READ(get_max_continuous_current),
     "-1",
     {{3, 116, {1}}},
     "Failed, ",
     2},
    {"get_system_status",
     [](auto& h) {
         // The first register packs two bytes: 258 is 0x0102, state 1 in the high byte and error 2
         // in the low byte.
         input(h, 1800, {258, 1200, 24, 28, 9});
     },
     T7_READ(get_system_status),
     "state 1 error 2 1200 mA 24 V 28 W 9 C",
     {{4, 1800, {5}}},
     "CommError: Failed to read system status",
     1},
    {"get_system_current",
     [](auto& h) { input(h, 1801, {1200}); },
     T7_READ(get_system_current),
     "1200",
     {{4, 1801, {1}}},
     "",
     1},
    {"get_system_voltage",
     [](auto& h) { input(h, 1802, {24}); },
     T7_READ(get_system_voltage),
     "24",
     {{4, 1802, {1}}},
     "",
     1},
    {"get_system_power",
     [](auto& h) { input(h, 1803, {65535}); },
     T7_READ(get_system_power),
     "65535",
     {{4, 1803, {1}}},
     "",
     1},
    {"get_system_temperature",
     [](auto& h) { input(h, 1804, {41}); },
     T7_READ(get_system_temperature),
     "41",
     {{4, 1804, {1}}},
     "",
     1},
    {"get_motor_online_status: low word first",
     [](auto& h) {
         // The second register supplies the upper 16 bits: 0x0010 x 65536 + 1 = 1048577. The
         // opposite word order would give 65552.
         input(h, 3020, {0x0001, 0x0010});
     },
     T7_READ(get_motor_online_status),
     "1048577",
     {{4, 3020, {2}}},
     "",
     1},
    {"get_hardware_version",
     [](auto& h) {
         // Two characters per register, high byte first. Ten registers are read, and the zeros
         // after the text must not show up in the string.
         input(h, 3040, {0x4857, 0x2032, 0x2E31});
     },
     T7_READ(get_hardware_version),
     "\"HW 2.1\"",
     {{4, 3040, {10}}},
     "",
     1},
};
#undef T7_READ

// Like the write test, runs each row on an answering hand and then on a silent one.
TEST_F(MotorSettingsOnPty, EverySettingReadConvertsWhatTheHandHoldsWithItsRetryPolicy) {
    for (const auto& c : kReads) {
        SCOPED_TRACE(c.name);
        // The preset goes in before the log is cleared, so the log compared below starts with the
        // getter's own requests.
        c.preset(hand);
        hand.clear_requests();
        EXPECT_EQ(c.read(*this), c.expected);
        std::vector<::testing::Matcher<Request>> expected;
        for (const auto& r : c.requests)
            expected.push_back(IsRequest(r.function, r.address, r.values));
        EXPECT_THAT(taken(hand), ::testing::ElementsAreArray(expected));

        const auto silent = on_silent_hand(hand, c.silent_attempts, [&] { return c.read(*this); });
        // Picks the expected message. An empty entry gives the link's text alone, "Failed, " gives
        // that prefix plus the link's text, and anything else, as for the system status, replaces
        // the link's text completely.
        const std::string says = c.silent.empty() || c.silent == "Failed, "
                                     ? c.silent + silent_error(c.requests[0], c.silent_attempts)
                                     : c.silent;
        EXPECT_EQ(silent, "error: " + says);
        // For the speed limits this also shows that the second block is not requested once the
        // first has failed.
        EXPECT_EQ(hand.requests().size(), c.silent_attempts);
    }
}

// --- refusals and the position limits -----------------------------------------------------------

TEST_F(MotorSettingsOnPty, RefusedSettingsSendNothing) {
    // The inputs sit just past the allowed edge: joint 21 after 20, and 0 or 22 offsets around
    // 1..21. Negative currents are refused, not clamped, unlike values that are too large, which
    // saturate.
    const std::pair<std::function<Write()>, std::string> refused[] = {
        {[&] { return run(set_joint_protect_current(ctx(), kSlave, 21, 500.0f)); },
         "joint_id must be 0..20"},
        {[&] { return run(set_joint_speed_limits(ctx(), kSlave, 21, 0.0f, 1.0f)); },
         "joint_id must be 0..20"},
        {[&] { return run(set_joint_position_limits(ctx(), kSlave, 21, 0.0f, 1.0f)); },
         "joint_id must be 0..20"},
        {[&] { return run(set_global_protect_current(ctx(), kSlave, -1.5f)); },
         "current must be 0 or more, got -1.5"},
        {[&] { return run(set_joint_protect_current(ctx(), kSlave, 3, -0.5f)); },
         "current must be 0 or more, got -0.5"},
        {[&] { return run(set_zero_position(ctx(), kSlave, {})); },
         "offsets_deg length must be between 1 and 21 (matching the hand SKU DOF count)"},
        {[&] { return run(set_zero_position(ctx(), kSlave, std::vector<float>(22, 1.0f))); },
         "offsets_deg length must be between 1 and 21 (matching the hand SKU DOF count)"},
    };
    hand.clear_requests();
    for (const auto& [call, message] : refused) {
        SCOPED_TRACE(message);
        EXPECT_EQ(shown(call()), "error: " + message);
    }
    // One check after the loop covers all the calls: validation comes before any traffic, so a
    // refused setting cannot leave the hand partly changed.
    EXPECT_TRUE(hand.requests().empty());
}

TEST_F(MotorSettingsOnPty, PositionLimitsAreWrittenLowerFirstThenReadBackIntoTheCache) {
    hand.clear_requests();
    ASSERT_TRUE(run(set_joint_position_limits(ctx(), kSlave, 3, 10.0f, 80.0f)).ok());
    // Joint 3 has its lower limit at 240 + 3 and its upper at 270 + 3, in hundredths of a degree.
    // The read-back fetches both blocks of 21, not just the joint that changed.
    EXPECT_THAT(taken(hand), ::testing::ElementsAre(
                                 IsRequest(6, 243, Values{1000}), IsRequest(6, 273, Values{8000}),
                                 IsRequest(3, 240, Values{21}), IsRequest(3, 270, Values{21})));
    EXPECT_EQ(ctx().joint_limits[kSlave][3], std::make_pair(10.0f, 80.0f));

    // A failed read-back leaves the cache as it was and the call succeeds.
    hand.inject({sim::FaultKind::NoReply, 4, 0ms, 1, 1, uint16_t{240}});
    ASSERT_TRUE(run(set_joint_position_limits(ctx(), kSlave, 3, 20.0f, 70.0f)).ok());
    // The hand now holds 20 degrees while the cache still says 10. Success therefore means the
    // limits were written, not that the cache matches them.
    EXPECT_EQ(hand.holding(kSlave, 243), 2000);
    EXPECT_EQ(ctx().joint_limits[kSlave][3], std::make_pair(10.0f, 80.0f));

    // A failed lower write ends the call: no upper write, no read-back.
    hand.clear_requests();
    // This time the fault hits the lower-limit write itself, for joint 3 at 243.
    hand.inject({sim::FaultKind::NoReply, 4, 0ms, 1, 1, uint16_t{243}});
    EXPECT_EQ(shown(run(set_joint_position_limits(ctx(), kSlave, 3, 30.0f, 60.0f))),
              "error: " + silent_error({6, 243, {3000}}, 1));
    EXPECT_THAT(taken(hand), ::testing::ElementsAre(IsRequest(6, 243, Values{3000})));
    // The cache still has the pair from the first call, the last one that was read back.
    EXPECT_EQ(ctx().joint_limits[kSlave][3], std::make_pair(10.0f, 80.0f));
}

}  // namespace
}  // namespace talu7
