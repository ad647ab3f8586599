// Modbus RTU framing shared by the serial client and the CAN FD path: request
// encoding, CRC-16/MODBUS and reply parsing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "utils/error.hpp"

namespace talu7 {

struct ReadInputRegisters {
    uint16_t address;
    uint16_t count;
};
struct ReadHoldingRegisters {
    uint16_t address;
    uint16_t count;
};
struct WriteSingleRegister {
    uint16_t address;
    uint16_t value;
};
struct WriteMultipleRegisters {
    uint16_t address;
    std::vector<uint16_t> values;
};
// Request kinds the system never builds; encoding refuses them.
struct OtherModbusRequest {
    uint8_t function_code;
};

using ModbusRequest = std::variant<ReadInputRegisters, ReadHoldingRegisters, WriteSingleRegister,
                                   WriteMultipleRegisters, OtherModbusRequest>;

uint8_t function_code(const ModbusRequest& request);

// CRC-16/MODBUS (reflected 0xA001, init 0xFFFF, no final xor).
uint16_t crc16_modbus(std::span<const uint8_t> bytes);

// The complete RTU frame (slave id, PDU, CRC low byte first).
// Fails with "Unsupported Modbus Request type" for OtherModbusRequest.
Result<std::vector<uint8_t>> encode_rtu_request(const ModbusRequest& request, uint8_t slave_id);

// Standard Modbus exception names ("IllegalFunction", ..., "Custom(n)").
std::string modbus_exception_name(uint8_t code);

// Whether `frame` (at least two bytes) is an exception response.
inline bool is_exception_frame(std::span<const uint8_t> frame) {
    return (frame[1] & 0x80) != 0;
}

// What a reply must repeat of its request, on every route: the function code
// and, for a read, a byte count of twice the count asked for; for a write, the
// address and the value (single) or quantity (block). A frame of another shape
// answers another request, whatever its CRC says.
struct ReplyShape {
    uint8_t function_code = 0;
    uint16_t address = 0;
    uint16_t second = 0;  // the count, value or quantity
};
ReplyShape reply_shape(const ModbusRequest& request);
// The same from an encoded request frame; nullopt for one too short to carry
// its fields.
std::optional<ReplyShape> reply_shape(std::span<const uint8_t> request_frame);
// Whether `reply` (its slave id and CRC aside) has `shape`. An exception reply
// to the request's function fits: a refusal repeats nothing. Reads need the
// first 3 bytes of the reply, writes the first 6; fewer do not fit.
bool reply_fits(const ReplyShape& shape, std::span<const uint8_t> reply);

// What a block write is called in records and errors:
// "slave[1] write_multiple_registers(address: 1100, data: [1, 2])".
std::string block_write_label(uint8_t slave_id, uint16_t address, std::span<const uint16_t> values);

// Outcome of one request: values or acknowledgement, an exception response, a
// client (transport/protocol) error, or a request that never left (refused, or
// the port closed or failing before the frame was out).
// A streamed block may also meet an exception that refused an earlier block
// of its stream (StreamRefused): the stream's refusal, not this block's.
struct RtuError {
    enum class Kind { Exception, Client, NotSent, StreamRefused };
    Kind kind;
    uint8_t exception_code = 0;  // for Kind::Exception and Kind::StreamRefused
    std::string message;         // diagnostic text
};
template <class T>
using RtuResult = Expected<T, RtuError>;

// A failed RtuResult of a kind other than an exception response.
inline Failure<RtuError> rtu_failure(RtuError::Kind kind, std::string message) {
    return fail(RtuError{kind, 0, std::move(message)});
}

// Reply parsing for the serial client: validates a complete frame against its
// request (slave id, function code or exception, byte count, echo fields, CRC)
// and returns the values (empty for writes).
RtuResult<std::vector<uint16_t>> parse_rtu_reply(const ModbusRequest& request, uint8_t slave_id,
                                                 std::span<const uint8_t> frame);
// The same for a frame whose CRC is known to be right (find_rtu_reply found it).
RtuResult<std::vector<uint16_t>> parse_checked_rtu_reply(const ModbusRequest& request,
                                                         uint8_t slave_id,
                                                         std::span<const uint8_t> frame);

// Finding the reply to one request in the bytes received since it went out.
// Bytes that cannot start the expected reply are skipped: noise before it, a
// frame for another slave or with another function code, a read reply whose
// byte count does not match the count asked for, a write echo of another
// address, value or quantity, and any frame whose CRC fails. A complete,
// CRC-valid frame of another reply (a read reply, write echo or exception of
// any slave) is skipped whole: bytes inside its data are never taken for the
// reply. A request to slave 0 (the broadcast probe) takes a reply carrying
// any slave id.
struct ReplySearch {
    size_t start = 0;   // where the reply begins (bytes before it are discarded)
    size_t length = 0;  // its length; 0 while no complete acceptable frame is in
    // Without a reply: the first position that more bytes could still turn
    // into the reply's start, or into a frame skipped whole. Every position
    // before it is ruled out for good.
    size_t resume = 0;
    // With a reply: a frame that began before it is still arriving, and may
    // turn out to be the reply itself or a frame that holds this one in its
    // data. The reply found is taken only once the line has been quiet
    // (nothing more came to settle it); a search on more bytes may find
    // another.
    bool unsettled = false;
};
// Looks at the positions from `from` on (an earlier search's `resume`).
ReplySearch find_rtu_reply(const ModbusRequest& request, uint8_t slave_id,
                           std::span<const uint8_t> received, size_t from = 0);

// Whether `received` is one frame of the reply's slave, function and length
// whose CRC fails, and nothing else: the hand answered, and the line damaged
// the answer. Never for a request to slave 0, which every hand may answer.
bool is_damaged_reply(const ModbusRequest& request, uint8_t slave_id,
                      std::span<const uint8_t> received);

// Modbus protocol limits per request.
inline constexpr uint16_t kMaxReadCount = 125;
inline constexpr uint16_t kMaxWriteCount = 123;

}  // namespace talu7
