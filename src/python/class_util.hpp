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

}  // namespace talu7::py
