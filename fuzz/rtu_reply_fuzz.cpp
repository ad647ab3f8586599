// Feeds arbitrary bytes to the serial client's reply delimiting and checks.
// Input: [request selector][count][reply bytes...]
//   selector bits 0-1: read holding, read input, write single, write multiple
//   count: registers to read, the value to write, or the number of values to write
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "modbus/rtu_frame.hpp"

namespace {

using namespace talu7;

constexpr uint8_t kSlave = 0x01;

ModbusRequest make_request(uint8_t selector, uint8_t count) {
    switch (selector & 0x03) {
        case 0:
            return ReadHoldingRegisters{0x0002, count};
        case 1:
            return ReadInputRegisters{0x0BEA, count};
        case 2:
            return WriteSingleRegister{0x0075, count};
        default: {
            std::vector<uint16_t> values(count % (kMaxWriteCount + 1));
            for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint16_t>(i + 1);
            return WriteMultipleRegisters{0x03E8, std::move(values)};
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const ModbusRequest request = make_request(data[0], data[1]);
    const std::span<const uint8_t> reply(data + 2, size - 2);

    // Bytes arrive in pieces: the expected length, once known, never changes
    // as more bytes come, and always names a whole frame of sane size.
    size_t known = 0;
    for (size_t n = 0; n <= reply.size(); ++n) {
        const size_t needed = rtu_reply_length(request, reply.first(n));
        if (known != 0 && needed != known) __builtin_trap();
        if (needed != 0 && (needed < 5 || needed > 260)) __builtin_trap();
        known = needed;
    }

    if (known != 0 && reply.size() >= known) {
        auto parsed = parse_rtu_reply(request, kSlave, reply.first(known));
        if (parsed.ok()) {
            const bool read = function_code(request) == 3 || function_code(request) == 4;
            const size_t expected = read ? data[1] : 0;
            if (parsed->size() != expected) __builtin_trap();
        } else if (parsed.error().kind == RtuError::Kind::Exception && known != 5) {
            __builtin_trap();
        }
    }
    // The whole input as one frame, whatever its length.
    (void)parse_rtu_reply(request, kSlave, reply);
    return 0;
}
