// Feeds bytes, in arbitrary chunks, to the serial client's reply search for a
// known request, the way the client reads the port: every chunk is appended
// and the search goes on from where the last one left off; a reply found
// behind a frame still arriving is taken only once the line is quiet, here
// after the last chunk.
// Input: [request selector][count or value][chunk count k][k chunk lengths][rest]
//   selector bits 0-1: read holding, read input, write single, write multiple
//   selector bit 2: the request goes to slave 0 (a probe: any slave may answer)
//   selector bit 3: the rest describes frames (below) instead of being the bytes
// Arbitrary bytes: no read outside the bytes received so far (each search sees
// a buffer of exactly that size); a frame is taken only when it passes every
// check of the request (checked here independently); what is taken decodes;
// the checks of one frame refuse whatever fails them.
// Frames: the rest is [foreign frame count f][f times: kind, slave, length]
// [payload bytes]: f well-formed frames of other replies (read replies, write
// echoes, exceptions, for any slave; none acceptable to the request), then a
// well-formed reply to the request, their data drawn from the payload. The
// reply is the frame taken, whatever its data and the foreign frames' hold.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "modbus/rtu_frame.hpp"

namespace {

using namespace talu7;

ModbusRequest make_request(uint8_t selector, uint8_t count) {
    switch (selector & 0x03) {
        case 0:
            return ReadHoldingRegisters{0x0002, static_cast<uint16_t>(count % 126)};
        case 1:
            return ReadInputRegisters{0x0BEA, static_cast<uint16_t>(count % 126)};
        case 2:
            return WriteSingleRegister{0x0075, count};
        default: {
            std::vector<uint16_t> values(count % (kMaxWriteCount + 1));
            for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint16_t>(i + 1);
            return WriteMultipleRegisters{0x03E8, std::move(values)};
        }
    }
}

uint16_t be16(std::span<const uint8_t> b, size_t at) {
    return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

// The request's checks, written out on their own.
bool acceptable(const ModbusRequest& request, uint8_t slave, std::span<const uint8_t> f) {
    if (f.size() < 5) return false;
    if (slave != 0 && f[0] != slave) return false;
    const size_t n = f.size();
    if (crc16_modbus(f.first(n - 2)) != static_cast<uint16_t>(f[n - 2] | f[n - 1] << 8)) {
        return false;
    }
    const uint8_t fc = function_code(request);
    if (f[1] == (fc | 0x80)) return n == 5;
    if (f[1] != fc) return false;
    if (const auto* r = std::get_if<ReadHoldingRegisters>(&request)) {
        return f[2] == 2 * r->count && n == 5u + f[2];
    }
    if (const auto* r = std::get_if<ReadInputRegisters>(&request)) {
        return f[2] == 2 * r->count && n == 5u + f[2];
    }
    if (n != 8) return false;
    if (const auto* w = std::get_if<WriteSingleRegister>(&request)) {
        return be16(f, 2) == w->address && be16(f, 4) == w->value;
    }
    const auto& m = std::get<WriteMultipleRegisters>(request);
    return be16(f, 2) == m.address && be16(f, 4) == m.values.size();
}

void seal(std::vector<uint8_t>& frame) {
    const uint16_t crc = crc16_modbus(frame);
    frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
}

// Draws payload bytes, zeros once it runs out.
struct Payload {
    std::span<const uint8_t> bytes;
    size_t at = 0;
    uint8_t next() { return at < bytes.size() ? bytes[at++] : 0; }
};

// A well-formed reply of `kind` (0-1 read reply, 2 write echo, 3 exception).
std::vector<uint8_t> reply_frame(uint8_t kind, uint8_t slave, uint8_t length, Payload& payload) {
    static constexpr uint8_t kCodes[] = {3, 4, 6, 16};
    const uint8_t fc = kCodes[payload.next() % 4];
    std::vector<uint8_t> f{slave};
    switch (kind % 4) {
        case 0:
        case 1:
            f.push_back(kind % 2 == 0 ? 3 : 4);
            f.push_back(length);
            for (size_t i = 0; i < length; ++i) f.push_back(payload.next());
            break;
        case 2:
            f.push_back(payload.next() % 2 == 0 ? 6 : 16);
            for (int i = 0; i < 4; ++i) f.push_back(payload.next());
            break;
        default:
            f.push_back(static_cast<uint8_t>(fc | 0x80));
            f.push_back(payload.next());
    }
    seal(f);
    return f;
}

// The request's own reply: its values or echo, or an exception.
std::vector<uint8_t> own_reply(const ModbusRequest& request, uint8_t slave, Payload& payload) {
    const uint8_t fc = function_code(request);
    std::vector<uint8_t> f{slave == 0 ? payload.next() : slave};
    if (payload.next() % 8 == 0) {
        f.push_back(static_cast<uint8_t>(fc | 0x80));
        f.push_back(payload.next());
    } else if (const auto* r = std::get_if<ReadHoldingRegisters>(&request)) {
        f.insert(f.end(), {fc, static_cast<uint8_t>(2 * r->count)});
        for (size_t i = 0; i < 2u * r->count; ++i) f.push_back(payload.next());
    } else if (const auto* r = std::get_if<ReadInputRegisters>(&request)) {
        f.insert(f.end(), {fc, static_cast<uint8_t>(2 * r->count)});
        for (size_t i = 0; i < 2u * r->count; ++i) f.push_back(payload.next());
    } else if (const auto* w = std::get_if<WriteSingleRegister>(&request)) {
        f.insert(f.end(), {fc, 0x00, 0x75, static_cast<uint8_t>(w->value >> 8),
                           static_cast<uint8_t>(w->value)});
    } else {
        const auto n = std::get<WriteMultipleRegisters>(request).values.size();
        f.insert(f.end(), {fc, 0x03, 0xE8, 0x00, static_cast<uint8_t>(n)});
    }
    seal(f);
    return f;
}

struct Taken {
    ReplySearch found;
    std::vector<uint8_t> received;
};

// The client's search over `stream` delivered in `lengths`-sized chunks (the
// last takes the rest): the frame taken, if any.
Taken receive(const ModbusRequest& request, uint8_t slave, std::span<const uint8_t> lengths,
              std::span<const uint8_t> stream) {
    Taken t;
    size_t from = 0;
    size_t fed = 0;
    for (size_t c = 0; c <= lengths.size(); ++c) {
        const size_t take = c < lengths.size() ? std::min<size_t>(lengths[c], stream.size() - fed)
                                               : stream.size() - fed;
        t.received.insert(t.received.end(), stream.begin() + fed, stream.begin() + fed + take);
        fed += take;
        // A buffer of exactly the bytes received, so that a read past them is caught.
        auto exact = std::make_unique<uint8_t[]>(t.received.size());
        std::copy(t.received.begin(), t.received.end(), exact.get());
        const auto found =
            find_rtu_reply(request, slave, std::span(exact.get(), t.received.size()), from);
        if (found.resume > t.received.size()) __builtin_trap();
        if (found.length == 0) {
            from = found.resume;
            continue;
        }
        if (found.start + found.length > t.received.size()) __builtin_trap();
        // After the last chunk the line is quiet: an unsettled reply is taken.
        if (!found.unsettled || fed == stream.size()) {
            t.found = found;
            return t;
        }
    }
    return t;
}

int arbitrary_bytes(const ModbusRequest& request, uint8_t slave, uint8_t count,
                    std::span<const uint8_t> lengths, std::span<const uint8_t> stream) {
    const auto t = receive(request, slave, lengths, stream);
    if (t.found.length != 0) {
        const auto frame =
            std::span<const uint8_t>(t.received).subspan(t.found.start, t.found.length);
        if (!acceptable(request, slave, frame)) __builtin_trap();
        auto parsed = parse_rtu_reply(request, frame[0], frame);
        if (parsed) {
            const uint8_t fc = function_code(request);
            const size_t values = fc == 3 || fc == 4 ? count % 126 : 0;
            if (parsed->size() != values) __builtin_trap();
        } else if (parsed.error().kind != RtuError::Kind::Exception) {
            __builtin_trap();
        }
    }
    // The checks of one frame on all the bytes, whatever they hold: a
    // refusal, or a frame that passes them all.
    auto whole = parse_rtu_reply(request, slave, stream);
    if ((whole || whole.error().kind == RtuError::Kind::Exception) &&
        !acceptable(request, slave, stream)) {
        __builtin_trap();
    }
    return 0;
}

int framed(const ModbusRequest& request, uint8_t slave, std::span<const uint8_t> lengths,
           std::span<const uint8_t> rest) {
    if (rest.empty()) return 0;
    const size_t foreign = rest[0] % 5;
    if (rest.size() < 1 + 3 * foreign) return 0;
    Payload payload{rest.subspan(1 + 3 * foreign)};
    std::vector<uint8_t> stream;
    for (size_t i = 0; i < foreign; ++i) {
        const uint8_t* d = rest.data() + 1 + 3 * i;
        auto f = reply_frame(d[0], d[1], d[2], payload);
        if (acceptable(request, slave, f)) continue;  // that would be a reply, not foreign
        stream.insert(stream.end(), f.begin(), f.end());
    }
    const size_t reply_at = stream.size();
    const auto reply = own_reply(request, slave, payload);
    if (!acceptable(request, slave, reply)) __builtin_trap();  // the harness itself is wrong
    stream.insert(stream.end(), reply.begin(), reply.end());
    const auto t = receive(request, slave, lengths, stream);
    if (t.found.length == 0 || t.found.start != reply_at || t.found.length != reply.size()) {
        __builtin_trap();  // the reply was missed, or something else taken for it
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const ModbusRequest request = make_request(data[0], data[1]);
    const uint8_t slave = (data[0] & 0x04) != 0 ? 0 : 1;
    const size_t chunks = data[2] % 9;
    if (size < 3 + chunks) return 0;
    const std::span<const uint8_t> lengths(data + 3, chunks);
    const std::span<const uint8_t> rest(data + 3 + chunks, size - 3 - chunks);
    if (rest.size() > 2000) return 0;
    if ((data[0] & 0x08) != 0) return framed(request, slave, lengths, rest);
    return arbitrary_bytes(request, slave, data[1], lengths, rest);
}
