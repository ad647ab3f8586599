// A ZQWL CAN FD adapter on a pseudo-terminal, in front of the simulated hand.
// Its thread plays the adapter on the master side: it answers only when the
// client set the line to 6 Mbit/s, takes configuration frames (rates, channel
// start) and answers them, sends heartbeat packets cut at random points, and
// hands each CAN record's Modbus frame to the hand when the configured rates
// match the bus. Replies go back as CAN records with the id
// slave << 16 | master << 8 | length.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "serial/serialport.hpp"
#include "sim/can_replies.hpp"
#include "sim/sim_hand.hpp"

namespace talu7::sim {

// The reply knobs of every simulated CAN FD bus are CanReplyKnobs': the
// frames queued before a reply are written 25 ms ahead of it, the reply and
// its copy back to back, the other hands' answers to a broadcast each its gap
// after the one before it.
class ZqwlSim : public CanReplyKnobs {
  public:
    // Throws std::system_error when the system has no pseudo-terminal to give.
    explicit ZqwlSim(SimHand& hand);
    ~ZqwlSim();
    ZqwlSim(const ZqwlSim&) = delete;
    ZqwlSim& operator=(const ZqwlSim&) = delete;

    const std::string& path() const { return path_; }

    // --- knobs ---------------------------------------------------------------------
    // The bus the hand sits on; the hand answers only when the adapter was
    // configured with these rates (default 1 Mbit/s and 5 Mbit/s).
    void set_bus_rates(uint32_t arbitration, uint32_t data);
    enum class ConfigAnswer { Echo, Missing, Late, BadFooter, BadFunction };
    void set_config_answer(ConfigAnswer answer);
    void set_heartbeats(bool on);
    // Whose ids the reply's CAN id carries.
    enum class ReplyMaster { Request, One, Slave, Other };
    void set_reply_master(ReplyMaster master);
    void set_reply_delay(std::chrono::milliseconds delay);
    void set_silent(bool silent);  // no reply at all
    // Closes the master side: every later write of the client fails, and its
    // reads see the hang-up. Returns once the side is closed.
    void hang_up();

    // --- what the client did ----------------------------------------------------
    std::vector<std::array<uint8_t, 22>> config_frames() const;
    size_t can_records() const;
    // The line rate the client last set (as the master side reports it).
    uint32_t line_rate() const;
    bool channel_started() const;

  private:
    void serve();
    void take_input();
    void answer_config(const std::array<uint8_t, 22>& frame);
    void answer_record(uint32_t can_id, std::vector<uint8_t> data);
    void send_heartbeat();
    bool write_all(const uint8_t* data, size_t size);
    bool pause(std::chrono::milliseconds d);

    SimHand& hand_;
    int master_ = -1;
    int stop_fd_ = -1;
    std::string path_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> hang_up_{false};

    mutable std::mutex m_;
    std::vector<uint8_t> rx_;
    uint32_t bus_arb_ = 1'000'000, bus_data_ = 5'000'000;
    std::optional<uint8_t> configured_code_;
    bool started_ = false;
    ConfigAnswer config_answer_ = ConfigAnswer::Echo;
    bool heartbeats_ = false;
    ReplyMaster reply_master_ = ReplyMaster::Request;
    std::chrono::milliseconds reply_delay_{0};
    bool silent_ = false;
    std::vector<std::array<uint8_t, 22>> configs_;
    size_t records_ = 0;
    uint32_t line_rate_ = 0;
    unsigned random_ = 12345;
};

// Lists fixed ports through the serial port enumerator seam for its
// lifetime, then restores the system enumerator.
class FixedPortList {
  public:
    explicit FixedPortList(std::vector<PortInfo> ports, std::optional<std::string> error = {});
    ~FixedPortList();
    FixedPortList(const FixedPortList&) = delete;
    FixedPortList& operator=(const FixedPortList&) = delete;
};

// A USB port entry as a ZQWL adapter of product id `pid` shows it.
PortInfo zqwl_port(std::string name, uint16_t pid = 0x0100);

}  // namespace talu7::sim
