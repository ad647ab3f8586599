#include "python/bridge.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "python/py_object.hpp"
#include "utils/logging.hpp"

namespace talu7::py {

namespace {

constexpr const char* kBridgeTarget = "dn_talu7_sdk::python::bridge";

std::atomic<bool> g_bridge_started{false};

// Results reach Python from here, so that no runtime worker ever waits for
// the interpreter lock.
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
    PyObject* cancelled = nullptr;
    PyObject* done = nullptr;
    PyObject* set_result = nullptr;
    PyObject* set_exception = nullptr;
    PyObject* call_soon_threadsafe = nullptr;
    PyObject* context = nullptr;
};

PyObject* complete_on_loop(PyObject* self, PyObject* args);
PyObject* on_future_done(PyObject* self, PyObject* args);

PyMethodDef g_completor_def{"_complete", &complete_on_loop, METH_VARARGS, nullptr};
PyMethodDef g_done_def{"_cancel_native_task", &on_future_done, METH_VARARGS, nullptr};

const BridgeObjects* bridge_objects() {
    static BridgeObjects objects;
    if (objects.completor != nullptr) return &objects;
    Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
    if (!asyncio) return nullptr;
    Ref contextvars = Ref::steal(PyImport_ImportModule("contextvars"));
    if (!contextvars) return nullptr;
    BridgeObjects made;
    made.get_running_loop = PyObject_GetAttrString(asyncio.get(), "get_running_loop");
    made.copy_context = PyObject_GetAttrString(contextvars.get(), "copy_context");
    made.create_future = PyUnicode_InternFromString("create_future");
    made.add_done_callback = PyUnicode_InternFromString("add_done_callback");
    made.cancelled = PyUnicode_InternFromString("cancelled");
    made.done = PyUnicode_InternFromString("done");
    made.set_result = PyUnicode_InternFromString("set_result");
    made.set_exception = PyUnicode_InternFromString("set_exception");
    made.call_soon_threadsafe = PyUnicode_InternFromString("call_soon_threadsafe");
    made.context = PyUnicode_InternFromString("context");
    // Last: it marks the set as complete.
    made.completor = PyCFunction_NewEx(&g_completor_def, nullptr, nullptr);
    PyObject* const all[] = {
        made.get_running_loop,  made.copy_context,  made.create_future,
        made.add_done_callback, made.cancelled,     made.done,
        made.set_result,        made.set_exception, made.call_soon_threadsafe,
        made.context,           made.completor,
    };
    if (std::find(std::begin(all), std::end(all), nullptr) != std::end(all)) {
        for (PyObject* obj : all) Py_XDECREF(obj);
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

// On the loop's thread: complete the future unless it was cancelled or
// completed meanwhile. Arguments: (future, complete, value).
PyObject* complete_on_loop(PyObject* /*self*/, PyObject* args) {
    GilHeldScope held;
    PyObject* future = nullptr;
    PyObject* complete = nullptr;
    PyObject* value = nullptr;
    if (!PyArg_UnpackTuple(args, "_complete", 3, 3, &future, &complete, &value)) return nullptr;
    const int is_done = ask(future, bridge_objects()->done);
    if (is_done < 0) return nullptr;
    if (is_done == 0) {
        Ref result = Ref::steal(PyObject_CallFunctionObjArgs(complete, value, nullptr));
        if (!result) return nullptr;
    }
    Py_RETURN_NONE;
}

// What the future's done callback shares with the native task of one call.
struct CallState {
    explicit CallState(Runtime& rt) : strand(asio::make_strand(rt.io())) {}

    // The task's own strand; the cancellation is emitted there.
    asio::strand<asio::io_context::executor_type> strand;
    asio::cancellation_signal cancel_signal;
    // Set on the loop's thread the moment the done callback sees the future
    // cancelled; the cancellation itself reaches the task's strand later.
    std::atomic<bool> cancelled{false};
};

// Records the cancellation and sends it to the task; never waits.
void cancel_call(const std::shared_ptr<CallState>& call) {
    call->cancelled.store(true, std::memory_order_release);
    asio::post(call->strand,
               [call] { call->cancel_signal.emit(asio::cancellation_type::terminal); });
}

// The calls whose tasks are running, by the executor of each task (every
// task has a strand of its own), so that a body can ask whether its future
// was cancelled (awaitable_cancelled).
class RunningCalls {
  public:
    void add(asio::any_io_executor executor, const CallState* call) {
        std::lock_guard lock(m_);
        calls_.emplace_back(std::move(executor), call);
    }
    void remove(const CallState* call) {
        std::lock_guard lock(m_);
        std::erase_if(calls_, [call](const auto& entry) { return entry.second == call; });
    }
    bool cancelled(const asio::any_io_executor& executor) const {
        std::lock_guard lock(m_);
        for (const auto& [ex, call] : calls_) {
            if (ex == executor) return call->cancelled.load(std::memory_order_acquire);
        }
        return false;
    }

  private:
    mutable std::mutex m_;
    std::vector<std::pair<asio::any_io_executor, const CallState*>> calls_;
};

RunningCalls& running_calls() {
    static auto* calls = new RunningCalls();  // tasks may outlive static destruction
    return *calls;
}

// Keeps a call listed while its task runs.
class RunningCall {
  public:
    RunningCall(asio::any_io_executor executor, std::shared_ptr<CallState> call)
        : call_(std::move(call)) {
        running_calls().add(std::move(executor), call_.get());
    }
    ~RunningCall() { running_calls().remove(call_.get()); }
    RunningCall(const RunningCall&) = delete;
    RunningCall& operator=(const RunningCall&) = delete;

  private:
    std::shared_ptr<CallState> call_;
};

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

// What the delivery needs of the call: the future, its loop and the caller's
// context. Dropped with the lock held on delivery (or deferred if never delivered).
struct Pending {
    Ref future;
    Ref loop;
    Ref context;
};

CompletionPtr task_panic(std::string what) {
    return make_completion([what = std::move(what)]() -> PyObject* {
        raise(task_panic_exception_type(), std::string(kTaskPanicPrefix) + what);
        return nullptr;
    });
}

void deliver_with_lock(Pending& pending, CompletionPtr& outcome) {
    Pending call = std::move(pending);  // released before the lock is
    const BridgeObjects* names = bridge_objects();
    const int is_cancelled = ask(call.future.get(), names->cancelled);
    if (is_cancelled != 0) {
        PyErr_Clear();
        return;
    }

    Ref value = Ref::steal(outcome->to_python());
    outcome.reset();
    PyObject* complete_name = names->set_result;
    if (!value) {
        value = fetch_exception();
        complete_name = names->set_exception;
        if (!value) {
            raise(PyExc_SystemError, "a native result failed without an exception");
            value = fetch_exception();
        }
    }
    Ref complete = Ref::steal(PyObject_GetAttr(call.future.get(), complete_name));
    Ref schedule = Ref::steal(PyObject_GetAttr(call.loop.get(), names->call_soon_threadsafe));
    Ref args = complete ? Ref::steal(PyTuple_Pack(4, names->completor, call.future.get(),
                                                  complete.get(), value.get()))
                        : Ref();
    Ref kwargs = Ref::steal(PyDict_New());
    if (!schedule || !args || !kwargs ||
        PyDict_SetItem(kwargs.get(), names->context, call.context.get()) < 0) {
        PyErr_Clear();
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

// Once the interpreter is shutting down everything is dropped.
void deliver(Pending& pending, CompletionPtr outcome) {
    (void)with_gil([&] { deliver_with_lock(pending, outcome); });
}

// The task's completion handler, run on the delivery pool: the task hands its
// outcome straight there, with no further step on the bridge runtime.
struct Deliver {
    std::shared_ptr<CallState> call;  // the cancellation signal outlives the task
    Pending pending;

    void operator()(std::exception_ptr error, CompletionPtr outcome) {
        if (error || !outcome) outcome = task_panic("unknown error");
        deliver(pending, std::move(outcome));
    }
};

asio::awaitable<CompletionPtr> run_body(std::shared_ptr<CallState> call,
                                        asio::awaitable<CompletionPtr> task) {
    RunningCall running(co_await asio::this_coro::executor, std::move(call));
    try {
        co_return co_await std::move(task);
    } catch (const std::bad_alloc&) {
        co_return make_completion([]() -> PyObject* { return PyErr_NoMemory(); });
    } catch (const std::exception& e) {
        // Also the end of a cancelled task (operation_aborted); a cancelled
        // future drops whatever arrives.
        co_return task_panic(e.what());
    } catch (...) {
        co_return task_panic("unknown error");
    }
}

}  // namespace

Runtime& bridge_runtime() {
    static Runtime* rt = [] {
        auto* runtime = new Runtime("py-bridge", std::max(1u, std::thread::hardware_concurrency()));
        g_bridge_started.store(true, std::memory_order_release);
        return runtime;
    }();
    return *rt;
}

bool bridge_runtime_started() {
    return g_bridge_started.load(std::memory_order_acquire);
}

asio::awaitable<bool> awaitable_cancelled() {
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return true;
    co_return running_calls().cancelled(co_await asio::this_coro::executor);
}

PyObject* start_awaitable(asio::awaitable<CompletionPtr> task) {
    const BridgeObjects* names = bridge_objects();
    if (names == nullptr) return nullptr;
    Pending pending;
    pending.loop = Ref::steal(PyObject_CallObject(names->get_running_loop, nullptr));
    if (!pending.loop) return nullptr;  // no running loop: nothing is started
    pending.context = Ref::steal(PyObject_CallObject(names->copy_context, nullptr));
    if (!pending.context) return nullptr;
    pending.future =
        Ref::steal(PyObject_CallMethodObjArgs(pending.loop.get(), names->create_future, nullptr));
    if (!pending.future) return nullptr;

    auto call = std::make_shared<CallState>(bridge_runtime());
    Ref capsule = Ref::steal(PyCapsule_New(new std::shared_ptr<CallState>(call), kCallStateCapsule,
                                           &destroy_call_state));
    if (!capsule) return nullptr;
    Ref on_done = Ref::steal(PyCFunction_NewEx(&g_done_def, capsule.get(), nullptr));
    if (!on_done) return nullptr;
    Ref added = Ref::steal(PyObject_CallMethodObjArgs(
        pending.future.get(), names->add_done_callback, on_done.get(), nullptr));
    if (!added) return nullptr;

    Ref future = pending.future.clone();
    // Named first: the arguments of co_spawn are evaluated in no fixed order.
    auto body = run_body(call, std::move(task));
    auto strand = call->strand;
    auto slot = call->cancel_signal.slot();
    Deliver deliver_result{std::move(call), std::move(pending)};
    asio::co_spawn(
        strand, std::move(body),
        asio::bind_cancellation_slot(
            slot, asio::bind_executor(delivery_pool().executor(), std::move(deliver_result))));
    return future.release();
}

}  // namespace talu7::py
