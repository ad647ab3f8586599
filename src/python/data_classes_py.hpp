// The module's data classes in Python: each instance owns one native record
// (orvik/structs.hpp) and shows its fields as properties. Bodies return and
// take the records themselves; Convert<R> makes the Python objects.
#pragma once

#include <string_view>
#include <type_traits>

#include "orvik/structs.hpp"
#include "python/binding.hpp"

namespace talu7::py {

// clang-format off
#define T7_DATA_RECORDS(X) \
    X(SerialPortCfg) X(DeviceInfo) X(Talu7MotorStatusData) X(Talu7TouchData) X(FingertipPose) \
    X(Talu7SystemStatus) X(CollisionProtectionConfig) X(DetectedDevice) X(ZqwlDeviceInfo)
// clang-format on

template <class R>
struct RecordName {
    static constexpr std::string_view value{};
};
#define T7_RECORD_NAME(R)                             \
    template <>                                       \
    struct RecordName<R> {                            \
        static constexpr std::string_view value = #R; \
    };
T7_DATA_RECORDS(T7_RECORD_NAME)
#undef T7_RECORD_NAME

template <class R>
concept DataRecord = !RecordName<R>::value.empty();

// The class object of a record (borrowed, lives as long as the process),
// created on first use; nullptr with the exception set.
template <DataRecord R>
PyObject* record_class();

// A new Python object of the record's class holding a copy of `value`.
template <DataRecord R>
PyObject* new_record_object(const R& value);

// The record held by `obj` when it is an object of the class, else nullptr
// (no exception set).
template <DataRecord R>
const R* record_of(PyObject* obj);

template <DataRecord R>
struct Convert<R> {
    static bool from_py(PyObject* obj, R& out) {
        if (record_class<R>() == nullptr) return false;
        const R* record = record_of<R>(obj);
        if (record == nullptr) {
            raise_not_instance(obj, RecordName<R>::value, /*none_form=*/true);
            return false;
        }
        out = *record;
        return true;
    }
    static PyObject* to_py(const R& value) { return new_record_object(value); }
    static std::string param_type() { return std::string(RecordName<R>::value); }
    static std::string result_type() { return param_type(); }
};

}  // namespace talu7::py
