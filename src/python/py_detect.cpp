// Device discovery: the scanner functions, Talu7AutoDetector and init_from_detected.
#include "python/py_mod.hpp"

namespace talu7::py {

void detect_entries(EntrySink& /*sink*/) {}

}  // namespace talu7::py
