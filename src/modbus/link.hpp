// The link a register operation goes over, one per route, each with one
// exchange(slave, request, options):
// - RtuLink: the RS-485 client (rtu_client.hpp) of the context;
// - CanFdLink: CAN FD, through an adapter or the host's CAN functions, all
//   over one receive loop (can_bus.hpp);
// - HostLink: the host's register functions.
// link_for() chooses the route, in the one place that says the precedence
// (link_route). Every reply rule of the framed routes is written once: the
// reply's shape in rtu_frame.hpp, the late replies in late_replies.hpp, the
// CAN FD receive loop in can_bus.hpp.
//
// The routes differ where the transport does, and only there:
// - Retries: the RS-485 client tries a retrying operation twice; CAN FD and
//   the host's functions are tried once in every form (a CAN FD exchange
//   already waits out its adapter's receive attempts).
// - A lost echo of a streamed block write (one attempt, LostReply::Tolerated)
//   counts as success on RS-485 only, where the block goes out past late
//   echoes of its own registers; on CAN FD every exchange waits for its reply
//   or fails, as each frame is its own.
// - The host's register functions carry no frames: what one returns is its
//   own call's answer, so no reply rule applies to them; firmware packets
//   never go to them (HostFunctions::Never).
// - On a CAN FD context reads never go to the host's read functions; writes
//   go to the host's write function first (as link_route says).
// - A limit on the whole operation (`within`) bounds a CAN FD read's replies
//   (its frames go out at once: nothing else waits) and every other route's
//   whole operation. An attempt's own deadline is the RS-485 client's: a CAN
//   FD exchange is bounded by its bus's receive attempts.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "modbus/device_ctx.hpp"
#include "modbus/late_replies.hpp"
#include "modbus/rtu_frame.hpp"
#include "utils/error.hpp"

namespace talu7 {

// The route a register operation takes, chosen in one place (link_route).
enum class LinkRoute { CanFd, Host, Rtu };
// Whether the host's register functions may carry the operation: firmware
// packets never go to them.
enum class HostFunctions { Used, Never };

// The transport precedence of every register operation, in this one place:
// a read (function code 3 or 4) goes to CAN FD on a CAN FD context, else to
// the host's read function for its code, else to the RS-485 client; a write to
// the host's write function, else CAN FD, else the client. A CAN FD context
// without CAN functions and a closed client fail as a closed link
// (Error::from_closed_link, message kLinkClosed); a context with none of
// these fails with "Modbus RTU context is not initialized".
Result<LinkRoute> link_route(const DeviceContext& ctx, uint8_t function_code,
                             HostFunctions host_functions);

// What an operation is called in records and errors. Formatted only when a
// record or an error needs it: most operations succeed without either, and a
// block write's label lists every value. Refers to the formatting callable,
// which must outlive the exchange. A label made with no callable is empty.
class Label {
  public:
    constexpr Label() : format_(nullptr), call_([](const void*) { return std::string(); }) {}
    template <class F>
    constexpr Label(const F& format)  // NOLINT: converts from the callable on purpose
        : format_(&format), call_([](const void* f) { return (*static_cast<const F*>(f))(); }) {}
    std::string operator()() const { return call_(format_); }

  private:
    const void* format_;
    std::string (*call_)(const void*);
};

// The RS-485 client's attempts: once, or twice for a retrying operation.
inline constexpr int kAttemptsWithRetry = 2;
enum class Attempts { One = 1, WithRetry = kAttemptsWithRetry };

// What a failed exchange tells its caller. A register operation: a timeout
// and a failure without a refusal read "{label} failed" ("{label} failed
// after 2 attempts" with retry), the reason in the warnings. A firmware packet: its
// timeout warning names its deadline in whole seconds, and the error says
// "{label} timeout", or the failure's reason.
enum class Outcome { Register, Packet };

// How one exchange is tried, in one value.
struct ExchangeOptions {
    Label label{};  // set by the operation, for its own records
    Attempts attempts = Attempts::One;
    // Whether a lost echo of a one-attempt block write counts as success.
    LostReply lost_reply = LostReply::Tolerated;
    // A limit on the whole operation (see the routes' differences above).
    std::optional<std::chrono::milliseconds> within{};
    // Each RS-485 attempt's deadline, from when the request may go out.
    std::chrono::milliseconds attempt_deadline = kRtuAttemptDeadline;
    // A payload never written out: the label and every frame dump of the
    // exchange print "<redacted>" for its values.
    bool secret = false;
    Outcome outcome = Outcome::Register;
};
inline constexpr ExchangeOptions kOnce{};
inline constexpr ExchangeOptions kWithRetry{.attempts = Attempts::WithRetry};

using RegisterValues = std::vector<uint16_t>;

class RtuLink {
  public:
    explicit RtuLink(DeviceContext& ctx) : ctx_(ctx) {}
    asio::awaitable<Result<RegisterValues>> exchange(uint8_t slave_id, const ModbusRequest& request,
                                                     const ExchangeOptions& options);

  private:
    DeviceContext& ctx_;
};

class CanFdLink {
  public:
    explicit CanFdLink(const DeviceContext& ctx) : ctx_(ctx) {}
    asio::awaitable<Result<RegisterValues>> exchange(uint8_t slave_id, const ModbusRequest& request,
                                                     const ExchangeOptions& options);

  private:
    const DeviceContext& ctx_;
};

class HostLink {
  public:
    asio::awaitable<Result<RegisterValues>> exchange(uint8_t slave_id, const ModbusRequest& request,
                                                     const ExchangeOptions& options);
};

// One route's link, as link_for chose it. It refers to the context: use it
// within the operation that asked for it.
class Link {
  public:
    explicit Link(RtuLink link) : route_(link) {}
    explicit Link(CanFdLink link) : route_(link) {}
    explicit Link(HostLink link) : route_(link) {}
    LinkRoute route() const;
    // The request and the options must outlive the exchange (the caller
    // awaits it at once).
    asio::awaitable<Result<RegisterValues>> exchange(uint8_t slave_id, const ModbusRequest& request,
                                                     const ExchangeOptions& options);

  private:
    std::variant<CanFdLink, HostLink, RtuLink> route_;
};

// The link for an operation of `function_code` (link_route). On a closed
// link it fails with "{label} failed: the device context's link is closed"
// (Error::from_closed_link), at once and logging nothing.
Result<Link> link_for(DeviceContext& ctx, uint8_t function_code, HostFunctions host_functions,
                      const Label& label);

}  // namespace talu7
