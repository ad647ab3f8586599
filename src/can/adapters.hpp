// The two CAN FD adapter drivers as seen from the code that does not use them
// directly.
#pragma once

namespace talu7::can {

// Installs both drivers' close functions in the adapter close hooks, so
// closing a CAN FD link (or finishing a firmware update) closes whichever
// adapter is open and empties the handler slots of each one's handlers,
// whether or not an adapter was ever opened. Idempotent.
void install_adapter_close_hooks();

}  // namespace talu7::can
