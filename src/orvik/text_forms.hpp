// Text forms of the data records, as Python shows them through `desc()`,
// `description` and `repr()`. Floats print with exactly two decimals.
#pragma once

#include <string>

#include "orvik/structs.hpp"

namespace talu7 {

std::string desc(const DeviceInfo& info);
std::string desc(const SerialPortCfg& cfg);
std::string desc(const FingertipPose& pose);
std::string desc(const Talu7SystemStatus& status);
std::string desc(const Talu7MotorStatusData& data);
std::string desc(const Talu7TouchData& data);
// Names the link and the identity found; the repr of a detected device.
std::string repr(const DetectedDevice& device);

// "FAULT[OC(OverCurrent)+Stall](state=0x0000)" for a status with a fault bit
// (mask 0x011F); empty when the motor has none.
std::string motor_fault_text(uint16_t status);

// The module's name in touch data order ("Palm" .. "PinkyPad"), "Unknown" past it.
std::string_view touch_module_name(size_t index);

}  // namespace talu7
