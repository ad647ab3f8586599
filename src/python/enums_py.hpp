// The module's enum classes in Python. Each class is built once, on first
// use, with one shared object per variant as its class attributes; every
// enum a native body yields is delivered as that shared object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "proto/orvik/enums.hpp"
#include "python/binding.hpp"

namespace talu7::py {

// The class object of an enum (a borrowed reference that lives as long as the
// process), or nullptr with the exception set.
PyObject* enum_class(const EnumTable& table);

// A new reference to the shared object of the variant holding `value` (the
// default variant when the value names none), or nullptr with the exception set.
PyObject* enum_variant(const EnumTable& table, uint16_t value);

// The stored value when `obj` is an object of the table's class. nullopt
// otherwise, with no exception set.
std::optional<uint16_t> enum_value_of(PyObject* obj, const EnumTable& table);

// Enums convert from objects of their own class only (an int is refused) and
// to their shared variant objects.
template <class E>
requires std::is_enum_v<E> && requires {
    EnumTraits<E>::table();
}
struct Convert<E> {
    static bool from_py(PyObject* obj, E& out) {
        const EnumTable& table = enum_table<E>();
        if (enum_class(table) == nullptr) return false;
        const std::optional<uint16_t> value = enum_value_of(obj, table);
        if (!value) {
            raise_not_instance(obj, table.class_name, /*none_form=*/true);
            return false;
        }
        out = static_cast<E>(*value);
        return true;
    }
    static PyObject* to_py(E value) { return enum_variant(enum_table<E>(), enum_value(value)); }
    static std::string param_type() { return std::string(enum_table<E>().class_name); }
    static std::string result_type() { return param_type(); }
};

}  // namespace talu7::py
