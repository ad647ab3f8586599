// What both CAN FD adapter drivers do under their adapter lock.
//
// Lock order: the device context lock, then an adapter's exchange lock
// (CanfdLine, modbus/canfd_line.hpp), then an adapter lock, then the install
// lock (install_handlers, remove_handlers_of), then a handler slot's locks.
// The interpreter lock is never taken inside an adapter lock: the log records
// made while one is held are emitted once it is released, since a record may
// reach Python's logging. Nothing calls an adapter while it holds a slot's
// lock (the slots hand out copies of their handlers). A start installs its
// handlers under the adapter lock, and a close empties the slots under it,
// only as far as they still hold the handlers of that adapter's own start.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "callback/callback_rs.hpp"
#include "utils/logging.hpp"

namespace talu7::can {

// An adapter's lock, holding back the log records of the thread that holds it.
class AdapterLock {
  public:
    explicit AdapterLock(std::mutex& m) : lock_(m) {}

  private:
    // Declared first, so that it ends after the lock is released.
    log::DeferredRecords records_;
    std::unique_lock<std::mutex> lock_;
};

// Names what one open or start did, so that the one who asked for it (a
// scan) can undo that and nothing done since: never 0, which names nothing.
using StartToken = uint64_t;
StartToken next_start_token();

// Installs a started adapter's transmit and its bus (the receive side the
// link's receive loop runs on) with the adapter's line, as one record
// replacing whatever the slots held; `start` names them.
// Called with the adapter lock held: a close that waits for that lock then
// finds the handlers and removes them, instead of landing between the start
// and its handlers. `open`, when given, tells whether the adapter is still
// open without its lock (for an adapter whose close leaves its handlers).
void install_handlers(CanTxHandler tx, std::shared_ptr<CanBus> bus, CanfdLine& line,
                      StartToken start, std::function<bool()> open = nullptr);
// Empties both slots if they still hold the handlers installed by `start`.
void remove_handlers_of(StartToken start);

// Tests: runs at the install point of every start, the adapter lock held, just
// before the handlers go in. Empty: nothing.
void set_install_hook(std::function<void()> hook);

}  // namespace talu7::can
