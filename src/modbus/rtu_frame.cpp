#include "modbus/rtu_frame.hpp"

#include <fmt/format.h>

#include <array>

namespace talu7 {

namespace {

constexpr std::array<uint16_t, 256> make_crc_table() {
    std::array<uint16_t, 256> table{};
    for (uint16_t i = 0; i < 256; ++i) {
        uint16_t crc = i;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
        table[i] = crc;
    }
    return table;
}
constexpr auto kCrcTable = make_crc_table();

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
    uint16_t crc = 0xFFFF;
    for (uint8_t b : bytes) crc = static_cast<uint16_t>((crc >> 8) ^ kCrcTable[(crc ^ b) & 0xFF]);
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
    std::visit(Overloaded{[&](const ReadInputRegisters& r) { put16(frame, r.address), put16(frame, r.count); },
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
        case 1: return "IllegalFunction";
        case 2: return "IllegalDataAddress";
        case 3: return "IllegalDataValue";
        case 4: return "ServerDeviceFailure";
        case 5: return "Acknowledge";
        case 6: return "ServerDeviceBusy";
        case 8: return "MemoryParityError";
        case 10: return "GatewayPathUnavailable";
        case 11: return "GatewayTargetDevice";
        default: return fmt::format("Custom({})", code);
    }
}

}  // namespace talu7
