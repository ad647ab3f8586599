// The CAN FD adapter functions: ZQWL and USB adapter open, list, close and scan.
#include "python/py_mod.hpp"

namespace talu7::py {

void zqwl_entries(EntrySink& /*sink*/) {}

}  // namespace talu7::py
