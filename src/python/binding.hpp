// The binding layer: every Python-visible callable is a plain C++ body plus
// one table line. The templates here read the body's own signature and do
// the rest: argument binding with CPython-style messages, conversion of each
// parameter, the interpreter-lock discipline, result conversion, errors and
// panics, and the asyncio awaitable for bodies that are coroutines.
//
// A module function:
//
//     Result<std::string> get_sdk_version() { return std::string("1.5.2"); }
//     Result<void> set_skip(bool skip);                      // -> None
//     ... in the file's entry provider (see py_mod.hpp):
//     sink.add(function<get_sdk_version, "get_sdk_version">("get_sdk_version()\n--\n\n"));
//     sink.add(function<set_skip, "set_skip", "skip">("set_skip(skip)\n--\n\n"));
//
// A DeviceContext method that talks to the hand is a coroutine. It takes its
// arguments BY VALUE and holds the context through a receiver that keeps a
// shared reference (never a PyObject*), because it runs later on the bridge
// runtime while the caller awaits the asyncio future it got back:
//
//     asio::awaitable<Result<uint16_t>> talu7_read_thing(CtxArg self, uint8_t slave_id) {
//         auto guard = co_await self.lock();  // py_device.hpp
//         co_return co_await read_thing(self.ctx->value, slave_id);
//     }
//     method<talu7_read_thing, "DeviceContext.talu7_read_thing", "slave_id">(
//         "talu7_read_thing($self, slave_id)\n--\n\nRead the thing.")
//
// What the templates derive from the body:
// - The first parameter is the receiver when its type models `Receiver`
//   (`ModuleArg`, `TypeArg`, `SelfArg` below, or a receiver of another file
//   such as the device context's). The remaining parameters are the Python
//   parameters, named by the string list of the table line, in order.
// - `std::optional<T>` accepts None; `Defaulted<T, V>` takes V when omitted.
//   Parameters are required up to the first optional or defaulted one
//   (override: `Required<std::optional<T>>` for "may be None, must be given").
//   Parameters convert in signature order; `Last<T>` converts after the rest.
// - Each parameter type converts through `Convert<T>` (integers, floats,
//   bool, str, Bytes, sequences, optionals, Ref for "any object"; other files
//   specialise it for enum and data classes).
// - A result of T, Result<T> or PyResult<T> converts through Convert<T>;
//   Result<void> gives None (sync) or () (awaited); errors raise RuntimeError
//   (PyError picks another exception type); a C++ exception escaping a body is
//   a broken invariant: PanicException for sync calls, TaskPanicError for
//   awaitables. Never throw for bad input: return an error.
// - A synchronous body runs with the interpreter lock RELEASED unless one of
//   its types touches Python objects (Ref, or a receiver whose
//   `holds_python` is true), so a body may wait for native locks freely.
//   A body that never waits (it only hands work to a runtime or reads a few
//   words under a short lock) keeps the lock: its table line says
//   `instant_method` (`instant_function`). Giving the lock up would let any busy Python thread
//   hold it for a whole switch interval before the call could return.
// - A coroutine body (asio::awaitable<R>) is spawned on the bridge runtime and
//   the call returns an asyncio future of the caller's running loop; its
//   parameters must be values that own their data and touch no Python object.
//   A body that checks its arguments at the call returns
//   Result<asio::awaitable<R>>: an error raises at once (before the event loop
//   is looked up) and nothing starts.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "python/bridge.hpp"
#include "python/py_object.hpp"
#include "utils/error.hpp"
#include "utils/forced_unwind.hpp"

namespace talu7::py {

// ---------------------------------------------------------------------------
// Errors a body reports.

enum class ErrorKind { Runtime, Value, Type, Overflow, Attribute, StopAsyncIteration };

struct PyError {
    ErrorKind kind = ErrorKind::Runtime;
    std::string message;
    PyError(ErrorKind k, std::string m) : kind(k), message(std::move(m)) {}
    // NOLINTNEXTLINE: errors become RuntimeError
    PyError(const Error& e) : message(e.link_closed_message()) {}
};

template <class T>
using PyResult = Expected<T, PyError>;

void raise_error(const PyError& error);

// ---------------------------------------------------------------------------
// Compile-time names for the table lines.

template <size_t N>
struct Name {
    char s[N];
    constexpr Name(const char (&text)[N]) {  // NOLINT: implicit from a literal
        for (size_t i = 0; i < N; ++i) s[i] = text[i];
    }
    constexpr std::string_view view() const { return {s, N - 1}; }
    // The part after the last '.', e.g. "talu7_reboot" of "DeviceContext.talu7_reboot".
    constexpr const char* leaf() const {
        size_t start = 0;
        for (size_t i = 0; i + 1 < N; ++i) {
            if (s[i] == '.') start = i + 1;
        }
        return s + start;
    }
};

// ---------------------------------------------------------------------------
// Parameter and result wrappers.

// A parameter that takes `Default` when the caller omits it (None is refused
// unless T is itself optional).
template <class T, auto Default>
struct Defaulted {
    T value;
    operator const T&() const { return value; }  // NOLINT: reads as the value
};

// A parameter that may be None but must be given.
template <class T>
struct Required {
    T value;
    operator const T&() const { return value; }  // NOLINT
};

// A parameter converted after all the others, whatever its place in the
// signature (its conversion errors must not hide those of later parameters).
template <class T>
struct Last {
    T value;
    operator const T&() const { return value; }  // NOLINT
};

// Raw bytes, delivered to Python as `bytes` (a std::vector<uint8_t> is a list).
struct Bytes {
    std::vector<uint8_t> data;
};

// ---------------------------------------------------------------------------
// Receivers: what a body sees of the object it is called on.
//
// A receiver type R provides
//     static std::optional<R> from_self(PyObject* self);   // nullopt: exception set
//     static constexpr bool holds_python;                 // touches Python objects?
// A receiver with holds_python = false (e.g. one that copies a shared_ptr
// out of the Python object) lets synchronous bodies run without the lock and
// may be given to coroutine bodies.

template <class R>
concept Receiver = requires(PyObject* self) {
    { R::from_self(self) } -> std::same_as<std::optional<R>>;
    { R::holds_python } -> std::convertible_to<bool>;
};

// The module object, for module functions that need it.
struct ModuleArg {
    PyObject* module;
    static constexpr bool holds_python = true;
    static std::optional<ModuleArg> from_self(PyObject* self) { return ModuleArg{self}; }
};

// The class being instantiated, for constructors (tp_new).
struct TypeArg {
    PyTypeObject* type;
    static constexpr bool holds_python = true;
    static std::optional<TypeArg> from_self(PyObject* self) {
        return TypeArg{reinterpret_cast<PyTypeObject*>(self)};
    }
};

// The object itself, borrowed, for bodies that read their own instance.
struct SelfArg {
    PyObject* self;
    static constexpr bool holds_python = true;
    static std::optional<SelfArg> from_self(PyObject* self) { return SelfArg{self}; }
};

// ---------------------------------------------------------------------------
// Conversions. Convert<T> provides, as far as T is used that way:
//     static bool from_py(PyObject* obj, T& out);    // false: exception set
//     static PyObject* to_py(const T& value);        // new ref, or nullptr: exception set
//     static std::string param_type();               // stub annotation as a parameter
//     static std::string result_type();              // stub annotation as a result
// Other files specialise it for their classes (enum and data classes).

template <class T>
struct Convert;

// The binding layer's own conversion messages.
inline constexpr std::string_view kOverflowMessage =
    "out of range integral type conversion attempted";
// A str is a sequence of characters, never of values: every list (a parameter,
// a callback's result, a data-class field) refuses it with this text.
inline constexpr std::string_view kStrAsSequenceMessage = "Can't extract `str` to `Vec`";

namespace detail {
// After a failed integer read-out: an integer too wide for the parameter
// reports the binding's own message, whichever width check caught it. Only
// the signed 64-bit parameter (the value an enum is constructed from) keeps
// the interpreter's own overflow error.
template <class T>
bool integer_conversion_failed() {
    constexpr bool own_message = std::is_unsigned_v<T> || sizeof(T) < sizeof(long long);
    if (own_message && PyErr_ExceptionMatches(PyExc_OverflowError)) {
        PyErr_Clear();
        raise(PyExc_OverflowError, kOverflowMessage);
    }
    return false;
}
}  // namespace detail

// Raises TypeError "'{type}' object is not an instance of '{expected}'"
// ("'None' is not an instance of '{expected}'" for None when `none_form`).
void raise_not_instance(PyObject* obj, std::string_view expected, bool none_form = false);
// isinstance(obj, cls); false with that TypeError (or the check's own error) otherwise.
bool require_instance(PyObject* obj, PyObject* cls, std::string_view expected);

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) struct Convert<T> {
    static bool from_py(PyObject* obj, T& out) {
        Ref index = Ref::steal(PyNumber_Index(obj));
        if (!index) return false;
        if constexpr (std::is_unsigned_v<T> && sizeof(T) == sizeof(unsigned long long)) {
            const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
            if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
                return detail::integer_conversion_failed<T>();
            }
            out = static_cast<T>(v);
        } else {
            const long long v = PyLong_AsLongLong(index.get());
            if (v == -1 && PyErr_Occurred() != nullptr)
                return detail::integer_conversion_failed<T>();
            if constexpr (sizeof(T) < sizeof(long long)) {
                if (v < static_cast<long long>(std::numeric_limits<T>::min()) ||
                    v > static_cast<long long>(std::numeric_limits<T>::max())) {
                    raise(PyExc_OverflowError, kOverflowMessage);
                    return false;
                }
            }
            out = static_cast<T>(v);
        }
        return true;
    }
    static PyObject* to_py(T value) {
        if constexpr (std::is_signed_v<T>) return PyLong_FromLongLong(value);
        return PyLong_FromUnsignedLongLong(value);
    }
    static std::string param_type() { return "builtins.int"; }
    static std::string result_type() { return "builtins.int"; }
};

template <class T>
requires std::is_floating_point_v<T>
struct Convert<T> {
    static bool from_py(PyObject* obj, T& out) {
        const double v = PyFloat_AsDouble(obj);
        if (v == -1.0 && PyErr_Occurred() != nullptr) return false;
        out = static_cast<T>(v);  // single precision where the record stores it
        return true;
    }
    static PyObject* to_py(T value) { return PyFloat_FromDouble(static_cast<double>(value)); }
    static std::string param_type() { return "builtins.float"; }
    static std::string result_type() { return "builtins.float"; }
};

template <>
struct Convert<bool> {
    static bool from_py(PyObject* obj, bool& out);
    static PyObject* to_py(bool value) { return PyBool_FromLong(value ? 1 : 0); }
    static std::string param_type() { return "builtins.bool"; }
    static std::string result_type() { return "builtins.bool"; }
};

template <>
struct Convert<std::string> {
    static bool from_py(PyObject* obj, std::string& out);
    static PyObject* to_py(const std::string& value) { return new_str(value); }
    static std::string param_type() { return "builtins.str"; }
    static std::string result_type() { return "builtins.str"; }
};

template <>
struct Convert<Bytes> {
    static bool from_py(PyObject* obj, Bytes& out);
    static PyObject* to_py(const Bytes& value);
    static std::string param_type() { return "builtins.bytes"; }
    static std::string result_type() { return "builtins.bytes"; }
};

// Any object, passed through (the lock stays held for bodies that take one).
template <>
struct Convert<Ref> {
    static bool from_py(PyObject* obj, Ref& out) {
        out = Ref::borrow(obj);
        return true;
    }
    static PyObject* to_py(const Ref& value) {
        PyObject* obj = value ? value.get() : Py_None;
        Py_INCREF(obj);
        return obj;
    }
    static std::string param_type() { return "typing.Any"; }
    static std::string result_type() { return "typing.Any"; }
};

// Any object that a coroutine body may carry to native threads (a user's
// callback, say). It is used there only with the lock taken (with_gil),
// and its last owner releases it by Ref's rule, so it never touches Python
// without the lock.
struct SharedObject {
    std::shared_ptr<const Ref> ref;
    PyObject* get() const { return ref ? ref->get() : nullptr; }
};

template <>
struct Convert<SharedObject> {
    static bool from_py(PyObject* obj, SharedObject& out) {
        out.ref = std::make_shared<const Ref>(Ref::borrow(obj));
        return true;
    }
    static PyObject* to_py(const SharedObject& value) {
        PyObject* obj = value.get() != nullptr ? value.get() : Py_None;
        Py_INCREF(obj);
        return obj;
    }
    static std::string param_type() { return "typing.Any"; }
    static std::string result_type() { return "typing.Any"; }
};

namespace detail {
// Checks that obj is a sequence and not a str; sets the binding error otherwise.
bool check_sequence(PyObject* obj);
// Copies bytes/bytearray into out; false when obj is neither (no error set).
bool copy_byte_buffer(PyObject* obj, std::vector<uint8_t>& out);
}  // namespace detail

template <class T>
struct Convert<std::vector<T>> {
    static bool from_py(PyObject* obj, std::vector<T>& out) {
        if constexpr (std::is_same_v<T, uint8_t>) {
            if (detail::copy_byte_buffer(obj, out)) return true;
        }
        if (!detail::check_sequence(obj)) return false;
        const Py_ssize_t size = PySequence_Size(obj);
        if (size < 0) return false;
        std::vector<T> values;
        // A length no vector can hold is out of memory like any other too
        // large one (reserve would throw length_error, a broken invariant).
        if (static_cast<size_t>(size) > values.max_size()) {
            PyErr_NoMemory();
            return false;
        }
        values.reserve(static_cast<size_t>(size));
        for (Py_ssize_t i = 0; i < size; ++i) {
            Ref item = Ref::steal(PySequence_GetItem(obj, i));
            if (!item) return false;
            T value{};
            if (!Convert<T>::from_py(item.get(), value)) return false;
            values.push_back(std::move(value));
        }
        out = std::move(values);
        return true;
    }
    static PyObject* to_py(const std::vector<T>& values) {
        Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
        if (!list) return nullptr;
        for (size_t i = 0; i < values.size(); ++i) {
            PyObject* item = Convert<T>::to_py(values[i]);
            if (item == nullptr) return nullptr;
            PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals item
        }
        return list.release();
    }
    static std::string param_type() { return "typing.Sequence[" + Convert<T>::param_type() + "]"; }
    static std::string result_type() { return "builtins.list[" + Convert<T>::result_type() + "]"; }
};

template <class T>
struct Convert<std::optional<T>> {
    static bool from_py(PyObject* obj, std::optional<T>& out) {
        if (obj == Py_None) {
            out.reset();
            return true;
        }
        T value{};
        if (!Convert<T>::from_py(obj, value)) return false;
        out = std::move(value);
        return true;
    }
    static PyObject* to_py(const std::optional<T>& value) {
        if (!value) Py_RETURN_NONE;
        return Convert<T>::to_py(*value);
    }
    static std::string param_type() { return "typing.Optional[" + Convert<T>::param_type() + "]"; }
    static std::string result_type() {
        return "typing.Optional[" + Convert<T>::result_type() + "]";
    }
};

// A pair converts to and from a tuple of exactly two items.
namespace detail {
bool unpack_pair(PyObject* obj, PyObject*& first, PyObject*& second);
}
template <class A, class B>
struct Convert<std::pair<A, B>> {
    static bool from_py(PyObject* obj, std::pair<A, B>& out) {
        PyObject* first = nullptr;
        PyObject* second = nullptr;
        if (!detail::unpack_pair(obj, first, second)) return false;
        return Convert<A>::from_py(first, out.first) && Convert<B>::from_py(second, out.second);
    }
    static PyObject* to_py(const std::pair<A, B>& value) {
        Ref first = Ref::steal(Convert<A>::to_py(value.first));
        if (!first) return nullptr;
        Ref second = Ref::steal(Convert<B>::to_py(value.second));
        if (!second) return nullptr;
        return PyTuple_Pack(2, first.get(), second.get());
    }
    static std::string param_type() {
        return "tuple[" + Convert<A>::param_type() + ", " + Convert<B>::param_type() + "]";
    }
    static std::string result_type() {
        return "tuple[" + Convert<A>::result_type() + ", " + Convert<B>::result_type() + "]";
    }
};

// ---------------------------------------------------------------------------
// Parameter traits: optional-ness, the value of an omitted parameter, the
// stub default, and whether a type touches Python objects.

template <class T>
struct ParamTraits {
    using Stored = T;
    static constexpr bool optional = false;
    static bool from_py(PyObject* obj, T& out) { return Convert<T>::from_py(obj, out); }
    static std::string annotation() { return Convert<T>::param_type(); }
};

template <class T>
struct ParamTraits<std::optional<T>> {
    static constexpr bool optional = true;
    static std::optional<T> missing() { return std::nullopt; }
    static std::string default_text() { return "None"; }
    static bool from_py(PyObject* obj, std::optional<T>& out) {
        return Convert<std::optional<T>>::from_py(obj, out);
    }
    static std::string annotation() { return Convert<std::optional<T>>::param_type(); }
};

std::string default_literal(bool value);
std::string default_literal(long long value);
std::string default_literal(unsigned long long value);
std::string default_literal(double value);

template <class T, auto Default>
struct ParamTraits<Defaulted<T, Default>> {
    static constexpr bool optional = true;
    static Defaulted<T, Default> missing() { return {T(Default)}; }
    static std::string default_text() {
        using D = decltype(Default);
        if constexpr (std::is_same_v<D, bool>) {
            return default_literal(Default);
        } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
            return default_literal(static_cast<long long>(Default));
        } else if constexpr (std::is_integral_v<D>) {
            return default_literal(static_cast<unsigned long long>(Default));
        } else if constexpr (std::is_floating_point_v<D>) {
            return default_literal(static_cast<double>(Default));
        } else {
            return "...";  // enum values and other objects
        }
    }
    static bool from_py(PyObject* obj, Defaulted<T, Default>& out) {
        return Convert<T>::from_py(obj, out.value);
    }
    static std::string annotation() { return Convert<T>::param_type(); }
};

template <class T>
struct ParamTraits<Required<T>> {
    static constexpr bool optional = false;
    static bool from_py(PyObject* obj, Required<T>& out) {
        return Convert<T>::from_py(obj, out.value);
    }
    static std::string annotation() { return Convert<T>::param_type(); }
};

template <class T>
struct ParamTraits<Last<T>> : ParamTraits<T> {
    static_assert(!ParamTraits<T>::optional, "a parameter converted last is a required one");
    static bool from_py(PyObject* obj, Last<T>& out) {
        return ParamTraits<T>::from_py(obj, out.value);
    }
};

template <class T>
struct ConvertsLast : std::false_type {};
template <class T>
struct ConvertsLast<Last<T>> : std::true_type {};

template <class T>
struct TouchesPython : std::false_type {};
template <>
struct TouchesPython<Ref> : std::true_type {};
template <class T>
struct TouchesPython<std::optional<T>> : TouchesPython<T> {};
template <class T>
struct TouchesPython<std::vector<T>> : TouchesPython<T> {};
template <class T, auto D>
struct TouchesPython<Defaulted<T, D>> : TouchesPython<T> {};
template <class T>
struct TouchesPython<Required<T>> : TouchesPython<T> {};
template <class T>
struct TouchesPython<Last<T>> : TouchesPython<T> {};
template <Receiver R>
struct TouchesPython<R> : std::bool_constant<R::holds_python> {};

// ---------------------------------------------------------------------------
// Entry scaffolding shared by every entry shape.

namespace detail {

// Counts the entry as holding the lock, drains deferred releases, runs `fn`
// and turns an escaping C++ exception into the panic exception.
void raise_panic(const char* what);
void raise_no_memory();

// Counts the calling thread as inside a wrapped call while it lives.
class WrappedCall {
  public:
    WrappedCall() { ++t_wrapped_calls; }
    ~WrappedCall() { --t_wrapped_calls; }
    WrappedCall(const WrappedCall&) = delete;
    WrappedCall& operator=(const WrappedCall&) = delete;
};

// Not noexcept: a thread that the interpreter ends during shutdown is
// unwound through here (abi::__forced_unwind) and must be let through. An
// interrupt kept meanwhile (keep_interrupt) is raised in place of whatever
// the call ends with, its result or its error.
template <class F>
T7_CATCHES_FORCED_UNWIND auto guarded(F&& fn, decltype(fn()) failure) -> decltype(fn()) {
    GilHeldScope held;
    WrappedCall wrapped;
    drain_deferred_releases();
    auto result = failure;
    try {
        result = fn();
    } catch (const abi::__forced_unwind&) {
        throw;
    } catch (const std::bad_alloc&) {
        // Out of memory (a sequence claiming more items than memory holds,
        // say) is the caller's MemoryError, not a broken invariant.
        raise_no_memory();
    } catch (const RuntimeUnusable& e) {
        raise(PyExc_RuntimeError, e.what());
    } catch (const std::exception& e) {
        raise_panic(e.what());
    } catch (...) {
        raise_panic("unknown error");
    }
    if (!t_interrupt_kept && (!g_interrupt_waits || !take_waiting_interrupt())) [[likely]]
        return result;
    if constexpr (std::is_same_v<decltype(result), PyObject*>) Py_XDECREF(result);
    PyErr_Clear();
    raise_kept_interrupt();
    return failure;
}

struct CallableInfo {
    std::string_view qualname;  // "init_logging" or "DeviceContext.talu7_reboot"
    const char* const* params;
    size_t count;
    size_t required;
};

// Matches args and kwargs to the parameters; slots[i] receives a borrowed
// reference or nullptr for a parameter not given. Raises the binding errors.
bool bind_arguments(const CallableInfo& info, PyObject* args, PyObject* kwargs, PyObject** slots);

// After a failed conversion of parameter `name`: an exception whose type is
// exactly TypeError becomes "argument '{name}': {message}" (cause kept);
// anything else stays as it is.
void name_argument_error(const char* name);

template <class T>
struct IsAwaitable : std::false_type {};
template <class T, class E>
struct IsAwaitable<asio::awaitable<T, E>> : std::true_type {
    using value_type = T;
    static constexpr bool checked = false;
};
// A body that checks its arguments at the call and only then gives the coroutine.
template <class T, class E, class Err>
struct IsAwaitable<Expected<asio::awaitable<T, E>, Err>> : std::true_type {
    using value_type = T;
    static constexpr bool checked = true;
};

template <class F>
struct FnTraits;
template <class R, class... A>
struct FnTraits<R (*)(A...)> {
    using result = R;
    using args = std::tuple<A...>;
};
template <class R, class... A>
struct FnTraits<R (*)(A...) noexcept> : FnTraits<R (*)(A...)> {};

// Splits a body's parameters into the receiver (or void) and the Python parameters.
template <class Args>
struct SplitArgs {
    using receiver = void;
    using params = Args;
};
template <class First, class... Rest>
requires Receiver<std::decay_t<First>>
struct SplitArgs<std::tuple<First, Rest...>> {
    using receiver = std::decay_t<First>;
    using params = std::tuple<Rest...>;
};

// How a body's result reads: value type and error type.
template <class R>
struct ResultTraits {
    using value = R;
    static constexpr bool fallible = false;
};
template <class T, class E>
struct ResultTraits<Expected<T, E>> {
    using value = T;
    static constexpr bool fallible = true;
};

template <class T>
std::string result_annotation() {
    if constexpr (std::is_void_v<T>) {
        return "None";
    } else {
        return Convert<T>::result_type();
    }
}

// Converts a body's result: a new reference, or nullptr with an exception set.
// A value-less success is None for synchronous calls and () when awaited.
template <class R>
PyObject* result_to_python(R&& result, bool awaited) {
    using Traits = ResultTraits<std::decay_t<R>>;
    using V = typename Traits::value;
    if constexpr (Traits::fallible) {
        if (!result.ok()) {
            raise_error(PyError(std::forward<R>(result).error()));
            return nullptr;
        }
    }
    if constexpr (std::is_void_v<V>) {
        if (awaited) return PyTuple_New(0);
        Py_RETURN_NONE;
    } else if constexpr (Traits::fallible) {
        return Convert<V>::to_py(*result);
    } else {
        return Convert<V>::to_py(result);
    }
}

template <class R>
asio::awaitable<CompletionPtr> complete_with(asio::awaitable<R> body) {
    if constexpr (std::is_void_v<R>) {
        co_await std::move(body);
        co_return make_completion([]() -> PyObject* { return PyTuple_New(0); });
    } else {
        R result = co_await std::move(body);
        co_return make_completion([result = std::move(result)]() mutable -> PyObject* {
            return result_to_python(std::move(result), /*awaited=*/true);
        });
    }
}

// The default a parameter shows in the doc's text signature
// ("name(a, b=...)\n--\n\n..."), if the doc has one and gives it one.
std::optional<std::string> text_signature_default(const char* doc, std::string_view param);

// Stub text of one parameter list: "a: builtins.int, b: typing.Optional[builtins.str] = None".
// Defaults follow the doc's text signature where it gives one, so that the
// stub and the runtime signature agree.
template <class Params, size_t... I>
std::string stub_params(const char* const* names, const char* doc, std::index_sequence<I...>) {
    std::string out;
    [[maybe_unused]] auto one = [&](size_t i, std::string annotation, std::string default_text) {
        if (!out.empty()) out += ", ";
        out += names[i];
        out += ": ";
        out += annotation;
        if (!default_text.empty()) {
            if (auto shown = text_signature_default(doc, names[i])) default_text = *shown;
            out += " = " + default_text;
        }
    };
    (
        [&] {
            using P = std::decay_t<std::tuple_element_t<I, Params>>;
            std::string dflt;
            if constexpr (ParamTraits<P>::optional) dflt = ParamTraits<P>::default_text();
            one(I, ParamTraits<P>::annotation(), dflt);
        }(),
        ...);
    return out;
}

// NaN in the float arguments of a device method. Encoded for a register it
// would go out as 0 (a position of 0 degrees, a gain of 0), so such a call is
// refused before anything runs. The check is a scan of the values: cheap
// enough for the servo methods.
template <class P>
bool nan_free(const P& /*not a float*/) {
    return true;
}
inline bool nan_free(float value) {
    return !std::isnan(value);
}
inline bool nan_free(const std::vector<float>& values) {
    bool free = true;
    for (float v : values) free &= !std::isnan(v);  // no branch per value
    return free;
}
inline bool nan_free(const std::vector<std::vector<float>>& rows) {
    for (const auto& row : rows) {
        if (!nan_free(row)) return false;
    }
    return true;
}

// What the refusal says of where the value sits: the call's joint (its
// joint_id or motor_id) or finger (finger_index or finger_id), if it names one.
struct NanSite {
    std::string_view qualname;
    std::optional<uint64_t> joint;
    std::optional<uint64_t> finger;
    // Takes what a parameter tells of the site: its name and, if integral, its value.
    template <class P>
    void note(std::string_view name, const P& value) {
        if constexpr (std::is_integral_v<P> && !std::is_same_v<P, bool>) {
            if (name == "joint_id" || name == "motor_id") joint = static_cast<uint64_t>(value);
            if (name == "finger_index" || name == "finger_id")
                finger = static_cast<uint64_t>(value);
        }
    }
};

// Raise ValueError "Joint {j} {name} is NaN" (list entries as
// "{name}[{i}]", rows as "{name}[{r}][{c}]"; without "Joint {j} " when the
// value belongs to no one joint) for the first NaN of the argument; false
// when it holds none.
bool raise_nan(const NanSite& site, const char* name, float value);
bool raise_nan(const NanSite& site, const char* name, const std::vector<float>& values);
bool raise_nan(const NanSite& site, const char* name, const std::vector<std::vector<float>>& rows);
template <class P>
bool raise_nan(const NanSite& /*site*/, const char* /*name*/, const P& /*not a float*/) {
    return false;
}

// Receivers whose methods refuse NaN arguments (the device context's) say so.
template <class R>
concept RefusesNaN = requires {
    requires R::kRefusesNaN;
};

}  // namespace detail

// How a callable is bound: a module function, an instance method, a static
// method of a class, or a class's constructor.
enum class CallableKind { Function, Method, StaticMethod, Constructor };

// Where the awaitable body of a module function takes its first steps (see
// FirstSteps): on a worker unless its file declares, by a specialisation
// next to the body, that its first steps never block. A receiver says the
// same for the methods it receives (its kFirstSteps).
template <auto Body>
inline constexpr FirstSteps kBodyFirstSteps = FirstSteps::OnWorker;

// Whether a synchronous body that touches no Python object gives up the
// interpreter lock while it runs.
enum class LockUse { Release, Keep };

// How many times synchronous bodies called on this thread gave up the
// interpreter lock; tests tell by it that a body keeps the lock.
inline uint64_t& sync_lock_releases() {
    thread_local uint64_t count = 0;
    return count;
}

// One generated callable: the interpreter entries and the stub text.
template <LockUse Use, auto Body, Name Qual, Name... Params>
struct CallableWith {
    using Fn = detail::FnTraits<decltype(Body)>;
    using Split = detail::SplitArgs<typename Fn::args>;
    using Recv = typename Split::receiver;
    using PyParams = typename Split::params;
    using R = typename Fn::result;
    static constexpr size_t kCount = std::tuple_size_v<PyParams>;
    static constexpr bool kAwaitable = detail::IsAwaitable<R>::value;
    static_assert(sizeof...(Params) == kCount,
                  "the table line must name every Python parameter of the body");

    static constexpr const char* kNames[kCount + 1] = {Params.s..., nullptr};

    template <size_t... I>
    static constexpr size_t count_required(std::index_sequence<I...>) {
        size_t required = 0;
        [[maybe_unused]] bool seen_optional = false;
        (
            [&] {
                using P = std::decay_t<std::tuple_element_t<I, PyParams>>;
                if (ParamTraits<P>::optional) {
                    seen_optional = true;
                } else if (!seen_optional) {
                    ++required;
                }
            }(),
            ...);
        return required;
    }
    static constexpr size_t kRequired = count_required(std::make_index_sequence<kCount>{});

    template <size_t... I>
    static constexpr bool optional_params_trail(std::index_sequence<I...>) {
        return ((I < kRequired ||
                 ParamTraits<std::decay_t<std::tuple_element_t<I, PyParams>>>::optional) &&
                ...);
    }
    static_assert(optional_params_trail(std::make_index_sequence<kCount>{}),
                  "required parameters must come before optional ones");

    template <size_t... I>
    static constexpr bool touches_python(std::index_sequence<I...>) {
        bool any = (TouchesPython<std::decay_t<std::tuple_element_t<I, PyParams>>>::value || ...);
        if constexpr (!std::is_void_v<Recv>) any = any || Recv::holds_python;
        return any;
    }
    static constexpr bool kTouchesPython =
        touches_python(std::make_index_sequence<kCount>{}) ||
        std::is_same_v<typename detail::ResultTraits<R>::value, Ref>;

    template <size_t... I>
    static constexpr bool params_by_value(std::index_sequence<I...>) {
        return ((!std::is_reference_v<std::tuple_element_t<I, PyParams>> &&
                 !std::is_pointer_v<std::tuple_element_t<I, PyParams>>)&&...);
    }
    static_assert(!kAwaitable || params_by_value(std::make_index_sequence<kCount>{}),
                  "coroutine bodies take their parameters by value (they outlive the call)");
    static_assert(!kAwaitable || !kTouchesPython,
                  "coroutine bodies run on native threads: no Python objects in their parameters");
    static_assert(Use == LockUse::Release || !kAwaitable,
                  "only a synchronous body can keep the interpreter lock");
    static constexpr bool kKeepsLock = kTouchesPython || Use == LockUse::Keep;

    static constexpr detail::CallableInfo kInfo{Qual.view(), kNames, kCount, kRequired};

    static constexpr bool kRefusesNaN = [] {
        if constexpr (std::is_void_v<Recv>) {
            return false;
        } else {
            return detail::RefusesNaN<Recv>;
        }
    }();

    // A receiver, or a module function's body, may let its awaitable bodies
    // start on the caller's thread.
    static constexpr FirstSteps kFirstSteps = [] {
        if constexpr (requires { Recv::kFirstSteps; }) {
            return Recv::kFirstSteps;
        } else {
            return kBodyFirstSteps<Body>;
        }
    }();

    // Binds, converts and runs the body for a call with arguments.
    static PyObject* invoke(PyObject* self, PyObject* args, PyObject* kwargs) {
        std::array<PyObject*, kCount + 1> slots{};
        if (!detail::bind_arguments(kInfo, args, kwargs, slots.data())) return nullptr;
        return invoke_with(self, slots.data(), std::make_index_sequence<kCount>{});
    }

    template <size_t I>
    static bool convert_one(PyObject* const* slots,
                            std::optional<std::decay_t<std::tuple_element_t<I, PyParams>>>& out) {
        using P = std::decay_t<std::tuple_element_t<I, PyParams>>;
        if (slots[I] == nullptr) {
            if constexpr (ParamTraits<P>::optional) {
                out.emplace(ParamTraits<P>::missing());
                return true;
            } else {
                return false;  // unreachable: binding reported the missing argument
            }
        }
        P value{};
        if (!ParamTraits<P>::from_py(slots[I], value)) {
            detail::name_argument_error(kNames[I]);
            return false;
        }
        out.emplace(std::move(value));
        return true;
    }

    template <size_t... I>
    static PyObject* invoke_with(PyObject* self, [[maybe_unused]] PyObject* const* slots,
                                 std::index_sequence<I...>) {
        std::tuple<std::optional<std::decay_t<std::tuple_element_t<I, PyParams>>>...> values;
        // In signature order, but Last<T> parameters after all the others.
        auto convert_pass = [&]([[maybe_unused]] bool last) {
            return ((ConvertsLast<std::decay_t<std::tuple_element_t<I, PyParams>>>::value != last ||
                     convert_one<I>(slots, std::get<I>(values))) &&
                    ...);
        };
        if (!convert_pass(false) || !convert_pass(true)) return nullptr;
        if constexpr (kRefusesNaN) {
            if (!(detail::nan_free(*std::get<I>(values)) && ...)) {
                detail::NanSite site{Qual.view(), std::nullopt, std::nullopt};
                (site.note(kNames[I], *std::get<I>(values)), ...);
                [[maybe_unused]] const bool raised =
                    (detail::raise_nan(site, kNames[I], *std::get<I>(values)) || ...);
                return nullptr;
            }
        }
        if constexpr (std::is_void_v<Recv>) {
            return run(
                [&]() -> decltype(auto) { return Body(std::move(*std::get<I>(values))...); });
        } else {
            std::optional<Recv> receiver = Recv::from_self(self);
            if (!receiver) return nullptr;
            return run([&]() -> decltype(auto) {
                return Body(std::move(*receiver), std::move(*std::get<I>(values))...);
            });
        }
    }

    template <class F>
    static PyObject* run(F&& call_body) {
        if constexpr (kAwaitable) {
            using V = typename detail::IsAwaitable<R>::value_type;
            if constexpr (detail::IsAwaitable<R>::checked) {
                R started = call_body();
                if (!started.ok()) {
                    raise_error(PyError(std::move(started).error()));
                    return nullptr;
                }
                return start_awaitable(detail::complete_with<V>(std::move(*started)), kFirstSteps);
            } else {
                return start_awaitable(detail::complete_with<V>(call_body()), kFirstSteps);
            }
        } else if constexpr (std::is_void_v<R>) {
            if constexpr (kKeepsLock) {
                call_body();
            } else {
                ++sync_lock_releases();
                allow_threads(call_body);
            }
            Py_RETURN_NONE;
        } else if constexpr (kKeepsLock) {
            return detail::result_to_python(call_body(), /*awaited=*/false);
        } else {
            ++sync_lock_releases();
            R result = allow_threads(call_body);
            return detail::result_to_python(std::move(result), /*awaited=*/false);
        }
    }

    static PyObject* call_args(PyObject* self, PyObject* args, PyObject* kwargs) {
        return detail::guarded([&] { return invoke(self, args, kwargs); }, nullptr);
    }
    static PyObject* call_noargs(PyObject* self, PyObject* /*unused*/) {
        return detail::guarded([&] { return invoke(self, nullptr, nullptr); }, nullptr);
    }
    static PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
        return detail::guarded(
            [&] { return invoke(reinterpret_cast<PyObject*>(type), args, kwargs); }, nullptr);
    }

    static PyMethodDef method_def(CallableKind kind, const char* doc) {
        int flags = kCount == 0 ? METH_NOARGS : (METH_VARARGS | METH_KEYWORDS);
        if (kind == CallableKind::Function || kind == CallableKind::StaticMethod) {
            flags |= METH_STATIC;
        }
        PyCFunction entry =
            kCount == 0 ? reinterpret_cast<PyCFunction>(+call_noargs)
                        : reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(+call_args));
        return PyMethodDef{Qual.leaf(), entry, flags, doc};
    }

    // "(self, a: builtins.int) -> typing.Awaitable[builtins.int]" for the stub.
    static std::string stub_signature(CallableKind kind, const char* doc) {
        std::string params =
            detail::stub_params<PyParams>(kNames, doc, std::make_index_sequence<kCount>{});
        std::string head = kind == CallableKind::Method        ? "self"
                           : kind == CallableKind::Constructor ? "cls"
                                                               : "";
        if (!head.empty() && !params.empty()) head += ", ";
        std::string result;
        if constexpr (kAwaitable) {
            using V =
                typename detail::ResultTraits<typename detail::IsAwaitable<R>::value_type>::value;
            if constexpr (std::is_void_v<V>) {
                result = "typing.Awaitable[tuple[()]]";
            } else {
                result = "typing.Awaitable[" + detail::result_annotation<V>() + "]";
            }
        } else {
            result = detail::result_annotation<typename detail::ResultTraits<R>::value>();
        }
        return "(" + head + params + ") -> " + result;
    }
};

template <auto Body, Name Qual, Name... Params>
using Callable = CallableWith<LockUse::Release, Body, Qual, Params...>;

// A unary slot (tp_repr, nb_int, am_aiter, am_anext, ...) from a body that
// takes only its receiver; a coroutine body makes the slot return a future.
template <auto Body, Name Qual>
PyObject* unary_entry(PyObject* self) {
    return Callable<Body, Qual>::call_noargs(self, nullptr);
}

// A generated callable with its stub: what a table line produces.
struct CallableDef {
    PyMethodDef def;
    CallableKind kind;
    // "(self, a: builtins.int = 1) -> T"; defaults as the doc's text signature shows them.
    std::string (*stub_signature)(CallableKind, const char* doc);
};

template <LockUse Use, auto Body, Name Qual, Name... Params>
CallableDef function_with(const char* doc) {
    using C = CallableWith<Use, Body, Qual, Params...>;
    return {C::method_def(CallableKind::Function, doc), CallableKind::Function, &C::stub_signature};
}

template <auto Body, Name Qual, Name... Params>
CallableDef function(const char* doc) {
    return function_with<LockUse::Release, Body, Qual, Params...>(doc);
}

// A function whose synchronous body never waits: it keeps the interpreter lock.
template <auto Body, Name Qual, Name... Params>
CallableDef instant_function(const char* doc) {
    return function_with<LockUse::Keep, Body, Qual, Params...>(doc);
}

template <LockUse Use, auto Body, Name Qual, Name... Params>
CallableDef method_with(const char* doc) {
    using C = CallableWith<Use, Body, Qual, Params...>;
    return {C::method_def(CallableKind::Method, doc), CallableKind::Method, &C::stub_signature};
}

template <auto Body, Name Qual, Name... Params>
CallableDef method(const char* doc) {
    return method_with<LockUse::Release, Body, Qual, Params...>(doc);
}

// A method whose synchronous body never waits: it keeps the interpreter lock.
template <auto Body, Name Qual, Name... Params>
CallableDef instant_method(const char* doc) {
    return method_with<LockUse::Keep, Body, Qual, Params...>(doc);
}

template <auto Body, Name Qual, Name... Params>
CallableDef static_method(const char* doc) {
    using C = Callable<Body, Qual, Params...>;
    return {C::method_def(CallableKind::StaticMethod, doc), CallableKind::StaticMethod,
            &C::stub_signature};
}

// A class's construction slot (tp_new); Qual is "ClassName.__new__" and the
// body's receiver is TypeArg. The CallableDef carries the stub of __new__.
template <auto Body, Name Qual, Name... Params>
newfunc constructor_slot() {
    return &Callable<Body, Qual, Params...>::construct;
}
template <auto Body, Name Qual, Name... Params>
CallableDef constructor_stub() {
    using C = Callable<Body, Qual, Params...>;
    return {PyMethodDef{"__new__", nullptr, 0, nullptr}, CallableKind::Constructor,
            &C::stub_signature};
}

// ---------------------------------------------------------------------------
// Properties: getter(self) and setter(self, value) bodies. The lock stays
// held (they read and write the object's own record).

template <auto Getter>
struct GetterEntry {
    using Fn = detail::FnTraits<decltype(Getter)>;
    using Recv = std::decay_t<std::tuple_element_t<0, typename Fn::args>>;
    static PyObject* get(PyObject* self, void* /*closure*/) {
        return detail::guarded(
            [&]() -> PyObject* {
                std::optional<Recv> receiver = Recv::from_self(self);
                if (!receiver) return nullptr;
                return detail::result_to_python(Getter(std::move(*receiver)), false);
            },
            nullptr);
    }
    static std::string annotation() {
        return detail::result_annotation<
            typename detail::ResultTraits<typename Fn::result>::value>();
    }
};

// Deleting a property: AttributeError "property has no deleter".
void raise_no_deleter();

template <auto Setter, Name Prop>
struct SetterEntry {
    using Fn = detail::FnTraits<decltype(Setter)>;
    using Recv = std::decay_t<std::tuple_element_t<0, typename Fn::args>>;
    using Value = std::decay_t<std::tuple_element_t<1, typename Fn::args>>;
    static int set(PyObject* self, PyObject* value, void* /*closure*/) {
        return detail::guarded(
            [&]() -> int {
                if (value == nullptr) {
                    raise_no_deleter();
                    return -1;
                }
                Value converted{};
                if (!ParamTraits<Value>::from_py(value, converted)) {
                    detail::name_argument_error(Prop.s);
                    return -1;
                }
                std::optional<Recv> receiver = Recv::from_self(self);
                if (!receiver) return -1;
                PyObject* none = detail::result_to_python(
                    Setter(std::move(*receiver), std::move(converted)), false);
                if (none == nullptr) return -1;
                Py_DECREF(none);
                return 0;
            },
            -1);
    }
};

// A read-only property (assignment raises the interpreter's AttributeError).
template <auto Getter, Name Prop>
PyGetSetDef getter(const char* doc) {
    return PyGetSetDef{Prop.s, &GetterEntry<Getter>::get, nullptr, const_cast<char*>(doc), nullptr};
}
// A read-write property; `Param` names the value in the setter's argument errors.
template <auto Getter, auto Setter, Name Prop, Name Param = Prop>
PyGetSetDef getset(const char* doc) {
    return PyGetSetDef{Prop.s, &GetterEntry<Getter>::get, &SetterEntry<Setter, Param>::set,
                       const_cast<char*>(doc), nullptr};
}
// The stub annotation of a property's value.
template <auto Getter>
std::string property_annotation() {
    return GetterEntry<Getter>::annotation();
}

// ---------------------------------------------------------------------------
// Other slot shapes (comparison, hash) are written by hand around
// `guarded_slot`, which gives them the same entry rules.

template <class F>
auto guarded_slot(F&& fn, decltype(fn()) failure) -> decltype(fn()) {
    return detail::guarded(std::forward<F>(fn), failure);
}

// A hash slot result: -1 is reserved for failure, so a computed -1 becomes -2.
inline Py_hash_t hash_result(Py_hash_t h) {
    return h == -1 ? -2 : h;
}

}  // namespace talu7::py
