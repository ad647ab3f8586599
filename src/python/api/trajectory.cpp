#include "python/api/trajectory.hpp"

namespace talu7::py {

void trajectory_methods(std::vector<CallableDef>& /*out*/) {}

}  // namespace talu7::py
