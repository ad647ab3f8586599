#include "python/bridge.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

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

// Shared by the future's done callback and the spawner: cancelling the
// future cancels the native task.
struct CancelLink {
    std::mutex m;
    std::optional<JoinHandle<void>> task;
    std::optional<asio::any_io_executor> task_executor;  // the task's strand, once it runs
    bool cancelled = false;

    void attach(JoinHandle<void> handle) {
        std::lock_guard lock(m);
        task.emplace(std::move(handle));
        if (cancelled) task->cancel();
    }
    void running_on(asio::any_io_executor executor) {
        std::lock_guard lock(m);
        task_executor.emplace(std::move(executor));
    }
    // Sends the cancellation and, when the task already runs, waits (briefly,
    // the caller having released the interpreter lock) until the task's strand
    // has taken it in, so that the task cannot start anything new afterwards.
    void cancel() {
        std::shared_ptr<std::promise<void>> taken_in;
        {
            std::lock_guard lock(m);
            cancelled = true;
            if (!task) return;
            task->cancel();
            if (!task_executor) return;  // the cancellation is queued before its first step
            taken_in = std::make_shared<std::promise<void>>();
            // The strand runs handlers in order: this one runs after the cancellation.
            asio::post(*task_executor, [taken_in] { taken_in->set_value(); });
        }
        taken_in->get_future().wait_for(std::chrono::milliseconds(100));
    }
};

constexpr const char* kCancelLinkCapsule = "dn_talu7_sdk.cancel_link";

void destroy_cancel_link(PyObject* capsule) {
    GilHeldScope held;
    delete static_cast<std::shared_ptr<CancelLink>*>(
        PyCapsule_GetPointer(capsule, kCancelLinkCapsule));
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
        auto* link = static_cast<std::shared_ptr<CancelLink>*>(
            PyCapsule_GetPointer(self, kCancelLinkCapsule));
        if (link == nullptr) return nullptr;
        std::shared_ptr<CancelLink> cancel_link = *link;
        allow_threads([&] { cancel_link->cancel(); });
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
                                      std::shared_ptr<CancelLink> link,
                                      asio::awaitable<CompletionPtr> task) {
    link->running_on(co_await asio::this_coro::executor);
    link.reset();
    CompletionPtr outcome;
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

    auto link = std::make_shared<CancelLink>();
    Ref capsule = Ref::steal(PyCapsule_New(new std::shared_ptr<CancelLink>(link),
                                           kCancelLinkCapsule, &destroy_cancel_link));
    if (!capsule) return nullptr;
    Ref on_done = Ref::steal(PyCFunction_NewEx(&g_done_def, capsule.get(), nullptr));
    if (!on_done) return nullptr;
    Ref added = Ref::steal(
        PyObject_CallMethod(pending->future.get(), "add_done_callback", "O", on_done.get()));
    if (!added) return nullptr;

    Ref future = pending->future.clone();
    link->attach(
        spawn_on(bridge_runtime(), run_and_deliver(std::move(pending), link, std::move(task))));
    return future.release();
}

}  // namespace talu7::py
