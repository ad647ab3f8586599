#include "python/api/touch_talu7.hpp"

namespace talu7::py {

void touch_methods(std::vector<CallableDef>& /*out*/) {}

}  // namespace talu7::py
