// Helpers shared by the module's hand-built classes.
#pragma once

#include <string>
#include <string_view>

#include "python/py_object.hpp"

namespace talu7::py {

// Every class of the module reports this as its __module__; built as
// "dn_talu7_sdk.main_mod.Name", a class gets that module and its bare name.
inline constexpr std::string_view kClassModule = "dn_talu7_sdk.main_mod";

std::string qualified_class_name(std::string_view class_name);

// The construction slot of classes that Python code cannot instantiate:
// raises TypeError "cannot create '{module}.{name}' instances". (A heap type
// without a construction slot would silently inherit object.__new__.)
PyObject* refuse_instantiation(PyTypeObject* type, PyObject* args, PyObject* kwargs);

// A new instance of one of the module's heap types, from the type's own
// allocation slot; nullptr with the error set when memory runs out.
PyObject* alloc_instance(PyTypeObject* type);
// Frees an instance whose native part was already destroyed, through the
// type's own slot, and drops the reference every instance of a heap type
// holds to its class.
void free_instance(PyObject* self);

}  // namespace talu7::py
