#include "utils/async_mutex.hpp"

#include <algorithm>

#include "utils/runtime.hpp"

namespace talu7 {

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    std::lock_guard lock(m_);
    if (locked_) return std::nullopt;
    locked_ = true;
    return Guard(this);
}

bool AsyncMutex::is_locked() const {
    std::lock_guard lock(m_);
    return locked_;
}

size_t AsyncMutex::waiting() const {
    std::lock_guard lock(m_);
    return queue_.size();
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    auto guard = co_await lock_until(std::chrono::steady_clock::time_point::max());
    if (!guard) throw asio::system_error(asio::error::operation_aborted);
    co_return std::move(*guard);
}

asio::awaitable<std::optional<AsyncMutex::Guard>> AsyncMutex::lock_until(
    std::chrono::steady_clock::time_point deadline) {
    // Fetched before the lock: no co_await runs while the thread mutex is held.
    const auto executor = co_await asio::this_coro::executor;
    detail::assert_on_strand(executor);
    auto waiter = std::make_shared<Waiter>();
    {
        std::lock_guard lock(m_);
        if (!locked_) {
            locked_ = true;
            co_return Guard(this);
        }
        if (deadline <= std::chrono::steady_clock::now()) co_return std::nullopt;
        // The timer doubles as the wake-up signal: unlock() cancels it.
        waiter->timer = std::make_shared<asio::steady_timer>(executor, deadline);
        queue_.push_back(waiter);
    }
    asio::error_code ec;
    co_await waiter->timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::lock_guard lock(m_);
    if (waiter->granted) co_return Guard(this);
    // Timed out or cancelled while still queued: leave the queue.
    queue_.erase(std::remove(queue_.begin(), queue_.end(), waiter), queue_.end());
    co_return std::nullopt;
}

void AsyncMutex::unlock() {
    std::shared_ptr<asio::steady_timer> wake;
    {
        std::lock_guard lock(m_);
        if (queue_.empty()) {
            locked_ = false;
            return;
        }
        auto next = std::move(queue_.front());
        queue_.pop_front();
        next->granted = true;  // ownership passes on; locked_ stays true
        wake = next->timer;
    }
    // Timers are not thread-safe: cancel on the waiter's own executor.
    asio::post(wake->get_executor(), [wake] { wake->cancel(); });
}

}  // namespace talu7
