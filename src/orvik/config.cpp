/*
 * Maps a serial number to a hand edition and a touch edition to its counterpart without touch.
 * Both are stateless lookups that always give a value: an unknown serial number yields the base
 * edition with a warning, an unlisted type comes back as it was.
 */
#include "orvik/config.hpp"

#include <array>
#include <utility>

#include "utils/logging.hpp"

namespace talu7 {

OrvikHardwareType hardware_type_from_sn(std::string_view serial_number) {
    static constexpr std::array<std::pair<std::string_view, OrvikHardwareType>, 7> kPrefixes{{
        {"DNQB", OrvikHardwareType::Talu7Qoral},
        {"DNQT", OrvikHardwareType::Talu7QoralTouch},
        {"DNQS", OrvikHardwareType::Talu7QoralSeerisTouch},
        {"DNKB", OrvikHardwareType::Talu7Krel},
        {"DNKT", OrvikHardwareType::Talu7KrelTouch},
        {"DNDB", OrvikHardwareType::Talu7Lumet},
        {"DNDT", OrvikHardwareType::Talu7LumetTouch},
    }};
    // The length test must come first, as it makes reading index 4 valid. "DNKTL" gives
    // Talu7KrelTouch, while "DNKT" alone, or a valid side letter after an unlisted prefix, ends at
    // the warning.
    if (serial_number.size() > 4 && (serial_number[4] == 'L' || serial_number[4] == 'R')) {
        for (const auto& [prefix, type] : kPrefixes) {
            if (serial_number.substr(0, 4) == prefix) return type;
        }
    }
    T7_WARN(kConfigTarget, "Unknown SN format: {}", serial_number);
    return OrvikHardwareType::Talu7Qoral;
}

uint8_t non_touch_hardware_type(uint8_t hardware_type) {
    switch (static_cast<OrvikHardwareType>(hardware_type)) {
        case OrvikHardwareType::Talu7QoralTouch:
            return static_cast<uint8_t>(OrvikHardwareType::Talu7Qoral);
        case OrvikHardwareType::Talu7KrelTouch:
            return static_cast<uint8_t>(OrvikHardwareType::Talu7Krel);
        case OrvikHardwareType::Talu7LumetTouch:
            return static_cast<uint8_t>(OrvikHardwareType::Talu7Lumet);
        default:
            return hardware_type;
    }
}

}  // namespace talu7
