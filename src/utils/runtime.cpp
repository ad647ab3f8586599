#include "utils/runtime.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <typeinfo>
#include <vector>

namespace talu7 {

namespace {
thread_local Runtime* t_current = nullptr;

std::atomic<bool> g_runtime_built{false};
std::atomic<bool> g_forked_after_runtimes{false};

constexpr const char* kForkedMessage =
    "the SDK's threads do not survive fork(): this process was forked after the SDK started "
    "them; start the SDK's work only in the child process (never in the parent before the "
    "fork), or use multiprocessing's 'spawn' or 'forkserver' start method";

void note_fork_in_child() {
    if (g_runtime_built.load(std::memory_order_relaxed)) {
        g_forked_after_runtimes.store(true, std::memory_order_relaxed);
    }
}

// Registered when the library is loaded, before any runtime exists.
[[maybe_unused]] const int g_fork_handler = pthread_atfork(nullptr, nullptr, &note_fork_in_child);
}  // namespace

bool forked_after_runtimes() {
    return g_forked_after_runtimes.load(std::memory_order_relaxed);
}

void refuse_in_forked_child() {
    if (forked_after_runtimes()) throw RuntimeUnusable(kForkedMessage);
}

Runtime::Runtime(std::string thread_name, unsigned threads)
    : name_(std::move(thread_name)),
      io_(threads <= 1 ? 1 : ASIO_CONCURRENCY_HINT_DEFAULT),
      work_(asio::make_work_guard(io_)) {
    if (threads == 0) threads = 1;
    g_runtime_built.store(true, std::memory_order_relaxed);
    threads_.reserve(threads);
    // Linux thread names hold 15 characters; "collector-worker" is cut to fit.
    const std::string os_name = name_.substr(0, 15);
    try {
        for (unsigned i = 0; i < threads; ++i) {
            threads_.emplace_back([this, os_name] {
                pthread_setname_np(pthread_self(), os_name.c_str());
                t_current = this;
                io_.run();
                t_current = nullptr;
            });
        }
    } catch (...) {
        // A refused thread fails the build, not the process: the workers
        // already started are stopped and joined before the error leaves.
        shutdown();
        throw;
    }
}

Runtime::~Runtime() {
    shutdown();
}

namespace {
std::atomic<unsigned> g_foreign_posts{0};
}  // namespace

ForeignPost::ForeignPost() {
    g_foreign_posts.fetch_add(1, std::memory_order_acq_rel);
}
ForeignPost::~ForeignPost() {
    g_foreign_posts.fetch_sub(1, std::memory_order_acq_rel);
}

void Runtime::shutdown() {
    // A post into this runtime is over within microseconds; posts into other
    // runtimes are waited for too, which costs no more than that.
    while (g_foreign_posts.load(std::memory_order_acquire) != 0) std::this_thread::yield();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
    threads_.clear();
}

Runtime* Runtime::current() {
    return t_current;
}

RuntimeScope::RuntimeScope(Runtime* rt) : previous(t_current) {
    t_current = rt;
}
RuntimeScope::~RuntimeScope() {
    t_current = previous;
}

namespace {
thread_local const void* t_inline_owner = nullptr;
thread_local std::atomic<bool>* t_inline_left = nullptr;
}  // namespace

InlineStartScope::InlineStartScope(const void* owner, std::atomic<bool>* left)
    : previous_owner_(t_inline_owner), previous_left_(t_inline_left) {
    t_inline_owner = owner;
    t_inline_left = left;
}
InlineStartScope::~InlineStartScope() {
    t_inline_owner = previous_owner_;
    t_inline_left = previous_left_;
}

const void* inline_start_owner() {
    return t_inline_owner;
}
std::atomic<bool>* inline_start_left() {
    return t_inline_left;
}

asio::awaitable<void> leave_spawning_thread() {
    if (t_inline_owner == nullptr) co_return;
    if (t_inline_left != nullptr) t_inline_left->store(true, std::memory_order_release);
    // A post never runs inline: the task goes on on a worker.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

unsigned collector_thread_count(const char* value) {
    constexpr unsigned kDefault = 4;
    if (value == nullptr) return kDefault;
    const char* p = value;
    if (*p == '+') ++p;
    if (*p == '\0') return kDefault;
    unsigned long long n = 0;
    for (; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return kDefault;
        const unsigned digit = static_cast<unsigned>(*p - '0');
        if (n > (ULLONG_MAX - digit) / 10) return kDefault;
        n = n * 10 + digit;
    }
    // A machine word bounds the count; 0 workers is no runtime at all.
    if (n == 0 || n > UINT_MAX) return kDefault;
    return static_cast<unsigned>(n);
}

uint64_t detail::next_task_id() {
    static std::atomic<uint64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

Error join_error(uint64_t task_id, const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const asio::system_error& e) {
        if (e.code() == asio::error::operation_aborted) {
            return Error(fmt::format("task {} was cancelled", task_id));
        }
        return Error(fmt::format("task {} failed: {}", task_id, e.what()));
    } catch (const std::exception& e) {
        return Error(fmt::format("task {} failed: {}", task_id, e.what()));
    } catch (...) {
        return Error(fmt::format("task {} failed", task_id));
    }
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

namespace {

using IoExecutor = asio::io_context::executor_type;

struct StrandType {
    const std::type_info* type;
    bool (*running_in_this_thread)(const asio::any_io_executor&);
};

template <class S>
StrandType strand_type() {
    return {&typeid(S), [](const asio::any_io_executor& executor) {
                return detail::executor_target<S>(executor)->running_in_this_thread();
            }};
}

// The strand types assert_on_strand knows; others are added by their owners.
struct StrandTypes {
    std::mutex m;
    std::vector<StrandType> types{strand_type<asio::strand<IoExecutor>>(),
                                  strand_type<asio::strand<asio::any_io_executor>>()};
};

StrandTypes& strand_types() {
    static auto* types = new StrandTypes();  // checked by workers until the process ends
    return *types;
}

}  // namespace

void detail::add_strand_type(const std::type_info& type,
                             bool (*running_in_this_thread)(const asio::any_io_executor&)) {
    StrandTypes& known = strand_types();
    std::lock_guard lock(known.m);
    for (const StrandType& t : known.types) {
        if (*t.type == type) return;
    }
    known.types.push_back({&type, running_in_this_thread});
}

void detail::assert_on_strand([[maybe_unused]] const asio::any_io_executor& executor) {
#ifndef NDEBUG
    // The executor's type decides which check applies: asio's target() would
    // hand out a bare io_context executor as a strand that is never running.
    const std::type_info& type = executor.target_type();
    bool (*running_in_this_thread)(const asio::any_io_executor&) = nullptr;
    {
        StrandTypes& known = strand_types();
        std::lock_guard lock(known.m);
        for (const StrandType& t : known.types) {
            if (*t.type == type) running_in_this_thread = t.running_in_this_thread;
        }
    }
    if (running_in_this_thread != nullptr) {
        assert(running_in_this_thread(executor) && "must be awaited on its strand");
        return;
    }
    if (const auto* io = executor_target<IoExecutor>(executor)) {
        // A bare io_context is safe only while one thread runs it.
        Runtime* rt = Runtime::current();
        [[maybe_unused]] const bool shared =
            rt != nullptr && &io->context() == &rt->io() && rt->thread_count() > 1;
        assert(!shared && "must run on a strand, not on a multi-thread runtime's io_context");
    }
#endif
}

PausableDeadlines::Pause::Pause(PausableDeadlines& owner, const asio::any_io_executor& by)
    : owner_(owner) {
    std::lock_guard lock(owner_.m_);
    if (!owner_.admits(by)) return;
    held_ = true;
    owner_.user_ = by;
    if (owner_.depth_++ == 0) owner_.since_ = std::chrono::steady_clock::now();
}

PausableDeadlines::Pause::~Pause() {
    if (!held_) return;
    std::lock_guard lock(owner_.m_);
    if (--owner_.depth_ == 0) {
        owner_.resume();
        owner_.let_go();
    }
}

bool PausableDeadlines::paused() const {
    std::lock_guard lock(m_);
    return depth_ != 0;
}

void PausableDeadlines::let_go() {
    // Not kept past its use: the executor may not outlive its runtime.
    if (races_.empty() && depth_ == 0) user_.reset();
}

bool PausableDeadlines::admits(const asio::any_io_executor& executor) const {
    return (races_.empty() && depth_ == 0) || !user_ || *user_ == executor;
}

void PausableDeadlines::resume() {
    using TimePoint = std::chrono::steady_clock::time_point;
    const auto now = std::chrono::steady_clock::now();
    // Every race here is the pausing task's own (admits): this runs on its strand.
    for (detail::DeadlineRace* race : races_) {
        // A deadline that joined during the pause stood still only since then.
        const auto held = now - std::max(since_, race->joined);
        race->at = race->at > TimePoint::max() - held ? TimePoint::max() : race->at + held;
        if (race->stopped) {
            race->stopped = false;
            race->arm();
        }
    }
}

std::shared_ptr<detail::DeadlineRace> detail::DeadlineRace::start(
    const asio::any_io_executor& executor, asio::steady_timer::time_point at,
    std::shared_ptr<PausableDeadlines> deadlines, asio::cancellation_slot task_slot) {
    auto race = std::make_shared<DeadlineRace>(executor, at);
    try {
        if (deadlines) race->join(std::move(deadlines));
        race->arm();
        if (task_slot.is_connected()) race->hear(task_slot);
    } catch (...) {
        race->end(task_slot);
        throw;
    }
    return race;
}

void detail::DeadlineRace::hear(asio::cancellation_slot task_slot) {
    task_slot.assign([race = this](asio::cancellation_type type) { race->cancel.emit(type); });
}

void detail::DeadlineRace::end(asio::cancellation_slot task_slot) {
    if (task_slot.is_connected()) task_slot.clear();
    finished = true;
    leave();
    disarm();
}

void detail::DeadlineRace::arm() {
    disarm();
    ticket = watch.watch(at, executor,
                         [race = shared_from_this(), armed = ++arms] { race->on_due(armed); });
}

void detail::DeadlineRace::on_due(uint64_t armed) {
    // Withdrawn or armed again since it was posted, or too late: the
    // operation ended first.
    if (!ticket || armed != arms || finished) return;
    ticket.reset();
    if (deadlines && deadlines->paused()) {
        stopped = true;  // the pause's end arms it again
        return;
    }
    if (std::chrono::steady_clock::now() < at) {
        arm();  // pushed back by a pause while it waited
        return;
    }
    expired = true;
    cancel.emit(asio::cancellation_type::terminal);
}

void detail::DeadlineRace::disarm() {
    if (ticket) watch.withdraw(*std::exchange(ticket, std::nullopt));
}

void detail::DeadlineRace::join(std::shared_ptr<PausableDeadlines> with) {
    {
        std::lock_guard lock(with->m_);
        if (!with->admits(executor)) return;  // another task's: this one runs on its own
        with->user_ = executor;
        joined = std::chrono::steady_clock::now();
        with->races_.push_back(this);
    }
    deadlines = std::move(with);
}

void detail::DeadlineRace::leave() {
    if (!deadlines) return;
    {
        std::lock_guard lock(deadlines->m_);
        std::erase(deadlines->races_, this);
        deadlines->let_go();
    }
    deadlines.reset();
}

WaitStop::WaitStop(asio::any_io_executor executor, asio::cancellation_state task,
                   std::optional<std::chrono::steady_clock::time_point> at,
                   std::shared_ptr<PausableDeadlines> deadlines)
    : executor_(std::move(executor)),
      task_(std::move(task)),
      at_(at),
      deadlines_(std::move(deadlines)) {}

WaitStop::~WaitStop() {
    if (!race_) return;
    // Nothing reaches the operation any more.
    race_->end(task_.slot());
    race_->cancel.slot().clear();
}

void WaitStop::throw_if_stopped() const {
    if (task_.cancelled() != asio::cancellation_type::none ||
        (stop_ && stop_->cancelled() != asio::cancellation_type::none)) {
        throw asio::system_error(asio::error::operation_aborted);
    }
}

WaitStop::Wait WaitStop::next_wait() {
    throw_if_stopped();
    if (!at_) return Wait(task_.slot());
    if (!race_) {
        detail::assert_on_strand(executor_);
        race_ = detail::DeadlineRace::start(executor_, *at_, std::move(deadlines_), task_.slot());
        // The operation's waits hear both the deadline and the task's own
        // cancellation; the state remembers either for the next wait.
        stop_.emplace(race_->cancel.slot(), asio::enable_total_cancellation());
    } else if (auto task_slot = task_.slot();
               task_slot.is_connected() && !task_slot.has_handler()) {
        // Whatever held the task's cancellation let go of it: asio clears it
        // when an awaited operation of the task completes (the operation's
        // own last wait), and a nested deadline clears it when it ends. It
        // leads to this race again.
        race_->hear(task_slot);
    }
    return Wait(stop_->slot());
}

bool WaitStop::expired() const {
    return race_ && race_->decided(task_);
}

bool detail::is_operation_aborted(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const asio::system_error& e) {
        return e.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

Runtime& detail::BuiltOnce::get() const {
    if (runtime == nullptr) std::rethrow_exception(failure);
    return *runtime;
}

detail::BuiltOnce detail::build_once(const std::function<Runtime*()>& build) noexcept {
    try {
        return {build(), nullptr};
    } catch (...) {
        return {nullptr, std::current_exception()};
    }
}

// Process-wide runtimes are deliberately leaked: their threads may still be
// running tasks while static destructors run at exit.
Runtime& main_runtime() {
    return detail::built_once([] {
        return new Runtime("main-worker", std::max(1u, std::thread::hardware_concurrency()));
    });
}

Runtime& collector_runtime() {
    return detail::built_once([] {
        return new Runtime("collector-worker",
                           collector_thread_count(std::getenv("COLLECTOR_THREADS")));
    });
}

}  // namespace talu7
