// Type-stub text for the module's callables and classes, generated from the
// same table lines that register them, so stub and module cannot drift.
// `tools/gen_stubs.py` writes the module's full stub (dn_talu7_sdk/main_mod.pyi).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "python/binding.hpp"

namespace talu7::py {

// A property as the stub shows it.
struct PropertyStub {
    const char* name;
    std::string (*annotation)();  // e.g. &property_annotation<getter_body>
    bool writable;
    const char* doc;
};

// A property's interpreter entry and its stub line, made from one table line.
struct PropertyDef {
    PyGetSetDef def;
    PropertyStub stub;
};

template <auto Getter, Name N>
PropertyDef read_only_property(const char* doc) {
    return {getter<Getter, N>(doc), {N.s, &property_annotation<Getter>, false, doc}};
}

// `Param` names the value in the setter's argument errors.
template <auto Getter, auto Setter, Name N, Name Param = N>
PropertyDef read_write_property(const char* doc) {
    return {getset<Getter, Setter, N, Param>(doc), {N.s, &property_annotation<Getter>, true, doc}};
}

// Everything the stub of one class shows.
struct ClassStub {
    const char* name;
    const char* doc;                         // class doc in the text-signature convention
    std::optional<CallableDef> constructor;  // from constructor_stub<...>()
    std::vector<CallableDef> methods;
    std::vector<PropertyStub> properties;
    std::vector<std::string>
        attributes;  // extra lines, e.g. "Baud1Mbps: typing.ClassVar[Baudrate]"
    std::vector<std::string>
        extra;  // extra members, verbatim (e.g. "def __int__(self) -> builtins.int: ...")
    // Classes built without Py_TPFLAGS_BASETYPE cannot be subclassed; the stub says so.
    bool final = true;
};

// The documentation proper of a doc string: the text after a leading
// "name(...)\n--\n\n" signature block, or the whole text without one.
std::string doc_body(const char* doc);

// "def name(...) -> T: ..." (with its docstring), indented by `indent` spaces.
std::string function_stub(const CallableDef& callable, int indent = 0);
std::string class_stub(const ClassStub& stub);

}  // namespace talu7::py
