// The Python classes of the data collector: `Talu7MotorStatusBuffer`,
// `Talu7TouchDataBuffer` and `DataCollector`.
#pragma once

#include <deque>

#include "python/binding.hpp"

namespace talu7::py {

inline constexpr const char* kPyCollectorTarget = "dn_talu7_sdk::python::py_collector";

// Hooks of the private `_internal` module: a collector's counters, and the
// seams that make the runtime, the thread or the loop fail.
void add_collector_test_hooks(std::deque<CallableDef>& defs);

}  // namespace talu7::py
