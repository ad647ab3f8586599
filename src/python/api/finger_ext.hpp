// DeviceContext methods: finger and thumb control.
#pragma once

#include <vector>

#include "python/binding.hpp"

namespace talu7::py {

void finger_methods(std::vector<CallableDef>& out);

}  // namespace talu7::py
