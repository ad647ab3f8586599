// The data collector and its sample buffers.
#include "python/py_mod.hpp"

namespace talu7::py {

void collector_entries(EntrySink& /*sink*/) {}

}  // namespace talu7::py
