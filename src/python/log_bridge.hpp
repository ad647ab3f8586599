// Forwards the module's log records to Python's `logging`: a record of target
// "dn_talu7_sdk::modbus::device_ctx" goes to the logger
// "dn_talu7_sdk.modbus.device_ctx" with Error 40, Warn 30, Info 20, Debug 10;
// Trace records never reach Python. Whether a logger wants a record is asked
// of Python for every record (logger.isEnabledFor), so changing logger levels
// at any time takes effect at once. Records from native threads take the
// interpreter lock for the hand-over and are dropped once shutdown has begun.
#pragma once

namespace talu7::py {

// Installs the bridge as the process's logger and sets the facade's maximum
// level to Debug. Running it again in the same interpreter (the module
// imported a second time) keeps the installed bridge. Lock held; false with
// the Python error set on failure.
bool install_log_bridge();

}  // namespace talu7::py
