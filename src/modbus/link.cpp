#include "modbus/link.hpp"

#include <fmt/format.h>

#include <span>
#include <utility>

#include "callback/callback_rs.hpp"
#include "modbus/canfd_ctx.hpp"
#include "modbus/rtu_client.hpp"
#include "utils/logging.hpp"
#include "utils/run_blocking.hpp"
#include "utils/runtime.hpp"
#include "utils/sensitive_payload.hpp"
#include "utils/string_utils.hpp"

// g++ 12 inlines the coroutines of an exchange into one another and then
// pairs the frame allocation of one with the frame release of another, which
// it reports as a mismatch: every frame here is asio's, with asio's own
// operator new and delete.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace talu7 {

namespace {

using Values = RegisterValues;

constexpr const char* kNotInitialized = "Modbus RTU context is not initialized";

// ", retry 0/2" after an attempt of a retrying operation, nothing otherwise.
std::string retry_suffix(std::optional<int> index) {
    return index ? fmt::format(", retry {}/{}", *index, kAttemptsWithRetry) : std::string();
}

void warn_failure(const std::string& label, const RtuError& error, std::optional<int> index) {
    if (error.kind == RtuError::Kind::Exception) {
        T7_WARN(kDeviceCtxTarget, "{} failed with exception: {}{}", label,
                modbus_exception_name(error.exception_code), retry_suffix(index));
    } else {
        T7_WARN(kDeviceCtxTarget, "{} failed: {}{}", label, error.message, retry_suffix(index));
    }
}

Error exception_error(const std::string& label, const RtuError& error) {
    return Error::refusal(fmt::format("{} failed with exception: {}", label,
                                      modbus_exception_name(error.exception_code)));
}

// A firmware packet's single attempt, told as the update expects it: a
// timeout names its deadline, and a failure carries its reason.
Result<Values> packet_outcome(const ExchangeOptions& options,
                              std::optional<RtuResult<Values>> reply) {
    const std::string label = options.label();
    if (!reply) {
        T7_WARN(kDeviceCtxTarget, "{} timeout ({})", label,
                whole_seconds(options.attempt_deadline));
        return fail(fmt::format("{} timeout", label));
    }
    const RtuError& e = reply->error();
    warn_failure(label, e, std::nullopt);
    if (e.kind == RtuError::Kind::Exception) return fail(exception_error(label, e));
    return fail(fmt::format("{} failed: {}", label, e.message));
}

// The RS-485 path of every register operation and firmware packet: the slave
// is selected once, then each attempt runs under its deadline, with no pause
// between attempts unless a reply may still come from the hand: no request
// goes out before such a reply has come or can no longer come
// (RtuClient::attempt), so that none is ever taken for another request's; a
// streamed block goes out past late echoes of its own registers.
// Block writes have their own rules: an exception response ends the
// operation at once (for a streamed block, one that refused an earlier block
// of its stream too), and with one attempt a lost or late reply counts as
// success (the periodic command paths stream these blocks and the next tick
// supersedes a lost one, unless the caller asks otherwise); a block that
// never left is no lost reply and fails.
asio::awaitable<Result<Values>> rtu_path(DeviceContext& ctx, uint8_t slave_id,
                                         const ModbusRequest& request,
                                         const ExchangeOptions& options) {
    ctx.select_modbus_slave(slave_id);
    RtuClient& client = *ctx.modbus_client;
    const Label& label = options.label;
    const bool retry = options.attempts == Attempts::WithRetry;
    const bool block_write = std::holds_alternative<WriteMultipleRegisters>(request);
    const bool packet = options.outcome == Outcome::Packet;
    const bool lost_echo_succeeds =
        block_write && !retry && !packet && options.lost_reply == LostReply::Tolerated;
    bool refused = false;  // the last attempt was answered with an exception
    const auto echoes =
        lost_echo_succeeds ? RtuClient::LateEchoes::Accepted : RtuClient::LateEchoes::WaitedFor;
    for (int i = 0; i < static_cast<int>(options.attempts); ++i) {
        const auto index = retry ? std::optional<int>(i) : std::nullopt;
        auto reply = co_await client.attempt(
            request, options.attempt_deadline,
            i == 0 ? RtuClient::Whose::EarlierOperations : RtuClient::Whose::ThisOperation, echoes);
        if (reply && *reply) co_return std::move(**reply);
        if (packet) co_return packet_outcome(options, std::move(reply));
        if (reply) {
            if (log::enabled(log::Level::Warn)) warn_failure(label(), reply->error(), index);
        } else if (retry || block_write) {
            T7_WARN(kDeviceCtxTarget, "{} timeout{}", label(), retry_suffix(index));
        } else {
            // A lone read or single write reports its timeout at Debug only.
            T7_DEBUG(kDeviceCtxTarget, "{} timeout", label());
        }
        refused = reply && reply->error().kind == RtuError::Kind::Exception;
        if (block_write) {
            const auto kind = reply ? std::optional(reply->error().kind) : std::nullopt;
            if (kind == RtuError::Kind::Exception) {
                co_return fail(exception_error(label(), reply->error()));
            }
            // The hand refused an earlier block of the stream: the stream
            // hears of it here, on the block that met the refusal.
            if (kind == RtuError::Kind::StreamRefused) {
                co_return fail(
                    Error::refusal(fmt::format("{} failed: {}", label(), reply->error().message)));
            }
            if (lost_echo_succeeds && kind != RtuError::Kind::NotSent) co_return Values{};
        }
    }
    std::string message =
        retry ? fmt::format("{} failed after {} attempts", label(), kAttemptsWithRetry)
              : fmt::format("{} failed", label());
    if (refused) co_return fail(Error::refusal(std::move(message)));
    co_return fail(Error(std::move(message)));
}

// The whole operation under the limit `options.within`.
asio::awaitable<Result<Values>> within_limit(const ExchangeOptions& options,
                                             asio::awaitable<Result<Values>> op) {
    auto within = co_await with_timeout(*options.within, std::move(op));
    if (!within) co_return fail(fmt::format("{} timeout", options.label()));
    co_return std::move(*within);
}

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The host's register function for `request`, on a blocking thread.
asio::awaitable<Result<Values>> host_call(uint8_t slave_id, const ModbusRequest& request,
                                          bool secret) {
    return block_off_workers([=]() -> Result<Values> {
        const SensitivePayloadScope mark(secret);
        return std::visit(
            Overloaded{[&](const ReadHoldingRegisters& r) {
                           return call_modbus_read_holding_callback(slave_id, r.address, r.count);
                       },
                       [&](const ReadInputRegisters& r) {
                           return call_modbus_read_input_callback(slave_id, r.address, r.count);
                       },
                       [&](const WriteSingleRegister& w) -> Result<Values> {
                           auto done = call_modbus_write_callback(slave_id, w.address,
                                                                  std::span(&w.value, 1));
                           if (!done) return fail(std::move(done).error());
                           return Values{};
                       },
                       [&](const WriteMultipleRegisters& w) -> Result<Values> {
                           auto done = call_modbus_write_callback(slave_id, w.address, w.values);
                           if (!done) return fail(std::move(done).error());
                           return Values{};
                       },
                       [&](const OtherModbusRequest&) -> Result<Values> {
                           return fail("Unsupported Modbus Request type");
                       }},
            request);
    });
}

}  // namespace

Result<LinkRoute> link_route(const DeviceContext& ctx, uint8_t function_code,
                             HostFunctions host_functions) {
    const bool read = function_code == 3 || function_code == 4;
    const bool host = host_functions == HostFunctions::Used &&
                      (function_code == 3   ? has_host_modbus_read_holding()
                       : function_code == 4 ? has_host_modbus_read_input()
                                            : has_host_modbus_write());
    if (host && !read) return LinkRoute::Host;
    if (ctx.is_canfd) {
        if (!has_can_functions()) return fail(Error::closed_link(kLinkClosed));
        return LinkRoute::CanFd;
    }
    if (host) return LinkRoute::Host;
    if (!ctx.modbus_client) return fail(kNotInitialized);
    if (ctx.modbus_client->closed()) return fail(Error::closed_link(kLinkClosed));
    return LinkRoute::Rtu;
}

Result<Link> link_for(DeviceContext& ctx, uint8_t function_code, HostFunctions host_functions,
                      const Label& label) {
    auto route = link_route(ctx, function_code, host_functions);
    if (!route) {
        // A call on a closed link fails at once, saying so, instead of going
        // out to fail on the way (a closed port, a CAN FD link with no
        // handler): nothing is logged for it.
        if (route.error().from_closed_link()) {
            return fail(Error::closed_link(fmt::format("{} failed: {}", label(), kLinkClosed)));
        }
        return fail(std::move(route).error());
    }
    switch (*route) {
        case LinkRoute::CanFd:
            return Link(CanFdLink(ctx));
        case LinkRoute::Host:
            return Link(HostLink());
        case LinkRoute::Rtu:
            break;
    }
    return Link(RtuLink(ctx));
}

LinkRoute Link::route() const {
    return static_cast<LinkRoute>(route_.index());
}

asio::awaitable<Result<Values>> Link::exchange(uint8_t slave_id, const ModbusRequest& request,
                                               const ExchangeOptions& options) {
    return std::visit([&](auto& link) { return link.exchange(slave_id, request, options); },
                      route_);
}

asio::awaitable<Result<Values>> RtuLink::exchange(uint8_t slave_id, const ModbusRequest& request,
                                                  const ExchangeOptions& options) {
    // No frame more for an operation without a limit, by far the most.
    if (!options.within) return rtu_path(ctx_, slave_id, request, options);
    return within_limit(options, rtu_path(ctx_, slave_id, request, options));
}

asio::awaitable<Result<Values>> HostLink::exchange(uint8_t slave_id, const ModbusRequest& request,
                                                   const ExchangeOptions& options) {
    if (!options.within) return host_call(slave_id, request, options.secret);
    return within_limit(options, host_call(slave_id, request, options.secret));
}

// The CAN FD exchanges of `request` (cut into frames), on a blocking thread;
// a read awaits each reply no later than the limit.
asio::awaitable<Result<Values>> CanFdLink::exchange(uint8_t slave_id, const ModbusRequest& request,
                                                    const ExchangeOptions& options) {
    const auto until = options.within
                           ? std::optional(std::chrono::steady_clock::now() + *options.within)
                           : std::nullopt;
    const DeviceContext& ctx = ctx_;
    const uint8_t master_id = ctx.master_id;
    const bool secret = options.secret;
    return block_off_workers(
        [&ctx, master_id, slave_id, &request, secret, until]() -> Result<Values> {
            const SensitivePayloadScope mark(secret);
            return std::visit(
                Overloaded{[&](const ReadHoldingRegisters& r) {
                               return canfd_read_registers(master_id, slave_id, true, r.address,
                                                           r.count, until);
                           },
                           [&](const ReadInputRegisters& r) {
                               return canfd_read_registers(master_id, slave_id, false, r.address,
                                                           r.count, until);
                           },
                           [&](const WriteMultipleRegisters& w) -> Result<Values> {
                               auto done =
                                   canfd_write_registers(master_id, slave_id, w.address, w.values);
                               if (!done) return fail(std::move(done).error());
                               return Values{};
                           },
                           [&](const auto&) { return canfd_request(ctx, slave_id, request); }},
                request);
        });
}

}  // namespace talu7
