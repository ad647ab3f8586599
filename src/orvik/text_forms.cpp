/*
 * Builds the texts for the data records. Small helpers format floats, lists, quoted strings and
 * optional values, and the public functions join their results with field names and units. Motor
 * status words are also decoded into fault names, which the motor text gathers into a closing
 * summary. Nothing here keeps state, so each text depends on its arguments alone.
 */
#include "orvik/text_forms.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <iterator>
#include <span>
#include <string_view>
#include <utility>

namespace talu7 {
namespace {

// Two decimals; non-finite values as the SDK has always shown them.
void append_fixed2(std::string& out, float v) {
    // fmt would print "nan" in lower case, so non-finite values are spelled out by hand. The sign
    // of a NaN is not shown.
    if (std::isnan(v)) {
        out += "NaN";
    } else if (std::isinf(v)) {
        out += v < 0 ? "-inf" : "inf";
    } else {
        fmt::format_to(std::back_inserter(out), "{:.2f}", v);
    }
}

// Callers holding a vector must name T, as in append_joined<uint16_t>, because it cannot be
// deduced through the conversion to a span. An empty list adds nothing.
template <class T>
void append_joined(std::string& out, std::span<const T> values) {
    for (size_t i = 0; i < values.size(); ++i) {
        if (i != 0) out += ", ";
        if constexpr (std::is_floating_point_v<T>) {
            append_fixed2(out, values[i]);
        } else {
            fmt::format_to(std::back_inserter(out), "{}", values[i]);
        }
    }
}

template <class T>
std::string bracketed(std::span<const T> values) {
    std::string out = "[";
    append_joined(out, values);
    out += ']';
    return out;
}

// Quoted the way the SDK shows optional texts: "..." with quotes, backslashes
// and control characters escaped.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const auto u = static_cast<unsigned char>(c);
        // U+0080..U+009F (C2 80..C2 9F in UTF-8) are control characters too.
        if (u == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", next);
                ++i;
                continue;
            }
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (u < 0x20 || u == 0x7F) {
                    fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", u);
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

// "None" or "Some(...)" around an optional value's text.
template <class T, class F>
std::string optional_text(const std::optional<T>& value, F&& show) {
    // `show` runs only when there is a value, so it never has to deal with an absent one.
    if (!value) return "None";
    return fmt::format("Some({})", show(*value));
}

// Names appear in a fault text in this order, lowest bit first.
constexpr std::array<std::pair<uint16_t, std::string_view>, 6> kMotorFaultBits{{
    {0x0001, "OC(OverCurrent)"},
    {0x0002, "OV(OverVoltage)"},
    {0x0004, "UV(UnderVoltage)"},
    {0x0008, "OT(OverTemp)"},
    {0x0010, "CurrentSpike"},
    {0x0100, "Stall"},
}};
// The OR of all bits in kMotorFaultBits (0x001F and 0x0100). A new bit has to go into both: one
// missing here is never reported alone, and one missing there gives a fault without a name.
constexpr uint16_t kMotorFaultMask = 0x011F;

// The position is the index into Talu7TouchData::modules, so the order has to follow that list.
constexpr std::array<std::string_view, kTouchModuleCount> kTouchModuleNames{
    "Palm",      "ThumbTip", "ThumbPad", "IndexTip", "IndexPad", "MiddleTip",
    "MiddlePad", "RingTip",  "RingPad",  "PinkyTip", "PinkyPad",
};

// Callers print the number next to the name, so an unlisted state can still be told apart, as in
// "7(Unknown)".
std::string_view system_state_name(uint8_t state) {
    switch (state) {
        case 0:
            return "Normal";
        case 1:
            return "Fault";
        default:
            return "Unknown";
    }
}

std::string_view system_error_name(uint8_t error) {
    switch (error) {
        case 0:
            return "None";
        case 1:
            return "CommError";
        case 2:
            return "NoCalibration";
        case 3:
            return "TempAbnormal";
        default:
            return "Unknown";
    }
}

}  // namespace

std::string desc(const DeviceInfo& info) {
    // Doubled braces are fmt's escape for a literal brace. The plain string literals in the texts
    // built with += use single ones.
    return fmt::format(
        "DeviceInfo {{ sku_type: {}, hand_type: {}, hardware_type: {}, serial_number: {}, "
        "firmware_version: {}, hardware_version: {} }}",
        enum_name(info.sku_type), enum_name(info.hand_type), enum_name(info.hardware_type),
        info.serial_number, info.firmware_version, info.hardware_version);
}

std::string desc(const SerialPortCfg& cfg) {
    return fmt::format("SerialPortCfg {{ slave_id: {}, baudrate: {} }}", cfg.slave_id,
                       enum_name(cfg.baudrate));
}

std::string desc(const FingertipPose& pose) {
    std::string out = "FingertipPose { ";
    const std::array<std::pair<std::string_view, float>, 6> fields{{
        {"x", pose.x},
        {"y", pose.y},
        {"z", pose.z},
        {"rx", pose.rx},
        {"ry", pose.ry},
        {"rz", pose.rz},
    }};
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i != 0) out += ", ";
        out += fields[i].first;
        out += ": ";
        append_fixed2(out, fields[i].second);
    }
    out += " }";
    return out;
}

std::string desc(const Talu7SystemStatus& s) {
    return fmt::format(
        "Talu7SystemStatus {{ state: {}({}), error: {}({}), current: {}mA, voltage: {}V, "
        "power: {}W, temp: {}\u00B0C }}",
        s.system_state, system_state_name(s.system_state), s.error_code,
        system_error_name(s.error_code), s.current_ma, s.voltage_v, s.power_w, s.temperature_c);
}

// For 0x0301 the names are OC(OverCurrent) and Stall, and the bits outside the mask remain as the
// state: "FAULT[OC(OverCurrent)+Stall](state=0x0200)". Status bits outside the mask do not make a
// fault by themselves, and desc() takes the empty text as "no fault".
std::string motor_fault_text(uint16_t status) {
    if ((status & kMotorFaultMask) == 0) return {};
    std::string names;
    for (const auto& [bit, name] : kMotorFaultBits) {
        if ((status & bit) == 0) continue;
        if (!names.empty()) names += '+';
        names += name;
    }
    return fmt::format("FAULT[{}](state=0x{:04X})", names, status & ~kMotorFaultMask & 0xFFFF);
}

// Statuses and errors are listed without brackets, the float lists with them.
std::string desc(const Talu7MotorStatusData& d) {
    std::string out = "Talu7MotorStatusData {\n  statuses: ";
    append_joined<uint16_t>(out, d.statuses);
    out += ",\n  positions: ";
    out += bracketed<float>(d.positions);
    out += ",\n  velocities: ";
    out += bracketed<float>(d.velocities);
    out += ",\n  currents: ";
    out += bracketed<float>(d.currents);
    out += ",\n  errors: ";
    append_joined<uint16_t>(out, d.errors);
    out += '\n';

    // Faults are collected apart because their count is printed ahead of them. Only `statuses` is
    // decoded; `errors` does not affect the summary. Motors are numbered from 0, so a stall on the
    // third reads "M2: FAULT[Stall](state=0x0000)".
    std::string faults;
    size_t fault_count = 0;
    for (size_t i = 0; i < d.statuses.size(); ++i) {
        const std::string text = motor_fault_text(d.statuses[i]);
        if (text.empty()) continue;
        if (fault_count++ != 0) faults += ", ";
        fmt::format_to(std::back_inserter(faults), "M{}: {}", i, text);
    }
    if (fault_count != 0) {
        fmt::format_to(std::back_inserter(out), "{} fault(s): {}", fault_count, faults);
    } else {
        fmt::format_to(std::back_inserter(out), "All {} motors OK", d.statuses.size());
    }
    out += "\n}";
    return out;
}

std::string_view touch_module_name(size_t index) {
    return index < kTouchModuleNames.size() ? kTouchModuleNames[index] : "Unknown";
}

std::string desc(const Talu7TouchData& d) {
    std::string out = "Talu7TouchData {\n  summary: ";
    out += bracketed<uint16_t>(d.summary);
    out += '\n';
    // The number in brackets is how many points the module has, as in "  Palm[3]: [1, 2, 3]".
    // Lists past the eleventh are still printed, under "Unknown".
    for (size_t i = 0; i < d.modules.size(); ++i) {
        fmt::format_to(std::back_inserter(out), "  {}[{}]: {}\n", touch_module_name(i),
                       d.modules[i].size(), bracketed<uint16_t>(d.modules[i]));
    }
    out += '}';
    return out;
}

// Shows a selection: the hardware type, SKU, firmware version and CAN FD data rate are left out.
// Identity fields that were not read show as None, and those that were as Some(...), with texts
// quoted inside.
std::string repr(const DetectedDevice& d) {
    return fmt::format(
        "DetectedDevice(protocol={}, port='{}', slave_id=0x{:02X}, baudrate={}, "
        "touch_vendor={}, sn={}, hw_ver={})",
        enum_name(d.protocol_type), d.port_name, d.slave_id, enum_name(d.baudrate),
        optional_text(d.touch_vendor, [](TouchVendor v) { return enum_name(v); }),
        optional_text(d.serial_number, quoted), optional_text(d.hardware_version, quoted));
}

}  // namespace talu7
