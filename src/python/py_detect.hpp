// Device discovery in Python (py_detect.cpp): talu7_auto_detect,
// Talu7AutoDetector, the quick Modbus detection, init_from_detected and
// talu7_set_skip_device_info_query.
#pragma once

#include <deque>

#include "orvik/device_scanner.hpp"
#include "orvik/structs.hpp"
#include "python/binding.hpp"

namespace talu7::py {

// The master id of the contexts that init_from_detected builds without a serial port.
inline constexpr uint8_t kDetectedMasterId = 1;

// The Python record of a scanner record: the serial rate becomes its Baudrate
// code (any rate without one shows as Baud5Mbps).
DetectedDevice to_py_detected_device(const scanner::DetectedDevice& record);

// Test hooks of the private `_internal` module: record conversion and a
// serial open gate that refuses named ports and counts every open attempt.
void add_detect_test_hooks(std::deque<CallableDef>& defs);

}  // namespace talu7::py
