// Closing a device context's link, as every close of the SDK does.
#pragma once

#include <asio.hpp>

#include "modbus/device_ctx.hpp"
#include "utils/error.hpp"

namespace talu7 {

// Ends the context's drag streams and, when it has a Modbus RTU client,
// closes its port (a second close fails as the client's disconnect does);
// the link is closed then (DeviceContext::link_closed). A context without a
// client (CAN FD, host transport callables) keeps its link: only its streams
// end. The caller holds the context lock.
asio::awaitable<Result<void>> close_link(DeviceContext& ctx);

}  // namespace talu7
