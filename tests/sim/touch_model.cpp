/*
 * Gives a simulated hand touch sensors in one of two register maps, pressure or matrix, filled
 * with values that can be computed from module and index. The loaders store the start values;
 * write hooks then act out tare, restart and clear commands, a read hook lets a tare finish, and a
 * read guard makes chosen reads fail. Tare progress lives in a state object shared by the two
 * matrix hooks, which keep it alive after the loader returns. touch_command parses a text command,
 * checks it whole, and only then calls these functions.
 */
#include "sim/touch_model.hpp"

#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace talu7::sim {

namespace {

// Start of each module's data in the input registers, indexed by module id 0 to 10 together with
// kPressureLengths. Module 2 covers 4290 to 4346; changing one table means checking that the
// blocks still do not overlap.
constexpr std::array<uint16_t, 11> kPressureAddresses = {4200, 4250, 4290, 4350, 4400, 4460,
                                                         4500, 4560, 4600, 4660, 4700};
constexpr std::array<uint16_t, 11> kPressureLengths = {36, 31, 57, 21, 52, 21, 52, 21, 52, 21, 52};

constexpr uint16_t kPressureClearAll = 4011;
// One register per module, 4012 to 4022, right after the one that clears them all.
constexpr uint16_t kPressureClearBase = 4012;

// 16 registers per module, so the last serial ends at 5178, just below kMatrixRestartAll.
constexpr uint16_t kMatrixSerialBase = 5003;
constexpr uint16_t kMatrixRestartAll = 5179;
constexpr uint16_t kMatrixRestartBase = 5180;
constexpr uint16_t kMatrixPointCountBase = 5191;
constexpr uint16_t kMatrixTareAll = 5214;
constexpr uint16_t kMatrixTareBase = 5215;
constexpr uint16_t kMatrixTareStatusAll = 5226;
constexpr uint16_t kMatrixTareStatusBase = 5227;
// 60 holding registers per module, 5240 to 5899. The enable flags begin right behind, so a larger
// slot would run into them.
constexpr uint16_t kMatrixDataBase = 5240;
constexpr uint16_t kMatrixEnableBase = 5900;
// The vendor register (holding) that tells a host which map the hand uses.
constexpr uint16_t kTouchVendor = 135;
constexpr uint16_t kPressureVendor = 1;
constexpr uint16_t kMatrixVendor = 2;

constexpr uint16_t kTareCommand = 1;
constexpr uint16_t kCancelCommand = 2;
constexpr uint16_t kNotTared = 0;
constexpr uint16_t kTared = 1;
constexpr uint16_t kBusy = 2;

// Tare status registers still busy, with the number of reads left before they turn tared.
struct TareState {
    // Guards the map. Hooks run with the hand's mutex held and take this one second; code that
    // locks both must keep that order.
    std::mutex m;
    std::map<uint16_t, int> busy_reads_left;
    int busy_reads = 1;
};

// The caller must hold st.m. The status is stored through set_holding, which calls no write hooks,
// so the hook that got here is not entered again. A new tare restarts the count, and a command
// other than tare or cancel changes nothing.
void start_tare(SimHand& hand, uint8_t slave, TareState& st, uint16_t status_register,
                uint16_t command) {
    if (command == kTareCommand) {
        hand.set_holding(slave, status_register, kBusy);
        st.busy_reads_left[status_register] = st.busy_reads;
    } else if (command == kCancelCommand) {
        hand.set_holding(slave, status_register, kNotTared);
        st.busy_reads_left.erase(status_register);
    }
}

}  // namespace

// Module 2, index 5 gives 305. The longest block has 57 values, so the hundreds tell the modules
// apart.
uint16_t pressure_value(uint8_t module_id, uint16_t index) {
    return static_cast<uint16_t>(100 * (module_id + 1) + index);
}

uint16_t summary_value(uint16_t index) {
    return static_cast<uint16_t>(7000 + index);
}

uint16_t matrix_value(uint8_t module_id, uint16_t index) {
    // Module 0 holds 1000 to 1059 and module 1 starts at 2000, so a value read from the wrong slot
    // is easy to spot.
    return static_cast<uint16_t>(1000 * (module_id + 1) + index);
}

std::string matrix_serial(uint8_t module_id) {
    return fmt::format("MTX-{:02}", module_id);
}

void load_pressure_touch(SimHand& hand, uint8_t slave, uint16_t data_type) {
    for (uint16_t m = 0; m < 11; ++m) {
        hand.set_holding(slave, static_cast<uint16_t>(4000 + m), 1);
        std::vector<uint16_t> data(kPressureLengths[m]);
        for (uint16_t i = 0; i < data.size(); ++i) data[i] = pressure_value(m, i);
        // Pressure data goes to the input registers, unlike the matrix map, which keeps its data
        // in holding registers.
        hand.set_input(slave, kPressureAddresses[m], data);
    }
    hand.set_holding(slave, 4023, data_type);
    hand.set_holding(slave, 4024, 0);
    std::vector<uint16_t> summary(42);
    for (uint16_t i = 0; i < summary.size(); ++i) summary[i] = summary_value(i);
    hand.set_input(slave, 4100, summary);
}

void load_matrix_touch(SimHand& hand, uint8_t slave, const MatrixTouchSetup& setup) {
    for (uint16_t m = 0; m < 11; ++m) {
        // The count is only reported; the slot below gets 60 values whatever it says.
        hand.set_holding(slave, static_cast<uint16_t>(kMatrixPointCountBase + m),
                         setup.point_counts[m]);
        // Bit m stands for module m: a mask of 5 enables modules 0 and 2.
        hand.set_holding(slave, static_cast<uint16_t>(kMatrixEnableBase + m),
                         static_cast<uint16_t>(setup.enabled_mask >> m & 1u));
        std::vector<uint16_t> slot(60);
        for (uint16_t i = 0; i < slot.size(); ++i) slot[i] = matrix_value(m, i);
        hand.set_holding(slave, static_cast<uint16_t>(kMatrixDataBase + 60 * m), slot);

        // Serial text: two characters per register, high byte first, NUL padded.
        const std::string serial = matrix_serial(m);
        std::vector<uint16_t> text(16, 0);
        for (size_t i = 0; i < serial.size(); ++i) {
            // "MTX-03" fills three registers, the first being 0x4D54 for "MT"; the other 13 stay
            // 0.
            text[i / 2] |=
                static_cast<uint16_t>(static_cast<uint8_t>(serial[i]) << (i % 2 ? 0 : 8));
        }
        hand.set_holding(slave, static_cast<uint16_t>(kMatrixSerialBase + 16 * m), text);
    }

    // Shared ownership, because both hooks are stored in the hand and use the state long after
    // this function has returned.
    auto state = std::make_shared<TareState>();
    state->busy_reads = setup.tare_busy_reads;
    hand.add_write_hook([state, slave](SimHand& h, uint8_t s, uint16_t address,
                                       std::span<const uint16_t> values) -> std::optional<uint8_t> {
        if (s != slave) return std::nullopt;
        std::lock_guard lock(state->m);
        // One write can span several command registers, so each register is looked at with its own
        // value.
        for (size_t i = 0; i < values.size(); ++i) {
            const auto reg = static_cast<uint16_t>(address + i);
            if (reg == kMatrixTareAll) {
                // The common status and the eleven module ones count down separately, each by the
                // reads that cover it.
                start_tare(h, s, *state, kMatrixTareStatusAll, values[i]);
                for (uint16_t m = 0; m < 11; ++m) {
                    start_tare(h, s, *state, static_cast<uint16_t>(kMatrixTareStatusBase + m),
                               values[i]);
                }
            } else if (reg >= kMatrixTareBase && reg < kMatrixTareBase + 11) {
                // Command and status registers run in parallel: 5217 is module 2 and leads to
                // status 5229.
                start_tare(h, s, *state,
                           static_cast<uint16_t>(kMatrixTareStatusBase + (reg - kMatrixTareBase)),
                           values[i]);
            } else if ((reg == kMatrixRestartAll ||
                        (reg >= kMatrixRestartBase && reg < kMatrixRestartBase + 11)) &&
                       values[i] == 1) {
                // A restarted module forgets its tare.
                const uint16_t first = reg == kMatrixRestartAll ? 0 : reg - kMatrixRestartBase;
                const uint16_t last = reg == kMatrixRestartAll ? 10 : first;
                for (uint16_t m = first; m <= last; ++m) {
                    const auto status = static_cast<uint16_t>(kMatrixTareStatusBase + m);
                    h.set_holding(s, status, kNotTared);
                    state->busy_reads_left.erase(status);
                }
            }
        }
        return std::nullopt;
    });
    hand.add_read_hook(
        [state, slave](SimHand& h, uint8_t s, bool holding, uint16_t address, uint16_t count) {
            // Only holding reads move a tare on, since the status registers are holding registers.
            if (s != slave || !holding) return;
            std::lock_guard lock(state->m);
            for (auto it = state->busy_reads_left.begin(); it != state->busy_reads_left.end();) {
                const uint16_t reg = it->first;
                // The read covers address up to, not including, address + count. A tare whose
                // status is not asked for makes no progress.
                if (reg < address || reg >= address + count) {
                    ++it;
                    continue;
                }
                // Runs before the reply is taken from the registers. With busy_reads 1 the first
                // read lowers 1 to 0 and still sees busy; the second finds 0 and already gets
                // tared. With 0 the first read sees tared.
                if (it->second-- > 0) {
                    ++it;
                    continue;
                }
                h.set_holding(s, reg, kTared);
                it = state->busy_reads_left.erase(it);
            }
        });
}

void zero_pressure_data_on_clear(SimHand& hand, uint8_t slave) {
    hand.add_write_hook([slave](SimHand& h, uint8_t s, uint16_t address,
                                std::span<const uint16_t> values) -> std::optional<uint8_t> {
        if (s != slave) return std::nullopt;
        for (size_t i = 0; i < values.size(); ++i) {
            const auto reg = static_cast<uint16_t>(address + i);
            // Any nonzero value clears, at registers 4011 to 4022; others are passed over.
            if (values[i] == 0 || reg < kPressureClearAll || reg > kPressureClearBase + 10) {
                continue;
            }
            // Writing 4014 zeroes module 2 alone, while 4011 zeroes modules 0 to 10. The summary
            // block at 4100 keeps its values.
            const uint16_t first = reg == kPressureClearAll ? 0 : reg - kPressureClearBase;
            const uint16_t last = reg == kPressureClearAll ? 10 : first;
            for (uint16_t m = first; m <= last; ++m) {
                h.set_input(s, kPressureAddresses[m],
                            std::vector<uint16_t>(kPressureLengths[m], 0));
            }
        }
        return std::nullopt;
    });
}

void fail_touch_module_reads(SimHand& hand, uint8_t slave, uint8_t module_id, int times) {
    // The guard is held in a std::function, which must be copyable; the pointer lets copies share
    // one count.
    auto left = std::make_shared<std::atomic<int>>(times);
    hand.add_read_guard(
        [=](uint8_t s, bool holding, uint16_t address, uint16_t count) -> std::optional<uint8_t> {
            // The kind of read picks the map: holding means a matrix slot, input a pressure block.
            // Both draw on the same count. module_id must be at most 10, as it indexes the tables.
            const uint32_t first =
                holding ? kMatrixDataBase + 60u * module_id : kPressureAddresses[module_id];
            const uint32_t last = first + (holding ? 60u : kPressureLengths[module_id]);
            // Half-open ranges: for module 2 the slot starts at 5360, so a holding read of 60 at
            // 5300 misses it and one of 61 touches it.
            const bool overlaps = address < last && address + uint32_t{count} > first;
            // Tested before counting, so unrelated reads do not use up failures. A negative count
            // is not lowered and fails such reads without end.
            if (s != slave || !overlaps || *left == 0) return std::nullopt;
            if (*left > 0) --*left;
            return uint8_t{4};
        });
}

namespace {

// The whole text must be one number that fits T: "12x", an empty text and 300 for a uint8_t are
// all refused.
template <class T>
bool parse_number(const std::string& text, T& out) {
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc() && ptr == end;
}

// "key=value" into key and value; false without '='.
bool split_knob(const std::string& word, std::string& key, std::string& value) {
    // Splits at the first '=', so the value may contain more of them; either part may come out
    // empty.
    const size_t eq = word.find('=');
    if (eq == std::string::npos) return false;
    key = word.substr(0, eq);
    value = word.substr(eq + 1);
    return true;
}

bool parse_counts(const std::string& text, std::array<uint16_t, 11>& counts) {
    size_t pos = 0;
    for (size_t m = 0; m < counts.size(); ++m) {
        // Without a further comma, find returns npos, and the minimum turns that into the end of
        // the text.
        const size_t comma = std::min(text.find(',', pos), text.size());
        if (!parse_number(text.substr(pos, comma - pos), counts[m])) return false;
        // Demands a comma after each count but the last, so ten counts, twelve or a trailing comma
        // fail. Counts read before the failure are already stored, and the caller drops the setup
        // then.
        if ((m + 1 < counts.size()) != (comma < text.size())) return false;
        pos = comma + 1;
    }
    return true;
}

}  // namespace

std::string touch_command(SimHand& hand, const std::vector<std::string>& words) {
    const std::string usage =
        "error: usage: touch pressure SLAVE [DATA_TYPE] [zero-on-clear] | touch matrix SLAVE "
        "[counts=C0,..,C10] "
        "[mask=N] [busy_reads=N] | touch fail-module SLAVE MODULE [times=N]";
    uint8_t slave = 0;
    // `words` starts after "touch". 247 is the highest slave address on a Modbus serial line.
    if (words.size() < 2 || !parse_number(words[1], slave) || slave > 247) return usage;
    if (words[0] == "pressure") {
        uint16_t data_type = 0;
        bool zero_on_clear = false;
        for (size_t i = 2; i < words.size(); ++i) {
            if (words[i] == "zero-on-clear") {
                // Accepted at any place after the slave, whereas the data type counts only
                // directly behind it.
                zero_on_clear = true;
            } else if (i != 2 || !parse_number(words[i], data_type)) {
                return usage;
            }
        }
        load_pressure_touch(hand, slave, data_type);
        if (zero_on_clear) zero_pressure_data_on_clear(hand, slave);
        hand.set_holding(slave, kTouchVendor, kPressureVendor);
        return "ok";
    }
    if (words[0] == "matrix") {
        MatrixTouchSetup setup;
        // Knobs may come in any order, and a repeated one overrides the earlier. The hand is not
        // touched until the last has parsed.
        for (size_t i = 2; i < words.size(); ++i) {
            std::string key, value;
            if (!split_knob(words[i], key, value)) return "error: bad knob " + words[i];
            const bool good = key == "counts"       ? parse_counts(value, setup.point_counts)
                              : key == "mask"       ? parse_number(value, setup.enabled_mask)
                              : key == "busy_reads" ? parse_number(value, setup.tare_busy_reads)
                                                    : false;
            if (!good) return "error: bad knob " + words[i];
        }
        load_matrix_touch(hand, slave, setup);
        hand.set_holding(slave, kTouchVendor, kMatrixVendor);
        return "ok";
    }
    if (words[0] == "fail-module") {
        uint8_t module_id = 0;
        int times = 1;
        if (words.size() < 3 || !parse_number(words[2], module_id) || module_id > 10) return usage;
        for (size_t i = 3; i < words.size(); ++i) {
            std::string key, value;
            // -1 is let through as "fail without end"; 0 is valid and fails nothing.
            if (!split_knob(words[i], key, value) || key != "times" ||
                !parse_number(value, times) || times < -1) {
                return "error: bad option " + words[i];
            }
        }
        fail_touch_module_reads(hand, slave, module_id, times);
        return "ok";
    }
    return usage;
}

}  // namespace talu7::sim
