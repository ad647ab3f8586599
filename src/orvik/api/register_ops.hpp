// The shapes of one register operation of the hand. A device operation that
// is one read or write is a row naming its shape, register, codec, retry and
// guard, and the row is the operation:
//
//     inline constexpr auto set_buzzer_switch = write_one<RegAddrTalu7::BuzzerSwitch,
//     bool_register>; co_await set_buzzer_switch(ctx, slave_id, true);
//
// Every shape takes the device context (its lock held by the caller for the
// whole call) and a slave id, runs its checks and register operations in a
// fixed order, and reports the first error unchanged.
#pragma once

#include <algorithm>
#include <asio.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "modbus/device_ctx.hpp"
#include "orvik/api/talu7_motor_conversions.hpp"
#include "orvik/api/talu7_motor_guards.hpp"
#include "orvik/api/talu7_motor_mit.hpp"
#include "proto/orvik/enums.hpp"
#include "proto/orvik/reg_addr.hpp"
#include "utils/error.hpp"

namespace talu7 {

// A message fixed at compile time, as a shape's template argument.
template <size_t N>
struct FixedText {
    char s[N];
    constexpr FixedText(const char (&text)[N]) {  // NOLINT: implicit from a literal
        for (size_t i = 0; i < N; ++i) s[i] = text[i];
    }
    constexpr std::string_view view() const { return {s, N - 1}; }
};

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
template <class F>
struct FirstArg;
template <class R, class A>
struct FirstArg<R (*)(A)> {
    using type = std::decay_t<A>;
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
// converters that take any reply (each_value, text).
template <size_t N>
struct AtLeast {
    static constexpr size_t values = N;
};
using AnyLength = AtLeast<0>;

// Reads `Count` registers from `Address` and converts them. A reply shorter
// than `Need` fails (see check_reply_size) before the converter sees it; a
// non-empty `Failure` replaces the message of every failure (which stays its
// cause).
template <Read How, RegAddrTalu7 Address, class Count, auto Convert, class Need,
          FixedText Failure = "">
asio::awaitable<ConvertedResult<Convert>> read_and_convert(DeviceContext& ctx, uint8_t slave_id) {
    constexpr uint16_t address = reg_number(Address);
    ConvertedResult<Convert> result = fail("");
    auto values = co_await read_registers(ctx, How, slave_id, address, Count::count);
    if (!values) {
        result = fail(std::move(values).error());
    } else if (auto size = check_reply_size(How, slave_id, address, Count::count, Need::values,
                                            values->size());
               !size) {
        result = fail(std::move(size).error());
    } else {
        result = Convert(std::span<const uint16_t>(*values));
    }
    if constexpr (Failure.view().size() > 0) {
        if (!result) co_return fail(Error(std::string(Failure.view()), std::move(result).error()));
    }
    co_return result;
}

// Two blocks of `Count` registers, each converted on its own (lower and upper
// limits, say); an error of the first read ends the call before the second.
// Its converters take any reply.
template <Read How, RegAddrTalu7 First, RegAddrTalu7 Second, class Count, auto Convert>
asio::awaitable<Result<std::pair<typename ConvertedResult<Convert>::value_type,
                                 typename ConvertedResult<Convert>::value_type>>>
read_pair_and_convert(DeviceContext& ctx, uint8_t slave_id) {
    auto first = co_await read_registers(ctx, How, slave_id, reg_number(First), Count::count);
    if (!first) co_return fail(std::move(first).error());
    auto second = co_await read_registers(ctx, How, slave_id, reg_number(Second), Count::count);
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
using EncodedArg = typename detail::FirstArg<decltype(Encode)>::type;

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
// of the argument, checked before any traffic.
template <RegAddrTalu7 Address, auto Encode>
asio::awaitable<Result<void>> write_one(DeviceContext& ctx, uint8_t slave_id,
                                        EncodedArg<Encode> value) {
    const Result<uint16_t> encoded = Encode(value);
    if (!encoded) co_return fail(encoded.error());
    co_return co_await ctx.write_single_register_without_retry(slave_id, reg_number(Address),
                                                               *encoded);
}

// The same at `Base` + joint_id, after the joint check.
template <RegAddrTalu7 Base, auto Encode>
asio::awaitable<Result<void>> write_joint_one(DeviceContext& ctx, uint8_t slave_id,
                                              uint16_t joint_id, EncodedArg<Encode> value) {
    if (auto joint = check_joint_id(joint_id); !joint) co_return joint;
    const Result<uint16_t> encoded = Encode(value);
    if (!encoded) co_return fail(encoded.error());
    co_return co_await ctx.write_single_register_without_retry(
        slave_id, static_cast<uint16_t>(reg_number(Base) + joint_id), *encoded);
}

// A joint's (lower, upper) pair, x 100 each, written one register at a time
// with a single attempt: lower first, an error ending the call.
template <RegAddrTalu7 LowBase, RegAddrTalu7 HighBase>
asio::awaitable<Result<void>> write_joint_pair(DeviceContext& ctx, uint8_t slave_id,
                                               uint16_t joint_id, float low, float high) {
    if (auto joint = check_joint_id(joint_id); !joint) co_return joint;
    const auto at = [joint_id](RegAddrTalu7 base) {
        return static_cast<uint16_t>(reg_number(base) + joint_id);
    };
    auto lower = co_await ctx.write_single_register_without_retry(
        slave_id, at(LowBase), float_to_centi_i16_saturating(low));
    if (!lower) co_return lower;
    co_return co_await ctx.write_single_register_without_retry(slave_id, at(HighBase),
                                                               float_to_centi_i16_saturating(high));
}

enum class Retry { No, Yes };

// One block written from `address`, with two attempts or one.
asio::awaitable<Result<void>> write_block(DeviceContext& ctx, Retry retry, uint8_t slave_id,
                                          uint16_t address, std::vector<uint16_t> block);

// A command: 1 written to one register.
template <RegAddrTalu7 Address, Retry R>
asio::awaitable<Result<void>> command(DeviceContext& ctx, uint8_t slave_id) {
    if constexpr (R == Retry::Yes) {
        co_return co_await ctx.write_single_register(slave_id, reg_number(Address), 1);
    } else {
        co_return co_await ctx.write_single_register_without_retry(slave_id, reg_number(Address),
                                                                   1);
    }
}

// How many values a block write takes, and what it says otherwise.
template <uint16_t Min, uint16_t Max, FixedText Message>
struct Length {
    static Result<void> check(size_t n) {
        if (n < Min || n > Max) return fail(std::string(Message.view()));
        return ok();
    }
};
template <FixedText Message>
using Exactly21 = Length<kJointCount, kJointCount, Message>;

// A guarded block write: the guard (with the block's values deciding whether
// a negligible command skips it), then the length test, then the values
// encoded, written from `Base` in one request.
template <RegAddrTalu7 Base, uint16_t (*Encode)(float), GuardPolicy Guard, class Len, Retry R>
asio::awaitable<Result<void>> guarded_block_write(DeviceContext& ctx, uint8_t slave_id,
                                                  std::vector<float> values) {
    if (auto refused = apply_collision_guard(ctx, Guard, slave_id, 0, kJointCount, values);
        !refused) {
        co_return refused;
    }
    if (auto length = Len::check(values.size()); !length) co_return length;
    std::vector<uint16_t> block;
    block.reserve(values.size());
    for (float v : values) block.push_back(Encode(v));
    co_return co_await write_block(ctx, R, slave_id, reg_number(Base), std::move(block));
}

// --- commands ---------------------------------------------------------------------------------

// The value of a control command in `mode`: currents (mode 2, mA) unscaled,
// positions and speeds (any other mode) x 100.
inline constexpr uint16_t kCurrentMode = 2;
inline uint16_t control_value(uint16_t mode, float value) {
    return mode == kCurrentMode ? float_to_i16_saturating(value)
                                : float_to_centi_i16_saturating(value);
}

// A control command's block, written from `first` in one request with a
// single attempt (a lost reply fails it): the index of what it addresses
// (a motor, a finger), if any, then the mode, then each value as
// control_value encodes it in that mode. Neither the index nor the mode is
// range-tested.
asio::awaitable<Result<void>> write_control_block(DeviceContext& ctx, uint8_t slave_id,
                                                  RegAddrTalu7 first, std::optional<uint16_t> index,
                                                  uint16_t mode, std::vector<float> values);

// A one-joint MIT command (registers 1050..1055) sent once, refused while the
// joint is collision-active unless kp, kd and torque are all negligible. A
// lost reply fails it.
asio::awaitable<Result<void>> guarded_joint_mit(DeviceContext& ctx, uint8_t slave_id,
                                                uint16_t joint_id, float kp, float kd,
                                                float position, float velocity, float torque);

}  // namespace talu7
