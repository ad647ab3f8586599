/*
 * Turns native records into Python classes and moves record values in and out of their instances.
 * A table of properties, methods and an optional constructor describes each class; the same table
 * feeds both the type object given to the interpreter and the text of the class's type stub, so
 * the two agree. The type object is built on the first request and kept in a static slot per
 * record, which wrapping a value and recognising an object both read. An object can be recognised
 * only after its class has been requested once, since the lookup never builds the class. The
 * macros at the end instantiate the public templates for the header's record list and register an
 * entry for each.
 */
#include "python/data_classes_py.hpp"

#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvik/text_forms.hpp"
#include "python/class_util.hpp"
#include "python/enums_py.hpp"
#include "python/py_mod.hpp"
#include "python/stubs.hpp"

namespace talu7::py {
namespace {

// No type check happens here: `self` must already be known to be an object of R's class, either
// because the interpreter dispatched on it or because record_of tested it. The reference points
// into the Python object and is good only while that object lives.
template <class R>
R& record(PyObject* self) {
    return cell<R>(self);
}

// What methods and properties see of the object they are called on. The
// interpreter checks the object's class before calling them.
template <class R>
struct RecordSelf {
    // Borrowed from the Python object the method was called on; a body must not keep it beyond the
    // call.
    R* rec;
    static constexpr bool holds_python = true;
    static std::optional<RecordSelf> from_self(PyObject* self) {
        return RecordSelf{&record<R>(self)};
    }
};

// Field access by member pointer: one template serves every plain field.
template <auto Member>
struct FieldOf;
// Matching the member pointer's own type yields both parts, so a table line names only the member:
// `&FingertipPose::x` gives Record = FingertipPose and Type = the declared type of `x`.
template <class R, class T, T R::*M>
struct FieldOf<M> {
    using Record = R;
    using Type = T;
};

// Returns the field by value, so what Python receives is made from a copy. Changing a list read
// from `positions`, for instance, leaves the record as it was.
template <auto Member>
typename FieldOf<Member>::Type get_field(RecordSelf<typename FieldOf<Member>::Record> self) {
    return self.rec->*Member;
}

// The new value arrives already converted to the field's type, so a value that fails to convert
// never reaches the record. The assignment itself cannot be refused and the result is always ok().
template <auto Member>
Result<void> set_field(RecordSelf<typename FieldOf<Member>::Record> self,
                       typename FieldOf<Member>::Type value) {
    self.rec->*Member = std::move(value);
    return ok();
}

// Shared by the `description` property and the `desc()` method, which therefore give the same text
// for a record.
template <class R>
std::string desc_of(RecordSelf<R> self) {
    return desc(*self.rec);
}

// Exposes a member without a setter, so assigning to it from Python raises AttributeError. The
// member pointer is a template argument, which gives each field its own getter function and needs
// no per-property data at run time.
template <auto Member, Name N>
PropertyDef field(const char* doc = nullptr) {
    return read_only_property<&get_field<Member>, N>(doc);
}

template <class R>
PropertyDef description() {
    return read_only_property<&desc_of<R>, "description">(nullptr);
}

// The text before `--` is a signature in CPython's own form: the interpreter splits it off into
// `__text_signature__` and leaves `__doc__` with what follows, here nothing. `$self` marks the
// bound receiver.
template <class R>
CallableDef desc_method() {
    return method<&desc_of<R>, "desc">("desc($self)\n--\n\n");
}

// Everything one class is made of. Built once; the interpreter keeps
// pointers into the arrays, so the definitions live as long as the process.
struct ClassDef {
    // Both texts must be string literals or live as long: the view and the pointer are stored
    // without a copy, and class_stub_of relies on the name ending in NUL.
    ClassDef(std::string_view class_name, const char* class_doc)
        : name(class_name), doc(class_doc) {}

    std::string_view name;
    const char* doc;
    // The members down to `repr` are the description that class_def fills in; build_class derives
    // the ones after them and does not change these.
    std::vector<PropertyDef> props;
    std::vector<CallableDef> methods;
    newfunc new_slot = nullptr;  // none: the class refuses instantiation
    // Used for the stub text only; the interpreter calls `new_slot`. set_constructor sets the two
    // together, and a class that refuses instantiation has neither.
    std::optional<CallableDef> constructor;
    // When null, the class inherits the default object text.
    reprfunc repr = nullptr;

    // From here on the members are storage for what PyType_FromSpec is given. They sit in the
    // definition rather than in build_class's frame because the finished type goes on using the
    // property and method arrays.
    std::string qualified_name;
    std::vector<PyGetSetDef> getset;
    std::vector<PyMethodDef> method_defs;
    std::vector<PyType_Slot> slots;
    PyType_Spec type_def{};
};

// The definition of each record's class (one specialisation per record below).
template <class R>
ClassDef& class_def();

// Fills the derived half of `def` and asks the interpreter for the type. Returns a new reference,
// or nullptr with the exception set; record_class keeps the reference, so a class once built is
// never released.
template <class R>
PyObject* build_class(ClassDef& def) {
    // Stored in the definition because the type spec takes a plain pointer, and some CPython
    // releases let the type's name go on pointing at it.
    def.qualified_name = qualified_class_name(def.name);
    def.getset.clear();  // a failed earlier attempt may have filled them
    def.method_defs.clear();
    for (const PropertyDef& p : def.props) def.getset.push_back(p.def);
    // The all-null entry ends the array; the interpreter scans for it and is given no length. The
    // method array below needs the same.
    def.getset.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
    for (const CallableDef& m : def.methods) def.method_defs.push_back(m.def);
    def.method_defs.push_back({nullptr, nullptr, 0, nullptr});
    // The addresses of the two arrays are taken here, after their last push_back. Adding a
    // property or method later could reallocate a vector and leave the slot pointing at freed
    // memory.
    def.slots = {
        {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_cell<R>)},
        {Py_tp_doc, const_cast<char*>(def.doc)},
        {Py_tp_getset, def.getset.data()},
        {Py_tp_methods, def.method_defs.data()},
    };
    // A tp_new is set in either case. Without one the type would inherit object's, which allocates
    // an instance without constructing the record that dealloc_cell<R> later handles.
    def.slots.push_back(
        {Py_tp_new,
         reinterpret_cast<void*>(def.new_slot != nullptr ? def.new_slot : &refuse_instantiation)});
    if (def.repr != nullptr) def.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(def.repr)});
    def.slots.push_back({0, nullptr});
    // The basic size covers the whole cell, object header and record together, and the item size 0
    // means instances do not vary in length. Py_TPFLAGS_BASETYPE is not set, so Python code cannot
    // subclass these classes. The slots pointer is read only now, after the last push_back and the
    // terminating zero entry.
    def.type_def = PyType_Spec{def.qualified_name.c_str(), static_cast<int>(sizeof(PyCell<R>)), 0,
                               Py_TPFLAGS_DEFAULT, def.slots.data()};
    return PyType_FromSpec(&def.type_def);
}

// Works from the description alone, so a stub can be written without the Python type having been
// built.
std::string class_stub_of(const ClassDef& def) {
    ClassStub stub{};
    stub.name = def.name.data();  // a literal: NUL-terminated
    stub.doc = def.doc;
    stub.constructor = def.constructor;
    stub.methods = def.methods;
    for (const PropertyDef& p : def.props) stub.properties.push_back(p.stub);
    // `repr` is a type slot and not an entry in `methods`, so its stub line has to be added by
    // hand.
    if (def.repr != nullptr) stub.extra.push_back("def __repr__(self) -> builtins.str: ...");
    return class_stub(stub);
}

// Constructors: the class being instantiated and the converted arguments.
template <class R>
Ref make_record(TypeArg type, R value) {
    // alloc_cell hands over a new reference, which Ref::steal adopts without raising the count
    // again; adding a reference here would leak every constructed object. The type is the one the
    // constructor was called on, so the class slot need not be consulted.
    return Ref::steal(alloc_cell(type.type, std::move(value)));
}

// Slot and stub come from one set of template arguments, which keeps the runtime argument names
// and the documented ones identical. `Params` name the body's parameters after the TypeArg, in the
// same order.
template <auto Body, Name Qual, Name... Params>
void set_constructor(ClassDef& def) {
    def.new_slot = constructor_slot<Body, Qual, Params...>();
    def.constructor = constructor_stub<Body, Qual, Params...>();
}

// ---------------------------------------------------------------------------
// DeviceInfo

Ref device_info_new(TypeArg type, SkuType sku_type, HandType hand_type,
                    OrvikHardwareType hardware_type, std::string serial_number,
                    std::string firmware_version, std::string hardware_version) {
    // The fields are set by position, and the last three are all strings: swapping two of them
    // would still compile and would show, say, the firmware version as the serial number. The
    // order here has to follow the struct's declaration.
    return make_record(type,
                       DeviceInfo{sku_type, hand_type, hardware_type, std::move(serial_number),
                                  std::move(firmware_version), std::move(hardware_version)});
}

// DeviceInfo.new(...): another record from the same arguments; the receiver is unchanged.
DeviceInfo device_info_copy_new(RecordSelf<DeviceInfo> /*self*/, SkuType sku_type,
                                HandType hand_type, OrvikHardwareType hardware_type,
                                std::string serial_number, std::string firmware_version,
                                std::string hardware_version) {
    return DeviceInfo{sku_type,
                      hand_type,
                      hardware_type,
                      std::move(serial_number),
                      std::move(firmware_version),
                      std::move(hardware_version)};
}

// Decided from the hardware type alone; the serial number and versions play no part.
bool device_info_is_touch(RecordSelf<DeviceInfo> self) {
    return is_touch_hardware(self.rec->hardware_type);
}
// True for every DeviceInfo, whatever its hardware type; the receiver is taken only so that it can
// be called as a method.
bool uses_motor_api(RecordSelf<DeviceInfo> /*self*/) {
    return true;
}

// The records print as plain objects; where to find their readable text.
#define T7_READABLE_TEXT                                                                   \
    "print() shows the default object text; desc() and the property description give the " \
    "readable text."

// The local static is built by the lambda on the first call and returned by reference from then
// on, so every caller shares one definition at a fixed address. The other specialisations follow
// the same pattern, and build_class writes its derived arrays into that shared object.
template <>
ClassDef& class_def<DeviceInfo>() {
    static ClassDef def = [] {
        ClassDef d{"DeviceInfo",
                   "DeviceInfo(sku_type, hand_type, hardware_type, serial_number, "
                   "firmware_version, hardware_version)\n--\n\n" T7_READABLE_TEXT};
        d.props = {
            field<&DeviceInfo::sku_type, "sku_type">(
                "Hand SKU (Deprecated, use hand_type instead)"),
            field<&DeviceInfo::hand_type, "hand_type">("Hand type (Left/Right)"),
            field<&DeviceInfo::hardware_type, "hardware_type">("Hardware type"),
            field<&DeviceInfo::serial_number, "serial_number">("Serial number"),
            field<&DeviceInfo::firmware_version, "firmware_version">("Firmware version"),
            field<&DeviceInfo::hardware_version, "hardware_version">("Hardware version."),
            description<DeviceInfo>(),
        };
        // `new` is an ordinary method called on an existing object, separate from the `__new__`
        // constructor set below. get_hardware_type uses the property's own getter as its body, so
        // both always return the same value.
        d.methods = {
            method<&device_info_copy_new, "DeviceInfo.new", "sku_type", "hand_type",
                   "hardware_type", "serial_number", "firmware_version", "hardware_version">(
                "new($self, sku_type, hand_type, hardware_type, serial_number, firmware_version, "
                "hardware_version)\n--\n\n"),
            desc_method<DeviceInfo>(),
            method<&device_info_is_touch, "DeviceInfo.is_touch">(
                "is_touch($self)\n--\n\nCheck if device has any touch sensor."),
            method<&get_field<&DeviceInfo::hardware_type>, "DeviceInfo.get_hardware_type">(
                "get_hardware_type($self)\n--\n\n"),
            method<&uses_motor_api, "DeviceInfo.talu7_uses_motor_api">(
                "talu7_uses_motor_api($self)\n--\n\nCheck if device uses Talu7 Motor API (Talu7 "
                "protocol, MIT control)."),
        };
        set_constructor<&device_info_new, "DeviceInfo.__new__", "sku_type", "hand_type",
                        "hardware_type", "serial_number", "firmware_version", "hardware_version">(
            d);
        return d;
    }();
    return def;
}

// ---------------------------------------------------------------------------
// SerialPortCfg

Ref serial_port_cfg_new(TypeArg type, uint8_t slave_id, Baudrate baudrate) {
    return make_record(type, SerialPortCfg{slave_id, baudrate});
}

// Both properties are read-only, so a different slave id or baud rate means constructing another
// object.
template <>
ClassDef& class_def<SerialPortCfg>() {
    static ClassDef def = [] {
        ClassDef d{"SerialPortCfg", "SerialPortCfg(slave_id, baudrate)\n--\n\n" T7_READABLE_TEXT};
        d.props = {
            field<&SerialPortCfg::slave_id, "slave_id">(
                "Slave ID for the Talu7 transport.\nFor Modbus/CANFD, range is 1~247 and common "
                "defaults are 126/127."),
            field<&SerialPortCfg::baudrate, "baudrate">("Baud rate for the serial communication"),
            description<SerialPortCfg>(),
        };
        d.methods = {desc_method<SerialPortCfg>()};
        set_constructor<&serial_port_cfg_new, "SerialPortCfg.__new__", "slave_id", "baudrate">(d);
        return d;
    }();
    return def;
}

// ---------------------------------------------------------------------------
// FingertipPose

Ref fingertip_pose_new(TypeArg type, float x, float y, float z, float rx, float ry, float rz) {
    return make_record(type, FingertipPose{x, y, z, rx, ry, rz});
}

// The six fields carry no doc text, so field() passes its default of nullptr for them.
template <>
ClassDef& class_def<FingertipPose>() {
    static ClassDef def = [] {
        ClassDef d{"FingertipPose",
                   "FingertipPose(x, y, z, rx, ry, rz)\n--\n\nFingertip 6-DoF pose in cartesian "
                   "space\n\n" T7_READABLE_TEXT};
        d.props = {
            field<&FingertipPose::x, "x">(),   field<&FingertipPose::y, "y">(),
            field<&FingertipPose::z, "z">(),   field<&FingertipPose::rx, "rx">(),
            field<&FingertipPose::ry, "ry">(), field<&FingertipPose::rz, "rz">(),
            description<FingertipPose>(),
        };
        d.methods = {desc_method<FingertipPose>()};
        set_constructor<&fingertip_pose_new, "FingertipPose.__new__", "x", "y", "z", "rx", "ry",
                        "rz">(d);
        return d;
    }();
    return def;
}

// ---------------------------------------------------------------------------
// CollisionProtectionConfig: the record keeps source and strategy as their
// stored bytes; Python sees and sets them as enum objects.

using Cpc = CollisionProtectionConfig;

// The enum object is made anew from the stored byte on each read. Source and strategy need these
// hand-written pairs because the plain get_field and set_field would show the raw integer to
// Python.
CollisionDetectionSource get_source(RecordSelf<Cpc> self) {
    return enum_from_integer<CollisionDetectionSource>(self.rec->source);
}
// Takes the enum type and not a number, so the conversion of the argument decides which values can
// be stored; the cast then only changes the representation.
Result<void> set_source(RecordSelf<Cpc> self, CollisionDetectionSource value) {
    self.rec->source = static_cast<uint8_t>(value);
    return ok();
}
CollisionProtectionStrategy get_strategy(RecordSelf<Cpc> self) {
    return enum_from_integer<CollisionProtectionStrategy>(self.rec->strategy);
}
Result<void> set_strategy(RecordSelf<Cpc> self, CollisionProtectionStrategy value) {
    self.rec->strategy = static_cast<uint8_t>(value);
    return ok();
}

// Each default is part of the parameter's type, so an omitted argument arrives as that value.
// `CollisionProtectionConfig(enable=True)` gives hardware-only detection, 15.0 degrees, 800.0 mA,
// 100 ms debounce, 50 ms cache age, soft stop and 1000 ms auto-clear. The class's signature text
// repeats these numbers by hand, so a change here must be made there too.
Ref collision_config_new(
    TypeArg type, Defaulted<bool, false> enable,
    Defaulted<CollisionDetectionSource, CollisionDetectionSource::HardwareOnly> source,
    Defaulted<float, 15.0f> max_position_error, Defaulted<float, 800.0f> max_current,
    Defaulted<uint32_t, 100u> debounce_time_ms, Defaulted<uint32_t, 50u> max_cached_status_age_ms,
    Defaulted<CollisionProtectionStrategy, CollisionProtectionStrategy::SoftStop> strategy,
    Defaulted<uint32_t, 1000u> auto_clear_time_ms) {
    return make_record(
        type, Cpc{enable.value, static_cast<uint8_t>(source.value), max_position_error.value,
                  max_current.value, debounce_time_ms.value, max_cached_status_age_ms.value,
                  static_cast<uint8_t>(strategy.value), auto_clear_time_ms.value});
}

// The writable counterpart of field(), used only by CollisionProtectionConfig. An assignment
// changes the record inside that one Python object; native code that converted the object earlier
// holds its own copy and does not see it.
template <auto Member, Name N>
PropertyDef field_rw(const char* doc) {
    return read_write_property<&get_field<Member>, &set_field<Member>, N>(doc);
}

template <>
ClassDef& class_def<CollisionProtectionConfig>() {
    static ClassDef def = [] {
        // The defaults of `source` and `strategy` are written as `...` because they are enum
        // members, which the signature text does not spell out; the numeric ones have to match
        // collision_config_new.
        ClassDef d{"CollisionProtectionConfig",
                   "CollisionProtectionConfig(enable=False, source=..., max_position_error=15.0, "
                   "max_current=800.0, debounce_time_ms=100, max_cached_status_age_ms=50, "
                   "strategy=..., auto_clear_time_ms=1000)\n--\n\n"};
        d.props = {
            field_rw<&Cpc::enable, "enable">(
                "Enable SDK-side collision and stall protection for SDK-owned streaming loops."),
            read_write_property<&get_source, &set_source, "source">(
                "Feedback source used to decide whether a joint is in collision/stall state."),
            field_rw<&Cpc::max_position_error, "max_position_error">(
                "Maximum allowed absolute position tracking error in degrees."),
            field_rw<&Cpc::max_current, "max_current">(
                "Maximum allowed absolute feedback current in mA."),
            field_rw<&Cpc::debounce_time_ms, "debounce_time_ms">(
                "Required violation duration before collision is confirmed.\n"
                "When debounce_time_ms > 0, the SDK measures the actual sampling period via EMA,\n"
                "then monitors a sliding window of duration `debounce_time_ms * 2` and triggers\n"
                "if >= 50% of the sample frames inside the window are violations.\n"
                "A minimum of 2 violation samples is always enforced regardless of frequency."),
            field_rw<&Cpc::max_cached_status_age_ms, "max_cached_status_age_ms">(
                "Maximum age of cached motor telemetry that collision detection may reuse.\n\n"
                "When DataCollector or another status read refreshed the cache within this "
                "window,\ncollision detection reuses that sample. Otherwise it reads fresh motor "
                "status."),
            read_write_property<&get_strategy, &set_strategy, "strategy">(
                "Protection command sent once after collision is confirmed."),
            field_rw<&Cpc::auto_clear_time_ms, "auto_clear_time_ms">(
                "Duration to keep collision_active visible and guarded after protection "
                "triggers.\n\nSet to 0 to keep the state active until "
                "talu7_reset_collision_state is called."),
        };
        set_constructor<&collision_config_new, "CollisionProtectionConfig.__new__", "enable",
                        "source", "max_position_error", "max_current", "debounce_time_ms",
                        "max_cached_status_age_ms", "strategy", "auto_clear_time_ms">(d);
        return d;
    }();
    return def;
}

// ---------------------------------------------------------------------------
// DetectedDevice and ZqwlDeviceInfo: built by discovery and the adapter listing only.

PyObject* detected_device_repr(PyObject* self) {
    // The interpreter calls this slot directly through a C function pointer, so no C++ exception
    // may leave it; guarded_slot is there for that, and nullptr is the value by which tp_repr
    // reports failure.
    return guarded_slot([&]() -> PyObject* { return new_str(repr(record<DetectedDevice>(self))); },
                        nullptr);
}

// No constructor is set, so build_class installs refuse_instantiation and Python code cannot
// create one. This is also the only class here with its own repr, and it has no desc() or
// `description`.
template <>
ClassDef& class_def<DetectedDevice>() {
    static ClassDef def = [] {
        ClassDef d{"DetectedDevice",
                   "Detected device information\n\nContains information about a detected Orvik "
                   "device including protocol,\nport, slave ID, and optional device details."};
        using D = DetectedDevice;
        d.props = {
            field<&D::protocol_type, "protocol_type">("Protocol type"),
            field<&D::port_name, "port_name">("Port name (serial port or CAN adapter port)"),
            field<&D::slave_id, "slave_id">("Slave ID on the bus"),
            field<&D::baudrate, "baudrate">(
                "Baudrate (for Modbus/serial protocols, or CAN arbitration baudrate)"),
            field<&D::data_baudrate, "data_baudrate">(
                "Data baudrate (for CANFD only, 0 for other protocols)"),
            field<&D::hardware_type, "hardware_type">("Hardware type (if detected)"),
            field<&D::touch_vendor, "touch_vendor">("Touch sensor vendor (if detected)"),
            field<&D::sku_type, "sku_type">("SKU type (if detected)"),
            field<&D::serial_number, "serial_number">("Serial number (if detected)"),
            field<&D::firmware_version, "firmware_version">("Firmware version (if detected)"),
            field<&D::hardware_version, "hardware_version">("Hardware version (if detected)"),
        };
        d.repr = &detected_device_repr;
        return d;
    }();
    return def;
}

template <>
ClassDef& class_def<ZqwlDeviceInfo>() {
    static ClassDef def = [] {
        ClassDef d{"ZqwlDeviceInfo", "ZQWL Device Information"};
        using Z = ZqwlDeviceInfo;
        // `description` is a stored field of this record, unlike the property of the same name on
        // other classes, which holds the desc() text. The class has no methods at all.
        d.props = {
            field<&Z::port_name, "port_name">("Serial port name"),
            field<&Z::vid, "vid">("USB VID"),
            field<&Z::pid, "pid">("USB PID"),
            field<&Z::supports_canfd, "supports_canfd">("Whether CANFD is supported"),
            field<&Z::channel_count, "channel_count">("Number of channels"),
            field<&Z::description, "description">("Device description"),
        };
        return d;
    }();
    return def;
}

// ---------------------------------------------------------------------------
// Talu7SystemStatus

Ref system_status_new(TypeArg type, uint8_t system_state, uint8_t error_code, uint16_t current_ma,
                      uint16_t voltage_v, uint16_t power_w, uint16_t temperature_c) {
    // Positional again: four neighbouring 16-bit values and two 8-bit ones, which the compiler
    // could not tell apart if their order were changed.
    return make_record(type, Talu7SystemStatus{system_state, error_code, current_ma, voltage_v,
                                               power_w, temperature_c});
}

bool system_status_is_normal(RecordSelf<Talu7SystemStatus> self) {
    return self.rec->is_normal();
}

template <>
ClassDef& class_def<Talu7SystemStatus>() {
    static ClassDef def = [] {
        ClassDef d{"Talu7SystemStatus",
                   "Talu7SystemStatus(system_state, error_code, current_ma, voltage_v, power_w, "
                   "temperature_c)\n--\n\nTalu7 system status data from registers "
                   "1800\u20131804.\n\nInternal sampling rate: 5Hz. Host should poll at "
                   "\u22645Hz.\n\n" T7_READABLE_TEXT};
        using S = Talu7SystemStatus;
        d.props = {
            field<&S::system_state, "system_state">(
                "System state: 0=Normal, 1=Fault (high 8-bit of register 1800)"),
            field<&S::error_code, "error_code">(
                "System error code: 0=Normal, 1=CommError, 2=NoCalibration, 3=TempAbnormal (low "
                "8-bit of register 1800)"),
            field<&S::current_ma, "current_ma">("System current (mA)"),
            field<&S::voltage_v, "voltage_v">("System voltage (V)"),
            field<&S::power_w, "power_w">("System power (W)"),
            field<&S::temperature_c, "temperature_c">("System temperature (\u00B0C)"),
            description<S>(),
        };
        d.methods = {
            desc_method<S>(),
            method<&system_status_is_normal, "Talu7SystemStatus.is_normal">(
                "is_normal($self)\n--\n\nCheck if system is in normal state"),
        };
        set_constructor<&system_status_new, "Talu7SystemStatus.__new__", "system_state",
                        "error_code", "current_ma", "voltage_v", "power_w", "temperature_c">(d);
        return d;
    }();
    return def;
}

// ---------------------------------------------------------------------------
// Talu7MotorStatusData and Talu7TouchData

Ref motor_status_new(TypeArg type, std::vector<uint16_t> statuses, std::vector<float> velocities,
                     std::vector<float> positions, std::vector<float> currents,
                     std::vector<uint16_t> errors) {
    // The lists are moved in as passed and this body does not compare their lengths. The 21 values
    // named in the docs describe the device's data, so code given a record built in Python should
    // go by each list's actual size.
    return make_record(
        type, Talu7MotorStatusData{std::move(statuses), std::move(velocities), std::move(positions),
                                   std::move(currents), std::move(errors)});
}

template <>
ClassDef& class_def<Talu7MotorStatusData>() {
    static ClassDef def = [] {
        ClassDef d{"Talu7MotorStatusData",
                   "Talu7MotorStatusData(statuses, velocities, positions, currents, errors)\n--\n\n"
                   "Talu7 motor status data for all 21 motors\n\n" T7_READABLE_TEXT};
        using M = Talu7MotorStatusData;
        d.props = {
            field<&M::statuses, "statuses">("Motor status codes (21 values)"),
            field<&M::velocities, "velocities">("Motor velocities in float (21 values)"),
            field<&M::positions, "positions">("Motor positions in float (21 values)"),
            field<&M::currents, "currents">("Motor currents in float (21 values)"),
            field<&M::errors, "errors">("Motor error codes (21 values)"),
            description<M>(),
        };
        d.methods = {desc_method<M>()};
        set_constructor<&motor_status_new, "Talu7MotorStatusData.__new__", "statuses", "velocities",
                        "positions", "currents", "errors">(d);
        return d;
    }();
    return def;
}

// Python receives these objects only from native code, as no constructor is set.
template <>
ClassDef& class_def<Talu7TouchData>() {
    static ClassDef def = [] {
        ClassDef d{"Talu7TouchData", "Talu7 touch data for all 11 modules\n\n" T7_READABLE_TEXT};
        using T = Talu7TouchData;
        d.props = {
            field<&T::summary, "summary">(
                "Summary force values (42 values exactly mapping to 4100~4141)"),
            field<&T::modules, "modules">(
                "Per-module tactile array data (11 modules, varying point counts)"),
            description<T>(),
        };
        d.methods = {desc_method<T>()};
        return d;
    }();
    return def;
}

// ---------------------------------------------------------------------------

template <class R>
PyObject*& class_slot() {
    // One static per record type, null until record_class has succeeded. It holds the only
    // reference this code keeps to the class.
    static PyObject* type = nullptr;
    return type;
}

template <class R>
std::string record_stub() {
    ClassDef& def = class_def<R>();
    return class_stub_of(def);
}

}  // namespace

// A failed build leaves the slot null, so the next call tries again instead of returning a stale
// failure; that is why build_class clears its arrays first. The slot is a plain static without a
// lock of its own, so callers need to hold the interpreter lock.
template <DataRecord R>
PyObject* record_class() {
    PyObject*& type = class_slot<R>();
    if (type == nullptr) type = build_class<R>(class_def<R>());
    return type;
}

template <DataRecord R>
PyObject* new_record_object(const R& value) {
    // The class may be built here, on the first value returned to Python. If that fails, the
    // exception is already set and nullptr passes it on.
    PyObject* type = record_class<R>();
    if (type == nullptr) return nullptr;
    return alloc_cell(reinterpret_cast<PyTypeObject*>(type), value);
}

// Reads the slot without building the class, so a plain type test never fails with an exception.
// The result points into `obj`; Convert copies the record out at once and so does not depend on
// the object living on.
template <DataRecord R>
const R* record_of(PyObject* obj) {
    PyObject* type = class_slot<R>();
    if (type == nullptr) return nullptr;  // no object of the class exists yet
    // Tests the type directly and runs no Python code, unlike isinstance(), which can call a
    // metaclass hook.
    if (PyType_IsSubtype(Py_TYPE(obj), reinterpret_cast<PyTypeObject*>(type)) == 0) return nullptr;
    return &record<R>(obj);
}

// The header only declares these templates, so other sources link against the instances made here.
// A record added to T7_DATA_RECORDS also needs a class_def specialisation above this point, or the
// build fails.
#define T7_INSTANTIATE(R)                                    \
    template PyObject* record_class<R>();                    \
    template PyObject* new_record_object<R>(const R& value); \
    template const R* record_of<R>(PyObject * obj);
T7_DATA_RECORDS(T7_INSTANTIATE)
#undef T7_INSTANTIATE

void data_class_entries(EntrySink& sink) {
// Only function addresses are passed, so registering builds neither a class nor a stub. The
// entry's name is the record's C++ name, while the type takes its name from the literal in
// class_def; the two must be kept the same.
#define T7_ENTRY(R) sink.add(ClassEntry{#R, &record_class<R>, &record_stub<R>});
    T7_DATA_RECORDS(T7_ENTRY)
#undef T7_ENTRY
}

}  // namespace talu7::py
