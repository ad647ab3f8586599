#include "modbus/rtu_frame.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace talu7 {

namespace {

// Slicing-by-8: tables[k][b] is the CRC contribution of byte b followed by k
// zero bytes, so eight bytes fold into the register with eight independent
// lookups instead of a chain of eight dependent ones. Every reply passes
// through here, a full status read being 227 bytes.
constexpr size_t kCrcSlices = 8;
using CrcTables = std::array<std::array<uint16_t, 256>, kCrcSlices>;

constexpr CrcTables make_crc_tables() {
    CrcTables tables{};
    for (uint16_t i = 0; i < 256; ++i) {
        uint16_t crc = i;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
        tables[0][i] = crc;
    }
    for (size_t k = 1; k < kCrcSlices; ++k) {
        for (size_t i = 0; i < 256; ++i) {
            const uint16_t prev = tables[k - 1][i];
            tables[k][i] = static_cast<uint16_t>((prev >> 8) ^ tables[0][prev & 0xFF]);
        }
    }
    return tables;
}
constexpr CrcTables kCrcTables = make_crc_tables();

void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v & 0xFF));
}

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

uint16_t crc16_modbus(std::span<const uint8_t> bytes) {
    const auto& t = kCrcTables;
    uint16_t crc = 0xFFFF;
    const uint8_t* p = bytes.data();
    size_t n = bytes.size();
    // The 16-bit register only overlaps the first two bytes of each block;
    // bytes are read one by one so the result does not depend on endianness.
    for (; n >= kCrcSlices; n -= kCrcSlices, p += kCrcSlices) {
        crc =
            static_cast<uint16_t>(t[7][(p[0] ^ crc) & 0xFF] ^ t[6][p[1] ^ (crc >> 8)] ^ t[5][p[2]] ^
                                  t[4][p[3]] ^ t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]]);
    }
    for (; n > 0; --n, ++p) crc = static_cast<uint16_t>((crc >> 8) ^ t[0][(crc ^ *p) & 0xFF]);
    return crc;
}

uint8_t function_code(const ModbusRequest& request) {
    return std::visit(Overloaded{[](const ReadInputRegisters&) -> uint8_t { return 4; },
                                 [](const ReadHoldingRegisters&) -> uint8_t { return 3; },
                                 [](const WriteSingleRegister&) -> uint8_t { return 6; },
                                 [](const WriteMultipleRegisters&) -> uint8_t { return 16; },
                                 [](const OtherModbusRequest& r) { return r.function_code; }},
                      request);
}

Result<std::vector<uint8_t>> encode_rtu_request(const ModbusRequest& request, uint8_t slave_id) {
    if (std::holds_alternative<OtherModbusRequest>(request)) {
        return fail("Unsupported Modbus Request type");
    }
    std::vector<uint8_t> frame;
    const auto* multi = std::get_if<WriteMultipleRegisters>(&request);
    frame.reserve(multi != nullptr ? 9 + 2 * multi->values.size() : 8);
    frame.push_back(slave_id);
    frame.push_back(function_code(request));
    std::visit(
        Overloaded{
            [&](const ReadInputRegisters& r) { put16(frame, r.address), put16(frame, r.count); },
            [&](const ReadHoldingRegisters& r) { put16(frame, r.address), put16(frame, r.count); },
            [&](const WriteSingleRegister& r) { put16(frame, r.address), put16(frame, r.value); },
            [&](const WriteMultipleRegisters& r) {
                put16(frame, r.address);
                put16(frame, static_cast<uint16_t>(r.values.size()));
                frame.push_back(static_cast<uint8_t>(2 * r.values.size()));
                for (uint16_t v : r.values) put16(frame, v);
            },
            [](const OtherModbusRequest&) {}},
        request);
    const uint16_t crc = crc16_modbus(frame);
    frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    return frame;
}

std::string modbus_exception_name(uint8_t code) {
    switch (code) {
        case 1:
            return "IllegalFunction";
        case 2:
            return "IllegalDataAddress";
        case 3:
            return "IllegalDataValue";
        case 4:
            return "ServerDeviceFailure";
        case 5:
            return "Acknowledge";
        case 6:
            return "ServerDeviceBusy";
        case 8:
            return "MemoryParityError";
        case 10:
            return "GatewayPathUnavailable";
        case 11:
            return "GatewayTargetDevice";
        default:
            return fmt::format("Custom({})", code);
    }
}

std::string block_write_label(uint8_t slave_id, uint16_t address,
                              std::span<const uint16_t> values) {
    return fmt::format("slave[{}] write_multiple_registers(address: {}, data: [{}])", slave_id,
                       address, fmt::join(values, ", "));
}

}  // namespace talu7

namespace talu7 {

namespace {

constexpr size_t kExceptionReplyLength = 5;  // slave, fc | 0x80, code, CRC
constexpr size_t kWriteReplyLength = 8;      // slave, fc, address, value or quantity, CRC

bool is_read_code(uint8_t fc) {
    return fc == 3 || fc == 4;
}
bool is_write_code(uint8_t fc) {
    return fc == 6 || fc == 16;
}

uint16_t be16(std::span<const uint8_t> b, size_t at) {
    return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

Failure<RtuError> client_error(std::string message) {
    return rtu_failure(RtuError::Kind::Client, std::move(message));
}

// The shape itself is reply_fits' to judge: these only name what differs.
RtuResult<std::vector<uint16_t>> read_values(const ReplyShape& shape,
                                             std::span<const uint8_t> frame) {
    const size_t byte_count = frame[2];
    if (!reply_fits(shape, frame)) {
        return client_error(fmt::format("reply carries {} bytes for a read of {} registers",
                                        byte_count, shape.second));
    }
    if (frame.size() != 5 + byte_count) {
        return client_error(
            fmt::format("reply of {} bytes with byte count {}", frame.size(), byte_count));
    }
    std::vector<uint16_t> values(shape.second);
    for (size_t i = 0; i < values.size(); ++i) values[i] = be16(frame, 3 + 2 * i);
    return values;
}

RtuResult<std::vector<uint16_t>> write_echo(const ReplyShape& shape,
                                            std::span<const uint8_t> frame) {
    if (frame.size() != kWriteReplyLength) {
        return client_error(fmt::format("write reply of {} bytes", frame.size()));
    }
    if (!reply_fits(shape, frame)) {
        return client_error(
            fmt::format("write reply echoes address {} and {} {}, expected {} and {}",
                        be16(frame, 2), shape.function_code == 6 ? "value" : "quantity",
                        be16(frame, 4), shape.address, shape.second));
    }
    return std::vector<uint16_t>{};
}

}  // namespace

RtuResult<std::vector<uint16_t>> parse_rtu_reply(const ModbusRequest& request, uint8_t slave_id,
                                                 std::span<const uint8_t> frame) {
    // The CRC first: nothing else in a corrupted frame can be trusted. A
    // frame too short to hold one is refused as short by the parse.
    if (frame.size() >= kExceptionReplyLength) {
        const size_t body = frame.size() - 2;
        const uint16_t carried = static_cast<uint16_t>(frame[body] | frame[body + 1] << 8);
        const uint16_t computed = crc16_modbus(frame.first(body));
        if (carried != computed) {
            return client_error(fmt::format("CRC mismatch: received 0x{:04X}, calculated 0x{:04X}",
                                            carried, computed));
        }
    }
    return parse_checked_rtu_reply(request, slave_id, frame);
}

RtuResult<std::vector<uint16_t>> parse_checked_rtu_reply(const ModbusRequest& request,
                                                         uint8_t slave_id,
                                                         std::span<const uint8_t> frame) {
    if (frame.size() < kExceptionReplyLength) {
        return client_error(fmt::format("short reply of {} bytes", frame.size()));
    }
    if (frame[0] != slave_id) {
        return client_error(
            fmt::format("reply from slave {} to a request for slave {}", frame[0], slave_id));
    }
    const uint8_t fc = function_code(request);
    if (frame[1] == (fc | 0x80)) {
        if (frame.size() != kExceptionReplyLength) {
            return client_error(fmt::format("exception reply of {} bytes", frame.size()));
        }
        const uint8_t code = frame[2];
        return fail(RtuError{
            RtuError::Kind::Exception, code,
            fmt::format("Modbus exception {} (code {})", modbus_exception_name(code), code)});
    }
    if (frame[1] != fc) {
        return client_error(fmt::format(
            "reply with function code 0x{:02X} to a request with 0x{:02X}", frame[1], fc));
    }
    if (std::holds_alternative<OtherModbusRequest>(request)) {
        return client_error("Unsupported Modbus Request type");
    }
    const ReplyShape shape = reply_shape(request);
    return is_read_code(fc) ? read_values(shape, frame) : write_echo(shape, frame);
}

}  // namespace talu7

namespace talu7 {

namespace {

// What the bytes from one position on can be: never the reply, the start of
// it if more bytes come, or the whole reply of the given length.
constexpr size_t kNotReply = 0;
constexpr size_t kIncomplete = SIZE_MAX;

// `length` when `r` begins with a frame of that length whose CRC is right,
// kIncomplete while it holds fewer bytes, kNotReply otherwise.
size_t sealed_frame_at(std::span<const uint8_t> r, size_t length) {
    if (r.size() < length) return kIncomplete;
    const uint16_t carried = static_cast<uint16_t>(r[length - 2] | r[length - 1] << 8);
    return crc16_modbus(r.first(length - 2)) == carried ? length : kNotReply;
}

// The length of a read reply to `request` that carries `byte_count` bytes:
// kNotReply unless `request` reads that many bytes' registers.
size_t read_reply_length(const ModbusRequest& request, std::span<const uint8_t> r) {
    const ReplyShape shape = reply_shape(request);
    if (!is_read_code(shape.function_code) || !reply_fits(shape, r)) return kNotReply;
    return 5 + size_t{r[2]};
}

size_t reply_at(const ModbusRequest& request, uint8_t fc, uint8_t slave_id,
                std::span<const uint8_t> r) {
    if (r.empty()) return kIncomplete;
    if (slave_id != 0 && r[0] != slave_id) return kNotReply;
    if (r.size() < 2) return kIncomplete;
    size_t length = 0;
    if (r[1] == (fc | 0x80)) {
        length = kExceptionReplyLength;
    } else if (r[1] != fc) {
        return kNotReply;
    } else if (is_write_code(fc)) {
        length = kWriteReplyLength;
    } else {
        if (r.size() < 3) return kIncomplete;
        length = read_reply_length(request, r);
        if (length == kNotReply) return kNotReply;
    }
    if (const size_t sealed = sealed_frame_at(r, length); sealed != length) return sealed;
    // The echo names the address and the value or quantity written.
    if (length == kWriteReplyLength && !reply_fits(reply_shape(request), r)) return kNotReply;
    return length;
}

// A frame of any reply this client's requests can get, for any slave: its
// length when complete and CRC-valid, kIncomplete while it may still become
// one, kNotReply otherwise.
size_t reply_frame_at(std::span<const uint8_t> r) {
    if (r.size() < 2) return kIncomplete;
    const uint8_t fc = r[1];
    size_t length = 0;
    if ((fc & 0x80) != 0 && (is_read_code(fc & 0x7F) || is_write_code(fc & 0x7F))) {
        length = kExceptionReplyLength;
    } else if (is_write_code(fc)) {
        length = kWriteReplyLength;
    } else if (is_read_code(fc)) {
        if (r.size() < 3) return kIncomplete;
        length = 5 + size_t{r[2]};
    } else {
        return kNotReply;
    }
    return sealed_frame_at(r, length);
}

}  // namespace

bool is_damaged_reply(const ModbusRequest& request, uint8_t slave_id,
                      std::span<const uint8_t> received) {
    const uint8_t fc = function_code(request);
    if (slave_id == 0 || received.size() < 3 || received[0] != slave_id || received[1] != fc) {
        return false;
    }
    const size_t length =
        is_write_code(fc) ? kWriteReplyLength : read_reply_length(request, received);
    return received.size() == length && sealed_frame_at(received, length) == kNotReply;
}

ReplySearch find_rtu_reply(const ModbusRequest& request, uint8_t slave_id,
                           std::span<const uint8_t> received, size_t from) {
    const uint8_t fc = function_code(request);
    ReplySearch search{0, 0, received.size()};
    if (!is_read_code(fc) && !is_write_code(fc)) return search;  // nothing can answer it
    bool open = false;
    // A frame still arriving at `at`: the search goes on past it, and a reply
    // found further on waits until the line settles which one it is.
    auto hold_open = [&](size_t at) {
        if (!open) search.resume = at;
        open = true;
    };
    size_t at = std::min(from, received.size());
    while (at < received.size()) {
        const auto rest = received.subspan(at);
        const size_t length = reply_at(request, fc, slave_id, rest);
        if (length == kIncomplete) {
            hold_open(at);
            ++at;
            continue;
        }
        if (length != kNotReply) {
            search.start = at;
            search.length = length;
            search.unsettled = open;
            return search;
        }
        // Another reply, whole: its data is no place to look for this one.
        const size_t other = reply_frame_at(rest);
        if (other == kIncomplete) {
            hold_open(at);
            ++at;
        } else {
            at += other == kNotReply ? 1 : other;
        }
    }
    if (!open) search.resume = received.size();
    return search;
}

}  // namespace talu7

namespace talu7 {

ReplyShape reply_shape(const ModbusRequest& request) {
    return std::visit(
        Overloaded{[](const ReadInputRegisters& r) {
                       return ReplyShape{4, r.address, r.count};
                   },
                   [](const ReadHoldingRegisters& r) {
                       return ReplyShape{3, r.address, r.count};
                   },
                   [](const WriteSingleRegister& r) {
                       return ReplyShape{6, r.address, r.value};
                   },
                   [](const WriteMultipleRegisters& r) {
                       return ReplyShape{16, r.address, static_cast<uint16_t>(r.values.size())};
                   },
                   [](const OtherModbusRequest& r) {
                       return ReplyShape{r.function_code, 0, 0};
                   }},
        request);
}

std::optional<ReplyShape> reply_shape(std::span<const uint8_t> request_frame) {
    if (request_frame.size() < 6) return std::nullopt;
    return ReplyShape{request_frame[1], be16(request_frame, 2), be16(request_frame, 4)};
}

bool reply_fits(const ReplyShape& shape, std::span<const uint8_t> reply) {
    if (reply.size() < 2) return false;
    if (reply[1] == (shape.function_code | 0x80)) return true;
    if (reply[1] != shape.function_code) return false;
    if (is_read_code(shape.function_code)) {
        return reply.size() >= 3 && reply[2] == 2u * shape.second;
    }
    if (is_write_code(shape.function_code)) {
        return reply.size() >= 6 && be16(reply, 2) == shape.address &&
               be16(reply, 4) == shape.second;
    }
    return false;
}

}  // namespace talu7
