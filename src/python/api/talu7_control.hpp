// DeviceContext methods: joint control, MIT parameters, protection, switches, commands, bus
// settings, factory programming, status, servo and drag.
#pragma once

#include <vector>

#include "python/binding.hpp"

namespace talu7::py {

void control_methods(std::vector<CallableDef>& out);

}  // namespace talu7::py
