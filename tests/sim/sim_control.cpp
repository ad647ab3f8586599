/*
 * Turns one line of text into a call on the simulated hand or one of its models and returns the
 * answer. The command word must first be found in the table of control lines, which also supplies
 * the help text; a chain of branches then picks the handler. Arguments pass through small parsers
 * that give nullopt on bad input, while the knob setters give a reason string, and the branches
 * turn both into "error: ..." answers. Update models and the guide model are created on demand and
 * kept, so later commands meet the same ones.
 */
#include "sim/sim_control.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/demo_preload.hpp"
#include "sim/touch_model.hpp"

namespace talu7::sim {

namespace {

// The whole text has to be one decimal integer. from_chars takes a leading minus but no plus sign
// or leading space, and it stops at the first foreign character, so "12x" fails the check on ptr.
// Empty text and values too large for long long fail through ec.
std::optional<long long> parse_int(const std::string& text) {
    long long value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

// Slave 0 is let through because it is the Modbus broadcast address; 247 is the highest address a
// single slave can have.
std::optional<uint8_t> parse_slave(const std::string& text) {
    auto v = parse_int(text);
    if (!v || *v < 0 || *v > 247) return std::nullopt;
    return static_cast<uint8_t>(*v);
}

std::optional<uint16_t> parse_u16(const std::string& text) {
    auto v = parse_int(text);
    if (!v || *v < 0 || *v > 0xFFFF) return std::nullopt;
    return static_cast<uint16_t>(*v);
}

// The map is sorted by name, so this is also the order in which fault_kind_names() and the help
// list the kinds, from "babble" to "wrong-slave", whatever the order of the entries here. It is
// built on the first call and lives until the program ends, so the reference stays valid.
const std::map<std::string, FaultKind>& fault_kinds() {
    static const std::map<std::string, FaultKind> kinds = {
        {"no-reply", FaultKind::NoReply},
        {"late-reply", FaultKind::LateReply},
        {"bad-crc", FaultKind::BadCrc},
        {"short-frame", FaultKind::ShortFrame},
        {"wrong-slave", FaultKind::WrongSlave},
        {"wrong-function", FaultKind::WrongFunction},
        {"exception", FaultKind::Exception},
        {"split-reply", FaultKind::SplitReply},
        {"junk-before", FaultKind::JunkBeforeReply},
        {"duplicate-reply", FaultKind::DuplicateReply},
        {"stray-after", FaultKind::StrayAfterReply},
        {"babble", FaultKind::Babble},
        {"lost-request", FaultKind::LostRequest},
    };
    return kinds;
}

std::optional<FaultKind> parse_fault_kind(const std::string& name) {
    auto it = fault_kinds().find(name);
    if (it == fault_kinds().end()) return std::nullopt;
    return it->second;
}

// The knobs of the firmware-update model, as apply_dfu_knob takes them.
constexpr std::string_view kDfuKnobs[] = {
    "ready_after_polls", "fail_packet",    "fail_packet_times",    "error_after_packets",
    "error_status",      "init_status",    "target_readback",      "fault_packet_reply",
    "lose_packet",       "overflow_check", "writing_while_hidden", "drop_packet",
    "faults_from_drop",  "drop_after_ms",  "packet_time_ms",       "slow_show_ms",
};

// execute() refuses a word that is not the first word of some form here, even if a branch handles
// it, so a new command needs both an entry and a branch. Entries of one group must stand next to
// each other, since control_help() prints a heading whenever the group changes. Several entries
// may share a command word, as those for "touch" do.
constexpr ControlLine kControlLines[] = {
    {"See what reached the hand", "requests",
     "\"ok\", then \" FC:SLAVE:ADDR:COUNT[:V1,V2..]\" per request served so far"},
    {"See what reached the hand", "clear-requests", "forget the requests logged so far"},
    {"See what reached the hand", "reads SLAVE ADDR",
     "\"ok N T...\": the reads that started at ADDR, each with its time (us, CLOCK_MONOTONIC)"},
    {"See what reached the hand", "clear-reads", "forget the reads logged so far"},
    {"Faults on the line",
     "fault KIND [times=N] [delay_ms=N] [code=N] [junk=N] [truncate=N] [next=0|1]",
     "the next N requests (default 1, -1: every one) meet fault KIND (listed below)"},
    {"Faults on the line", "clear-faults", "drop every fault not yet spent"},
    {"Faults on the line", "line-rate BPS [garbage]",
     "the hands understand only frames sent at BPS (0: any); others get silence or garbage"},
    {"Faults on the line", "read-latency MICROSECONDS",
     "every later read is answered that much later"},
    {"Faults on the line", "fail-read SLAVE ADDR", "reads that cover ADDR fail with exception 4"},
    {"Faults on the line", "broadcast silent|own|zero [SLAVE:MS...]",
     "how requests to slave 0 are answered; with SLAVE:MS those hands answer in turn"},
    {"Firmware update", "dfu SLAVE [KNOB=VALUE...]",
     "let SLAVE take a firmware update (once per slave; without it an update fails)"},
    {"Registers", "holding SLAVE ADDR VALUE...", "set holding registers from ADDR"},
    {"Registers", "input SLAVE ADDR VALUE...", "set input registers from ADDR"},
    {"Registers", "input-text SLAVE ADDR TEXT",
     "ten input registers from ADDR hold TEXT (the rest of the line)"},
    {"Registers", "write SLAVE ADDR VALUE...",
     "a write as the hand takes it from the host (its models see it); may answer exception N"},
    {"Joints and touch", "motion on|off",
     "joints follow their targets (on, the default) or stand as their registers say"},
    {"Joints and touch", "obstacle SLAVE JOINT DEGREES", "a wall the joint stops at"},
    {"Joints and touch", "stall SLAVE JOINT 0|1", "set or clear the joint's stall bit"},
    {"Joints and touch", "guide SLAVE JOINT MS:DEG...",
     "while limp, the joint follows the points (hand guiding)"},
    {"Joints and touch", "served SLAVE JOINT",
     "\"ok P...\": the positions served while the joint was guided"},
    {"Joints and touch", "touch pressure SLAVE [DATA_TYPE] [zero-on-clear]",
     "make SLAVE a pressure-touch hand (zero-on-clear: its zero commands zero the data)"},
    {"Joints and touch", "touch matrix SLAVE [counts=C0,..,C10] [mask=N] [busy_reads=N]",
     "make SLAVE a matrix-touch hand"},
    {"Joints and touch", "touch fail-module SLAVE MODULE [times=N]",
     "the next N reads of that module's data fail with exception 4"},
    {"Other", "ping", "answers \"ok\""},
};

}  // namespace

std::span<const ControlLine> control_lines() {
    return kControlLines;
}

// A form without arguments, such as "ping", has no space; find() then gives npos and substr()
// takes the whole form. The result points into the form's own text and copies nothing.
std::string_view command_word(const ControlLine& line) {
    return line.form.substr(0, line.form.find(' '));
}

std::vector<std::string> fault_kind_names() {
    std::vector<std::string> names;
    for (const auto& [name, kind] : fault_kinds()) names.push_back(name);
    return names;
}

std::string control_help() {
    std::string out =
        "Control lines (standard input; each is answered by one line, \"ok...\" or\n"
        "\"error: <why>\"):\n";
    // Starts empty, which differs from the first entry's group, so the first heading is printed
    // too.
    std::string_view group;
    for (const ControlLine& line : kControlLines) {
        if (line.group != group) {
            group = line.group;
            fmt::format_to(std::back_inserter(out), "\n{}:\n", group);
        }
        fmt::format_to(std::back_inserter(out), "  {}\n      {}\n", line.form, line.what);
    }
    fmt::format_to(std::back_inserter(out), "\nfault KIND: {}\n",
                   fmt::join(fault_kind_names(), ", "));
    fmt::format_to(std::back_inserter(out), "dfu KNOB: {}\n", fmt::join(kDfuKnobs, ", "));
    return out;
}

namespace {

// "key=value" into its parts; nullopt without '=' or with a non-integer value.
std::optional<std::pair<std::string, long long>> parse_knob(const std::string& word) {
    // The split is at the first '=', so "times=3" gives {"times", 3}, while "a=b=3" fails because
    // "b=3" is no integer. An empty key, as in "=3", passes here and is refused by the callers as
    // unknown.
    const size_t eq = word.find('=');
    if (eq == std::string::npos) return std::nullopt;
    auto value = parse_int(word.substr(eq + 1));
    if (!value) return std::nullopt;
    return std::make_pair(word.substr(0, eq), *value);
}

// Stores `value` in `field` when the field's type holds it and it is at least
// `lowest`; otherwise the reason, naming the knob.
template <class T>
std::optional<std::string> store_knob(T& field, const std::string& key, long long value,
                                      long long lowest = 0) {
    // The comparison is made in long long before the cast, so a value too large is refused instead
    // of wrapping: 70000 for a uint16_t field gives the reason and leaves the field as it was. For
    // a bool field the maximum is 1, so just 0 and 1 pass.
    if (value < lowest || value > static_cast<long long>(std::numeric_limits<T>::max())) {
        return "bad value for " + key + ": " + std::to_string(value);
    }
    field = static_cast<T>(value);
    return std::nullopt;
}

// Overload for knobs that may stay unset. The value is checked in a plain T first, so a refused
// value leaves the optional as it was rather than holding a default. The lowest value here is 0.
template <class T>
std::optional<std::string> store_knob(std::optional<T>& field, const std::string& key,
                                      long long value) {
    T stored{};
    auto bad = store_knob(stored, key, value);
    if (!bad) field = stored;
    return bad;
}

// Returns nullopt when the knob was stored and the reason otherwise, so a result that holds
// something means failure. The names have to match kDfuKnobs, from which the help is printed.
// error_after_packets alone also takes -1.
std::optional<std::string> apply_dfu_knob(DfuKnobs& knobs, const std::string& key,
                                          long long value) {
    if (key == "ready_after_polls") return store_knob(knobs.ready_after_polls, key, value);
    if (key == "fail_packet") return store_knob(knobs.fail_packet, key, value);
    if (key == "fail_packet_times") return store_knob(knobs.fail_packet_times, key, value);
    if (key == "error_after_packets") return store_knob(knobs.error_after_packets, key, value, -1);
    if (key == "error_status") return store_knob(knobs.error_status, key, value);
    if (key == "init_status") return store_knob(knobs.init_status, key, value);
    if (key == "target_readback") return store_knob(knobs.target_readback, key, value);
    if (key == "fault_packet_reply") return store_knob(knobs.fault_packet_reply, key, value);
    if (key == "lose_packet") return store_knob(knobs.lose_packet, key, value);
    if (key == "overflow_check") return store_knob(knobs.overflow_check, key, value);
    if (key == "writing_while_hidden") return store_knob(knobs.writing_while_hidden, key, value);
    if (key == "drop_packet") return store_knob(knobs.drop_packet, key, value);
    if (key == "faults_from_drop") return store_knob(knobs.faults_from_drop, key, value);
    // Durations in milliseconds.
    const auto ms = [&](std::chrono::milliseconds& field) -> std::optional<std::string> {
        // The number goes through an int because store_knob() takes its upper limit from the
        // field's numeric type, which a chrono duration does not offer in that form. The duration
        // is set after the check has passed.
        int stored = 0;
        auto bad = store_knob(stored, key, value);
        if (!bad) field = std::chrono::milliseconds(stored);
        return bad;
    };
    if (key == "drop_after_ms") return ms(knobs.drop_after);
    if (key == "packet_time_ms") return ms(knobs.packet_time);
    if (key == "slow_show_ms") return ms(knobs.slow_show);
    return "unknown dfu knob " + key;
}

// " FC:SLAVE:ADDRESS:COUNT" per request, writes followed by ":V1,V2,...".
std::string describe_requests(const std::vector<RequestRecord>& requests) {
    std::string out;
    for (const auto& r : requests) {
        fmt::format_to(std::back_inserter(out), " {}:{}:{}:{}", r.function, r.slave, r.address,
                       r.count);
        // Functions 6 and 16 are the Modbus writes of one and of several registers. A record with
        // function 16, slave 1, address 1000, count 2 and values 5 and 7 becomes "
        // 16:1:1000:2:5,7"; a read ends after its count.
        if (r.function == 6 || r.function == 16) {
            fmt::format_to(std::back_inserter(out), ":{}", fmt::join(r.values, ","));
        }
    }
    return out;
}

}  // namespace

// Words are split at white space, so repeated spaces between arguments do not matter. A blank line
// leaves the command empty, which matches no table entry and is answered as an unknown command.
std::string SimControl::execute(const std::string& line) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);

    // This lookup comes before every branch, so what the help lists and what is accepted cannot
    // drift apart through a branch that was added without its table entry.
    const auto known =
        std::find_if(std::begin(kControlLines), std::end(kControlLines),
                     [&](const ControlLine& l) { return command_word(l) == command; });
    if (known == std::end(kControlLines)) return "error: unknown command " + command;
    if (command == "ping") return "ok";
    if (command == "touch") return touch_command(hand_, words);
    if (is_bus_command(command)) return bus_command(bus_, command, words);
    if (is_dynamics_command(command)) return dynamics_command(hand_, dynamics_, command, words);
    if (command == "requests") return "ok" + describe_requests(hand_.requests());
    if (command == "clear-requests") {
        hand_.clear_requests();
        return "ok";
    }
    if (command == "guide" || command == "served") return guide_command(command, words);
    if (command == "clear-faults") {
        hand_.clear_faults();
        return "ok";
    }
    if (command == "reads") {
        // The size test guards the indexing: with any other number of words both values stay
        // nullopt and the usage answer follows.
        auto slave = words.size() == 2 ? parse_slave(words[0]) : std::nullopt;
        auto address = words.size() == 2 ? parse_u16(words[1]) : std::nullopt;
        if (!slave || !address) return "error: usage: reads SLAVE ADDR";
        const auto times = reads_.times(*slave, *address);
        std::string answer = fmt::format("ok {}", times.size());
        for (const auto& t : times) {
            // On Linux the steady clock is CLOCK_MONOTONIC, so a client in another process on the
            // same machine can compare these times with its own. Two reads give "ok 2 T1 T2", none
            // gives "ok 0".
            fmt::format_to(
                std::back_inserter(answer), " {}",
                std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch())
                    .count());
        }
        return answer;
    }
    if (command == "clear-reads") {
        reads_.clear();
        return "ok";
    }
    if (command == "read-latency") {
        auto us = words.size() == 1 ? parse_int(words[0]) : std::nullopt;
        // Zero is accepted and switches the delay off again, as the read hook sleeps just for a
        // latency above zero.
        if (!us || *us < 0) return "error: usage: read-latency MICROSECONDS";
        reads_.set_latency(std::chrono::microseconds(*us));
        return "ok";
    }
    if (command == "input" || command == "holding" || command == "write") {
        if (words.size() < 3) return "error: usage: " + command + " SLAVE ADDR VALUE...";
        auto slave = parse_slave(words[0]);
        auto address = parse_u16(words[1]);
        if (!slave || !address) return "error: bad slave or address";
        // All values are parsed before the hand is touched, so one bad value leaves every register
        // as it was.
        std::vector<uint16_t> values;
        for (size_t i = 2; i < words.size(); ++i) {
            auto v = parse_u16(words[i]);
            if (!v) return "error: bad value " + words[i];
            values.push_back(*v);
        }
        // The sum is computed wider than 16 bits and does not wrap. One value at 65535 gives 65536
        // and fits; two give 65537 and are refused.
        if (*address + values.size() > 0x10000) return "error: registers beyond 65535";
        if (command == "input") {
            hand_.set_input(*slave, *address, values);
        } else if (command == "write") {
            // A returned value is an exception code and means the write was refused; an empty
            // result means it was taken.
            if (auto code = hand_.write_registers(*slave, *address, values)) {
                return "error: exception " + std::to_string(*code);
            }
        } else {
            hand_.set_holding(*slave, *address, values);
        }
        return "ok";
    }
    if (command == "input-text") {
        if (words.size() < 2) return "error: usage: input-text SLAVE ADDR TEXT";
        auto slave = parse_slave(words[0]);
        auto address = parse_u16(words[1]);
        // The ten registers must end at 65535 at the latest, so 65526 is the highest address
        // accepted.
        if (!slave || !address || *address > 0x10000 - 10) return "error: bad slave or address";
        // The text is the rest of the line after the address, spaces included.
        std::istringstream again(line);
        std::string skip;
        // Skips the command, the slave and the address, which leaves the stream right behind the
        // address.
        again >> skip >> skip >> skip;
        std::string text;
        std::getline(again, text);
        // Removes just the one space that separates the address from the text; further leading
        // spaces belong to the text. Without any text the string stays empty and is still passed
        // on.
        if (!text.empty() && text.front() == ' ') text.erase(0, 1);
        hand_.set_input(*slave, *address, text_registers(text));
        return "ok";
    }
    if (command == "dfu") {
        if (words.empty()) return "error: usage: dfu SLAVE [KNOB=VALUE...]";
        auto slave = parse_slave(words[0]);
        if (!slave) return "error: bad slave";
        // A slave gets one update model, and no command takes it away again, so its knobs cannot
        // be changed after this.
        if (dfu_.count(*slave) != 0) return "error: the update model is already attached";
        DfuKnobs knobs;
        for (size_t i = 1; i < words.size(); ++i) {
            auto knob = parse_knob(words[i]);
            if (!knob) return "error: bad knob " + words[i];
            if (auto bad = apply_dfu_knob(knobs, knob->first, knob->second))
                return "error: " + *bad;
        }
        // Reached after every knob was accepted; a line with a bad knob attaches nothing, and the
        // slave can be given a corrected one.
        dfu_[*slave] = std::make_unique<DfuModel>(hand_, *slave, knobs);
        return "ok";
    }
    if (command == "fault") {
        if (words.empty()) return "error: usage: fault KIND [times=N] [delay_ms=N] [code=N]";
        auto kind = parse_fault_kind(words[0]);
        if (!kind) return "error: unknown fault " + words[0];
        // Names just the kind; the other fields keep the defaults of Fault until an option below
        // overrides them. If an option is given twice, the last one counts.
        Fault fault{*kind};
        for (size_t i = 1; i < words.size(); ++i) {
            auto knob = parse_knob(words[i]);
            if (!knob) return "error: bad option " + words[i];
            const auto& [key, value] = *knob;
            std::optional<std::string> bad;
            if (key == "times") {
                bad = store_knob(fault.times, key, value, -1);  // -1: every request
            } else if (key == "delay_ms") {
                int delay_ms = 0;
                bad = store_knob(delay_ms, key, value);
                fault.delay = std::chrono::milliseconds(delay_ms);
            } else if (key == "code") {
                bad = store_knob(fault.exception_code, key, value);
            } else if (key == "junk" || key == "truncate") {
                uint16_t n = 0;
                // The two options share the 16-bit check but not the lower limit: junk=0 is
                // refused, while truncate=0 is a valid request for a reply cut in half.
                bad = store_knob(n, key, value, key == "junk" ? 1 : 0);
                (key == "junk" ? fault.junk : fault.truncate) = n;
            } else if (key == "next") {
                bad = store_knob(fault.release_on_next_request, key, value);
            } else {
                return "error: unknown option " + key;
            }
            // One check serves all the options above. It returns before inject(), so a line with a
            // bad value injects no fault at all, not even with the options read so far.
            if (bad) return "error: " + *bad;
        }
        hand_.inject(fault);
        return "ok";
    }
    return "error: unknown command " + command;
}

// Serves both "guide" and "served", which share the slave and joint arguments. The joint is
// checked here just as a 16-bit number, not against the joints the hand has.
std::string SimControl::guide_command(const std::string& command,
                                      const std::vector<std::string>& words) {
    if (words.size() < 2) return "error: usage: " + command + " SLAVE JOINT ...";
    auto slave = parse_slave(words[0]);
    auto joint = parse_u16(words[1]);
    if (!slave || !joint) return "error: bad slave or joint";
    // The model is created by whichever of the two commands comes first and then kept, because
    // "served" has to ask the same model that ran the script.
    if (!guide_) guide_ = std::make_unique<GuideModel>(hand_);
    if (command == "served") {
        std::string out = "ok";
        for (float p : guide_->served(*slave, *joint)) out += fmt::format(" {}", p);
        return out;
    }
    GuideModel::Script points;
    // Each word is one point, kept in the order typed: "500:12.5" becomes the pair 500 and 12.5.
    for (size_t i = 2; i < words.size(); ++i) {
        const size_t colon = words[i].find(':');
        try {
            size_t used_ms = 0;
            size_t used_deg = 0;
            const std::string ms = words[i].substr(0, colon);
            // Without a colon the first part is the whole word and this one is empty, so stof()
            // throws and the word is reported as a bad point.
            const std::string deg = colon == std::string::npos ? "" : words[i].substr(colon + 1);
            const double at = std::stod(ms, &used_ms);
            const float value = std::stof(deg, &used_deg);
            // stod() and stof() stop quietly at the first character they cannot use, so "100:12x"
            // would pass as 12. Comparing the used lengths catches this, and the throw leads to
            // the same answer as a failed conversion.
            if (used_ms != ms.size() || used_deg != deg.size()) throw std::invalid_argument(ms);
            points.emplace_back(at, value);
        } catch (const std::exception&) {
            return "error: bad point " + words[i];
        }
    }
    // A line with slave and joint but no points passes the first size check and is refused here,
    // before it can replace a script with an empty one.
    if (points.empty()) return "error: usage: guide SLAVE JOINT MS:DEG...";
    guide_->script(*slave, *joint, std::move(points));
    return "ok";
}

}  // namespace talu7::sim
