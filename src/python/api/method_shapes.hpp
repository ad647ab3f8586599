// What the DeviceContext method tables add to the hand device API. A method
// that is one device operation is one table line binding the native
// operation through `locked`:
//
//     method<locked<set_buzzer_switch>, "DeviceContext.talu7_set_buzzer_switch", "slave_id",
//            "enabled">(doc)
//
// The rest here belongs to the Python layer alone: list checks made at the
// call, before the awaitable exists, and the host-only settings.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "modbus/device_ctx.hpp"
#include "orvik/api/register_ops.hpp"
#include "python/binding.hpp"
#include "python/py_device.hpp"

namespace talu7::py {

namespace detail {
template <auto Fn, class Sig = decltype(Fn)>
struct LockedCall;
template <auto Fn, class R, class... A>
struct LockedCall<Fn, asio::awaitable<R> (*)(DeviceContext&, A...)> {
    // The parameters are the operation's own, so that the binding converts
    // (and refuses NaN in) the same signature; held by value, as the body
    // outlives the call.
    static asio::awaitable<R> call(CtxArg self, std::decay_t<A>... args) {
        auto guard = co_await self.lock();
        co_return co_await Fn(self.ctx->value, std::move(args)...);
    }
};
}  // namespace detail

// The method body of a device operation `Fn(ctx, slave_id, args...)`: takes
// the context lock for the whole call and runs the operation under it.
template <auto Fn>
inline constexpr auto locked = &detail::LockedCall<Fn>::call;

// A list checked at the call: exactly N values, else "{name} must have exactly N elements".
template <size_t N>
Result<std::array<float, N>> exactly(std::string_view name, const std::vector<float>& values) {
    if (values.size() != N) return fail(fmt::format("{} must have exactly {} elements", name, N));
    std::array<float, N> out{};
    std::copy(values.begin(), values.end(), out.begin());
    return out;
}

// --- host settings ----------------------------------------------------------------------------

// A context field set or read under the lock; `Limit` maps the given value
// to what is stored (clamping, say).
template <auto Field, auto Limit>
asio::awaitable<Result<void>> set_setting(
    CtxArg self, std::decay_t<decltype(std::declval<DeviceContext&>().*Field)> value) {
    auto guard = co_await self.lock();
    self.ctx->value.*Field = Limit(value);
    co_return ok();
}

template <auto Field>
asio::awaitable<Result<std::decay_t<decltype(std::declval<DeviceContext&>().*Field)>>> get_setting(
    CtxArg self) {
    auto guard = co_await self.lock();
    co_return self.ctx->value.*Field;
}

}  // namespace talu7::py
