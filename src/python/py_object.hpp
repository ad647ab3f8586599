// Python object ownership and the interpreter lock, as native code sees them.
//
// Rules the whole Python layer follows:
// - `Ref` owns one reference. Dropping it on a thread that holds the
//   interpreter lock releases the reference at once; dropping it anywhere else
//   queues it, and the queue is drained at the next entry from Python. Native
//   threads may therefore hold and drop Refs freely.
// - Native threads reach Python only through `with_gil(fn)`, which refuses
//   once interpreter shutdown has begun (an atexit hook closes the gate and
//   waits for threads already inside), so no thread touches a dying interpreter.
//   Once the gate is closed, references dropped by any other thread than the
//   one that closed it are queued, never released on the spot.
// - Code that waits for native work while called from Python releases the
//   lock around the wait (`allow_threads`).
#pragma once

#ifndef Py_LIMITED_API
#error "the Python layer is built against the stable ABI (Py_LIMITED_API)"
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <chrono>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "utils/forced_unwind.hpp"

namespace talu7::py {

// How many times the calling thread currently holds the interpreter lock
// through this layer (entries from Python, with_gil, known-held scopes).
int& gil_depth();
inline bool gil_held() {
    return gil_depth() > 0;
}

// Marks a scope in which the interpreter is known to hold the lock for us
// (type slots, capsule destructors) so that Refs dropped there release at once.
class GilHeldScope {
  public:
    GilHeldScope() { ++gil_depth(); }
    ~GilHeldScope() { --gil_depth(); }
    GilHeldScope(const GilHeldScope&) = delete;
    GilHeldScope& operator=(const GilHeldScope&) = delete;
};

// Releases one reference now if the lock is held, otherwise at the next entry.
void release_ref(PyObject* obj);
// Releases every queued reference; the lock must be held.
void drain_deferred_releases();

class Ref {
  public:
    Ref() = default;
    static Ref steal(PyObject* obj) { return Ref(obj); }
    static Ref borrow(PyObject* obj) {
        Py_XINCREF(obj);
        return Ref(obj);
    }
    Ref(Ref&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) reset(std::exchange(other.obj_, nullptr));
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { reset(); }

    PyObject* get() const { return obj_; }
    explicit operator bool() const { return obj_ != nullptr; }
    // Gives up ownership: the caller now owns the reference.
    PyObject* release() { return std::exchange(obj_, nullptr); }
    // A new owning reference to the same object (lock held).
    Ref clone() const { return borrow(obj_); }
    void reset(PyObject* obj = nullptr) {
        PyObject* old = std::exchange(obj_, obj);
        if (old != nullptr) release_ref(old);
    }

  private:
    explicit Ref(PyObject* obj) : obj_(obj) {}
    PyObject* obj_ = nullptr;
};

// Closes the gate (the atexit hook registered at import): later with_gil
// calls refuse, and calls returning to allow_threads end with an error;
// waits briefly for threads already inside to leave: at most 2 s, never past
// `give_up_at`, and not after a signal handler raised (its exception kept,
// keep_interrupt). The closing thread itself keeps its access (later exit
// handlers may call us).
void close_python_gate(std::chrono::steady_clock::time_point give_up_at);
// The exit flag: true once the gate is closed. Native threads that run on
// their own (the data collector, say) test it and stop touching Python.
bool python_gate_closed();

namespace detail {
// Admission of a thread that is about to take the lock: false once shutdown
// has begun (except for the thread that began it). Pair with leave_python.
bool enter_python();
void leave_python();
// Where a thread goes that may no longer take the lock: it waits for the
// process to end instead of being ended mid-frame by the interpreter.
[[noreturn]] void park_forever();
// Whether the calling thread, holding the lock, could take it back after
// letting go: not once shutdown has begun, unless it began it.
bool may_take_lock_back();
// Throws RuntimeUnusable with kShutdownMessage (which the entry raises as
// RuntimeError).
[[noreturn]] void refuse_at_shutdown();

// The interpreter lock as one with_gil call holds it: taken by take(),
// given back by the destructor (if it was taken), admission left in any case.
class NativeHold {
  public:
    NativeHold() = default;
    NativeHold(const NativeHold&) = delete;
    NativeHold& operator=(const NativeHold&) = delete;
    ~NativeHold();
    void take();

  private:
    bool taken_ = false;
    PyGILState_STATE state_{};
};

template <class F>
using GilResult = std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, std::monostate,
                                     std::invoke_result_t<F&>>;
}  // namespace detail

// Runs `fn()` on a native thread with the interpreter lock taken (re-entrant)
// and gives back what it returns (std::monostate for void), or nullopt,
// without running it, once interpreter shutdown has begun.
//
// A thread still inside Python when the exit grace runs out is ended by the
// interpreter as it takes the lock back: an unwind out of the call, with the
// lock not held. Nothing on its way out may touch the interpreter (the
// references it drops are queued), and it must not unwind further through
// frames that cannot end that way (coroutine bodies): it waits here for the
// end of the process instead.
template <class F>
T7_CATCHES_FORCED_UNWIND auto with_gil(F&& fn) -> std::optional<detail::GilResult<F>> {
    if (!detail::enter_python()) return std::nullopt;
    detail::NativeHold hold;
    try {
        hold.take();
        if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
            fn();
            return std::monostate{};
        } else {
            return fn();
        }
    } catch (const abi::__forced_unwind&) {
        detail::park_forever();
    }
}

inline constexpr const char* kShutdownMessage = "the Python interpreter is shutting down";

namespace detail {
// The lock as allow_threads gives it up: taken back by take_back(), or by
// the destructor when the work throws.
class LockReleased {
  public:
    LockReleased();
    // Not noexcept: a thread the interpreter ends while it takes the lock
    // back is unwound, and must pass through.
    ~LockReleased() noexcept(false);
    LockReleased(const LockReleased&) = delete;
    LockReleased& operator=(const LockReleased&) = delete;
    // Takes the lock back; throws RuntimeUnusable with kShutdownMessage when
    // the exit hook ran meanwhile.
    void take_back();

  private:
    bool restore();  // whether the gate was still open
    PyThreadState* state_;
    int depth_;
};
}  // namespace detail

// Runs `fn` with the interpreter lock released (the caller holds it). Once
// shutdown has begun, a thread other than the one that began it refuses
// instead, before `fn` runs. A call that the exit hook catches with the lock
// released takes it back all the same and ends with that same error: exit
// handlers still run (one may join this thread), and a thread that takes the
// lock once the interpreter finalizes is ended there, as any Python thread.
template <class F>
std::invoke_result_t<F&&> allow_threads(F&& fn) {
    if (!detail::may_take_lock_back()) detail::refuse_at_shutdown();
    detail::LockReleased released;
    if constexpr (std::is_void_v<std::invoke_result_t<F&&>>) {
        std::forward<F>(fn)();
        released.take_back();
    } else {
        std::invoke_result_t<F&&> result = std::forward<F>(fn)();
        released.take_back();
        return result;
    }
}

// --- instances of the module's classes -------------------------------------------------------

// An instance of one of the module's heap types: the object header, then its
// native value.
template <class T>
struct PyCell {
    PyObject ob_base;
    T value;
};

template <class T>
T& cell(PyObject* self) {
    return reinterpret_cast<PyCell<T>*>(self)->value;
}

// A new instance of one of the module's heap types, from the type's own
// allocation slot; nullptr with the error set when memory runs out.
PyObject* alloc_instance(PyTypeObject* type);
// Frees an instance whose native part was already destroyed, through the
// type's own slot, and drops the reference every instance of a heap type
// holds to its class.
void free_instance(PyObject* self);

// A new instance of `type` holding `value`.
template <class T>
PyObject* alloc_cell(PyTypeObject* type, T value) {
    PyObject* obj = alloc_instance(type);
    if (obj != nullptr) new (&cell<T>(obj)) T(std::move(value));
    return obj;
}

// The deallocation slot of the module's heap types: the native value is
// destroyed, then the instance freed.
template <class T>
void dealloc_cell(PyObject* self) {
    cell<T>(self).~T();
    free_instance(self);
}

// Text helpers (lock held). On failure they return nullopt with the Python error set.
std::optional<std::string> utf8(PyObject* str);
// str(obj), never failing: falls back to "<unprintable>".
std::string display(PyObject* obj);
// The `__name__` of obj's type, e.g. "int".
std::string type_name(PyObject* obj);
// A new str from UTF-8 text; invalid bytes become U+FFFD instead of failing.
PyObject* new_str(std::string_view text);

// Sets a Python exception of `type` with `message`.
void raise(PyObject* type, std::string_view message);

// The exception raised when native code breaks an invariant during a
// synchronous call (derived from BaseException, so `except Exception` does not
// swallow it), and the one that fails an awaitable whose native task broke one
// (derived from Exception). Created on first use; never added to the module.
PyObject* panic_exception_type();
PyObject* task_panic_exception_type();
inline constexpr std::string_view kTaskPanicPrefix = "native task panicked: ";

// The current exception, normalised, as an owned reference (clears it), or an
// empty Ref if none is set.
Ref fetch_exception();
// "TypeName: message" of the current exception (clears it); for error values.
std::string fetch_exception_text();
// Sets `error` (a fetched exception) as the current one again.
void restore_exception(Ref error);

// An interrupt (KeyboardInterrupt, SystemExit) that a signal handler raised
// while native code ran Python for its own ends (a record handed to
// `logging`), where it could not propagate: kept for the entry from Python
// that runs that native code, which raises it in place of its result.
namespace detail {
inline thread_local bool t_interrupt_kept = false;
// An interrupt handed over outside a call during a garbage collection waits
// for its end; a wrapped call takes it on its way out (take_waiting_interrupt)
// once the collection's finalizers have run or when its end will not be seen
// (the watch is gone from gc.callbacks).
inline bool g_interrupt_waits = false;
// Keeps that interrupt for the caller (as keep_interrupt) unless the
// collection's end will hand it over; whether it did. Lock held.
bool take_waiting_interrupt();
// How many wrapped calls (entries from Python) the calling thread is inside.
inline thread_local int t_wrapped_calls = 0;
}  // namespace detail
// Whether the current exception is such an interrupt (what is not an
// Exception), which must reach the Python caller rather than a future or a
// report, as asyncio's own handles let it through; lock held.
bool interrupt_pending();
// Takes the current exception (an interrupt) and keeps it; an earlier one
// kept stays.
void keep_interrupt();
// Sets the interrupt kept as the current exception (lock held).
void raise_kept_interrupt();
// Takes the current exception (an interrupt) where it cannot propagate:
// inside a wrapped call it is kept for that call's way out (keep_interrupt);
// elsewhere (a finalizer, a weak reference's callback, a native thread) no
// call would ever raise it, so it goes to the interpreter at once, as a
// pending call, which raises it where Python runs next on its main thread.
// Raised while a garbage collection runs its finalizers, it waits until the
// collection's gc.callbacks entries have run, and, should that end not be
// seen (an entry that removes itself, or keeps appending itself, can hide
// it), for the next wrapped call (take_waiting_interrupt). Lock held.
void pass_on_interrupt();
// Every synchronous wait of the module that a signal may end (Ctrl-C) is
// this one: it waits until `done_within(kSignalCheck)` answers true, running
// the signal handlers that are due between its turns (Python runs them on
// its main thread only; elsewhere the wait goes on); false when one raised,
// its exception then kept for the caller (keep_interrupt). Called without
// the interpreter lock.
inline constexpr std::chrono::milliseconds kSignalCheck{20};
bool signal_handler_raised();
template <class F>
bool wait_unless_signalled(F&& done_within) {
    while (!done_within(kSignalCheck)) {
        if (signal_handler_raised()) return false;
    }
    return true;
}

// Lets pass_on_interrupt tell when a garbage collection runs (at import,
// once per interpreter); false with the Python error set on failure.
bool watch_collections();

// Sets aside the exception pending on this thread, if any, while it lives:
// the code inside starts with none set, whatever it leaves set is dropped, and
// the one set aside is pending again at the end.
class PendingExceptionKept {
  public:
    PendingExceptionKept() { PyErr_Fetch(&type_, &value_, &traceback_); }
    ~PendingExceptionKept() {
        PyErr_Clear();
        PyErr_Restore(type_, value_, traceback_);
    }
    PendingExceptionKept(const PendingExceptionKept&) = delete;
    PendingExceptionKept& operator=(const PendingExceptionKept&) = delete;

  private:
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
};

}  // namespace talu7::py
