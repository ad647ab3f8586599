// Touch registers of a simulated hand: the Pressure map (enable flags, data
// type, summary and per-module arrays) and the Matrix map (enable flags, point
// counts, serial numbers, 60-register data slots, tare commands whose status
// goes busy and then tared). Data values are recognisable: a value read from
// the wrong module or slot shows it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/sim_hand.hpp"

namespace talu7::sim {

// Value of Pressure module m, point i (input registers), and of summary entry i.
uint16_t pressure_value(uint8_t module_id, uint16_t index);
uint16_t summary_value(uint16_t index);
// Value at position i (0..59) of Matrix module m's slot; the whole slot is
// filled, so a read past a module's point count is visible.
uint16_t matrix_value(uint8_t module_id, uint16_t index);
std::string matrix_serial(uint8_t module_id);

struct MatrixTouchSetup {
    std::array<uint16_t, 11> point_counts = {16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16};
    uint16_t enabled_mask = 0x7FF;
    int tare_busy_reads = 1;  // status reads that still answer busy after a tare command
};

// Preload a slave's Pressure registers: all modules enabled, data type
// `data_type` (0 tactile arrays, 1 force summary), module value type 0.
void load_pressure_touch(SimHand& hand, uint8_t slave, uint16_t data_type = 0);

// Preload a slave's Matrix registers and install the tare and restart behaviour.
void load_matrix_touch(SimHand& hand, uint8_t slave, const MatrixTouchSetup& setup = {});

// Makes the Pressure zero commands act on the data: 4011 := 1 zeroes every
// module's array, 4012 + m := 1 module m's (the commands are logged either way).
void zero_pressure_data_on_clear(SimHand& hand, uint8_t slave);

// Makes the next `times` reads (-1: every read) that touch module m's data
// (its Pressure array or its Matrix slot) fail with exception 4.
void fail_touch_module_reads(SimHand& hand, uint8_t slave, uint8_t module_id, int times = 1);

// The simulator's "touch" control command (words after "touch"); the two
// modes also set the vendor register (135) as such a hand does, to 1 and 2:
//   pressure SLAVE [DATA_TYPE] [zero-on-clear]   load_pressure_touch (and
//                                                zero_pressure_data_on_clear)
//   matrix SLAVE [counts=C0,..,C10] [mask=N] [busy_reads=N]
//                                                load_matrix_touch
//   fail-module SLAVE MODULE [times=N]           fail_touch_module_reads
// Answers "ok" or "error: <why>".
std::string touch_command(SimHand& hand, const std::vector<std::string>& words);

}  // namespace talu7::sim
