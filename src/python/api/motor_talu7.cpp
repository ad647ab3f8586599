#include "python/api/motor_talu7.hpp"

namespace talu7::py {

void motor_methods(std::vector<CallableDef>& /*out*/) {}

}  // namespace talu7::py
