// The line of one CAN FD adapter (or of the host's CAN functions): what every
// exchange through it shares.
#pragma once

#include <mutex>

#include "modbus/late_replies.hpp"

namespace talu7 {

// What every exchange through one CAN FD adapter shares, process-wide (each
// driver owns one and installs it with its handlers; the host's CAN functions,
// process-wide too, share another: callback/callback_rs.hpp). A reply carries no
// request id, so the adapter carries one exchange at a time, from its transmit
// to the end of its receive; and, as on the RTU link, no request goes to a
// hand while a reply of that hand to an exchange that went without it may
// still come. Lock order: a device context lock, then `exchange`, then the
// adapter lock (can/adapter_lock.hpp). Exchanges run on the blocking threads,
// never holding the interpreter lock, so waiting here holds no runtime worker.
struct CanfdLine {
    std::mutex exchange;
    LateReplies unanswered;  // under `exchange`
};

}  // namespace talu7
