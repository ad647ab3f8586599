#include "python/enums_py.hpp"

#include <array>
#include <string>
#include <vector>

#include "python/class_util.hpp"
#include "python/py_mod.hpp"
#include "python/stubs.hpp"

namespace talu7::py {
namespace {

uint16_t stored(PyObject* self) {
    return cell<uint16_t>(self);
}

PyObject* new_enum_object(PyTypeObject* type, uint16_t value) {
    return alloc_cell(type, value);
}

// One built class: its object and its shared variant objects in declaration
// order. Both live until the process ends.
struct EnumClass {
    PyObject* type = nullptr;
    std::vector<PyObject*> variants;
};

size_t table_index(const EnumTable& table) {
    const auto tables = all_enum_tables();
    for (size_t i = 0; i < tables.size(); ++i) {
        if (tables[i] == &table) return i;
    }
    return tables.size();
}

std::vector<EnumClass>& built_classes() {
    static std::vector<EnumClass> classes(all_enum_tables().size());
    return classes;
}

// LogLevel is only read by init_logging: no construction, hash or int_value.
// (Decided by type: sanitizer builds refuse to compare the addresses of two
// tables in a constant expression.)
template <class E>
constexpr bool kConstructible = !std::is_same_v<E, LogLevel>;

// The slots of one class; the enum is a template argument so that every slot
// knows its class without a lookup.
template <class E>
struct EnumSlots {
    static const EnumTable& table() { return enum_table<E>(); }

    static PyObject* repr(PyObject* self) {
        return guarded_slot([&]() -> PyObject* { return new_str(table().text(stored(self))); },
                            nullptr);
    }

    static PyObject* to_int(PyObject* self) {
        return guarded_slot([&]() -> PyObject* { return PyLong_FromLong(stored(self)); }, nullptr);
    }

    static PyObject* int_value(PyObject* self, void* /*closure*/) { return to_int(self); }

    static Py_hash_t hash(PyObject* self) {
        return guarded_slot(
            [&]() -> Py_hash_t { return static_cast<Py_hash_t>(table().hash(stored(self))); }, -1);
    }

    // An integer within the storage width, else nullopt (the conversion error is dropped).
    static std::optional<uint16_t> storable_int(PyObject* obj) {
        uint16_t value = 0;
        bool fits = false;
        if (table().wide) {
            fits = Convert<uint16_t>::from_py(obj, value);
        } else {
            uint8_t narrow = 0;
            fits = Convert<uint8_t>::from_py(obj, narrow);
            value = narrow;
        }
        if (!fits) {
            PyErr_Clear();
            return std::nullopt;
        }
        return value;
    }

    // == and != against objects of the class or integers within the storage
    // width; anything else is NotImplemented, so Python falls back to identity
    // for ==/!= and raises TypeError for ordering.
    static PyObject* richcompare(PyObject* self, PyObject* other, int op) {
        return guarded_slot(
            [&]() -> PyObject* {
                if (op != Py_EQ && op != Py_NE) {
                    const bool ordering = op == Py_LT || op == Py_LE || op == Py_GT || op == Py_GE;
                    if (!ordering && kConstructible<E>) {
                        raise(PyExc_ValueError, "invalid comparison operator");
                        return nullptr;
                    }
                    Py_RETURN_NOTIMPLEMENTED;
                }
                std::optional<uint16_t> rhs = enum_value_of(other, table());
                if (!rhs) rhs = storable_int(other);
                if (!rhs) Py_RETURN_NOTIMPLEMENTED;
                return PyBool_FromLong((*rhs == stored(self)) == (op == Py_EQ) ? 1 : 0);
            },
            nullptr);
    }

    // C(value): keeps the low 8 (16) bits of any 64-bit integer and takes the
    // default variant when they name none. A new object, equal to the shared one.
    static Ref construct(TypeArg type, int64_t value) {
        return Ref::steal(new_enum_object(type.type, table().from_integer(value)));
    }
};

// Builds the class object of E with `new_slot` as its construction slot
// (none: the class refuses instantiation).
template <class E>
PyObject* build_class(newfunc new_slot) {
    using S = EnumSlots<E>;
    const EnumTable& table = enum_table<E>();
    constexpr bool full = kConstructible<E>;
    // The interpreter keeps pointers to the name and the property table, so
    // everything the type description points to lives as long as the process.
    static const std::string qualified_name = qualified_class_name(table.class_name);
    static const std::string doc =
        full ? std::string(table.class_name) + "(value)\n--\n\n" : std::string();
    static PyGetSetDef getset[] = {
        {"int_value", &S::int_value, nullptr,
         const_cast<char*>("Get the integer value of the enum"), nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    static std::vector<PyType_Slot> slots = [&] {
        std::vector<PyType_Slot> v{
            {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_cell<uint16_t>)},
            {Py_tp_doc, const_cast<char*>(doc.c_str())},
            {Py_tp_repr, reinterpret_cast<void*>(&S::repr)},
            {Py_tp_richcompare, reinterpret_cast<void*>(&S::richcompare)},
            {Py_nb_int, reinterpret_cast<void*>(&S::to_int)},
        };
        if (full) {
            v.push_back({Py_tp_hash, reinterpret_cast<void*>(&S::hash)});
            v.push_back({Py_tp_getset, getset});
        } else {
            // Comparison without hashing: objects are unhashable.
            v.push_back({Py_tp_hash, reinterpret_cast<void*>(&PyObject_HashNotImplemented)});
        }
        v.push_back({Py_tp_new, reinterpret_cast<void*>(
                                    new_slot != nullptr ? new_slot : &refuse_instantiation)});
        v.push_back({0, nullptr});
        return v;
    }();
    static PyType_Spec type_def{qualified_name.c_str(), static_cast<int>(sizeof(PyCell<uint16_t>)),
                                0, Py_TPFLAGS_DEFAULT, slots.data()};
    return PyType_FromSpec(&type_def);
}

template <class E, Name Qual>
PyObject* build_enum() {
    if constexpr (kConstructible<E>) {
        return build_class<E>(constructor_slot<&EnumSlots<E>::construct, Qual, "value">());
    } else {
        return build_class<E>(nullptr);
    }
}

// The stub of one class: its variants as class attributes and its slots.
template <class E, Name Qual>
std::string enum_stub() {
    const EnumTable& table = enum_table<E>();
    constexpr bool full = kConstructible<E>;
    const std::string name(table.class_name);
    static const std::string doc = full ? name + "(value)\n--\n\n" : std::string();
    ClassStub stub{};
    stub.name = table.class_name.data();  // a literal: NUL-terminated
    stub.doc = doc.c_str();
    for (const EnumVariant& v : table.variants) {
        stub.attributes.push_back(std::string(v.name) + ": typing.ClassVar[" + name + "]");
    }
    stub.extra = {
        "def __int__(self) -> builtins.int: ...",
        "def __eq__(self, other: builtins.object) -> builtins.bool: ...",
        "def __ne__(self, other: builtins.object) -> builtins.bool: ...",
    };
    if constexpr (full) {
        stub.constructor = constructor_stub<&EnumSlots<E>::construct, Qual, "value">();
        stub.extra.push_back("def __hash__(self) -> builtins.int: ...");
        stub.properties.push_back(PropertyStub{"int_value",
                                               [] { return std::string("builtins.int"); }, false,
                                               "Get the integer value of the enum"});
    } else {
        stub.extra.push_back("__hash__: typing.ClassVar[None]  # type: ignore[assignment]");
    }
    return class_stub(stub);
}

// One builder per table, in the order of all_enum_tables().
#define T7_ENUM_BUILDER(Enum) &build_enum<Enum, #Enum ".__new__">,
const std::array kBuilders{T7_ALL_ENUMS(T7_ENUM_BUILDER)};
#undef T7_ENUM_BUILDER

template <class E>
PyObject* class_of() {
    return enum_class(enum_table<E>());
}

}  // namespace

PyObject* enum_class(const EnumTable& table) {
    const size_t index = table_index(table);
    EnumClass& cls = built_classes().at(index);
    if (cls.type != nullptr) return cls.type;

    Ref type = Ref::steal(kBuilders.at(index)());
    if (!type) return nullptr;
    std::vector<PyObject*> variants;
    for (const EnumVariant& v : table.variants) {
        Ref obj = Ref::steal(new_enum_object(reinterpret_cast<PyTypeObject*>(type.get()), v.value));
        if (!obj) return nullptr;
        const std::string name(v.name);
        if (PyObject_SetAttrString(type.get(), name.c_str(), obj.get()) != 0) return nullptr;
        variants.push_back(obj.release());
    }
    cls.variants = std::move(variants);
    cls.type = type.release();
    return cls.type;
}

PyObject* enum_variant(const EnumTable& table, uint16_t value) {
    if (enum_class(table) == nullptr) return nullptr;
    const EnumClass& cls = built_classes()[table_index(table)];
    const EnumVariant* variant = table.find(value);
    if (variant == nullptr) variant = table.find(table.default_value());
    PyObject* obj = cls.variants.at(static_cast<size_t>(variant - table.variants.data()));
    Py_INCREF(obj);
    return obj;
}

std::optional<uint16_t> enum_value_of(PyObject* obj, const EnumTable& table) {
    PyObject* type = built_classes().at(table_index(table)).type;
    if (type == nullptr) return std::nullopt;  // no object of the class exists yet
    if (PyType_IsSubtype(Py_TYPE(obj), reinterpret_cast<PyTypeObject*>(type)) == 0) {
        return std::nullopt;
    }
    return stored(obj);
}

void enum_entries(EntrySink& sink) {
    // The 21 classes Python sees; the others are built only if a body hands
    // out one of their variants.
#define T7_ENUM_ENTRY(Enum)                                                               \
    if (table_index(k##Enum##Table) < kExposedEnumCount) {                                \
        sink.add(ClassEntry{#Enum, &class_of<Enum>, &enum_stub<Enum, #Enum ".__new__">}); \
    }
    T7_ALL_ENUMS(T7_ENUM_ENTRY)
#undef T7_ENUM_ENTRY
}

}  // namespace talu7::py
