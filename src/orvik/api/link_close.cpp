/*
 * Stops the context's drag streams first, and only then closes its Modbus context.
 */
#include "orvik/api/link_close.hpp"

#include "orvik/api/talu7_motor_drag.hpp"

namespace talu7 {

asio::awaitable<Result<void>> close_link(DeviceContext& ctx) {
    end_servo_drag_streams(ctx);
    co_return co_await ctx.close_modbus_context();
}

}  // namespace talu7
