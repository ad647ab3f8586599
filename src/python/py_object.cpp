#include "python/py_object.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "utils/runtime.hpp"

namespace talu7::py {

PyObject* alloc_instance(PyTypeObject* type) {
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    return alloc(type, 0);
}

void free_instance(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(self);
    Py_DECREF(type);
}

int& gil_depth() {
    thread_local int depth = 0;
    return depth;
}

namespace {

std::mutex g_deferred_mutex;
std::vector<PyObject*> g_deferred;
std::atomic<bool> g_deferred_pending{false};

std::atomic<bool> g_gate_closed{false};
std::atomic<int> g_gate_inside{0};
std::atomic<std::thread::id> g_gate_closer{};

// A child of fork() has only the thread that forked: the threads counted
// inside the gate did not come along (the child's exit hook would wait its
// whole grace for them), and one may have held the release queue's lock.
void reset_in_forked_child() {
    g_gate_inside.store(0, std::memory_order_relaxed);
    new (&g_deferred_mutex) std::mutex();
}

[[maybe_unused]] const int g_fork_handler =
    pthread_atfork(nullptr, nullptr, &reset_in_forked_child);

// Whether this thread may still touch the interpreter when it holds the lock
// by our count: not once the gate is closed, unless it closed it. A thread
// the interpreter ends at exit unwinds with our count still up but without
// the lock, and only after the gate was closed.
bool may_touch_python() {
    return !g_gate_closed.load(std::memory_order_acquire) ||
           g_gate_closer.load(std::memory_order_acquire) == std::this_thread::get_id();
}
}  // namespace

void release_ref(PyObject* obj) {
    if (gil_held() && may_touch_python()) {
        Py_DECREF(obj);
        return;
    }
    std::lock_guard lock(g_deferred_mutex);
    g_deferred.push_back(obj);
    g_deferred_pending.store(true, std::memory_order_release);
}

void drain_deferred_releases() {
    if (!g_deferred_pending.load(std::memory_order_acquire)) return;
    std::vector<PyObject*> batch;
    {
        std::lock_guard lock(g_deferred_mutex);
        batch.swap(g_deferred);
        g_deferred_pending.store(false, std::memory_order_release);
    }
    // A release may run arbitrary finalisers, which may queue more; those wait
    // for the next entry.
    for (PyObject* obj : batch) Py_DECREF(obj);
}

namespace {
thread_local Ref t_interrupt;
}  // namespace

bool interrupt_pending() {
    PyObject* type = PyErr_Occurred();
    return type != nullptr && !PyErr_GivenExceptionMatches(type, PyExc_Exception);
}

void keep_interrupt() {
    Ref error = fetch_exception();
    if (detail::t_interrupt_kept) return;
    t_interrupt = std::move(error);
    detail::t_interrupt_kept = true;
}

void raise_kept_interrupt() {
    detail::t_interrupt_kept = false;
    restore_exception(std::move(t_interrupt));
}

bool signal_handler_raised() {
    return with_gil([] {
               if (PyErr_CheckSignals() == 0) return false;
               keep_interrupt();
               return true;
           })
        .value_or(false);
}

namespace {
// The interrupt handed to the interpreter and not yet raised (lock held);
// a later one while it waits is dropped, as keep_interrupt drops it.
Ref& handed_interrupt() {
    static auto* handed = new Ref();
    return *handed;
}

// Whether a garbage collection's body runs (from a watch's call at its start
// to the first at its stop: by then every finalizer of it has run), and
// whether the interrupt waits for the collection's end (lock held).
bool g_collecting = false;
bool g_hand_after_collection = false;
// Whether copies of the watch appended at a stop are still listed.
bool g_copies_listed = false;

// gc.callbacks, the list the collector calls (a reference kept for the
// process: the collector keeps its own too).
PyObject* g_callbacks = nullptr;

int raise_handed_interrupt(void* /*unused*/) {
    GilHeldScope held;
    Ref error = std::move(handed_interrupt());
    if (!error) return 0;
    restore_exception(std::move(error));
    return -1;
}

void hand_to_interpreter() {
    if (Py_AddPendingCall(&raise_handed_interrupt, nullptr) == 0) return;
    // The interpreter's queue is full: kept for the next wrapped call.
    restore_exception(std::move(handed_interrupt()));
    keep_interrupt();
}

// The interrupt waits for the end of the collection, and for the next
// wrapped call as a fallback (take_waiting_interrupt).
void wait_for_collection_end() {
    g_hand_after_collection = true;
    detail::g_interrupt_waits = true;
}

void collection_ended() {
    g_collecting = false;
    detail::g_interrupt_waits = false;
    if (std::exchange(g_hand_after_collection, false)) hand_to_interpreter();
}

PyObject* on_collection(PyObject* self, PyObject* args);
PyMethodDef g_collection_def{"_hand_interrupts_after_collections", &on_collection, METH_VARARGS,
                             nullptr};

bool is_watch(PyObject* entry) {
    return PyCFunction_Check(entry) &&
           PyCFunction_GetFunction(entry) == reinterpret_cast<PyCFunction>(&on_collection);
}

// The index of the first watch of ours in gc.callbacks, -1 when none is.
Py_ssize_t first_watch() {
    if (g_callbacks == nullptr) return -1;
    for (Py_ssize_t i = 0; i < PyList_Size(g_callbacks); ++i) {
        if (is_watch(PyList_GetItem(g_callbacks, i))) return i;
    }
    return -1;
}

// Whether the collector still calls a watch of ours.
bool watch_listed() {
    return first_watch() >= 0;
}

// The weak references to the watches, each kept for its callback.
std::vector<PyObject*>& watch_references() {
    static auto* references = new std::vector<PyObject*>();
    return *references;
}

bool add_watch();

// The weak reference's callback: a watch that leaves gc.callbacks (a
// finalizer cleared the list mid-collection, say) comes back at once, so the
// end of that collection and of later ones is still seen. The spent reference
// goes, at the next such call (the one it is passed to may still be using it).
PyObject* on_watch_gone(PyObject* /*self*/, PyObject* reference) {
    GilHeldScope held;
    if (!may_touch_python()) Py_RETURN_NONE;
    if (!watch_listed() && !add_watch()) PyErr_Clear();
    static PyObject* spent = nullptr;
    auto& references = watch_references();
    auto it = std::find(references.begin(), references.end(), reference);
    if (it != references.end()) {
        references.erase(it);
        Py_XDECREF(std::exchange(spent, reference));
    }
    Py_RETURN_NONE;
}
PyMethodDef g_watch_gone_def{"_watch_collections_again", &on_watch_gone, METH_O, nullptr};

// Appends a new watch to gc.callbacks; only the list holds it, and a weak
// reference tells when it goes.
bool add_watch() {
    static PyObject* on_gone = PyCFunction_NewEx(&g_watch_gone_def, nullptr, nullptr);
    if (on_gone == nullptr) return false;
    Ref watch = Ref::steal(PyCFunction_NewEx(&g_collection_def, nullptr, nullptr));
    if (!watch) return false;
    PyObject* reference = PyWeakref_NewRef(watch.get(), on_gone);
    if (reference == nullptr) return false;
    watch_references().push_back(reference);
    return PyList_Append(g_callbacks, watch.get()) == 0;
}

// At a collection's start: the first watch goes to the front, if it is not
// there, so that the collector calls it first at the stop, where no entry can
// remove itself before it and so make the collector pass it by; copies
// appended at an earlier stop go. The collector reads the list by index as it
// goes: moving an entry it has passed to the front, or taking out entries
// after the one it calls, makes it skip or repeat no other entry.
void put_watch_first() {
    const Py_ssize_t first = first_watch();
    if (first > 0) {
        Ref watch = Ref::borrow(PyList_GetItem(g_callbacks, first));
        if (PySequence_DelItem(g_callbacks, first) != 0 ||
            PyList_Insert(g_callbacks, 0, watch.get()) != 0) {
            PyErr_Clear();
        }
    }
    if (!std::exchange(g_copies_listed, false)) return;
    for (Py_ssize_t i = PyList_Size(g_callbacks) - 1; i > 0; --i) {
        if (is_watch(PyList_GetItem(g_callbacks, i)) && PySequence_DelItem(g_callbacks, i) != 0) {
            PyErr_Clear();
        }
    }
}

// Whether an entry other than ours follows the last watch in gc.callbacks.
bool others_follow() {
    const Py_ssize_t size = PyList_Size(g_callbacks);
    return size > 0 && !is_watch(PyList_GetItem(g_callbacks, size - 1));
}

// gc.callbacks entry: (phase, info). The first call at a collection's stop
// ends its body: an interrupt raised later is handed over at once. One that
// waits is handed over there, or, when other entries follow (Python code
// there would swallow it), by a copy of the watch appended behind them, the
// only change to the list at a stop. Two copies: an entry that removes itself
// makes the collector pass by the entry after it, never two. A copy that
// finds entries after it (appended meanwhile) leaves the interrupt to the
// next wrapped call, rather than move again: the list never grows more than
// by two entries per collection, whatever the other entries do.
PyObject* on_collection(PyObject* /*self*/, PyObject* args) {
    GilHeldScope held;
    PyObject* phase = nullptr;
    PyObject* info = nullptr;
    if (!PyArg_UnpackTuple(args, "collection", 2, 2, &phase, &info)) return nullptr;
    if (PyUnicode_CompareWithASCIIString(phase, "start") == 0) {
        g_collecting = true;
        put_watch_first();
        Py_RETURN_NONE;
    }
    if (std::exchange(g_collecting, false)) {
        const Py_ssize_t first = first_watch();
        if (g_hand_after_collection && first >= 0 && others_follow()) {
            PyObject* watch = PyList_GetItem(g_callbacks, first);
            g_copies_listed = true;
            if (PyList_Append(g_callbacks, watch) == 0 && PyList_Append(g_callbacks, watch) == 0) {
                Py_RETURN_NONE;
            }
            PyErr_Clear();
        }
        collection_ended();
    } else if (g_hand_after_collection && !others_follow()) {
        collection_ended();
    }
    Py_RETURN_NONE;
}
}  // namespace

void pass_on_interrupt() {
    if (detail::t_wrapped_calls > 0) {
        keep_interrupt();
        return;
    }
    Ref error = fetch_exception();
    if (handed_interrupt()) return;
    handed_interrupt() = std::move(error);
    // Python code that a collection runs (finalizers, weak references'
    // callbacks) would swallow it: it waits for the collection's end.
    if (g_collecting) {
        wait_for_collection_end();
        return;
    }
    hand_to_interpreter();
}

bool watch_collections() {
    Ref gc = Ref::steal(PyImport_ImportModule("gc"));
    Ref callbacks = gc ? Ref::steal(PyObject_GetAttrString(gc.get(), "callbacks")) : Ref();
    if (!callbacks) return false;
    if (!PyList_Check(callbacks.get())) {
        raise(PyExc_TypeError, "gc.callbacks is not a list");
        return false;
    }
    g_callbacks = callbacks.release();
    return add_watch();
}

namespace detail {

bool take_waiting_interrupt() {
    // A call from a finalizer of the collection, whose stop a watch will see:
    // it is handed over from there.
    if (g_collecting && watch_listed()) return false;
    g_interrupt_waits = false;
    g_hand_after_collection = false;
    g_collecting = false;
    if (!watch_listed() && !add_watch()) PyErr_Clear();
    if (!handed_interrupt()) return false;
    restore_exception(std::move(handed_interrupt()));
    keep_interrupt();
    return true;
}

}  // namespace detail

namespace detail {

bool enter_python() {
    g_gate_inside.fetch_add(1, std::memory_order_acq_rel);
    if (g_gate_closed.load(std::memory_order_acquire) &&
        g_gate_closer.load(std::memory_order_acquire) != std::this_thread::get_id()) {
        g_gate_inside.fetch_sub(1, std::memory_order_acq_rel);
        return false;
    }
    return true;
}

void leave_python() {
    g_gate_inside.fetch_sub(1, std::memory_order_acq_rel);
}

void park_forever() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

bool may_take_lock_back() {
    return may_touch_python();
}

void refuse_at_shutdown() {
    throw RuntimeUnusable(kShutdownMessage);
}

LockReleased::LockReleased() : state_(PyEval_SaveThread()), depth_(std::exchange(gil_depth(), 0)) {}

LockReleased::~LockReleased() noexcept(false) {
    if (state_ != nullptr) (void)restore();
}

void LockReleased::take_back() {
    if (!restore()) refuse_at_shutdown();
}

bool LockReleased::restore() {
    const bool admitted = enter_python();
    PyEval_RestoreThread(std::exchange(state_, nullptr));
    if (admitted) leave_python();
    gil_depth() = depth_;
    return admitted;
}

}  // namespace detail

namespace {

// Runtime workers carry the runtime's name; a thread that only blocks on a
// runtime for a while (RuntimeScope) does not, and keeps nothing.
bool is_runtime_worker() {
    const Runtime* rt = Runtime::current();
    if (rt == nullptr) return false;
    char name[16] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof(name)) != 0) return false;
    return rt->thread_name().substr(0, 15) == name;
}

thread_local bool t_state_decided = false;

}  // namespace

namespace detail {

void NativeHold::take() {
    if (!t_state_decided) {
        t_state_decided = true;
        if (is_runtime_worker()) {
            // An outer hold of the thread state that is never given back:
            // later Ensure/Release pairs only take and return the lock.
            PyGILState_Ensure();
            PyEval_SaveThread();
        }
    }
    state_ = PyGILState_Ensure();
    taken_ = true;
    ++gil_depth();
    drain_deferred_releases();
}

// Not reached by a thread that the interpreter ended (see with_gil).
NativeHold::~NativeHold() {
    if (taken_) {
        --gil_depth();
        PyGILState_Release(state_);
    }
    leave_python();
}

}  // namespace detail

void close_python_gate(std::chrono::steady_clock::time_point give_up_at) {
    g_gate_closer.store(std::this_thread::get_id(), std::memory_order_release);
    if (g_gate_closed.exchange(true, std::memory_order_acq_rel)) return;
    // Threads that passed the gate before it closed may be waiting for the
    // lock we hold: let them finish, but never wait forever at exit.
    using Clock = std::chrono::steady_clock;
    give_up_at = std::min(give_up_at, Clock::now() + std::chrono::seconds(2));
    allow_threads([&] {
        (void)wait_unless_signalled([&](std::chrono::milliseconds step) {
            const auto until = std::min(Clock::now() + step, give_up_at);
            while (g_gate_inside.load(std::memory_order_acquire) > 0 && Clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return g_gate_inside.load(std::memory_order_acquire) == 0 || Clock::now() >= give_up_at;
        });
    });
}

bool python_gate_closed() {
    return g_gate_closed.load(std::memory_order_acquire);
}

std::optional<std::string> utf8(PyObject* str) {
    Ref bytes = Ref::steal(PyUnicode_AsUTF8String(str));
    if (!bytes) return std::nullopt;
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) < 0) return std::nullopt;
    return std::string(data, static_cast<size_t>(size));
}

std::string display(PyObject* obj) {
    Ref text = Ref::steal(PyObject_Str(obj));
    if (text) {
        if (auto s = utf8(text.get())) return *s;
    }
    PyErr_Clear();
    return "<unprintable>";
}

std::string type_name(PyObject* obj) {
    Ref name =
        Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__name__"));
    if (name && PyUnicode_Check(name.get())) {
        if (auto s = utf8(name.get())) return *s;
    }
    PyErr_Clear();
    return "object";
}

PyObject* new_str(std::string_view text) {
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

void raise(PyObject* type, std::string_view message) {
    Ref text = Ref::steal(new_str(message));
    if (text) PyErr_SetObject(type, text.get());
}

namespace {
// Created on first use (lock held) and kept for the life of the process. If
// it cannot be created, `base` serves, so that a panic is always reported.
PyObject* exception_type(PyObject*& type, const char* name, const char* doc, PyObject* base) {
    if (type == nullptr) type = PyErr_NewExceptionWithDoc(name, doc, base, nullptr);
    if (type == nullptr) {
        PyErr_Clear();
        return base;
    }
    return type;
}
}  // namespace

PyObject* panic_exception_type() {
    static PyObject* type = nullptr;
    return exception_type(type, "dn_talu7_sdk.PanicException",
                          "Native code broke an invariant during a call; the call was abandoned.",
                          PyExc_BaseException);
}

PyObject* task_panic_exception_type() {
    static PyObject* type = nullptr;
    return exception_type(
        type, "dn_talu7_sdk.TaskPanicError",
        "The native task behind an awaitable broke an invariant and was abandoned.",
        PyExc_Exception);
}

Ref fetch_exception() {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) return {};
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return Ref::steal(value);
}

void restore_exception(Ref error) {
    PyObject* value = error.release();
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
    Py_INCREF(type);
    PyErr_Restore(type, value, PyException_GetTraceback(value));
}

std::string fetch_exception_text() {
    Ref exc = fetch_exception();
    if (!exc) return "no Python exception was set";
    std::string text = type_name(exc.get());
    const std::string message = display(exc.get());
    if (!message.empty()) text += ": " + message;
    return text;
}

}  // namespace talu7::py
