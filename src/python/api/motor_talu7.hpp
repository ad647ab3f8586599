// DeviceContext methods: per-motor and all-motor commands and reads.
#pragma once

#include <vector>

#include "python/binding.hpp"

namespace talu7::py {

void motor_methods(std::vector<CallableDef>& out);

}  // namespace talu7::py
