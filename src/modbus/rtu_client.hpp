// An asynchronous Modbus RTU client on a serial stream. One request at a time
// (the device context lock serialises callers). Stale input is flushed before
// each request, so a reply that arrives after its deadline can never be taken
// as the answer to the next request.
#pragma once

#include <asio.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "modbus/rtu_frame.hpp"
#include "utils/error.hpp"

namespace talu7 {

class RtuClient {
  public:
    RtuClient(asio::posix::stream_descriptor stream, uint8_t slave_id, uint32_t baud_rate);
    ~RtuClient();

    // Addresses later requests to `slave_id`.
    void set_slave(uint8_t slave_id) {
        slave_ = slave_id;
        ++slave_selections_;
    }
    uint8_t slave() const { return slave_; }
    // How often set_slave was called (selection is cheap, but callers promise
    // to select only on change; tests hold them to it).
    uint64_t slave_selections() const { return slave_selections_; }
    uint32_t baud_rate() const { return baud_rate_; }

    // Sends one request and returns the values (reads), nothing (writes), or an
    // RtuError. A request with a count outside the Modbus limits, or on a closed
    // port, fails as NotSent without touching the line. A request cancelled
    // mid-way (deadline) leaves nothing pending.
    asio::awaitable<RtuResult<std::vector<uint16_t>>> request(ModbusRequest request);

    // The same, one request kind each.
    asio::awaitable<RtuResult<std::vector<uint16_t>>> read_holding_registers(uint16_t address,
                                                                             uint16_t count);
    asio::awaitable<RtuResult<std::vector<uint16_t>>> read_input_registers(uint16_t address,
                                                                           uint16_t count);
    asio::awaitable<RtuResult<std::vector<uint16_t>>> write_single_register(uint16_t address,
                                                                            uint16_t value);
    asio::awaitable<RtuResult<std::vector<uint16_t>>> write_multiple_registers(
        uint16_t address, std::span<const uint16_t> values);

    // Closes the port. Later requests fail with a client error; a second
    // disconnect reports that the port is already closed.
    asio::awaitable<Result<void>> disconnect();

  private:
    void discard_stale_input();

    asio::posix::stream_descriptor stream_;
    uint8_t slave_;
    uint32_t baud_rate_;
    uint64_t slave_selections_ = 0;
    std::vector<uint8_t> rx_;
};

}  // namespace talu7
