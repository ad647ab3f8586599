// DeviceContext methods that read a hand's identity and update its firmware.
// The update reports each state change and each packet's progress on the
// process's standard output (fd 1, not Python's sys.stdout) and to the
// caller's optional callables.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "orvik/device.hpp"
#include "python/binding.hpp"

namespace talu7::py {

void system_methods(std::vector<CallableDef>& out);

// The engine's observers for one update of `slave_id`: each writes its line,
// then calls the callable (if any) with the interpreter lock taken; whatever
// the callable returns or raises is dropped.
DfuStateObserver dfu_state_adapter(uint8_t slave_id, std::optional<SharedObject> on_state);
DfuProgressObserver dfu_progress_adapter(uint8_t slave_id, std::optional<SharedObject> on_progress);

}  // namespace talu7::py
