// The deadlines of with_timeout on one io_context, watched by a single timer.
//
// A register attempt sets a deadline and nearly always withdraws it long
// before it passes. With a timer per deadline every attempt would cancel its
// timer, and asio hands a cancelled wait to the scheduler as work for another
// worker, waking one for a handler that does nothing. Here withdrawing is a
// map erase. The one timer waits for the earliest deadline it knows: a later
// deadline is picked up when the timer fires (and re-arms for what is left),
// an earlier one re-arms it at once. Under a steady stream of attempts the
// timer therefore fires about once per deadline length, not once per attempt.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace talu7::detail {

class DeadlineWatch : public asio::execution_context::service {
  public:
    using Clock = std::chrono::steady_clock;
    inline static asio::execution_context::id id;

    explicit DeadlineWatch(asio::io_context& io);

    // The watch of the io_context that `executor` belongs to (an executor of
    // any other execution context is not allowed).
    static DeadlineWatch& of(const asio::any_io_executor& executor);

    // Names a watched deadline, to withdraw it.
    struct Ticket {
        Clock::time_point at;
        uint64_t sequence;
        auto operator<=>(const Ticket&) const = default;
    };

    // Posts `expire` to `executor` once `at` has passed, unless the deadline
    // is withdrawn first.
    Ticket watch(Clock::time_point at, asio::any_io_executor executor,
                 std::function<void()> expire);
    // No expiry is posted after this returns (one may have been posted before).
    void withdraw(const Ticket& ticket);

  private:
    struct Expiry {
        asio::any_io_executor executor;
        std::function<void()> expire;
    };
    void shutdown() override;
    // Both on strand_, the only place the timer is touched.
    void arm();
    void fired(const asio::error_code& ec);
    void wait_for(Clock::time_point at);

    asio::strand<asio::io_context::executor_type> strand_;
    asio::steady_timer timer_;
    std::mutex m_;
    std::map<Ticket, Expiry> deadlines_;
    uint64_t sequence_ = 0;
    // The earliest time the timer waits for, or is about to: a deadline
    // before it re-arms the timer.
    Clock::time_point armed_for_ = Clock::time_point::max();
};

}  // namespace talu7::detail
