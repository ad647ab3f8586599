// A per-thread mark for the one kind of exchange whose payload is secret (the
// factory key). While a SensitivePayloadScope lives on a thread, every log
// line of that thread that would dump payload bytes (register write labels,
// CAN FD frame dumps, adapter transmit lines) prints kRedactedPayload instead.
//
// The mark belongs to the thread, not to the exchange: it must never be held
// across a co_await, since the thread runs other exchanges while a coroutine
// is suspended. Wrap only synchronous work in it (a CAN FD or host-callback
// exchange runs whole on one thread; a Modbus RTU exchange does not).
#pragma once

#include <string_view>

namespace talu7 {

inline constexpr std::string_view kRedactedPayload = "<redacted>";

// True while a SensitivePayloadScope that marks sensitive lives on this thread.
bool payload_is_sensitive();

class SensitivePayloadScope {
  public:
    // A scope constructed with false changes nothing (nested scopes keep the outer mark).
    explicit SensitivePayloadScope(bool sensitive = true);
    ~SensitivePayloadScope();
    SensitivePayloadScope(const SensitivePayloadScope&) = delete;
    SensitivePayloadScope& operator=(const SensitivePayloadScope&) = delete;

  private:
    bool previous_;
};

}  // namespace talu7
