// DeviceContext methods that read a hand's identity and update its firmware.
// The update reports each state change and each packet's progress on the
// process's standard output (fd 1, not Python's sys.stdout) and to the
// caller's optional callables.
#pragma once

#include <vector>

#include "python/binding.hpp"

namespace talu7::py {

void system_methods(std::vector<CallableDef>& out);

}  // namespace talu7::py
