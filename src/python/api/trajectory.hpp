// DeviceContext methods: trajectory moves, teach and replay, admittance and collision protection.
#pragma once

#include <vector>

#include "python/binding.hpp"

namespace talu7::py {

void trajectory_methods(std::vector<CallableDef>& out);

}  // namespace talu7::py
