// Control commands for the bus around the simulated hands (sim_control.hpp):
//
//   broadcast silent|own|zero [SLAVE:MS ...]
//                                  how requests to address 0 are answered;
//                                  with SLAVE:MS, those hands answer each in
//                                  turn, MS after the request
//   fail-read SLAVE ADDR           reads that cover ADDR fail (exception 4)
//   line-rate BPS [garbage]        the hands understand only frames sent at BPS
//                                  (0: any); other frames get silence or garbage
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sim/pty_server.hpp"
#include "sim/sim_hand.hpp"

namespace talu7::sim {

// The (slave, address) pairs of fail-read, shared with the hand's read guard.
struct FailingReads {
    std::mutex m;
    std::set<std::pair<uint8_t, uint16_t>> pairs;
};

struct BusControl {
    SimHand& hand;
    PtyServer* pty = nullptr;  // none: line-rate is refused
    std::shared_ptr<FailingReads> failing;
};

bool is_bus_command(const std::string& command);
std::string bus_command(BusControl& bus, const std::string& command,
                        const std::vector<std::string>& words);

}  // namespace talu7::sim
