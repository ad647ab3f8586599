// Test hooks of the private `_internal` module for the enum and data classes:
// records that only discovery, the adapter listing and the touch reads build,
// and the variants of the enum classes Python cannot import.
#include "python/record_test_hooks.hpp"

#include "python/data_classes_py.hpp"
#include "python/enums_py.hpp"

namespace talu7::py {
namespace {

// Builds the record from its parts without checking that they fit together, so a test can combine
// values that no real device reports.
DetectedDevice make_detected_device(OrvikProtocolType protocol_type, std::string port_name,
                                    uint8_t slave_id, Baudrate baudrate, uint32_t data_baudrate,
                                    std::optional<OrvikHardwareType> hardware_type,
                                    std::optional<TouchVendor> touch_vendor,
                                    std::optional<SkuType> sku_type,
                                    std::optional<std::string> serial_number,
                                    std::optional<std::string> firmware_version,
                                    std::optional<std::string> hardware_version) {
    // The fields are filled by position. The last three share one type, so swapping two of them
    // would still compile and put, say, the firmware version where the serial number belongs.
    return DetectedDevice{protocol_type,
                          std::move(port_name),
                          slave_id,
                          baudrate,
                          data_baudrate,
                          hardware_type,
                          touch_vendor,
                          sku_type,
                          std::move(serial_number),
                          std::move(firmware_version),
                          std::move(hardware_version)};
}

// Here vid and pid are the neighbours of equal type whose order the compiler cannot check.
ZqwlDeviceInfo make_zqwl_device_info(std::string port_name, uint16_t vid, uint16_t pid,
                                     bool supports_canfd, uint8_t channel_count,
                                     std::string description) {
    return ZqwlDeviceInfo{std::move(port_name), vid,           pid,
                          supports_canfd,       channel_count, std::move(description)};
}

// The lengths of summary and modules are not compared, and the inner lists may differ in length.
Talu7TouchData make_touch_data(std::vector<uint16_t> summary,
                               std::vector<std::vector<uint16_t>> modules) {
    return Talu7TouchData{std::move(summary), std::move(modules)};
}

// The shared object of a variant of any enum class, by class name.
PyResult<Ref> enum_variant_of(std::string class_name, uint16_t value) {
    // A linear search by exact class name; the first table that matches decides the result, even
    // when its variant lookup fails.
    for (const EnumTable* table : all_enum_tables()) {
        if (table->class_name != class_name) continue;
        // The lookup returns a reference that Ref takes over without adding one. Null means a
        // Python exception is pending: its text is fetched and carried on as a Runtime error,
        // while an unknown class name below gives a Value error.
        Ref obj = Ref::steal(enum_variant(*table, value));
        if (!obj) return fail(PyError(ErrorKind::Runtime, fetch_exception_text()));
        return obj;
    }
    return fail(PyError(ErrorKind::Value, "no enum class " + class_name));
}

}  // namespace

// Appending to a deque leaves the earlier elements at their addresses, which matters for method
// definitions that CPython keeps pointers to. The hooks pass a null doc, so they have neither help
// text nor text signature.
void add_record_test_hooks(std::deque<CallableDef>& defs) {
    defs.push_back(
        function<make_detected_device, "make_detected_device", "protocol_type", "port_name",
                 "slave_id", "baudrate", "data_baudrate", "hardware_type", "touch_vendor",
                 "sku_type", "serial_number", "firmware_version", "hardware_version">(nullptr));
    defs.push_back(function<make_zqwl_device_info, "make_zqwl_device_info", "port_name", "vid",
                            "pid", "supports_canfd", "channel_count", "description">(nullptr));
    defs.push_back(function<make_touch_data, "make_touch_data", "summary", "modules">(nullptr));
    // Python sees this hook as enum_variant; the C++ body has another name because it calls a
    // function called enum_variant itself.
    defs.push_back(function<enum_variant_of, "enum_variant", "class_name", "value">(nullptr));
}

}  // namespace talu7::py
