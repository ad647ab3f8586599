// Waiting for a descriptor to become ready outside asio's reactor.
//
// asio registers a descriptor with its reactor for good, so the thread that
// runs the reactor wakes for every byte the descriptor receives, whoever
// waits for it. A ReadinessWatcher instead watches a descriptor only while a
// task waits on it, once (one-shot), and whoever drives the watcher receives
// the wake-up: a runtime's thread (serve_on), or an event loop of another
// framework that watches fd() itself and calls poll(). A serial link served
// this way wakes only the thread of the task that waits for the reply.
//
// A wait ends with no error when the descriptor may be ready (a wait may end
// spuriously: the task then tries the descriptor and waits again), or with
// operation_aborted when its task's cancellation slot fires first.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

namespace talu7 {

class Runtime;

// What a wait waits for (the system's own event bits).
inline constexpr uint32_t kReadable = 0x001;
inline constexpr uint32_t kWritable = 0x004;

// One task's wait on one descriptor. The first complete() wins.
class ReadyWait {
  public:
    // How the task goes on: dispatched (on the calling thread when the
    // task's executor allows it) or posted (never inside the caller).
    enum class Resume { Dispatch, Post };

    virtual ~ReadyWait() = default;
    // Any thread: hands `ec` to the waiting task on the task's executor.
    // Returns false when the wait had ended already.
    bool complete(std::error_code ec, Resume how) {
        if (done_.exchange(true, std::memory_order_acq_rel)) return false;
        resume(ec, how);
        return true;
    }
    bool done() const { return done_.load(std::memory_order_acquire); }

    // The task whose steps the waiting thread ran in place of a worker, if
    // any (InlineStartScope): a driver that runs the task's steps on its own
    // thread marks itself the same way while it completes the wait.
    const void* inline_owner = nullptr;
    std::atomic<bool>* inline_left = nullptr;

  private:
    virtual void resume(std::error_code ec, Resume how) = 0;
    std::atomic<bool> done_{false};
};

class ReadinessWatcher : public std::enable_shared_from_this<ReadinessWatcher> {
  public:
    using Clock = std::chrono::steady_clock;

    // nullptr where the system has no such watch (or refuses one).
    static std::shared_ptr<ReadinessWatcher> create();
    // Waits still watched end spuriously (posted).
    ~ReadinessWatcher();
    ReadinessWatcher(const ReadinessWatcher&) = delete;
    ReadinessWatcher& operator=(const ReadinessWatcher&) = delete;

    // Readable while poll() has something to hand out.
    int fd() const { return epoll_fd_; }

    // Also reports `fd` (level-triggered, for good) as poll()'s `signalled`:
    // the driver's own wake-up descriptor.
    bool add_signal(int fd);

    // Watches `fd` for `events` (EPOLLIN, EPOLLOUT) until it is ready once,
    // then completes `wait`. A wait still watched on the same descriptor
    // ends spuriously. A descriptor the system refuses to watch ends the
    // wait at once (spuriously; the task's own read or write then reports
    // the failure).
    void watch(int fd, uint32_t events, std::shared_ptr<ReadyWait> wait);

    // Without blocking: the waits whose descriptors are ready, appended to
    // `ready` (not completed: the driver completes them where it chooses),
    // and whether the signal descriptor is readable.
    bool poll(std::vector<std::shared_ptr<ReadyWait>>& ready);

    // Every wait still watched, taken out of the watch: for a driver that
    // stopped.
    std::vector<std::shared_ptr<ReadyWait>> take_waiting();
    // Ends every wait still watched, spuriously (posted): its task tries
    // the descriptor and waits again, on whichever watcher serves it then.
    void end_waiting();

    // Waits not handed out within `patience` end spuriously on a thread of
    // `rt`: the driver (an event loop) may have stopped for a while, and the
    // task then goes on waiting elsewhere. Set once, before the first watch;
    // `rt` outlives the watcher.
    void set_patience(std::chrono::milliseconds patience, Runtime& rt);

    // Drives the watcher from `rt`: its waits complete on the runtime's
    // threads. For a watcher that lives as long as the process.
    void serve_on(Runtime& rt);

  private:
    explicit ReadinessWatcher(int epoll_fd) : epoll_fd_(epoll_fd) {}
    struct Watched {
        std::shared_ptr<ReadyWait> wait;
        Clock::time_point since;
    };
    void arm_patience_locked(Clock::time_point due);
    void on_patience();

    const int epoll_fd_;
    int signal_fd_ = -1;
    std::mutex m_;
    std::unordered_map<int, Watched> watched_;
    std::chrono::milliseconds patience_{0};
    std::unique_ptr<asio::steady_timer> patience_timer_;
    bool patience_armed_ = false;
};

// Marks the calling thread as one that `watcher` serves while it runs a task's
// steps inline: a wait started there is watched by `watcher` instead of the
// waiter's own (current_watcher).
class WatcherScope {
  public:
    explicit WatcherScope(ReadinessWatcher* watcher);
    ~WatcherScope();
    WatcherScope(const WatcherScope&) = delete;
    WatcherScope& operator=(const WatcherScope&) = delete;

  private:
    ReadinessWatcher* previous_;
};
ReadinessWatcher* current_watcher();

namespace detail {
void fill_inline_identity(ReadyWait& wait);
}  // namespace detail

// Waits until `fd` may be ready for `events` on `watcher`. The handler gets
// an error_code: none, or operation_aborted when the handler's cancellation
// slot fired first.
template <class Token>
auto async_wait_ready(ReadinessWatcher& watcher, int fd, uint32_t events, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [&watcher, fd, events](auto handler) {
            using Handler = decltype(handler);
            struct Wait final : ReadyWait {
                explicit Wait(Handler h) : handler(std::move(h)) {}
                void resume(std::error_code ec, Resume how) override {
                    Handler h = std::move(*handler);
                    handler.reset();
                    auto executor = asio::get_associated_executor(h);
                    auto run = [h = std::move(h), ec]() mutable { std::move(h)(ec); };
                    if (how == Resume::Post) {
                        asio::post(executor, std::move(run));
                    } else {
                        asio::dispatch(executor, std::move(run));
                    }
                }
                std::optional<Handler> handler;
            };
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto wait = std::make_shared<Wait>(std::move(handler));
            detail::fill_inline_identity(*wait);
            if (slot.is_connected()) {
                // The slot may fire after the wait has ended: it holds the
                // wait weakly, and complete() lets only the first one in. It
                // fires inside its own handler, which the task must not
                // replace while it runs: the task goes on later.
                slot.assign([weak = std::weak_ptr<Wait>(wait)](asio::cancellation_type) {
                    if (auto w = weak.lock()) {
                        w->complete(asio::error::operation_aborted, ReadyWait::Resume::Post);
                    }
                });
            }
            watcher.watch(fd, events, std::move(wait));
        },
        token);
}

}  // namespace talu7
