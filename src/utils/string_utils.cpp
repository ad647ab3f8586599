#include "utils/string_utils.hpp"

#include <fmt/format.h>

#include <vector>

namespace talu7 {

namespace {

bool is_control(uint8_t byte) {
    return byte < 0x20 || (byte >= 0x7F && byte <= 0x9F);
}

// ISO 8859-1 byte to UTF-8: bytes from 0x80 take two bytes.
void append_latin1(std::string& out, uint8_t byte) {
    if (byte < 0x80) {
        out.push_back(static_cast<char>(byte));
    } else {
        out.push_back(static_cast<char>(0xC0 | byte >> 6));
        out.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    }
}

}  // namespace

std::string registers_to_string(std::span<const uint16_t> registers) {
    // Each byte is one character, so the cut and the trim work on the bytes.
    std::vector<uint8_t> bytes;
    bytes.reserve(registers.size() * 2);
    for (uint16_t reg : registers) {
        bytes.push_back(static_cast<uint8_t>(reg >> 8));
        bytes.push_back(static_cast<uint8_t>(reg & 0xFF));
    }
    size_t end = 0;
    while (end < bytes.size() && bytes[end] != 0) ++end;
    size_t begin = 0;
    while (begin < end && is_control(bytes[begin])) ++begin;
    while (end > begin && is_control(bytes[end - 1])) --end;

    std::string out;
    out.reserve(2 * (end - begin));
    for (size_t i = begin; i < end; ++i) append_latin1(out, bytes[i]);
    return out;
}

std::string whole_seconds(std::chrono::milliseconds d) {
    return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace talu7
