#include "python/api/talu7_control.hpp"

namespace talu7::py {

void control_methods(std::vector<CallableDef>& /*out*/) {}

}  // namespace talu7::py
