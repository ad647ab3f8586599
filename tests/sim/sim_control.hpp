// A line protocol that drives a running simulator from outside, so that a
// test in another process (the Python suite) can set registers, attach the
// firmware-update model and inject faults. One command per line; each gets
// one answer line, "ok" or "error: <why>".
//
//   input SLAVE ADDR VALUE...        input registers from ADDR
//   holding SLAVE ADDR VALUE...      holding registers from ADDR
//   write SLAVE ADDR VALUE...        a write as the hand takes it from a host callable
//                                    (models and request log see it); "error: exception N"
//   input-text SLAVE ADDR TEXT       ten input registers holding TEXT (rest of line)
//   dfu SLAVE [KNOB=VALUE...]        attach the firmware-update model (once per slave);
//                                    knobs: ready_after_polls, fail_packet, fail_packet_times,
//                                    error_after_packets, error_status, init_status,
//                                    target_readback, fault_packet_reply (its reply
//                                    lost), lose_packet, overflow_check,
//                                    writing_while_hidden, drop_packet, drop_after_ms,
//                                    faults_from_drop, packet_time_ms, slow_show_ms
//   fault KIND [times=N] [delay_ms=N] [code=N] [junk=N] [truncate=N] [next=0|1]
//                                    KIND: no-reply, late-reply, bad-crc, short-frame,
//                                    wrong-slave, wrong-function, exception, split-reply,
//                                    junk-before, duplicate-reply, stray-after (a 0x00
//                                    after the reply), babble (no reply, noise on the
//                                    line for delay_ms), lost-request (the hand
//                                    never gets it); truncate=0 cuts the
//                                    reply in half; next=1 lets a late reply go out as
//                                    soon as the next request arrives
//   clear-faults
//   touch ...                        the touch model (sim/touch_model.hpp, touch_command)
//   requests                         "ok" and " FC:SLAVE:ADDR:COUNT[:V1,V2..]" per request
//                                    logged so far
//   clear-requests
//   reads SLAVE ADDR                 answers "ok N T..." : the reads starting at ADDR and the
//                                    time of each (microseconds of CLOCK_MONOTONIC)
//   clear-reads
//   read-latency MICROSECONDS        every later read is answered that much later
//   guide SLAVE JOINT MS:DEG...      hand guiding: the joint follows the script while limp
//   served SLAVE JOINT               "ok P..." the positions served while it was guided
//   broadcast, fail-read, line-rate  the bus around the hands (sim/bus_control.hpp)
//   motion, obstacle, stall          joint motion (on from the start) and stalls
//                                    (sim/dynamics_control.hpp)
//   ping
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/bus_control.hpp"
#include "sim/dfu_model.hpp"
#include "sim/dynamics_control.hpp"
#include "sim/guide_model.hpp"
#include "sim/read_counter.hpp"
#include "sim/sim_hand.hpp"

namespace talu7::sim {

// One form of a control line, as `talu7-sim --help` shows it. The command
// word is the form's first word; SimControl::execute takes exactly the words
// of this table, so the help cannot name a line the simulator refuses or
// leave one out.
struct ControlLine {
    std::string_view group;  // lines of one group are listed together
    std::string_view form;   // the line with its arguments, as typed
    std::string_view what;   // what it does, one line
};

// Every control line, grouped, those a program under test needs first.
std::span<const ControlLine> control_lines();
// The command word of a form ("fault" for "fault KIND ...").
std::string_view command_word(const ControlLine& line);
// The fault kinds `fault` takes, in the order the help lists them.
std::vector<std::string> fault_kind_names();
// The control lines as the help prints them: groups, forms, what each does,
// the fault kinds and the firmware-update model's knobs.
std::string control_help();

class SimControl {
  public:
    // Attaches the joint motion model: the hand's joints move when commanded.
    explicit SimControl(SimHand& hand)
        : hand_(hand),
          reads_(hand),
          dynamics_(std::make_unique<JointDynamics>(hand)),
          bus_{hand, nullptr, nullptr} {}
    // The serial front, for the line-rate command.
    void attach_line(PtyServer* pty) { bus_.pty = pty; }

    // Runs one command line (without its line feed) and returns the answer.
    std::string execute(const std::string& line);

  private:
    SimHand& hand_;
    ReadCounter reads_;
    std::map<uint8_t, std::unique_ptr<DfuModel>> dfu_;
    std::unique_ptr<GuideModel> guide_;
    std::unique_ptr<JointDynamics> dynamics_;
    BusControl bus_;
    std::string guide_command(const std::string& command, const std::vector<std::string>& words);
};

}  // namespace talu7::sim
