// Feeds arbitrary bytes, in arbitrary chunks, to the serial client's reply
// search for a known request, the way the client reads the port: every chunk
// is appended and the search goes on from where the last one left off.
// Input: [request selector][count or value][chunk count k][k chunk lengths][bytes...]
//   selector bits 0-1: read holding, read input, write single, write multiple
//   selector bit 2: the request goes to slave 0 (a probe: any slave may answer)
// Checks: no read outside the bytes received so far (each search sees a
// buffer of exactly that size); a frame is taken only when it passes every
// check of the request (checked here independently); the first acceptable
// frame is taken, whatever the chunking; what is taken decodes; the checks
// of one frame refuse whatever fails them.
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

// The earliest acceptable frame in `bytes`, by brute force: {start, length}.
std::pair<size_t, size_t> first_acceptable(const ModbusRequest& request, uint8_t slave,
                                           std::span<const uint8_t> bytes) {
    for (size_t start = 0; start < bytes.size(); ++start) {
        for (size_t length = 5; length <= 260 && start + length <= bytes.size(); ++length) {
            if (acceptable(request, slave, bytes.subspan(start, length))) return {start, length};
        }
    }
    return {0, 0};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const ModbusRequest request = make_request(data[0], data[1]);
    const uint8_t slave = (data[0] & 0x04) != 0 ? 0 : 1;
    const size_t chunks = data[2] % 9;
    if (size < 3 + chunks) return 0;
    const std::span<const uint8_t> lengths(data + 3, chunks);
    const std::span<const uint8_t> stream(data + 3 + chunks, size - 3 - chunks);
    if (stream.size() > 600) return 0;  // the brute-force reference is quadratic

    std::vector<uint8_t> received;
    size_t from = 0;
    size_t fed = 0;
    ReplySearch found;
    for (size_t c = 0; c <= chunks && found.length == 0; ++c) {
        const size_t take =
            c < chunks ? std::min<size_t>(lengths[c], stream.size() - fed) : stream.size() - fed;
        received.insert(received.end(), stream.begin() + fed, stream.begin() + fed + take);
        fed += take;
        // A buffer of exactly the bytes received, so that a read past them is caught.
        auto exact = std::make_unique<uint8_t[]>(received.size());
        std::copy(received.begin(), received.end(), exact.get());
        found = find_rtu_reply(request, slave, std::span(exact.get(), received.size()), from);
        if (found.resume > received.size()) __builtin_trap();
        if (found.length == 0) from = found.resume;
    }
    // Whatever the chunks, the frame taken is the earliest acceptable one
    // among the bytes received when it was found.
    const auto [start, length] = first_acceptable(request, slave, received);
    if (found.length != 0) {
        if (found.start + found.length > received.size()) __builtin_trap();
        const auto frame = std::span<const uint8_t>(received).subspan(found.start, found.length);
        if (!acceptable(request, slave, frame)) __builtin_trap();
        if (found.start != start || found.length != length) __builtin_trap();
        auto parsed = parse_rtu_reply(request, frame[0], frame);
        if (parsed) {
            const uint8_t fc = function_code(request);
            const size_t count = fc == 3 || fc == 4 ? data[1] % 126 : 0;
            if (parsed->size() != count) __builtin_trap();
        } else if (parsed.error().kind != RtuError::Kind::Exception) {
            __builtin_trap();
        }
    } else if (length != 0) {
        __builtin_trap();  // an acceptable frame was there and was missed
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
