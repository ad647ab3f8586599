/*
 * Builds the qualified names of the module's classes and provides the constructor slot that
 * refuses to create instances from Python.
 */
#include "python/class_util.hpp"

#include "python/binding.hpp"

namespace talu7::py {

std::string qualified_class_name(std::string_view class_name) {
    std::string name(kClassModule);
    name += '.';
    name += class_name;
    return name;
}

PyObject* refuse_instantiation(PyTypeObject* type, PyObject* /*args*/, PyObject* /*kwargs*/) {
    return guarded_slot(
        [&]() -> PyObject* {
            auto* cls = reinterpret_cast<PyObject*>(type);
            // Both names are read from the type being constructed, so a subclass that inherits
            // this slot is reported under its own name. A failed lookup leaves its own exception
            // to propagate.
            Ref module = Ref::steal(PyObject_GetAttrString(cls, "__module__"));
            if (!module) return nullptr;
            Ref name = Ref::steal(PyObject_GetAttrString(cls, "__name__"));
            if (!name) return nullptr;
            raise(PyExc_TypeError, "cannot create '" + display(module.get()) + "." +
                                       display(name.get()) + "' instances");
            return nullptr;
        },
        nullptr);
}

}  // namespace talu7::py
