// The shapes that DeviceContext methods share. Most methods are one table
// line naming a shape and filling in its registers, converters and checks:
//
//     method<read_and_convert<Read::Input, 1801, Registers<1>, first_value<u16_value>,
//                             AtLeast<1>>,
//            "DeviceContext.talu7_get_system_current", "slave_id">(doc)
//     method<write_one<105, bool_register>, "DeviceContext.talu7_set_buzzer_switch",
//            "slave_id", "enabled">(doc)
//
// Every shape is a coroutine body in the frame of py_device.hpp: it takes the
// context lock for its whole exchange, runs its checks and register
// operations in a fixed order, and reports the first error unchanged.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "modbus/device_ctx.hpp"
#include "orvik/api/talu7_motor.hpp"
#include "python/binding.hpp"
#include "python/py_device.hpp"

namespace talu7::py {

// --- reads ------------------------------------------------------------------------------------

// The register operation behind a read shape.
enum class Read {
    Input,            // input registers, one attempt
    Holding,          // holding registers, two attempts
    HoldingOnce,      // holding registers, one attempt
    HoldingRegister,  // one holding register, two attempts; failures read "Failed, {}"
};

// One read, as the shapes make it: the values as the transport delivered them.
asio::awaitable<Result<std::vector<uint16_t>>> read_registers(DeviceContext& ctx, Read how,
                                                              uint8_t slave_id, uint16_t address,
                                                              uint16_t count);

// A reply that holds fewer than `need` values: for a lone register read
// "No values returned when reading register at address {} from slave {}",
// otherwise "Reply too short: expected {} values, got {}".
Result<void> check_reply_size(Read how, uint8_t slave_id, uint16_t address, uint16_t count,
                              size_t need, size_t got);

namespace detail {
template <class R>
struct AsResult {
    using type = Result<R>;
};
template <class T>
struct AsResult<Result<T>> {
    using type = Result<T>;
};
}  // namespace detail

// What a converter yields, as a Result.
template <auto Convert>
using ConvertedResult = typename detail::AsResult<
    std::invoke_result_t<decltype(Convert), std::span<const uint16_t>>>::type;

// How many registers a read shape asks for.
template <uint16_t N>
struct Registers {
    static constexpr uint16_t count = N;
};

// The fewest values a reply must hold before its converter sees it: as many
// as the converter indexes (first_value 1, u32_low_high 2). AnyLength for the
// converters that take any reply (each_value, register_text).
template <size_t N>
struct AtLeast {
    static constexpr size_t values = N;
};
using AnyLength = AtLeast<0>;

// Reads `Count` registers from `Address` and converts them. A reply shorter
// than `Need` fails (see check_reply_size) before the converter sees it; a
// non-empty `Failure` replaces the message of every failure.
template <Read How, uint16_t Address, class Count, auto Convert, class Need, Name Failure = "">
asio::awaitable<ConvertedResult<Convert>> read_and_convert(CtxArg self, uint8_t slave_id) {
    auto guard = co_await self.lock();
    ConvertedResult<Convert> result = fail("");
    auto values = co_await read_registers(self.ctx->value, How, slave_id, Address, Count::count);
    if (!values) {
        result = fail(std::move(values).error());
    } else if (auto size = check_reply_size(How, slave_id, Address, Count::count, Need::values,
                                            values->size());
               !size) {
        result = fail(std::move(size).error());
    } else {
        result = Convert(std::span<const uint16_t>(*values));
    }
    if constexpr (Failure.view().size() > 0) {
        if (!result) co_return fail(std::string(Failure.view()));
    }
    co_return result;
}

// Two blocks of `Count` registers, each converted on its own (lower and upper
// limits, say); an error of the first read ends the call before the second.
// Its converters take any reply.
template <Read How, uint16_t First, uint16_t Second, class Count, auto Convert>
asio::awaitable<Result<std::pair<typename ConvertedResult<Convert>::value_type,
                                 typename ConvertedResult<Convert>::value_type>>>
read_pair_and_convert(CtxArg self, uint8_t slave_id) {
    auto guard = co_await self.lock();
    DeviceContext& ctx = self.ctx->value;
    auto first = co_await read_registers(ctx, How, slave_id, First, Count::count);
    if (!first) co_return fail(std::move(first).error());
    auto second = co_await read_registers(ctx, How, slave_id, Second, Count::count);
    if (!second) co_return fail(std::move(second).error());
    ConvertedResult<Convert> a = Convert(std::span<const uint16_t>(*first));
    if (!a) co_return fail(std::move(a).error());
    ConvertedResult<Convert> b = Convert(std::span<const uint16_t>(*second));
    if (!b) co_return fail(std::move(b).error());
    co_return std::make_pair(std::move(*a), std::move(*b));
}

// --- converters of replies ------------------------------------------------------------------

// The first value through a one-register converter (the shape checked that there is one).
template <auto One>
auto first_value(std::span<const uint16_t> values) {
    return One(values.front());
}
// Every value through a one-register converter.
template <auto One>
auto each_value(std::span<const uint16_t> values) {
    std::vector<decltype(One(uint16_t{}))> out;
    out.reserve(values.size());
    for (uint16_t v : values) out.push_back(One(v));
    return out;
}
inline uint16_t u16_value(uint16_t reg) {
    return reg;
}
inline float unsigned_float(uint16_t reg) {
    return static_cast<float>(reg);
}
inline float signed_float(uint16_t reg) {
    return i16_to_float(reg);
}
inline float centi_float(uint16_t reg) {
    return centi_i16_to_float(reg);
}
inline uint8_t low_byte(uint16_t reg) {
    return static_cast<uint8_t>(reg & 0xFF);
}
inline bool nonzero(uint16_t reg) {
    return reg != 0;
}
// Low word first.
inline uint32_t u32_low_high(std::span<const uint16_t> values) {
    return uint32_t{values[0]} | uint32_t{values[1]} << 16;
}

// --- writes -----------------------------------------------------------------------------------

// The argument type of an encoder.
template <auto Encode>
using EncodedArg = std::decay_t<
    std::tuple_element_t<0, typename talu7::py::detail::FnTraits<decltype(Encode)>::args>>;

// Encoders of one value: a register value, or a refusal.
inline Result<uint16_t> bool_register(bool enabled) {
    return uint16_t{enabled ? uint16_t{1} : uint16_t{0}};
}
inline Result<uint16_t> u8_register(uint8_t value) {
    return uint16_t{value};
}
inline Result<uint16_t> rs485_code(Baudrate rate) {
    return rs485_baudrate_code(rate);
}
inline Result<uint16_t> canfd_code(BaudrateCAN rate) {
    return canfd_baudrate_code(rate);
}

// One register written with a single attempt: the value that `Encode` makes
// of the argument, checked under the lock before any traffic.
template <uint16_t Address, auto Encode>
asio::awaitable<Result<void>> write_one(CtxArg self, uint8_t slave_id, EncodedArg<Encode> value) {
    auto guard = co_await self.lock();
    const Result<uint16_t> encoded = Encode(value);
    if (!encoded) co_return fail(encoded.error());
    co_return co_await self.ctx->value.write_single_register_without_retry(slave_id, Address,
                                                                           *encoded);
}

// The same at `Base` + joint_id, after the joint check.
template <uint16_t Base, auto Encode>
asio::awaitable<Result<void>> write_joint_one(CtxArg self, uint8_t slave_id, uint16_t joint_id,
                                              EncodedArg<Encode> value) {
    auto guard = co_await self.lock();
    if (auto joint = check_joint_id(joint_id); !joint) co_return joint;
    const Result<uint16_t> encoded = Encode(value);
    if (!encoded) co_return fail(encoded.error());
    co_return co_await self.ctx->value.write_single_register_without_retry(
        slave_id, static_cast<uint16_t>(Base + joint_id), *encoded);
}

enum class Retry { No, Yes };

// A command: 1 written to one register.
template <uint16_t Address, Retry R>
asio::awaitable<Result<void>> command(CtxArg self, uint8_t slave_id) {
    auto guard = co_await self.lock();
    DeviceContext& ctx = self.ctx->value;
    if constexpr (R == Retry::Yes) {
        co_return co_await ctx.write_single_register(slave_id, Address, 1);
    } else {
        co_return co_await ctx.write_single_register_without_retry(slave_id, Address, 1);
    }
}

// How many values a block write takes, and what it says otherwise.
template <uint16_t Min, uint16_t Max, Name Message>
struct Length {
    static Result<void> check(size_t n) {
        if (n < Min || n > Max) return fail(std::string(Message.view()));
        return ok();
    }
};
template <Name Message>
using Exactly21 = Length<kJointCount, kJointCount, Message>;

// Whether a block's values are clamped to the slave's cached joint limits
// (value i to joint i) before they are encoded.
enum class Clamp { No, ToJointLimits };

// A guarded block write: the guard (with the block's values deciding whether
// a negligible command skips it), then the length test, then the values
// clamped and encoded, written from `Base` in one request.
template <uint16_t Base, uint16_t (*Encode)(float), GuardPolicy Guard, class Len, Retry R,
          Clamp C = Clamp::No>
asio::awaitable<Result<void>> guarded_block_write(CtxArg self, uint8_t slave_id,
                                                  std::vector<float> values) {
    auto guard = co_await self.lock();
    DeviceContext& ctx = self.ctx->value;
    if (auto refused = apply_collision_guard(ctx, Guard, slave_id, 0, kJointCount, values);
        !refused) {
        co_return refused;
    }
    if (auto length = Len::check(values.size()); !length) co_return length;
    if constexpr (C == Clamp::ToJointLimits) values = clamp_to_joint_limits(ctx, slave_id, values);
    std::vector<uint16_t> block;
    block.reserve(values.size());
    for (float v : values) block.push_back(Encode(v));
    if constexpr (R == Retry::Yes) {
        co_return co_await ctx.write_multiple_registers(slave_id, Base, std::move(block));
    } else {
        co_return co_await ctx.write_multiple_registers_without_retry(slave_id, Base,
                                                                      std::move(block));
    }
}

// --- commands ---------------------------------------------------------------------------------

// The value of a control command in `mode`: currents (mode 2, mA) unscaled,
// positions and speeds (any other mode) x 100.
inline constexpr uint16_t kCurrentMode = 2;
inline uint16_t control_value(uint16_t mode, float value) {
    return mode == kCurrentMode ? float_to_i16_saturating(value)
                                : float_to_centi_i16_saturating(value);
}

// A one-joint MIT command (registers 1050..1055) sent once, refused while the
// joint is collision-active unless kp, kd and torque are all negligible. A
// lost reply fails it.
asio::awaitable<Result<void>> guarded_joint_mit(DeviceContext& ctx, uint8_t slave_id,
                                                uint16_t joint_id, float kp, float kd,
                                                float position, float velocity, float torque);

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
