#include "orvik/api/factory.hpp"

#include <algorithm>

namespace talu7 {

std::array<uint16_t, kTextRegisterCount> string_to_registers(std::string_view text) {
    std::array<uint16_t, kTextRegisterCount> registers{};
    const size_t bytes = std::min(text.size(), registers.size() * 2);
    for (size_t i = 0; i < bytes; ++i) {
        const auto byte = static_cast<uint16_t>(static_cast<unsigned char>(text[i]));
        registers[i / 2] |= static_cast<uint16_t>(i % 2 == 0 ? byte << 8 : byte);
    }
    return registers;
}

}  // namespace talu7
