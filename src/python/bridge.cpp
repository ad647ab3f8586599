#include "python/bridge.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/eventfd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "python/binding.hpp"
#include "python/call_executor.hpp"
#include "python/py_object.hpp"
#include "utils/logging.hpp"
#include "utils/readiness.hpp"
#include "utils/run_blocking.hpp"

// Route map. A call starts at the bottom of this file and its result
// travels up it:
//   start_awaitable     makes the future, finds the loop's ResultRoute (watch_loop)
//                       and spawns the body on the call's strand (CallState),
//                       with DeliverAtEnd as its completion handler;
//   DeliverAtEnd        (where the body ended, no lock) queues the outcome, a
//                       FinishedCall, in the loop's LoopQueue, whose push
//                       wakes the loop's descriptor, or hands it to the
//                       delivery pool;
//   drain_loop_queue    (the loop's reader, lock held) takes the queue, and
//                       complete_delivery converts each outcome (convert) and
//                       completes its future (complete_future);
//   fallback path       deliver_from_pool -> deliver_with_lock ->
//                       schedule_completion -> call_soon_threadsafe ->
//                       complete_on_loop -> complete_future.
// A cancellation runs the other way: the future's done callback
// (on_future_done), or the exit hook for an update (stop_calls_at_exit) ->
// cancel_call -> the body's strand.

namespace talu7::py {

namespace {

constexpr const char* kBridgeTarget = "dn_talu7_sdk::python::bridge";

std::atomic<bool> g_bridge_started{false};
std::atomic<uint64_t> g_pool_deliveries{0};
std::atomic<uint64_t> g_inline_starts{0};
std::atomic<uint64_t> g_loop_replies{0};
std::atomic<uint64_t> g_outcomes_in_place{0};
std::atomic<Runtime*> g_link_runtime{nullptr};  // once built

// How long a loop may leave a serial wait unserved before the link takes it
// over: the loop may have stopped, or be busy with other work for a while.
constexpr auto kLoopPatience = std::chrono::milliseconds(10);

// The queue whose loop the calling thread is draining, if any.
class LoopQueue;
thread_local const LoopQueue* t_draining = nullptr;

// Marks the calling thread as draining `queue` for its lifetime, however it
// ends: a mark left behind would spare this thread's later pushes their
// wake-up.
class DrainingScope {
  public:
    explicit DrainingScope(const LoopQueue* queue) : previous_(std::exchange(t_draining, queue)) {}
    ~DrainingScope() { t_draining = previous_; }
    DrainingScope(const DrainingScope&) = delete;
    DrainingScope& operator=(const DrainingScope&) = delete;

  private:
    const LoopQueue* previous_;
};

// Results for loops that cannot watch a descriptor reach Python from here,
// so that no runtime worker ever waits for the interpreter lock.
Runtime& delivery_pool() {
    static Runtime* pool = new Runtime("py-deliver", 2);
    return *pool;
}

// Python objects the bridge keeps for the life of the process (lock held):
// the functions it calls and the interned names of the methods it calls on
// every awaitable, looked up once instead of per call.
struct BridgeObjects {
    PyObject* get_running_loop = nullptr;
    PyObject* copy_context = nullptr;
    PyObject* completor = nullptr;
    PyObject* create_future = nullptr;
    PyObject* add_done_callback = nullptr;
    PyObject* remove_done_callback = nullptr;
    PyObject* cancelled = nullptr;
    PyObject* done = nullptr;
    PyObject* set_result = nullptr;
    PyObject* set_exception = nullptr;
    PyObject* call_soon_threadsafe = nullptr;
    PyObject* context = nullptr;
    PyObject* run = nullptr;
    PyObject* add_reader = nullptr;
    PyObject* calls_type = nullptr;  // a dict that can be referenced weakly
};

PyObject* complete_on_loop(PyObject* self, PyObject* args);
PyObject* on_future_done(PyObject* self, PyObject* args);
PyObject* drain_loop_queue(PyObject* self, PyObject* calls);
PyObject* forget_loop(PyObject* self, PyObject* weakref);

PyMethodDef g_completor_def{"_complete", &complete_on_loop, METH_VARARGS, nullptr};
PyMethodDef g_done_def{"_cancel_native_task", &on_future_done, METH_VARARGS, nullptr};
PyMethodDef g_drain_def{"_deliver_native_results", &drain_loop_queue, METH_O, nullptr};
PyMethodDef g_forget_def{"_forget_loop", &forget_loop, METH_O, nullptr};

const BridgeObjects* bridge_objects() {
    static BridgeObjects objects;
    if (objects.completor != nullptr) return &objects;
    Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
    if (!asyncio) return nullptr;
    Ref contextvars = Ref::steal(PyImport_ImportModule("contextvars"));
    if (!contextvars) return nullptr;
    BridgeObjects made;
    // In this order, up to the first failure: nothing more is asked of the
    // interpreter once an error is set.
    const bool complete =
        (made.get_running_loop = PyObject_GetAttrString(asyncio.get(), "get_running_loop")) &&
        (made.copy_context = PyObject_GetAttrString(contextvars.get(), "copy_context")) &&
        (made.create_future = PyUnicode_InternFromString("create_future")) &&
        (made.add_done_callback = PyUnicode_InternFromString("add_done_callback")) &&
        (made.remove_done_callback = PyUnicode_InternFromString("remove_done_callback")) &&
        (made.cancelled = PyUnicode_InternFromString("cancelled")) &&
        (made.done = PyUnicode_InternFromString("done")) &&
        (made.set_result = PyUnicode_InternFromString("set_result")) &&
        (made.set_exception = PyUnicode_InternFromString("set_exception")) &&
        (made.call_soon_threadsafe = PyUnicode_InternFromString("call_soon_threadsafe")) &&
        (made.context = PyUnicode_InternFromString("context")) &&
        (made.run = PyUnicode_InternFromString("run")) &&
        (made.add_reader = PyUnicode_InternFromString("add_reader")) &&
        (made.calls_type = PyObject_CallFunction(
             reinterpret_cast<PyObject*>(&PyType_Type), "s(O){ss}", "_NativeCalls",
             reinterpret_cast<PyObject*>(&PyDict_Type), "__module__", "dn_talu7_sdk")) &&
        // Last: it marks the set as complete.
        (made.completor = PyCFunction_NewEx(&g_completor_def, nullptr, nullptr));
    if (!complete) {
        for (PyObject* obj :
             {made.get_running_loop, made.copy_context, made.create_future, made.add_done_callback,
              made.remove_done_callback, made.cancelled, made.done, made.set_result,
              made.set_exception, made.call_soon_threadsafe, made.context, made.run,
              made.add_reader, made.calls_type, made.completor}) {
            Py_XDECREF(obj);
        }
        return nullptr;
    }
    objects = made;  // kept for the life of the process
    return &objects;
}

// Whether `future.cancelled()` (or `future.done()`): 1, 0, or -1 with the error set.
int ask(PyObject* future, PyObject* method) {
    Ref answer = Ref::steal(PyObject_CallMethodObjArgs(future, method, nullptr));
    return answer ? PyObject_IsTrue(answer.get()) : -1;
}

// The outcome as the future takes it: the value and the method that
// completes the future with it (set_result or set_exception). Lock held.
struct PythonOutcome {
    Ref value;
    PyObject* complete_name = nullptr;  // interned, borrowed
};

PythonOutcome convert(CompletionPtr outcome) {
    const BridgeObjects* names = bridge_objects();
    PythonOutcome out{Ref::steal(outcome->to_python()), names->set_result};
    outcome.reset();
    if (!out.value) {
        out.value = fetch_exception();
        out.complete_name = names->set_exception;
        if (!out.value) {
            raise(PyExc_SystemError, "a native result failed without an exception");
            out.value = fetch_exception();
        }
    }
    return out;
}

// On the loop's thread: `future.<complete_name>(value)` (run in `context`
// unless that is null), where complete_name is set_result or set_exception.
// An ordinary error fails the future instead, if it still waits, or is
// reported. Returns false with the error set when it must propagate; `waits`
// then tells whether the future still waits for the value.
bool complete_future(PyObject* future, PyObject* context, PyObject* complete_name, PyObject* value,
                     bool& waits) {
    const BridgeObjects* names = bridge_objects();
    waits = true;
    Ref complete = Ref::steal(PyObject_GetAttr(future, complete_name));
    Ref lookup_error;
    if (!complete) {
        if (interrupt_pending()) return false;
        // The future cannot take its outcome: it takes the error instead.
        lookup_error = fetch_exception();
        value = lookup_error.get();
        complete = Ref::steal(PyObject_GetAttr(future, names->set_exception));
        if (!complete) {
            if (interrupt_pending()) return false;
            PyErr_WriteUnraisable(future);
            return true;
        }
    }
    waits = false;
    Ref completed = context != nullptr
                        ? Ref::steal(PyObject_CallMethodObjArgs(context, names->run, complete.get(),
                                                                value, nullptr))
                        : Ref::steal(PyObject_CallFunctionObjArgs(complete.get(), value, nullptr));
    if (completed) return true;
    const bool propagate = interrupt_pending();
    Ref error = fetch_exception();
    const int is_done = ask(future, names->done);
    if (is_done < 0) PyErr_Clear();
    waits = is_done == 0;
    if (propagate) {
        restore_exception(std::move(error));
        return false;
    }
    if (waits) {
        Ref failed = Ref::steal(
            PyObject_CallMethodObjArgs(future, names->set_exception, error.get(), nullptr));
        if (failed) return true;
    } else {
        restore_exception(std::move(error));
    }
    PyErr_WriteUnraisable(future);
    return true;
}

// Whether `future` is done already: 1 yes; 0 no, or not known (an ordinary
// error in asking is reported, and completing then tells); -1 with an error
// set that must propagate.
int done_already(PyObject* future) {
    const int is_done = ask(future, bridge_objects()->done);
    if (is_done >= 0) return is_done;
    if (interrupt_pending()) return -1;
    PyErr_WriteUnraisable(future);
    return 0;
}

// On the loop's thread (the fallback path's completor): complete the future
// unless it was cancelled or completed meanwhile. Arguments: (future, the
// name of set_result or set_exception, value). Returns nullptr only for an error that must
// propagate.
PyObject* complete_on_loop(PyObject* /*self*/, PyObject* args) {
    GilHeldScope held;
    PyObject* future = nullptr;
    PyObject* complete = nullptr;  // the method's name
    PyObject* value = nullptr;
    if (!PyArg_UnpackTuple(args, "_complete", 3, 3, &future, &complete, &value)) return nullptr;
    const int done = done_already(future);
    if (done < 0) return nullptr;
    bool waits = false;
    if (done == 0 && !complete_future(future, nullptr, complete, value, waits)) return nullptr;
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// One call: what the future's done callback shares with the native task.

// Under a call's strand. What may run inline (a dispatch) runs on two
// threads that are not workers, as if they ran the strand: the thread that
// spawns the call, for the call's first steps up to its first wait (while it
// marks the call as starting there, InlineStartScope), and the serial ports'
// thread, which goes on with the call from the reply up to its next wait,
// unless the call has left such threads for good (leave_spawning_thread).
struct StepsHere {
    template <class Inner, class F>
    static bool run_here(const Inner& inner, CallTag* call, F& f);
};

// Marks the calling thread, for its lifetime, as running the steps of the
// call `owner` in place of a bridge worker: the call's strand runs them here
// (StepsHere), what they spawn lands on the bridge runtime, and the serial
// waits they start are served by `watcher` (a loop's), or by the link's.
struct CallRunsHere {
    CallRunsHere(const void* owner, std::atomic<bool>* left, ReadinessWatcher* watcher)
        : on_bridge(&bridge_runtime()), steps(owner, left), watched(watcher) {}
    RuntimeScope on_bridge;
    InlineStartScope steps;
    WatcherScope watched;
};

// A call's completion handler: co_spawn posts the completion of a body that
// ended without ever waiting (no exchange, a refusal) instead of running it
// inside the spawn; posted to the strand, that would wake a worker only to
// queue the outcome. On a thread that runs the call's steps it is queued at
// once, and the loop takes it on its next turn.
struct OutcomeHere {
    template <class Inner, class F>
    static bool run_here(const Inner& inner, CallTag* call, F& f);
};

using Strand = asio::strand<CallExecutor<ContinuingExecutor, StepsHere>>;

struct CallState {
    // A call started on a worker of `rt` itself (a Python callable that a
    // body called runs a loop of its own) must not queue its first step
    // behind the step that waits for it: it forks instead.
    explicit CallState(Runtime& rt)
        : mark(std::make_shared<CallTag>()),
          strand(CallExecutor<ContinuingExecutor, StepsHere>(
              Runtime::current() == &rt
                  ? asio::prefer(rt.executor(), asio::execution::relationship.fork)
                  : asio::prefer(rt.executor(), asio::execution::relationship.continuation),
              mark)) {}

    std::shared_ptr<CallTag> mark;  // before the strand, which shares it
    // The task's own strand; the cancellation is emitted there.
    Strand strand;
    asio::cancellation_signal cancel_signal;
    // Set on the loop's thread the moment the done callback sees the future
    // cancelled; the cancellation itself reaches the task's strand later.
    std::atomic<bool> cancelled{false};
    // Set on the task's strand once the cancellation reached the task: from
    // then on the task's own cancellation state says what it may still do.
    std::atomic<bool> cancellation_delivered{false};
    // kCancelledCall and kEndedCall: whether the call counts as winding down.
    std::atomic<uint8_t> phase{0};
    // Listed among the calls that the exit stops (stop_at_interpreter_exit),
    // and whether the exit did stop it; set on the task's strand, or by the
    // exit hook.
    std::atomic<bool> stops_at_exit{false};
    std::atomic<bool> stopped_by_exit{false};
};

constexpr uint8_t kCancelledCall = 1;
constexpr uint8_t kEndedCall = 2;

// Calls whose future was cancelled while their task still ran: what such a
// task still does is its own clean-up (an update's abort command, say), which
// the exit waits for (wait_for_winding_down_calls).
struct WindingDown {
    std::mutex m;
    std::condition_variable cv;
    int64_t calls = 0;
};
// Calls whose cancellation tells the hand something (an update's abort): the
// exit stops them as a cancelled future would, whoever holds the future.
struct StoppedAtExit {
    std::mutex m;
    bool begun = false;  // the exit stopped them: a later one refuses to start
    std::unordered_map<const CallState*, std::weak_ptr<CallState>> calls;
};
// Never freed: the exit may still count calls out. A child of fork() gets
// new ones (the parent's calls did not come along, and a thread that did not
// either may have held a mutex), so that its exit waits for nothing.
WindingDown* g_winding_down = new WindingDown;
StoppedAtExit* g_stopped_at_exit = new StoppedAtExit;

void reset_in_forked_child() {
    g_winding_down = new WindingDown;
    g_stopped_at_exit = new StoppedAtExit;
}
[[maybe_unused]] const int g_fork_handler =
    pthread_atfork(nullptr, nullptr, &reset_in_forked_child);

WindingDown& winding_down() {
    return *g_winding_down;
}

void count_winding_down(int64_t change) {
    WindingDown& w = winding_down();
    std::lock_guard lock(w.m);
    w.calls += change;
    if (w.calls <= 0) w.cv.notify_all();
}

template <class Inner, class F>
bool StepsHere::run_here(const Inner& inner, CallTag* call, F& f) {
    if (call == nullptr ||
        asio::query(inner, asio::execution::blocking) == asio::execution::blocking.never) {
        return false;
    }
    if (inline_start_owner() == call) {  // the caller's first steps, or its reply
        if (t_draining == nullptr) g_inline_starts.fetch_add(1, std::memory_order_relaxed);
        std::decay_t<F> run(std::forward<F>(f));
        run();
        return true;
    }
    const Runtime* here = Runtime::current();
    if (here == nullptr || here != g_link_runtime.load(std::memory_order_acquire) ||
        call->left_inline.load(std::memory_order_acquire)) {
        return false;
    }
    // A reply: the call goes on here, and whatever it spawns lands on the
    // bridge runtime, as from a worker.
    std::decay_t<F> run(std::forward<F>(f));
    CallRunsHere going_on(call, &call->left_inline, nullptr);
    run();
    return true;
}

template <class Inner, class F>
bool OutcomeHere::run_here(const Inner& inner, CallTag* call, F& f) {
    if (inline_start_owner() != call) return false;
    if (asio::query(inner, asio::execution::blocking) == asio::execution::blocking.never) {
        g_outcomes_in_place.fetch_add(1, std::memory_order_relaxed);
    }
    std::decay_t<F> run(std::forward<F>(f));
    run();
    return true;
}

// The executor a body runs on: its strand, carrying its call, so that the
// body finds its call in constant time (awaitable_cancelled), however many
// calls are pending.
class CallStrand : public Strand {
  public:
    explicit CallStrand(std::shared_ptr<CallState> call)
        : Strand(call->strand), call_(std::move(call)) {}
    const CallState& call() const { return *call_; }
    const std::shared_ptr<CallState>& shared_call() const { return call_; }

  private:
    std::shared_ptr<CallState> call_;
};

// Whether the future of the call that runs on `executor` was cancelled: known
// on the loop's thread at once, before the cancellation reaches the strand.
bool future_cancelled(const asio::any_io_executor& executor) {
    const auto* strand = talu7::detail::executor_target<CallStrand>(executor);
    return strand != nullptr && strand->call().cancelled.load(std::memory_order_acquire);
}

// The give-up probe of the blocking threads: the call's future was cancelled
// and the cancellation is still on its way to the task. Work the task queued
// before it is dropped unrun. Once it arrived, the task's own cancellation
// state decides: a task that takes the cancellation and goes on does so for
// its own clean-up (an update's abort command), which must reach the hand.
bool cancellation_on_its_way(const asio::any_io_executor& executor) {
    const auto* strand = talu7::detail::executor_target<CallStrand>(executor);
    if (strand == nullptr) return false;
    const CallState& call = strand->call();
    return call.cancelled.load(std::memory_order_acquire) &&
           !call.cancellation_delivered.load(std::memory_order_acquire);
}

// Records the cancellation and sends it to the task; never waits. Sent before
// it is recorded: work dropped because it was recorded hands the task its end
// on the strand behind the cancellation, so the task never takes its end for
// a cancellation still to come.
//
// Once only: a call is cancelled by its future or by the exit, and the
// second of these must not cancel what the task does once it took the first
// (an update's abort). Counted under the count's lock, so that a call ending
// meanwhile is counted out after it was counted in, never before.
void cancel_call(const std::shared_ptr<CallState>& call) {
    uint8_t was = 0;
    {
        WindingDown& w = winding_down();
        std::lock_guard lock(w.m);
        was = call->phase.fetch_or(kCancelledCall, std::memory_order_acq_rel);
        if (was == 0) ++w.calls;
    }
    if ((was & kCancelledCall) != 0) return;
    asio::post(call->strand, [call] {
        call->cancel_signal.emit(asio::cancellation_type::terminal);
        call->cancellation_delivered.store(true, std::memory_order_release);
    });
    call->cancelled.store(true, std::memory_order_release);
}

// The task of `call` has ended.
void call_ended(CallState& call) {
    if (call.stops_at_exit.load(std::memory_order_acquire)) {
        StoppedAtExit& listed = *g_stopped_at_exit;
        std::lock_guard lock(listed.m);
        listed.calls.erase(&call);
    }
    if (call.phase.fetch_or(kEndedCall, std::memory_order_acq_rel) == kCancelledCall) {
        count_winding_down(-1);
    }
}

constexpr const char* kCallStateCapsule = "dn_talu7_sdk.call_state";

void destroy_call_state(PyObject* capsule) {
    GilHeldScope held;
    delete static_cast<std::shared_ptr<CallState>*>(
        PyCapsule_GetPointer(capsule, kCallStateCapsule));
}

// The future's done callback (self is the capsule, args is (future,)).
PyObject* on_future_done(PyObject* self, PyObject* args) {
    GilHeldScope held;
    PyObject* future = nullptr;
    if (!PyArg_UnpackTuple(args, "_cancel_native_task", 1, 1, &future)) return nullptr;
    const int is_cancelled = ask(future, bridge_objects()->cancelled);
    if (is_cancelled < 0) return nullptr;
    if (is_cancelled == 1) {
        auto* call =
            static_cast<std::shared_ptr<CallState>*>(PyCapsule_GetPointer(self, kCallStateCapsule));
        if (call == nullptr) return nullptr;
        cancel_call(*call);
    }
    Py_RETURN_NONE;
}

// What the delivery needs of a call on the fallback path: the future, its
// loop and the caller's context.
struct FallbackCall {
    Ref future;
    Ref loop;
    Ref context;
};

// A finished call on its way to its loop. It names its call by number and
// holds no Python object of the call: the loop keeps what its calls need
// (the loop's calls, see watch_loop), so that a loop dropped with calls
// pending is collected like any other.
struct FinishedCall {
    uint64_t call_id;
    CompletionPtr outcome;
};

uint64_t next_call_id() {  // lock held
    static uint64_t last = 0;
    return ++last;
}

CompletionPtr task_panic(std::string what) {
    return make_completion([what = std::move(what)]() -> PyObject* {
        raise(task_panic_exception_type(), std::string(kTaskPanicPrefix) + what);
        return nullptr;
    });
}

// ---------------------------------------------------------------------------
// The fallback path, for loops that cannot watch a descriptor: a thread of
// the delivery pool takes the lock and schedules the completion on the loop
// with call_soon_threadsafe.

// Calls on the fallback path whose outcome has not reached the pool yet, by
// their number. Once the exit hook has closed the gate no thread may bring
// such an outcome to its loop, so the hook fails these futures instead: a
// later exit handler that awaits one would otherwise wait forever. Used with
// the lock held only.
std::unordered_map<uint64_t, FallbackCall>& fallback_calls() {
    static auto* calls = new std::unordered_map<uint64_t, FallbackCall>();
    return *calls;
}

// Schedules `future.<complete_name>(value)` on the call's loop, in the
// caller's context, with call_soon_threadsafe. Lock held. Nothing here can
// take an error: a loop that refuses (closed while the task ran) drops the
// result, and any other failure is reported.
void schedule_completion(const FallbackCall& call, PyObject* complete_name, PyObject* value) {
    const BridgeObjects* names = bridge_objects();
    Ref schedule = Ref::steal(PyObject_GetAttr(call.loop.get(), names->call_soon_threadsafe));
    Ref args =
        schedule
            ? Ref::steal(PyTuple_Pack(4, names->completor, call.future.get(), complete_name, value))
            : Ref();
    Ref kwargs = args ? Ref::steal(PyDict_New()) : Ref();
    if (!kwargs || PyDict_SetItem(kwargs.get(), names->context, call.context.get()) < 0) {
        PyErr_WriteUnraisable(call.future.get());
        return;
    }
    Ref handle = Ref::steal(PyObject_Call(schedule.get(), args.get(), kwargs.get()));
    if (!handle) {
        // Typically the loop was closed while the task ran: nobody can
        // receive the result any more.
        const std::string why = fetch_exception_text();
        T7_DEBUG(kBridgeTarget, "dropped the result of a native task: {}", why);
    }
}

void deliver_with_lock(FinishedCall& delivery) {
    auto found = fallback_calls().find(delivery.call_id);
    if (found == fallback_calls().end()) return;   // failed at exit already
    FallbackCall call = std::move(found->second);  // released before the lock is
    fallback_calls().erase(found);
    const BridgeObjects* names = bridge_objects();
    const int is_cancelled = ask(call.future.get(), names->cancelled);
    if (is_cancelled == 1) return;
    // Nothing here can take an error: the completor asks again on the loop.
    if (is_cancelled < 0) PyErr_WriteUnraisable(call.future.get());
    PythonOutcome done = convert(std::move(delivery.outcome));
    schedule_completion(call, done.complete_name, done.value.get());
}

// Once the interpreter is shutting down everything is dropped.
void deliver_from_pool(FinishedCall delivery) {
    g_pool_deliveries.fetch_add(1, std::memory_order_relaxed);
    asio::post(delivery_pool().executor(), [delivery = std::move(delivery)]() mutable {
        (void)with_gil([&] { deliver_with_lock(delivery); });
    });
}

// ---------------------------------------------------------------------------
// The direct path: each loop has a queue of finished calls and a descriptor
// that the loop watches (add_reader). A task that ends queues its outcome and
// wakes the descriptor if the queue was empty; the loop then completes every
// queued future on its own thread, where it holds the lock anyway. No other
// thread takes the interpreter lock for a result.

class LoopQueue {
  public:
    // nullptr when the system refuses a descriptor.
    static std::shared_ptr<LoopQueue> create() {
#ifdef __linux__
        const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (fd < 0) return nullptr;
        std::shared_ptr<LoopQueue> queue(new LoopQueue(fd, fd));
        // The loop also receives the replies of the serial reads it starts:
        // it watches the watcher, which reports the queue's descriptor too.
        auto watcher = ReadinessWatcher::create();
        if (watcher && watcher->add_signal(fd)) {
            watcher->set_patience(kLoopPatience, bridge_runtime());
            queue->watcher_ = std::move(watcher);
        }
        return queue;
#else
        int fds[2];
        if (pipe(fds) != 0) return nullptr;
        for (int fd : fds) {
            (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            (void)fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
        return std::shared_ptr<LoopQueue>(new LoopQueue(fds[0], fds[1]));
#endif
    }
    ~LoopQueue() {
        if (write_fd_ != read_fd_) ::close(write_fd_);
        ::close(read_fd_);
    }
    LoopQueue(const LoopQueue&) = delete;
    LoopQueue& operator=(const LoopQueue&) = delete;

    // The descriptor the loop watches.
    int fd() const {
        return watcher_ ? watcher_->fd() : read_fd_;
    }
    // Serves the serial waits of the calls that run on the loop's thread;
    // nullptr where the system has none: the link serves them all.
    ReadinessWatcher* watcher() const {
        return watcher_.get();
    }

    // Any thread. Takes the delivery unless the queue is retired (its loop
    // was closed or is gone); then it stays with the caller. The loop's own
    // thread, draining, needs no wake-up: it takes the queue next.
    bool push(FinishedCall& delivery);

    // The loop's thread: the serial waits whose ports are ready, and whether
    // deliveries were signalled.
    bool poll(std::vector<std::shared_ptr<ReadyWait>>& ready) {
        return watcher_ ? watcher_->poll(ready) : true;
    }

    // The loop's thread: everything queued so far (`signalled`: as poll said).
    std::vector<FinishedCall> take(bool signalled) {
        if (signalled) clear_signal();
        std::vector<FinishedCall> out;
        std::lock_guard lock(m_);
        out.swap(items_);
        signalled_ = false;
        return out;
    }

    // The loop's thread: deliveries taken but not completed, back in front
    // of the queue, with a wake-up for the loop's next turn.
    void put_back(std::vector<FinishedCall> left) {
        if (left.empty()) return;
        bool wake = false;
        {
            std::lock_guard lock(m_);
            if (retired_) return;  // the loop is closed: dropped as it would drop them
            items_.insert(items_.begin(), std::make_move_iterator(left.begin()),
                          std::make_move_iterator(left.end()));
            wake = !std::exchange(signalled_, true);
        }
        if (wake) signal();
    }

    // Takes no more deliveries; gives back those left. Serial waits that the
    // loop would serve go on waiting on the link.
    std::vector<FinishedCall> retire() {
        if (watcher_) watcher_->end_waiting();
        std::lock_guard lock(m_);
        retired_ = true;
        return std::exchange(items_, {});
    }

  private:
    LoopQueue(int read_fd, int write_fd) : read_fd_(read_fd), write_fd_(write_fd) {}

    void signal() {
#ifdef __linux__
        const uint64_t one = 1;
        while (::write(write_fd_, &one, sizeof one) < 0 && errno == EINTR) {
        }
#else
        const char one = 1;
        while (::write(write_fd_, &one, 1) < 0 && errno == EINTR) {
        }
#endif
    }
    void clear_signal() {
#ifdef __linux__
        // One read takes the whole counter.
        uint64_t count = 0;
        while (::read(read_fd_, &count, sizeof count) < 0 && errno == EINTR) {
        }
#else
        char buf[64];
        for (;;) {
            const ssize_t n = ::read(read_fd_, buf, sizeof buf);
            if (n > 0 || (n < 0 && errno == EINTR)) continue;
            return;
        }
#endif
    }

    const int read_fd_;
    const int write_fd_;
    std::shared_ptr<ReadinessWatcher> watcher_;
    std::mutex m_;
    std::vector<FinishedCall> items_;
    bool signalled_ = false;  // a wake-up is on its way or pending
    bool retired_ = false;
};

bool LoopQueue::push(FinishedCall& delivery) {
    bool wake = false;
    {
        std::lock_guard lock(m_);
        if (retired_) return false;
        items_.push_back(std::move(delivery));
        if (t_draining != this) {
            wake = !signalled_;
            signalled_ = true;
        }
    }
    if (wake) signal();
    return true;
}

constexpr const char* kLoopQueueCapsule = "dn_talu7_sdk.loop_queue";

void forget(PyObject* loop, const LoopQueue* only_with);

// The capsule goes with the loop's reader: the loop was closed (or is
// gone), and its queue is retired at once. Its context is the loop's
// address once the loop watches the queue.
void destroy_loop_queue(PyObject* capsule) {
    GilHeldScope held;
    // It may run while an exception propagates, which it leaves as it was;
    // the lookups below fail only on a capsule of another kind.
    PendingExceptionKept propagating;
    auto* queue =
        static_cast<std::shared_ptr<LoopQueue>*>(PyCapsule_GetPointer(capsule, kLoopQueueCapsule));
    auto* loop = static_cast<PyObject*>(PyCapsule_GetContext(capsule));
    if (queue != nullptr && loop != nullptr) forget(loop, queue->get());
    delete queue;
}

// An outcome already converted, kept for another turn of the loop.
CompletionPtr converted_again(PythonOutcome done, PyObject* set_exception) {
    const bool failed = done.complete_name == set_exception;
    return make_completion([value = std::move(done.value), failed]() -> PyObject* {
        if (!failed) return value.clone().release();
        restore_exception(value.clone());
        return nullptr;
    });
}

// What the loop keeps of a call until its outcome comes: (future, context,
// the future's done callback).
struct DirectCall {
    PyObject* future;
    PyObject* context;
    PyObject* on_done;
};

// On the loop's thread, lock held: completes the future, in the caller's
// context, unless it was cancelled meanwhile. Returns false with the error
// set when it must propagate (an interrupt: see interrupt_pending); the delivery then keeps
// its outcome unless the future took it.
bool complete_delivery(const DirectCall& call, FinishedCall& delivery) {
    const BridgeObjects* names = bridge_objects();
    PyObject* future = call.future;
    const int finished = done_already(future);
    if (finished < 0) return false;
    if (finished == 1) {  // cancelled meanwhile: the result is dropped
        delivery.outcome.reset();
        return true;
    }
    // The done callback only cancels the task, which has ended: the future
    // need not schedule it.
    Ref removed = Ref::steal(
        PyObject_CallMethodObjArgs(future, names->remove_done_callback, call.on_done, nullptr));
    if (!removed) {
        if (interrupt_pending()) return false;
        PyErr_Clear();  // the callback then finds the future not cancelled
    }
    PythonOutcome done = convert(std::move(delivery.outcome));
    bool waits = false;
    if (complete_future(future, call.context, done.complete_name, done.value.get(), waits)) {
        return true;
    }
    if (waits) delivery.outcome = converted_again(std::move(done), names->set_exception);
    return false;
}

// The loop's reader (self is the queue's capsule, calls the loop's calls).
PyObject* drain_loop_queue(PyObject* self, PyObject* calls) {
    return detail::guarded(
        [&]() -> PyObject* {
            auto* capsule = static_cast<std::shared_ptr<LoopQueue>*>(
                PyCapsule_GetPointer(self, kLoopQueueCapsule));
            if (capsule == nullptr) return nullptr;
            // A child of fork() that goes on with its copy of the loop
            // watches the parent's descriptor: the wake-ups and results are
            // the parent's, and its own calls are refused anyway. Neither the
            // descriptor nor the loop's epoll (both shared with the parent)
            // may be touched here, so the loop spins while the parent leaves
            // a wake-up pending: say so, once.
            if (forked_after_runtimes()) {
                static bool warned = false;  // lock held
                if (!std::exchange(warned, true)) {
                    T7_WARN(kBridgeTarget,
                            "forked inside a running loop: do not run its copy of the loop");
                }
                Py_RETURN_NONE;
            }
            LoopQueue& queue = **capsule;
            std::vector<std::shared_ptr<ReadyWait>> ready;
            const bool signalled = queue.poll(ready);
            if (!ready.empty()) {
                // The calls whose replies came go on here, without the lock,
                // up to their next wait, as they took their first steps.
                auto go_on = [&] {
                    DrainingScope draining(&queue);
                    for (auto& wait : ready) {
                        CallRunsHere going_on(wait->inline_owner, wait->inline_left,
                                              queue.watcher());
                        if (wait->complete({}, ReadyWait::Resume::Dispatch)) {
                            g_loop_replies.fetch_add(1, std::memory_order_relaxed);
                        }
                    }
                };
                // A loop that runs on after the exit hook, on a thread that
                // could not take the lock back, keeps it: no other thread
                // may take it any more anyway.
                if (!detail::may_take_lock_back()) {
                    go_on();
                } else {
                    try {
                        allow_threads(go_on);
                    } catch (const RuntimeUnusable&) {
                        // The exit hook ran meanwhile: the results still reach the loop.
                    }
                }
            }
            std::vector<FinishedCall> batch = queue.take(signalled);
            // A KeyboardInterrupt or SystemExit reaches whoever runs the
            // loop, as from any handle; what was not delivered yet waits for
            // the loop's next turn.
            auto interrupted = [&](size_t first_left) -> PyObject* {
                queue.put_back({std::make_move_iterator(batch.begin() + first_left),
                                std::make_move_iterator(batch.end())});
                return nullptr;
            };
            for (size_t i = 0; i < batch.size(); ++i) {
                FinishedCall& delivery = batch[i];
                Ref key = Ref::steal(PyLong_FromUnsignedLongLong(delivery.call_id));
                Ref entry = key ? Ref::borrow(PyDict_GetItemWithError(calls, key.get())) : Ref();
                if (!entry) {
                    if (PyErr_Occurred() != nullptr) return interrupted(i);
                    continue;  // the loop let go of the call (it cannot be)
                }
                const bool went_on = complete_delivery(
                    {PyTuple_GetItem(entry.get(), 0), PyTuple_GetItem(entry.get(), 1),
                     PyTuple_GetItem(entry.get(), 2)},
                    delivery);
                size_t first_left = i;
                if (!delivery.outcome) {  // delivered or dropped: the loop lets go of the call
                    Ref error = went_on ? Ref() : fetch_exception();
                    if (PyDict_DelItem(calls, key.get()) < 0) PyErr_Clear();
                    if (error) restore_exception(std::move(error));
                    first_left = i + 1;
                }
                if (!went_on) return interrupted(first_left);
            }
            Py_RETURN_NONE;
        },
        nullptr);
}

// The loops seen so far, by address (lock held). An entry goes when its
// loop closes (the reader's capsule goes) or is collected (a weak
// reference's callback); its queue is retired then. A loop that cannot watch
// a descriptor has no queue.
struct KnownLoop {
    std::shared_ptr<LoopQueue> queue;
    Ref weak;
    Ref calls;  // a weak reference to the loop's calls
};

std::unordered_map<PyObject*, KnownLoop>& loop_entries() {
    static auto* entries = new std::unordered_map<PyObject*, KnownLoop>();
    return *entries;
}

// Drops a result whose loop is closed.
void drop_result(FinishedCall& delivery) {
    delivery.outcome.reset();
    T7_DEBUG(kBridgeTarget, "dropped the result of a native task: {}", "the event loop is closed");
}

// Drops what a retired queue still held, as a closed loop drops a result.
void retire(KnownLoop& entry) {
    if (!entry.queue) return;
    for (FinishedCall& dropped : entry.queue->retire()) drop_result(dropped);
}

// Forgets `loop`, or only its queue `only_with`, not a later loop's at the
// same address.
void forget(PyObject* loop, const LoopQueue* only_with) {
    auto it = loop_entries().find(loop);
    if (it == loop_entries().end()) return;
    if (only_with != nullptr && it->second.queue.get() != only_with) return;
    KnownLoop entry = std::move(it->second);
    loop_entries().erase(it);
    retire(entry);
}

// The weak reference's callback (self is the loop's address as an int).
PyObject* forget_loop(PyObject* self, PyObject* /*weakref*/) {
    GilHeldScope held;
    auto* loop = static_cast<PyObject*>(PyLong_AsVoidPtr(self));
    if (loop == nullptr) return nullptr;
    forget(loop, nullptr);
    Py_RETURN_NONE;
}

// After a failed step of watching a loop: whether the error says that the
// loop cannot (NotImplementedError, say), and is cleared; otherwise it stays
// set and propagates (KeyboardInterrupt, MemoryError), so that the next call
// tries again.
bool cannot_watch() {
    PyObject* type = PyErr_Occurred();
    if (type == nullptr || interrupt_pending() ||
        PyErr_GivenExceptionMatches(type, PyExc_MemoryError)) {
        return false;
    }
    PyErr_Clear();
    return true;
}

// How results reach a loop: its queue and its calls, or neither (the
// fallback path).
struct ResultRoute {
    std::shared_ptr<LoopQueue> queue;
    // The loop's calls: call number -> (future, context, done callback). The
    // loop holds it (it is an argument of its reader), so a loop dropped
    // with calls pending is collected with them.
    Ref calls;
};

// How results reach `loop` (lock held): on first use the loop is made to
// watch a new queue, unless it cannot watch a descriptor (or be referenced
// weakly). Returns false with the error set when watching failed for a
// passing reason.
bool watch_loop(PyObject* loop, ResultRoute& watch) {
    auto it = loop_entries().find(loop);
    if (it != loop_entries().end()) {
        if (!it->second.queue) return true;  // the fallback path
        PyObject* calls = PyWeakref_GetObject(it->second.calls.get());
        if (calls == nullptr) return false;
        if (calls != Py_None) {
            watch.queue = it->second.queue;
            watch.calls = Ref::borrow(calls);
            return true;
        }
        forget(loop, nullptr);  // its reader was removed: it watches anew
    }

    const BridgeObjects* names = bridge_objects();
    Ref address = Ref::steal(PyLong_FromVoidPtr(loop));
    Ref forget_fn =
        address ? Ref::steal(PyCFunction_NewEx(&g_forget_def, address.get(), nullptr)) : Ref();
    KnownLoop entry;
    entry.weak = forget_fn ? Ref::steal(PyWeakref_NewRef(loop, forget_fn.get())) : Ref();
    if (!entry.weak) return cannot_watch();
    entry.queue = LoopQueue::create();
    Ref capsule;
    if (entry.queue) {
        capsule = Ref::steal(PyCapsule_New(new std::shared_ptr<LoopQueue>(entry.queue),
                                           kLoopQueueCapsule, &destroy_loop_queue));
        Ref reader =
            capsule ? Ref::steal(PyCFunction_NewEx(&g_drain_def, capsule.get(), nullptr)) : Ref();
        Ref fd = Ref::steal(PyLong_FromLong(entry.queue->fd()));
        watch.calls = Ref::steal(PyObject_CallObject(names->calls_type, nullptr));
        entry.calls =
            watch.calls ? Ref::steal(PyWeakref_NewRef(watch.calls.get(), nullptr)) : Ref();
        if (!reader || !fd || !entry.calls) return false;
        Ref added = Ref::steal(PyObject_CallMethodObjArgs(
            loop, names->add_reader, fd.get(), reader.get(), watch.calls.get(), nullptr));
        if (!added) {  // e.g. NotImplementedError: this loop takes the fallback path
            if (!cannot_watch()) return false;
            capsule = Ref();  // goes now, before the loop is known to it
            entry.queue.reset();
            entry.calls = Ref();
            watch.calls = Ref();
        }
    }
    watch.queue = entry.queue;
    loop_entries().emplace(loop, std::move(entry));
    // From here on the capsule's end retires the queue.
    if (capsule && PyCapsule_SetContext(capsule.get(), loop) < 0) return false;
    return true;
}

// ---------------------------------------------------------------------------
// The task.

// The task's completion handler, run where the task ended (its strand): the
// outcome goes into the loop's queue, or to the delivery pool for a loop
// without one.
struct DeliverAtEnd {
    std::shared_ptr<CallState> call;  // the cancellation signal outlives the task
    std::shared_ptr<LoopQueue> queue;
    uint64_t call_id;

    void operator()(std::exception_ptr error, CompletionPtr outcome) {
        call_ended(*call);
        if (error || !outcome) outcome = task_panic("unknown error");
        FinishedCall delivery{call_id, std::move(outcome)};
        if (!queue) {
            deliver_from_pool(std::move(delivery));
        } else if (!queue->push(delivery)) {
            drop_result(delivery);
        }
    }
};

asio::awaitable<CompletionPtr> run_body(asio::awaitable<CompletionPtr> task,
                                        const CallState* call) {
    try {
        co_return co_await std::move(task);
    } catch (const std::bad_alloc&) {
        co_return make_completion([]() -> PyObject* { return PyErr_NoMemory(); });
    } catch (const RuntimeUnusable& e) {
        // As a synchronous call raises it: a call that cannot run here at all.
        co_return make_completion([what = std::string(e.what())]() -> PyObject* {
            raise(PyExc_RuntimeError, what);
            return nullptr;
        });
    } catch (const std::exception& e) {
        // Also the end of a cancelled task (operation_aborted); a cancelled
        // future drops whatever arrives. One the exit stopped tells a later
        // exit handler that awaits it why it ended.
        if (call->stopped_by_exit.load(std::memory_order_acquire)) {
            co_return make_completion([]() -> PyObject* {
                raise(PyExc_RuntimeError, kShutdownMessage);
                return nullptr;
            });
        }
        co_return task_panic(e.what());
    } catch (...) {
        co_return task_panic("unknown error");
    }
}

}  // namespace

Runtime& bridge_runtime() {
    return talu7::detail::built_once([] {
        auto* runtime = new Runtime("py-bridge", std::max(1u, std::thread::hardware_concurrency()));
        talu7::detail::add_strand_type<CallStrand>();  // bodies await the strand-bound helpers
        set_given_up_probe(&cancellation_on_its_way);
        g_bridge_started.store(true, std::memory_order_release);
        return runtime;
    });
}

Runtime& link_runtime() {
    // One thread that never hands its event queue to another: the thread
    // that receives a reply is the one that goes on with the call.
    return talu7::detail::built_once([] {
        auto* runtime = new Runtime("py-link", 1);
        g_link_runtime.store(runtime, std::memory_order_release);
        return runtime;
    });
}

std::shared_ptr<ReadinessWatcher> link_watcher() {
    static auto* watcher = [] {
        auto made = ReadinessWatcher::create();
        if (made) {
            try {
                made->serve_on(link_runtime());
            } catch (const std::system_error&) {
                made.reset();  // the link's reactor serves the ports instead
            }
        }
        return new std::shared_ptr<ReadinessWatcher>(std::move(made));
    }();
    return *watcher;
}

bool bridge_runtime_started() {
    return g_bridge_started.load(std::memory_order_acquire);
}

uint64_t bridge_pool_deliveries() {
    return g_pool_deliveries.load(std::memory_order_relaxed);
}

uint64_t bridge_inline_starts() {
    return g_inline_starts.load(std::memory_order_relaxed);
}

uint64_t bridge_loop_replies() {
    return g_loop_replies.load(std::memory_order_relaxed);
}

uint64_t bridge_outcomes_queued_in_place() {
    return g_outcomes_in_place.load(std::memory_order_relaxed);
}

bool wait_for_winding_down_calls(std::chrono::milliseconds bound) {
    WindingDown& w = winding_down();
    std::unique_lock lock(w.m);
    return w.cv.wait_for(lock, bound, [&] { return w.calls <= 0; });
}

void stop_calls_at_exit() {
    std::vector<std::shared_ptr<CallState>> running;
    {
        StoppedAtExit& listed = *g_stopped_at_exit;
        std::lock_guard lock(listed.m);
        listed.begun = true;
        for (const auto& [key, weak] : listed.calls) {
            if (auto call = weak.lock()) running.push_back(std::move(call));
        }
    }
    for (const auto& call : running) {
        call->stopped_by_exit.store(true, std::memory_order_release);
        cancel_call(call);
    }
}

asio::awaitable<bool> stop_at_interpreter_exit() {
    const auto executor = co_await asio::this_coro::executor;
    const auto* strand = talu7::detail::executor_target<CallStrand>(executor);
    if (strand == nullptr) co_return true;
    co_return [&] {
        StoppedAtExit& listed = *g_stopped_at_exit;
        std::lock_guard lock(listed.m);
        if (listed.begun) return false;
        const std::shared_ptr<CallState>& call = strand->shared_call();
        listed.calls.emplace(call.get(), call);
        call->stops_at_exit.store(true, std::memory_order_release);
        return true;
    }();
}

void fail_fallback_calls_at_exit() {
    auto stranded = std::exchange(fallback_calls(), {});
    for (auto& [call_id, call] : stranded) {
        Ref error = Ref::steal(PyObject_CallFunction(PyExc_RuntimeError, "s", kShutdownMessage));
        if (!error) {
            PyErr_WriteUnraisable(call.future.get());
            continue;
        }
        schedule_completion(call, bridge_objects()->set_exception, error.get());
    }
}

asio::awaitable<bool> awaitable_cancelled() {
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return true;
    co_return future_cancelled(co_await asio::this_coro::executor);
}

PyObject* start_awaitable(asio::awaitable<CompletionPtr> task, FirstSteps first_steps) {
    refuse_in_forked_child();  // before anything is made: nothing would ever run it
    const BridgeObjects* names = bridge_objects();
    if (names == nullptr) return nullptr;
    Ref loop = Ref::steal(PyObject_CallObject(names->get_running_loop, nullptr));
    if (!loop) return nullptr;  // no running loop: nothing is started
    ResultRoute watch;
    if (!watch_loop(loop.get(), watch)) return nullptr;
    std::shared_ptr<LoopQueue> queue = std::move(watch.queue);
    if (!queue && python_gate_closed()) {
        // Nothing could deliver the result on the fallback path any more.
        raise(PyExc_RuntimeError, kShutdownMessage);
        return nullptr;
    }
    Ref context = Ref::steal(PyObject_CallObject(names->copy_context, nullptr));
    if (!context) return nullptr;
    Ref future = Ref::steal(PyObject_CallMethodObjArgs(loop.get(), names->create_future, nullptr));
    if (!future) return nullptr;

    auto call = std::make_shared<CallState>(bridge_runtime());
    Ref capsule = Ref::steal(PyCapsule_New(new std::shared_ptr<CallState>(call), kCallStateCapsule,
                                           &destroy_call_state));
    if (!capsule) return nullptr;
    Ref on_done = Ref::steal(PyCFunction_NewEx(&g_done_def, capsule.get(), nullptr));
    if (!on_done) return nullptr;
    Ref added = Ref::steal(
        PyObject_CallMethodObjArgs(future.get(), names->add_done_callback, on_done.get(), nullptr));
    if (!added) return nullptr;

    const uint64_t call_id = next_call_id();
    if (queue) {
        Ref key = Ref::steal(PyLong_FromUnsignedLongLong(call_id));
        Ref kept = Ref::steal(PyTuple_Pack(3, future.get(), context.get(), on_done.get()));
        if (!key || !kept || PyDict_SetItem(watch.calls.get(), key.get(), kept.get()) < 0) {
            return nullptr;
        }
    } else {
        fallback_calls().emplace(call_id,
                                 FallbackCall{future.clone(), std::move(loop), std::move(context)});
    }
    // On the fallback path the result travels through other threads anyway,
    // and a worker that calls Python must not start bodies on its thread.
    const bool start_here = first_steps == FirstSteps::OnCaller && queue &&
                            Runtime::current() == nullptr && !python_gate_closed();
    // Named first: the arguments of co_spawn are evaluated in no fixed order.
    auto body = run_body(std::move(task), call.get());
    CallStrand strand(call);
    auto slot = call->cancel_signal.slot();
    std::shared_ptr<CallTag> mark = call->mark;
    CallTag* owner = mark.get();
    ReadinessWatcher* loop_watcher = queue ? queue->watcher() : nullptr;
    DeliverAtEnd deliver{std::move(call), std::move(queue), call_id};
    auto spawn = [&] {
        asio::co_spawn(
            strand, std::move(body),
            asio::bind_cancellation_slot(
                slot, asio::bind_executor(CallExecutor<Strand, OutcomeHere>(strand, mark),
                                          std::move(deliver))));
    };
    if (!start_here) {
        spawn();
        return future.release();
    }
    // The first steps run here, without the interpreter lock (they take
    // native locks), up to the body's first wait; tasks they spawn land on
    // the bridge runtime, where the rest of the body runs.
    allow_threads([&] {
        CallRunsHere starting(owner, &owner->left_inline, loop_watcher);
        spawn();
    });
    return future.release();
}

}  // namespace talu7::py
