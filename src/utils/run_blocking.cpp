#include "utils/run_blocking.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

namespace talu7 {

namespace {

constexpr const char* kBlockingThreadName = "blocking-worker";

std::atomic<Runtime*> g_runtime{nullptr};  // once built
std::atomic<unsigned> g_threads{0};        // started so far
std::atomic<unsigned> g_blocked{0};        // blocking now
std::mutex g_growing;

// A further thread, never joined, like those the runtime started.
void start_thread(Runtime& rt) {
    std::thread([&rt] {
        pthread_setname_np(pthread_self(), kBlockingThreadName);
        RuntimeScope scope(&rt);
        rt.io().run();
    }).detach();
}

unsigned starting_thread_count() {
    return std::max(4u, std::thread::hardware_concurrency());
}

// Whether a thread is still free, or no more may start. Without g_growing
// only a first look: `threads` only grows, so a stale count never skips a
// thread that is needed.
bool no_thread_to_start(unsigned threads) {
    return g_blocked.load(std::memory_order_acquire) < threads ||
           threads >= blocking_thread_bound();
}

// Called by a thread that is about to block: when no other thread is free,
// one more takes over what is queued, up to the bound. Most calls leave
// threads free and skip the lock, which every blocking call would take.
void keep_one_free(Runtime& rt) {
    if (no_thread_to_start(g_threads.load(std::memory_order_acquire))) return;
    std::lock_guard lock(g_growing);
    const unsigned threads = g_threads.load(std::memory_order_relaxed);
    if (no_thread_to_start(threads)) return;
    try {
        start_thread(rt);
        g_threads.store(threads + 1, std::memory_order_release);
    } catch (const std::system_error&) {
        // The system refuses a thread: the work waits for a blocked one.
    }
}

}  // namespace

// Deliberately leaked, like the other process-wide runtimes: a blocking call
// may still be running while static destructors run at exit.
Runtime& blocking_runtime() {
    return detail::built_once([] {
        auto* rt = new Runtime(kBlockingThreadName, starting_thread_count());
        g_threads.store(rt->thread_count(), std::memory_order_release);
        g_runtime.store(rt, std::memory_order_release);
        return rt;
    });
}

unsigned blocking_thread_bound() {
    static const unsigned bound = std::max(kMaxBlockingThreads, starting_thread_count());
    return bound;
}

unsigned blocking_thread_count() {
    return g_threads.load(std::memory_order_acquire);
}

namespace {
std::atomic<bool (*)(const asio::any_io_executor&)> g_given_up_probe{nullptr};
}  // namespace

bool caller_gave_up(const asio::any_io_executor& executor) {
    auto* probe = g_given_up_probe.load(std::memory_order_acquire);
    return probe != nullptr && probe(executor);
}

void set_given_up_probe(bool (*probe)(const asio::any_io_executor&)) {
    g_given_up_probe.store(probe, std::memory_order_release);
}

namespace detail {

BlockingScope::BlockingScope() {
    Runtime* rt = Runtime::current();
    counted_ = rt != nullptr && rt == g_runtime.load(std::memory_order_acquire);
    if (!counted_) return;
    g_blocked.fetch_add(1, std::memory_order_acq_rel);
    keep_one_free(*rt);
}

BlockingScope::~BlockingScope() {
    if (counted_) g_blocked.fetch_sub(1, std::memory_order_acq_rel);
}

}  // namespace detail

}  // namespace talu7
