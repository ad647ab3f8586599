// The SocketCAN functions, which report that SocketCAN is unavailable here.
#include "python/py_mod.hpp"

namespace talu7::py {

void socketcan_entries(EntrySink& /*sink*/) {}

}  // namespace talu7::py
