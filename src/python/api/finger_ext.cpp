#include "python/api/finger_ext.hpp"

namespace talu7::py {

void finger_methods(std::vector<CallableDef>& /*out*/) {}

}  // namespace talu7::py
