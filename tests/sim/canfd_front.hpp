// CAN FD front of the simulated hand: installs native CAN transmit/receive
// handlers that behave like an open adapter. A transmitted frame is unpadded
// (its length is in the CAN id's low byte) and handed to the hand; the reply
// comes back padded to a CAN FD length with a CAN id carrying the answering
// slave, the master and the reply length. The receive handler matches the
// reply by slave and master id like a real adapter, and reports CAN id 0 with
// no data when nothing matching came.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "callback/callback_rs.hpp"
#include "sim/sim_hand.hpp"

namespace talu7::sim {

struct CanTxRecord {
    uint8_t slave_id;
    uint32_t can_id;
    std::vector<uint8_t> payload;  // as transmitted, padding included
};

class CanFdFront {
  public:
    explicit CanFdFront(SimHand& hand) : hand_(hand) {}

    // The handlers to install (CanFdFrontInstaller does it for tests).
    CanTxHandler tx_handler();
    CanRxHandler rx_handler();

    // A reply later than this never reaches the receive handler in time.
    void set_rx_window(std::chrono::milliseconds window);
    // Failing transmit, as when the adapter cannot send ("" = healthy).
    void set_tx_error(std::string message);
    // Replaces the next reply's bytes before padding (after the hand's faults),
    // for checks the hand's fault kinds do not reach.
    void set_reply_override(std::function<std::vector<uint8_t>(std::vector<uint8_t>)> edit);

    std::vector<CanTxRecord> sent() const;
    void clear_sent();

  private:
    Result<void> transmit(uint8_t slave_id, uint32_t can_id, std::span<const uint8_t> data);
    Result<CanFrame> receive(uint8_t slave_id, uint32_t expected_can_id);

    SimHand& hand_;
    mutable std::mutex m_;
    std::vector<CanTxRecord> sent_;
    std::optional<CanFrame> pending_;  // the reply on the bus, not yet received
    std::chrono::milliseconds pending_delay_{0};
    std::chrono::milliseconds rx_window_{100};
    std::string tx_error_;
    std::function<std::vector<uint8_t>(std::vector<uint8_t>)> reply_override_;
};

// Installs a front's handlers in the native CAN slots for its lifetime and
// empties every transport slot afterwards.
class CanFdFrontInstaller {
  public:
    explicit CanFdFrontInstaller(CanFdFront& front);
    ~CanFdFrontInstaller();
    CanFdFrontInstaller(const CanFdFrontInstaller&) = delete;
    CanFdFrontInstaller& operator=(const CanFdFrontInstaller&) = delete;
};

}  // namespace talu7::sim
