/*
 * Moves values between Python objects and C++ through the CPython API, and turns failures into
 * pending Python exceptions. bind_arguments lines up a call's positional and keyword arguments
 * with parameter slots, the converters turn single objects into C++ values, and
 * name_argument_error rewrites a conversion's TypeError so that it names the argument. Further
 * helpers find NaN entries and the joint they belong to, and handle the text of parameter
 * defaults. The functions that inspect Python objects must run with the GIL held. The one state
 * kept between calls is the cached Sequence class in check_sequence.
 */
#include "python/binding.hpp"

#include <fmt/format.h>

#include <cmath>

#include "orvik/api/talu7_motor.hpp"
#include "orvik/hand_layout.hpp"

namespace talu7::py {

// The type starts as RuntimeError, so a kind that matches no case still raises a valid exception.
void raise_error(const PyError& error) {
    PyObject* type = PyExc_RuntimeError;
    switch (error.kind) {
        case ErrorKind::Runtime:
            type = PyExc_RuntimeError;
            break;
        case ErrorKind::Value:
            type = PyExc_ValueError;
            break;
        case ErrorKind::Type:
            type = PyExc_TypeError;
            break;
        case ErrorKind::Overflow:
            type = PyExc_OverflowError;
            break;
        case ErrorKind::Attribute:
            type = PyExc_AttributeError;
            break;
        case ErrorKind::StopAsyncIteration:
            type = PyExc_StopAsyncIteration;
            break;
    }
    raise(type, error.message);
}

// The special wording for None is used only when the caller sets none_form; otherwise None is
// reported through its type name like other objects.
void raise_not_instance(PyObject* obj, std::string_view expected, bool none_form) {
    if (none_form && obj == Py_None) {
        raise(PyExc_TypeError, fmt::format("'None' is not an instance of '{}'", expected));
        return;
    }
    raise(PyExc_TypeError,
          fmt::format("'{}' object is not an instance of '{}'", type_name(obj), expected));
}

// PyObject_IsInstance returns -1 with its own exception set. That exception is left pending, and
// the caller sees false just as for a plain mismatch.
bool require_instance(PyObject* obj, PyObject* cls, std::string_view expected) {
    const int is_instance = PyObject_IsInstance(obj, cls);
    if (is_instance == 0) raise_not_instance(obj, expected);
    return is_instance == 1;
}

void raise_no_deleter() {
    raise(PyExc_AttributeError, "property has no deleter");
}

bool Convert<bool>::from_py(PyObject* obj, bool& out) {
    // True and False are singletons, so comparing identity is enough. An int such as 1 does not
    // match here and ends in the TypeError below.
    if (obj == Py_True || obj == Py_False) {
        out = obj == Py_True;
        return true;
    }
    // numpy's boolean scalar is not a bool subclass; it converts through __bool__.
    Ref type = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(obj)));
    Ref module = Ref::steal(PyObject_GetAttrString(type.get(), "__module__"));
    // A failed __module__ lookup only means that this is no numpy scalar. Its exception has to go
    // before more API calls are made and the TypeError is raised.
    PyErr_Clear();
    if (module && PyUnicode_Check(module.get()) &&
        PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0) {
        const std::string name = type_name(obj);
        // numpy releases differ in the name of this scalar type, so both spellings are accepted.
        if (name == "bool_" || name == "bool") {
            const int truth = PyObject_IsTrue(obj);
            // __bool__ itself raised; its exception stays pending.
            if (truth < 0) return false;
            out = truth == 1;
            return true;
        }
    }
    raise_not_instance(obj, "bool");
    return false;
}

bool Convert<std::string>::from_py(PyObject* obj, std::string& out) {
    if (!PyUnicode_Check(obj)) {
        raise_not_instance(obj, "str");
        return false;
    }
    auto text = utf8(obj);
    if (!text) return false;
    out = std::move(*text);
    return true;
}

// Input follows the same rules as a vector of uint8_t. The separate type matters on the way out,
// where to_py builds a bytes object.
bool Convert<Bytes>::from_py(PyObject* obj, Bytes& out) {
    return Convert<std::vector<uint8_t>>::from_py(obj, out.data);
}

PyObject* Convert<Bytes>::to_py(const Bytes& value) {
    // Python copies the data into the new object, so value may be destroyed afterwards.
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(value.data.data()),
                                     static_cast<Py_ssize_t>(value.data.size()));
}

namespace detail {

bool check_sequence(PyObject* obj) {
    // A str passes PySequence_Check, so it must be turned away first, or text would be taken for a
    // sequence of characters.
    if (PyUnicode_Check(obj)) {
        raise(PyExc_TypeError, kStrAsSequenceMessage);
        return false;
    }
    if (PySequence_Check(obj)) return true;
    // Classes registered with collections.abc.Sequence count too.
    static PyObject* sequence_abc = nullptr;
    // The class is looked up on first need. If the import or the lookup fails, the pointer stays
    // null and the next call tries again.
    if (sequence_abc == nullptr) {
        Ref abc = Ref::steal(PyImport_ImportModule("collections.abc"));
        if (!abc) return false;
        sequence_abc = PyObject_GetAttrString(abc.get(), "Sequence");  // kept for the process
        if (sequence_abc == nullptr) return false;
    }
    return require_instance(obj, sequence_abc, "Sequence");
}

// A false result has two meanings: an object that is neither bytes nor bytearray gives false with
// no exception set here, while a failed read of a bytes object leaves one pending.
bool copy_byte_buffer(PyObject* obj, std::vector<uint8_t>& out) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_Check(obj)) {
        if (PyBytes_AsStringAndSize(obj, &data, &size) < 0) return false;
    } else if (PyByteArray_Check(obj)) {
        data = PyByteArray_AsString(obj);
        size = PyByteArray_Size(obj);
    } else {
        return false;
    }
    // The copy replaces the old contents of out and does not depend on the Python object's buffer,
    // which a bytearray may later resize.
    out.assign(reinterpret_cast<const uint8_t*>(data),
               reinterpret_cast<const uint8_t*>(data) + size);
    return true;
}

// Both results are borrowed references, valid only while the tuple holds them. A non-tuple gives
// TypeError, a tuple of the wrong length ValueError.
bool unpack_pair(PyObject* obj, PyObject*& first, PyObject*& second) {
    if (!PyTuple_Check(obj)) {
        raise_not_instance(obj, "tuple");
        return false;
    }
    const Py_ssize_t size = PyTuple_Size(obj);
    if (size != 2) {
        raise(PyExc_ValueError,
              fmt::format("expected tuple of length 2, but got tuple of length {}", size));
        return false;
    }
    first = PyTuple_GetItem(obj, 0);
    second = PyTuple_GetItem(obj, 1);
    return first != nullptr && second != nullptr;
}

void raise_no_memory() {
    if (PyErr_Occurred() != nullptr) PyErr_Clear();
    PyErr_NoMemory();
}

void raise_panic(const char* what) {
    // A failure while failing (e.g. out of memory) leaves whatever is set.
    if (PyErr_Occurred() != nullptr) PyErr_Clear();
    raise(panic_exception_type(), what);
}

namespace {

std::string quoted_list(const std::vector<const char*>& names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        // Two names give 'a' and 'b'; three give 'a', 'b', and 'c'.
        if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += fmt::format("'{}'", names[i]);
    }
    return out;
}

}  // namespace

// The caller passes info.count slots, all null, because null marks a parameter as not given. On
// success an omitted optional parameter is still null, and filled slots hold borrowed references.
// On failure some slots may already be filled.
bool bind_arguments(const CallableInfo& info, PyObject* args, PyObject* kwargs, PyObject** slots) {
    const Py_ssize_t given = args == nullptr ? 0 : PyTuple_Size(args);
    if (given < 0) return false;
    const auto positional = static_cast<size_t>(given);
    if (positional > info.count) {
        const char* verb = positional == 1 ? "was" : "were";
        // With one required parameter out of three and four values given, the message reads "takes
        // from 1 to 3 positional arguments but 4 were given".
        if (info.required < info.count) {
            raise(PyExc_TypeError,
                  fmt::format("{}() takes from {} to {} positional arguments but {} {} given",
                              info.qualname, info.required, info.count, positional, verb));
        } else {
            raise(PyExc_TypeError, fmt::format("{}() takes {} positional arguments but {} {} given",
                                               info.qualname, info.count, positional, verb));
        }
        return false;
    }
    for (size_t i = 0; i < positional; ++i) {
        slots[i] = PyTuple_GetItem(args, static_cast<Py_ssize_t>(i));
    }
    if (kwargs != nullptr && PyDict_Size(kwargs) > 0) {
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            if (!PyUnicode_Check(key)) {
                raise(PyExc_TypeError, "keywords must be strings");
                return false;
            }
            auto name = utf8(key);
            if (!name) return false;
            // info.count lies outside the valid indices and so stands for "no such parameter" if
            // the search finds nothing.
            size_t index = info.count;
            for (size_t i = 0; i < info.count; ++i) {
                if (*name == info.params[i]) index = i;
            }
            if (index == info.count) {
                raise(PyExc_TypeError, fmt::format("{}() got an unexpected keyword argument '{}'",
                                                   info.qualname, *name));
                return false;
            }
            // A filled slot means that the same parameter was already given, for instance by
            // position.
            if (slots[index] != nullptr) {
                raise(PyExc_TypeError, fmt::format("{}() got multiple values for argument '{}'",
                                                   info.qualname, *name));
                return false;
            }
            slots[index] = value;
        }
    }
    // Required parameters are the first info.required entries. All the missing ones are collected
    // so that a single message names them together.
    std::vector<const char*> missing;
    for (size_t i = 0; i < info.required; ++i) {
        if (slots[i] == nullptr) missing.push_back(info.params[i]);
    }
    if (!missing.empty()) {
        raise(
            PyExc_TypeError,
            fmt::format("{}() missing {} required positional {}: {}", info.qualname, missing.size(),
                        missing.size() == 1 ? "argument" : "arguments", quoted_list(missing)));
        return false;
    }
    return true;
}

// Acts only on a pending TypeError; other exceptions, such as ValueError, pass through unchanged.
void name_argument_error(const char* name) {
    if (PyErr_Occurred() == nullptr || !PyErr_ExceptionMatches(PyExc_TypeError)) return;
    Ref error = fetch_exception();
    if (!error) return;
    if (reinterpret_cast<PyObject*>(Py_TYPE(error.get())) != PyExc_TypeError) {
        // A subclass of TypeError stays as it is.
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
        return;
    }
    // The "N" format hands the new string's reference to the call, so it needs no release here.
    Ref renamed = Ref::steal(PyObject_CallFunction(
        PyExc_TypeError, "N",
        new_str(fmt::format("argument '{}': {}", name, display(error.get())))));
    if (!renamed) return;
    if (PyObject* cause = PyException_GetCause(error.get())) {
        PyException_SetCause(renamed.get(), cause);  // steals the new reference
    }
    PyErr_SetObject(PyExc_TypeError, renamed.get());
}

}  // namespace detail

namespace detail {

namespace {

// The joint of entry `index` of a list argument: the call's own joint when it
// names one (a joint's series of positions), else by the list's layout: the
// joints of the call's finger or of the thumb, or of the hand, one entry each
// (five for the flat MIT parameter lists).
std::optional<uint64_t> joint_of_entry(const NanSite& site, std::string_view name, size_t index) {
    // With flat MIT lists the division groups entries by joint: at five values each, entry 12
    // gives k = 2.
    if (site.joint) return site.joint;
    const bool flat_mit =
        name == "params" && site.qualname.find("mit_control") != std::string_view::npos;
    const uint64_t k = index / (flat_mit ? size_t{kMitValuesPerJoint} : size_t{1});
    if (site.finger) {
        // Finger numbers start at 1. The range is checked before the cast to uint16_t, so a number
        // outside it yields no joint.
        if (*site.finger < 1 || *site.finger > kFingerCount || k >= kJointsPerFinger)
            return std::nullopt;
        return finger_first_joint(static_cast<uint16_t>(*site.finger)) + k;
    }
    if (site.qualname.find("thumb") != std::string_view::npos) {
        if (k >= kThumbJointCount) return std::nullopt;
        return kThumbFirstJoint + k;
    }
    if (k >= static_cast<uint64_t>(kJointCount)) return std::nullopt;
    return k;
}

void raise_nan_at(std::optional<uint64_t> joint, const std::string& what) {
    raise(PyExc_ValueError,
          joint ? fmt::format("Joint {} {} is NaN", *joint, what) : fmt::format("{} is NaN", what));
}

}  // namespace

// True means that a ValueError is now pending and the caller must stop. Infinity is not caught.
bool raise_nan(const NanSite& site, const char* name, float value) {
    if (!std::isnan(value)) return false;
    raise_nan_at(site.joint, name);
    return true;
}

// Only the first NaN is reported.
bool raise_nan(const NanSite& site, const char* name, const std::vector<float>& values) {
    for (size_t i = 0; i < values.size(); ++i) {
        if (!std::isnan(values[i])) continue;
        raise_nan_at(joint_of_entry(site, name, i), fmt::format("{}[{}]", name, i));
        return true;
    }
    return false;
}

bool raise_nan(const NanSite& site, const char* name, const std::vector<std::vector<float>>& rows) {
    for (size_t r = 0; r < rows.size(); ++r) {
        for (size_t c = 0; c < rows[r].size(); ++c) {
            // The empty name passed below keeps joint_of_entry from dividing the column as it
            // would for a flat "params" list.
            if (!std::isnan(rows[r][c])) continue;
            // A row is one sample of the joints, column c of joint c.
            raise_nan_at(joint_of_entry(site, "", c), fmt::format("{}[{}][{}]", name, r, c));
            return true;
        }
    }
    return false;
}

// Reads the signature that CPython expects at the head of a docstring, closed by ")\n--\n\n". For
// "f(a, b=(1, 2))" and param b the result is "(1, 2)", since the inner comma sits at depth 1. An
// unknown parameter and one without a default both give nullopt.
std::optional<std::string> text_signature_default(const char* doc, std::string_view param) {
    if (doc == nullptr) return std::nullopt;
    const std::string_view text(doc);
    const size_t end = text.find(")\n--\n\n");
    const size_t open = text.find('(');
    if (end == std::string_view::npos || open == std::string_view::npos || open > end) {
        return std::nullopt;
    }
    // Parameters are separated by top-level commas.
    std::string_view params = text.substr(open + 1, end - open - 1);
    int depth = 0;
    size_t start = 0;
    for (size_t i = 0; i <= params.size(); ++i) {
        // A comma is assumed past the end so that the last parameter is handled like the others.
        const char c = i < params.size() ? params[i] : ',';
        if (c == '(' || c == '[' || c == '{') ++depth;
        if (c == ')' || c == ']' || c == '}') --depth;
        if (c != ',' || depth != 0) continue;
        std::string_view item = params.substr(start, i - start);
        start = i + 1;
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        // Splitting at the first '=' keeps any later one inside the default's text.
        const size_t eq = item.find('=');
        if (eq != std::string_view::npos && item.substr(0, eq) == param) {
            return std::string(item.substr(eq + 1));
        }
    }
    return std::nullopt;
}

}  // namespace detail

std::string default_literal(bool value) {
    return value ? "True" : "False";
}
std::string default_literal(long long value) {
    return std::to_string(value);
}
std::string default_literal(unsigned long long value) {
    return std::to_string(value);
}
std::string default_literal(double value) {
    // Python has no literal for NaN or infinity, so a placeholder is given.
    if (std::isnan(value) || std::isinf(value)) return "...";
    std::string text = fmt::format("{}", value);  // shortest round-trip form
    // Text such as "1" would read as an int, so it becomes "1.0"; "1e+20" is already a float
    // literal.
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

}  // namespace talu7::py
