/*
 * Turns Python callables into the native transport callbacks. A setter puts the callable in a
 * process-wide slot and installs a native host function that shares ownership of it, so a call
 * already running keeps its callable when another is installed. When the transport calls the host
 * function, it enters Python through in_python, builds the argument tuple, calls the callable and
 * converts what comes back. Python exceptions leave here as error text in the Result and do not
 * stay pending on the thread.
 */
#include "python/callback.hpp"

#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "callback/callback_rs.hpp"
#include "python/binding.hpp"
#include "python/py_mod.hpp"

namespace talu7::py {

namespace {

// The callable shared between the setter and the host functions that are
// running; the last owner releases it (deferred if it has no lock).
using SharedCallable = std::shared_ptr<const Ref>;

constexpr const char* kShutdownMessage = "the Python interpreter is shutting down";

// Runs a host function's Python part with the lock taken; fails once the
// interpreter is shutting down.
template <class F>
auto in_python(F fn) -> decltype(fn()) {
    // Two results are nested here: the outer one is empty when with_gil could not run fn, and the
    // inner one is fn's own success or failure. Only the outer failure is replaced by the shutdown
    // message; an error from the callable passes through unchanged.
    auto result = with_gil(std::move(fn));
    if (!result) return fail(kShutdownMessage);
    return std::move(*result);
}

// Consumes the reference to args, whether the call succeeds or raises. A null args means that
// building the tuple failed with an exception set, so callers can pass the result of Py_BuildValue
// straight in without checking it.
Result<Ref> call_with(PyObject* callable, PyObject* args) {
    if (args == nullptr) return fail(fetch_exception_text());
    Ref result = Ref::steal(PyObject_CallObject(callable, args));
    Py_DECREF(args);
    if (!result) return fail(fetch_exception_text());
    return result;
}

// Converts a callable's result with the binding layer's rules.
template <class T>
Result<T> convert_result(const Ref& result) {
    // When from_py refuses the object, the exception it left is fetched as the error text and the
    // partly filled value is dropped.
    T value{};
    if (!Convert<T>::from_py(result.get(), value)) return fail(fetch_exception_text());
    return value;
}

// Returns a new reference, or nullptr with an exception set. The span is copied into a vector
// first because the converter is chosen by that type.
PyObject* int_list(std::span<const uint16_t> values) {
    return Convert<std::vector<uint16_t>>::to_py(
        std::vector<uint16_t>(values.begin(), values.end()));
}

HostWriteFn modbus_write_host(SharedCallable callable) {
    return [callable](uint8_t slave_id, uint16_t address,
                      std::span<const uint16_t> values) -> Result<void> {
        return in_python([&]() -> Result<void> {
            // Owned inside the lambda, so the list is released while the lock is still held. The
            // "O" in the format below takes a reference of its own for the tuple, which leaves
            // this one to be dropped here.
            Ref list = Ref::steal(int_list(values));
            if (!list) return fail(fetch_exception_text());
            auto result =
                call_with(callable->get(), Py_BuildValue("(iiO)", slave_id, address, list.get()));
            if (!result) return fail(std::move(result).error());
            return ok();  // whatever the callable returned is ignored
        });
    };
}

// Serves both register reads, which differ only in the slot they are installed in. For slave 1,
// address 1000 and count 2 the callable gets (1, 1000, 2), and a returned [5, 6] becomes the
// vector {5, 6}.
HostReadFn modbus_read_host(SharedCallable callable) {
    return [callable](uint8_t slave_id, uint16_t address,
                      uint16_t count) -> Result<std::vector<uint16_t>> {
        return in_python([&]() -> Result<std::vector<uint16_t>> {
            auto result = call_python_register_callback(callable->get(), slave_id, address, count);
            if (!result) return fail(std::move(result).error());
            return convert_result<std::vector<uint16_t>>(*result);
        });
    };
}

CanTxHandler can_tx_host(SharedCallable callable) {
    return [callable](uint8_t slave_id, uint32_t can_id,
                      std::span<const uint8_t> data) -> Result<void> {
        return in_python([&]() -> Result<void> {
            // The bytes object is a copy, so the callable may keep it after the span's memory is
            // gone. An empty span gives b''.
            Ref payload = Ref::steal(PyBytes_FromStringAndSize(
                reinterpret_cast<const char*>(data.data()), static_cast<Py_ssize_t>(data.size())));
            if (!payload) return fail(fetch_exception_text());
            // "k" reads an unsigned long from the variadic arguments, hence the cast from
            // uint32_t, whose width may differ. An id with the top bit set, such as 0x80000001,
            // therefore reaches Python as the positive 2147483649.
            auto result = call_with(
                callable->get(), Py_BuildValue("(ikO)", slave_id,
                                               static_cast<unsigned long>(can_id), payload.get()));
            if (!result) return fail(std::move(result).error());
            return ok();
        });
    };
}

// The third argument is handed on as received. An exception from the callable and a result that is
// no valid frame both come back as an error.
CanRxHandler can_rx_host(SharedCallable callable) {
    return
        [callable](uint8_t slave_id, uint32_t expected_can_id, uint32_t third) -> Result<CanFrame> {
            return in_python([&]() -> Result<CanFrame> {
                auto result = call_with(
                    callable->get(),
                    Py_BuildValue("(ikk)", slave_id, static_cast<unsigned long>(expected_can_id),
                                  static_cast<unsigned long>(third)));
                if (!result) return fail(std::move(result).error());
                return convert_result<CanFrame>(*result);
            });
        };
}

// The callable each setter installed last; replaced under the lock so that
// the previous one is released with the lock held.
struct Installed {
    SharedCallable can_tx, can_rx, write, read_input, read_holding;
};
Installed& installed() {
    // Allocated once and never destroyed: a static object's destructor would drop Python
    // references at process exit, when the interpreter may already be gone.
    static Installed* instance = new Installed();
    return *instance;
}

// A setter: the callable replaces the one installed last, and a host function
// calling it (made by MakeHost) goes into the native slot (through SetHost).
// The previous callable is released here, with the lock held, unless a
// running call still uses it.
template <SharedCallable Installed::*Current, auto MakeHost, auto SetHost>
void set_callback(Ref func) {
    auto callable = std::make_shared<const Ref>(std::move(func));
    // The old callable is held in a local until the function returns, so replacing the old host
    // function in SetHost cannot drop its last reference there. Any Python code that its release
    // runs already finds the new callable installed.
    SharedCallable previous = std::exchange(installed().*Current, callable);
    SetHost(MakeHost(std::move(callable)));
}

}  // namespace

Result<Ref> call_python_register_callback(PyObject* callable, uint8_t slave_id, uint16_t address,
                                          uint16_t count) {
    return call_with(callable, Py_BuildValue("(iii)", slave_id, address, count));
}

// Only an exception counts as failure: a callable that returns None yields a Ref to None, and the
// caller decides what the value means.
Result<Ref> call_python_slave_state_callback(PyObject* callable, uint8_t a, uint8_t b) {
    return call_with(callable, Py_BuildValue("(ii)", a, b));
}

void callback_entries(EntrySink& sink) {
    sink.add(function<set_callback<&Installed::can_tx, can_tx_host, set_host_can_tx>,
                      "set_can_tx_callback", "func">(
        "set_can_tx_callback(func)\n--\n\n"
        "Set the CAN FD transmit callable, called as func(slave_id, can_id, data: bytes)."));
    sink.add(function<set_callback<&Installed::can_rx, can_rx_host, set_host_can_rx>,
                      "set_can_rx_callback", "func">(
        "set_can_rx_callback(func)\n--\n\n"
        "Set the CAN FD receive callable, called as func(slave_id, expected_can_id, 1);\n"
        "it returns a tuple (can_id, data), or (0, b'') after a timeout of its own.\n"
        "It may return the next frame off the bus: a frame of another hand (its CAN id's\n"
        "slave id, bits 16-23, not expected_can_id's) is passed over and func called\n"
        "again, while 300 ms from the first call last."));
    sink.add(
        function<set_callback<&Installed::read_input, modbus_read_host, set_host_modbus_read_input>,
                 "set_modbus_read_input_callback", "func">(
            "set_modbus_read_input_callback(func)\n--\n\n"
            "Set the input-register read callable, called as func(slave_id, address, count);\n"
            "it returns a sequence of register values."));
    sink.add(function<
             set_callback<&Installed::read_holding, modbus_read_host, set_host_modbus_read_holding>,
             "set_modbus_read_holding_callback", "func">(
        "set_modbus_read_holding_callback(func)\n--\n\n"
        "Set the holding-register read callable, called as func(slave_id, address, count);\n"
        "it returns a sequence of register values."));
    sink.add(function<set_callback<&Installed::write, modbus_write_host, set_host_modbus_write>,
                      "set_modbus_write_callback", "func">(
        "set_modbus_write_callback(func)\n--\n\n"
        "Set the register write callable, called as func(slave_id, address, values: list)."));
}

}  // namespace talu7::py
