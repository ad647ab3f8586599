// DeviceContext methods: touch sensing.
#pragma once

#include <vector>

#include "python/binding.hpp"

namespace talu7::py {

void touch_methods(std::vector<CallableDef>& out);

}  // namespace talu7::py
