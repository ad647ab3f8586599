// The Python half of the transport callback slots: the five set_*_callback
// module functions store the user's callable and install a host function in
// the native slot (callback/callback_rs.hpp). The host function runs on the
// register operation's worker thread: it takes the interpreter lock, calls
// the callable, converts what it returns and releases the lock.
#pragma once

#include <cstdint>

#include "python/py_object.hpp"
#include "utils/error.hpp"

namespace talu7::py {

// Call a Python object with small integers, the lock held. The error carries
// the Python exception as "TypeName: message".
Result<Ref> call_python_register_callback(PyObject* callable, uint8_t slave_id, uint16_t address,
                                          uint16_t count);
Result<Ref> call_python_slave_state_callback(PyObject* callable, uint8_t a, uint8_t b);

}  // namespace talu7::py
