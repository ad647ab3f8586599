#include "python/bridge.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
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

// Python objects the bridge keeps for the life of the process (lock held).
struct BridgeObjects {
    PyObject* get_running_loop = nullptr;
    PyObject* copy_context = nullptr;
    PyObject* completor = nullptr;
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
    Ref get_loop = Ref::steal(PyObject_GetAttrString(asyncio.get(), "get_running_loop"));
    Ref copy_context = Ref::steal(PyObject_GetAttrString(contextvars.get(), "copy_context"));
    Ref completor = Ref::steal(PyCFunction_NewEx(&g_completor_def, nullptr, nullptr));
    if (!get_loop || !copy_context || !completor) return nullptr;
    objects.get_running_loop = get_loop.release();
    objects.copy_context = copy_context.release();
    objects.completor = completor.release();
    return &objects;
}

// On the loop's thread: complete the future unless it was cancelled or
// completed meanwhile. Arguments: (future, complete, value).
PyObject* complete_on_loop(PyObject* /*self*/, PyObject* args) {
    GilHeldScope held;
    PyObject* future = nullptr;
    PyObject* complete = nullptr;
    PyObject* value = nullptr;
    if (!PyArg_UnpackTuple(args, "_complete", 3, 3, &future, &complete, &value)) return nullptr;
    Ref done = Ref::steal(PyObject_CallMethod(future, "done", nullptr));
    if (!done) return nullptr;
    const int is_done = PyObject_IsTrue(done.get());
    if (is_done < 0) return nullptr;
    if (is_done == 0) {
        Ref result = Ref::steal(PyObject_CallFunctionObjArgs(complete, value, nullptr));
        if (!result) return nullptr;
    }
    Py_RETURN_NONE;
}

// What the future's done callback shares with the native task of one call.
struct CallState {
    // Set on the loop's thread the moment the done callback sees the future
    // cancelled; the cancellation itself reaches the task's strand later.
    std::atomic<bool> cancelled{false};
    // The task, once spawned. Touched only under the interpreter lock (by the
    // spawner and by the done callback).
    std::optional<JoinHandle<void>> task;

    void cancel() {
        cancelled.store(true, std::memory_order_release);
        if (task) task->cancel();  // posted to the task's strand: never waits
    }
};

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
    Ref cancelled = Ref::steal(PyObject_CallMethod(future, "cancelled", nullptr));
    if (!cancelled) return nullptr;
    const int is_cancelled = PyObject_IsTrue(cancelled.get());
    if (is_cancelled < 0) return nullptr;
    if (is_cancelled == 1) {
        auto* call =
            static_cast<std::shared_ptr<CallState>*>(PyCapsule_GetPointer(self, kCallStateCapsule));
        if (call == nullptr) return nullptr;
        (*call)->cancel();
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

void deliver(Pending& pending, CompletionPtr outcome) {
    auto gil = acquire_gil();
    if (!gil) return;  // the interpreter is shutting down: drop everything
    Pending call = std::move(pending);
    Ref cancelled = Ref::steal(PyObject_CallMethod(call.future.get(), "cancelled", nullptr));
    if (!cancelled) {
        PyErr_Clear();
        return;
    }
    if (PyObject_IsTrue(cancelled.get()) == 1) return;

    Ref value = Ref::steal(outcome->to_python());
    outcome.reset();
    const char* complete_name = "set_result";
    if (!value) {
        value = fetch_exception();
        complete_name = "set_exception";
        if (!value) {
            raise(PyExc_SystemError, "a native result failed without an exception");
            value = fetch_exception();
        }
    }
    Ref complete = Ref::steal(PyObject_GetAttrString(call.future.get(), complete_name));
    const BridgeObjects* objects = bridge_objects();
    if (!complete || objects == nullptr) {
        PyErr_Clear();
        return;
    }
    Ref schedule = Ref::steal(PyObject_GetAttrString(call.loop.get(), "call_soon_threadsafe"));
    Ref args = Ref::steal(
        PyTuple_Pack(4, objects->completor, call.future.get(), complete.get(), value.get()));
    Ref kwargs = Ref::steal(PyDict_New());
    if (!schedule || !args || !kwargs ||
        PyDict_SetItemString(kwargs.get(), "context", call.context.get()) < 0) {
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

asio::awaitable<void> run_and_deliver(std::shared_ptr<Pending> pending,
                                      std::shared_ptr<CallState> call,
                                      asio::awaitable<CompletionPtr> task) {
    CompletionPtr outcome;
    {
        RunningCall running(co_await asio::this_coro::executor, std::move(call));
        try {
            outcome = co_await std::move(task);
        } catch (const std::exception& e) {
            // Also the end of a cancelled task (operation_aborted); a cancelled
            // future drops whatever arrives.
            outcome = make_completion([what = std::string(e.what())]() -> PyObject* {
                raise(task_panic_exception_type(), std::string(kTaskPanicPrefix) + what);
                return nullptr;
            });
        } catch (...) {
            outcome = make_completion([]() -> PyObject* {
                raise(task_panic_exception_type(), std::string(kTaskPanicPrefix) + "unknown error");
                return nullptr;
            });
        }
    }
    auto shared_outcome = std::make_shared<CompletionPtr>(std::move(outcome));
    asio::post(delivery_pool().io(),
               [pending, shared_outcome]() { deliver(*pending, std::move(*shared_outcome)); });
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
    const BridgeObjects* objects = bridge_objects();
    if (objects == nullptr) return nullptr;
    auto pending = std::make_shared<Pending>();
    pending->loop = Ref::steal(PyObject_CallObject(objects->get_running_loop, nullptr));
    if (!pending->loop) return nullptr;  // no running loop: nothing is started
    pending->context = Ref::steal(PyObject_CallObject(objects->copy_context, nullptr));
    if (!pending->context) return nullptr;
    pending->future =
        Ref::steal(PyObject_CallMethod(pending->loop.get(), "create_future", nullptr));
    if (!pending->future) return nullptr;

    auto call = std::make_shared<CallState>();
    Ref capsule = Ref::steal(PyCapsule_New(new std::shared_ptr<CallState>(call), kCallStateCapsule,
                                           &destroy_call_state));
    if (!capsule) return nullptr;
    Ref on_done = Ref::steal(PyCFunction_NewEx(&g_done_def, capsule.get(), nullptr));
    if (!on_done) return nullptr;
    Ref added = Ref::steal(
        PyObject_CallMethod(pending->future.get(), "add_done_callback", "O", on_done.get()));
    if (!added) return nullptr;

    Ref future = pending->future.clone();
    call->task.emplace(
        spawn_on(bridge_runtime(), run_and_deliver(std::move(pending), call, std::move(task))));
    return future.release();
}

}  // namespace talu7::py
