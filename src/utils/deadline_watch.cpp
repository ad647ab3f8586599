/*
 * Keeps pending deadlines in a map ordered by time and posts each callback to its own executor
 * once its time has passed. Callers on any thread change the map under m_, while the timer is
 * handled on strand_. armed_for_ joins the two sides: watch lowers it and posts arm, and fired
 * recomputes it from what is left.
 */
#include "utils/deadline_watch.hpp"

#include <limits>
#include <utility>
#include <vector>

namespace talu7::detail {

DeadlineWatch::DeadlineWatch(asio::io_context& io)
    : asio::execution_context::service(io), strand_(asio::make_strand(io)), timer_(io) {}

DeadlineWatch& DeadlineWatch::of(const asio::any_io_executor& executor) {
    // Every task of this system runs on an io_context (each runtime is one).
    auto& io = static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
    return asio::use_service<DeadlineWatch>(io);
}

DeadlineWatch::Ticket DeadlineWatch::watch(Clock::time_point at, asio::any_io_executor executor,
                                           std::function<void()> expire) {
    Ticket ticket;
    bool earlier = false;
    {
        std::lock_guard lock(m_);
        // The sequence number keeps tickets with equal times distinct; without it emplace would
        // drop the second.
        ticket = Ticket{at, sequence_++};
        deadlines_.emplace(ticket, Expiry{std::move(executor), std::move(expire)});
        earlier = at < armed_for_;
        if (earlier) armed_for_ = at;
    }
    // arm rereads armed_for_ when it runs, so with several posts pending each uses the latest
    // value.
    if (earlier) asio::post(strand_, [this] { arm(); });
    return ticket;
}

void DeadlineWatch::withdraw(const Ticket& ticket) {
    Expiry dropped;  // released outside the lock
    std::lock_guard lock(m_);
    auto it = deadlines_.find(ticket);
    // Not found means the deadline has already fired or been dropped, so withdrawing late is
    // harmless.
    if (it == deadlines_.end()) return;
    dropped = std::move(it->second);
    deadlines_.erase(it);
}

void DeadlineWatch::arm() {
    Clock::time_point at;
    {
        std::lock_guard lock(m_);
        at = armed_for_;
    }
    if (at != Clock::time_point::max()) wait_for(at);
}

void DeadlineWatch::wait_for(Clock::time_point at) {
    // Replaces a wait for a later time; that wait ends as aborted.
    timer_.expires_at(at);
    timer_.async_wait(
        asio::bind_executor(strand_, [this](const asio::error_code& ec) { fired(ec); }));
}

void DeadlineWatch::fired(const asio::error_code& ec) {
    if (ec) return;  // re-armed for an earlier deadline meanwhile
    std::vector<Expiry> due;
    Clock::time_point next;
    {
        std::lock_guard lock(m_);
        // The largest sequence makes the bound include every ticket due exactly now: at time 50,
        // (50, 7) is taken and (51, 0) stays.
        const auto end =
            deadlines_.upper_bound(Ticket{Clock::now(), std::numeric_limits<uint64_t>::max()});
        for (auto it = deadlines_.begin(); it != end; it = deadlines_.erase(it)) {
            due.push_back(std::move(it->second));
        }
        next = deadlines_.empty() ? Clock::time_point::max() : deadlines_.begin()->first.at;
        armed_for_ = next;
    }
    // Posted after m_ is released, earliest deadline first.
    for (Expiry& expiry : due) asio::post(expiry.executor, std::move(expiry.expire));
    if (next != Clock::time_point::max()) wait_for(next);
}

// Callbacks still pending are destroyed without running, after the lock is released because
// dropped is declared before it.
void DeadlineWatch::shutdown() {
    std::map<Ticket, Expiry> dropped;
    std::lock_guard lock(m_);
    dropped.swap(deadlines_);
}

}  // namespace talu7::detail
