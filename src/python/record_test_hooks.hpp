// Test hooks for the enum and data classes, added to the private `_internal` module.
#pragma once

#include <deque>

#include "python/binding.hpp"

namespace talu7::py {

void add_record_test_hooks(std::deque<CallableDef>& defs);

}  // namespace talu7::py
