// A process-wide slot holding at most one function: a transport handler, a
// close hook, a test's hook. Callers copy the function out under the slot's
// lock and call it after releasing the lock, so that setting a function never
// waits behind a long call, and a call never holds the lock while it waits
// for anything (the interpreter lock, a driver's own locks).
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace talu7 {

template <class Fn>
class FnSlot {
  public:
    // An empty function empties the slot.
    void set(Fn fn) {
        std::shared_ptr<const Fn> next;
        if (fn) next = std::make_shared<const Fn>(std::move(fn));
        replace(std::move(next));
    }

    // The same with the value already shared (nullptr empties the slot): a
    // record of several functions is published whole this way.
    void replace(std::shared_ptr<const Fn> next) {
        std::shared_ptr<const Fn> previous;
        {
            std::unique_lock lock(m_);
            previous = std::exchange(fn_, std::move(next));
        }
        // `previous` is released here, outside the lock: dropping a host
        // function may need the interpreter lock.
    }

    // The function, or nullptr when the slot is empty.
    std::shared_ptr<const Fn> get() const {
        std::shared_lock lock(m_);
        return fn_;
    }

  private:
    mutable std::shared_mutex m_;
    std::shared_ptr<const Fn> fn_;
};

}  // namespace talu7
