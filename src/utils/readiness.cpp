/*
 * Implements the descriptor watch on an epoll instance, with a map from descriptor to the wait
 * that is to be resumed. watch() arms a descriptor for one event, poll() moves ready waits out of
 * the map, and serve() or another driver completes them. Waits that nobody collects are ended by
 * the patience timer, by a newer watch on the same descriptor or by end_waiting(). The mutex
 * guards the map and the timer's state, and waits are completed after it is released.
 */
#include "utils/readiness.hpp"

#include <unistd.h>
#ifdef __linux__
#include <sys/epoll.h>
#endif

#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <cerrno>

#include "utils/runtime.hpp"

namespace talu7 {

#ifdef __linux__
// watch() passes these bits to epoll unchanged, so they must have the system's values.
static_assert(kReadable == EPOLLIN && kWritable == EPOLLOUT);
#endif

namespace {

thread_local ReadinessWatcher* t_watcher = nullptr;

using Resume = ReadyWait::Resume;

void end_spuriously(std::vector<std::shared_ptr<ReadyWait>>& waits) {
    for (auto& wait : waits) wait->complete({}, Resume::Post);
}

// Completes the waits whose descriptors became ready, on the runtime's
// thread, for as long as the process lives.
asio::awaitable<void> serve(std::shared_ptr<ReadinessWatcher> watcher,
                            std::shared_ptr<asio::posix::stream_descriptor> events) {
    std::vector<std::shared_ptr<ReadyWait>> ready;
    for (;;) {
        auto [ec] = co_await events->async_wait(asio::posix::descriptor_base::wait_read,
                                                asio::experimental::as_tuple(asio::use_awaitable));
        // Returning drops this coroutine's references to the watcher and to the duplicated
        // descriptor.
        if (ec) co_return;
        watcher->poll(ready);
        for (auto& wait : ready) wait->complete({}, Resume::Dispatch);
        // poll() appends, so waits left here would be completed again and kept alive.
        ready.clear();
    }
}

}  // namespace

std::shared_ptr<ReadinessWatcher> ReadinessWatcher::create() {
#ifdef __linux__
    const int fd = epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) return nullptr;
    // The constructor is private, which rules out std::make_shared.
    return std::shared_ptr<ReadinessWatcher>(new ReadinessWatcher(fd));
#else
    return nullptr;
#endif
}

ReadinessWatcher::~ReadinessWatcher() {
    if (patience_timer_) patience_timer_->cancel();
    end_waiting();
    ::close(epoll_fd_);
}

void ReadinessWatcher::end_waiting() {
    auto left = take_waiting();
    end_spuriously(left);
}

bool ReadinessWatcher::add_signal(int fd) {
#ifdef __linux__
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
    std::lock_guard lock(m_);
    // A signal that fires before this assignment matches no wait in poll() and is skipped, but
    // being level-triggered it is reported again by the next poll.
    signal_fd_ = fd;
    return true;
#else
    (void)fd;
    return false;
#endif
}

void ReadinessWatcher::watch(int fd, uint32_t events, std::shared_ptr<ReadyWait> wait) {
    std::shared_ptr<ReadyWait> replaced;
    bool refused = false;
    {
        // Held across both the map entry and epoll_ctl: the event may fire at once, and a poll()
        // on another thread then blocks here until the entry is complete.
        std::lock_guard lock(m_);
        auto [it, fresh] = watched_.try_emplace(fd);
        if (!fresh) replaced = std::move(it->second.wait);
        const auto now = Clock::now();
        it->second = Watched{wait, now};
#ifdef __linux__
        epoll_event ev{};
        // One-shot keeps a descriptor with unread bytes from making fd() readable again after its
        // wait was handed out.
        ev.events = events | EPOLLONESHOT;
        ev.data.fd = fd;
        // Watched before (one-shot, so disabled since), or new here.
        if (epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev) != 0 &&
            (errno != ENOENT || epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0)) {
            refused = true;
        }
#else
        (void)events;
        refused = true;
#endif
        if (refused) {
            watched_.erase(it);
        } else if (patience_timer_ && !patience_armed_) {
            arm_patience_locked(now + patience_);
        }
    }
    if (replaced) replaced->complete({}, Resume::Post);
    // Posted, because the operation that started this wait is still inside its initiation and its
    // handler must not run there.
    if (refused) wait->complete({}, Resume::Post);
}

bool ReadinessWatcher::poll(std::vector<std::shared_ptr<ReadyWait>>& ready) {
#ifdef __linux__
    epoll_event events[32];
    int n = 0;
    do {
        // Takes at most 32 events: with 40 descriptors ready, the other 8 stay ready in epoll for
        // the next call.
        n = epoll_wait(epoll_fd_, events, 32, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    bool signalled = false;
    std::lock_guard lock(m_);
    for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == signal_fd_) {
            signalled = true;
            continue;
        }
        // An event without a wait belongs to one that was cancelled meanwhile.
        auto it = watched_.find(fd);
        if (it == watched_.end()) continue;
        // The wait may have been cancelled already, since cancelling leaves it in the map;
        // complete() then returns false and does nothing.
        ready.push_back(std::move(it->second.wait));
        watched_.erase(it);
    }
    return signalled;
#else
    (void)ready;
    return false;
#endif
}

std::vector<std::shared_ptr<ReadyWait>> ReadinessWatcher::take_waiting() {
    std::vector<std::shared_ptr<ReadyWait>> out;
    std::lock_guard lock(m_);
    out.reserve(watched_.size());
    for (auto& [fd, watched] : watched_) out.push_back(std::move(watched.wait));
    watched_.clear();
    return out;
}

void ReadinessWatcher::set_patience(std::chrono::milliseconds patience, Runtime& rt) {
    std::lock_guard lock(m_);
    patience_ = patience;
    patience_timer_ = std::make_unique<asio::steady_timer>(rt.io());
}

void ReadinessWatcher::arm_patience_locked(Clock::time_point due) {
    patience_armed_ = true;
    patience_timer_->expires_at(due);
    // Holds the watcher weakly, so a pending timer does not keep it alive. Cancelling the timer
    // arrives as an error and ends nothing here.
    patience_timer_->async_wait([weak = weak_from_this()](std::error_code ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->on_patience();
    });
}

void ReadinessWatcher::on_patience() {
    std::vector<std::shared_ptr<ReadyWait>> late;
    {
        std::lock_guard lock(m_);
        patience_armed_ = false;
        // With a patience of 50 ms and waits begun at 0 and 30 ms, the timer fires at 50: the
        // cutoff is 0, so the first wait ends and the timer is rearmed for 80, when the second is
        // due.
        const auto cutoff = Clock::now() - patience_;
        std::optional<Clock::time_point> oldest;
        std::erase_if(watched_, [&](auto& entry) {
            if (entry.second.wait->done()) return true;  // cancelled meanwhile
            if (entry.second.since <= cutoff) {
                late.push_back(std::move(entry.second.wait));
                return true;
            }
            if (!oldest || entry.second.since < *oldest) oldest = entry.second.since;
            return false;
        });
        // With no wait left the timer stays disarmed, and the next watch() arms it.
        if (oldest) arm_patience_locked(*oldest + patience_);
    }
    end_spuriously(late);
}

void ReadinessWatcher::serve_on(Runtime& rt) {
    // The stream_descriptor closes the descriptor it owns, and the destructor closes epoll_fd_, so
    // each needs its own. Both refer to the same epoll instance.
    const int events_fd = ::dup(epoll_fd_);
    if (events_fd < 0) throw std::system_error(errno, std::generic_category(), "dup");
    auto events = std::make_shared<asio::posix::stream_descriptor>(rt.io(), events_fd);
    asio::co_spawn(rt.io(), serve(shared_from_this(), std::move(events)), asio::detached);
}

WatcherScope::WatcherScope(ReadinessWatcher* watcher) : previous_(t_watcher) {
    t_watcher = watcher;
}
WatcherScope::~WatcherScope() {
    // Restoring the previous watcher lets scopes nest; each must end on the thread that began it,
    // in reverse order.
    t_watcher = previous_;
}
ReadinessWatcher* current_watcher() {
    return t_watcher;
}

// async_wait_ready() calls this before watch(), after which another thread may complete the wait
// and read these fields.
void detail::fill_inline_identity(ReadyWait& wait) {
    wait.inline_owner = inline_start_owner();
    wait.inline_left = inline_start_left();
}

}  // namespace talu7
