// A FIFO-fair asynchronous mutex for coroutines. Waiters queue in arrival
// order; unlock hands ownership directly to the oldest waiter, so a stream of
// try_lock callers can never starve a queued waiter.
//
// lock, lock_for and lock_until must be awaited from a task that runs on a
// strand (every spawned task has one; see utils/runtime.hpp): the wake-up is
// a handler on the waiter's executor that must not run before the waiter has
// started waiting. Debug builds assert it. try_lock and releasing a Guard work
// from any thread.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "utils/clock.hpp"

namespace talu7 {

class AsyncMutex {
  public:
    class Guard {
      public:
        Guard() = default;
        explicit Guard(AsyncMutex* m) : m_(m) {}
        Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                release();
                m_ = std::exchange(o.m_, nullptr);
            }
            return *this;
        }
        ~Guard() { release(); }
        bool owns_lock() const { return m_ != nullptr; }
        void release() {
            if (m_ != nullptr) std::exchange(m_, nullptr)->unlock();
        }

      private:
        AsyncMutex* m_ = nullptr;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Waits as long as it takes. Throws asio's operation_aborted when the
    // awaiting task is cancelled while queued.
    asio::awaitable<Guard> lock();

    // Waits at most `timeout` (without limit when now + timeout cannot be
    // represented); nullopt when the lock was not granted in time.
    template <class Rep, class Period>
    asio::awaitable<std::optional<Guard>> lock_for(std::chrono::duration<Rep, Period> timeout) {
        return lock_until(
            steady_deadline(timeout).value_or(std::chrono::steady_clock::time_point::max()));
    }
    asio::awaitable<std::optional<Guard>> lock_until(
        std::chrono::steady_clock::time_point deadline);

    // Takes the lock only if it is free and nobody is queued.
    std::optional<Guard> try_lock();

    bool is_locked() const;
    // Tasks queued for the lock right now.
    size_t waiting() const;

  private:
    struct Waiter {
        std::shared_ptr<asio::steady_timer> timer;
        bool granted = false;
    };
    void unlock();

    mutable std::mutex m_;
    bool locked_ = false;
    std::deque<std::shared_ptr<Waiter>> queue_;
};

// A value that lives behind an AsyncMutex, shared by reference count.
template <class T>
struct Locked {
    template <class... Args>
    explicit Locked(Args&&... args) : value(std::forward<Args>(args)...) {}
    AsyncMutex mutex;
    T value;
};

}  // namespace talu7
