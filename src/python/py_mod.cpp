#include "python/py_mod.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <string_view>

#include "can/adapters.hpp"
#include "python/bridge.hpp"
#include "python/enums_py.hpp"
#include "python/log_bridge.hpp"
#include "python/py_object.hpp"
#include "utils/console_logger.hpp"
#include "utils/logging.hpp"

namespace talu7::py {

namespace {

constexpr const char* kExitTarget = "dn_talu7_sdk::python::py_mod";

// Every name the module adds, in the order it adds them ("__version__" comes
// first). "ProtocolType" is the alias of the class OrvikProtocolType.
constexpr const char* kRegistrationOrder[] = {
    "LogLevel",
    "OrvikHardwareType",
    "OrvikProtocolType",
    "ProtocolType",
    "Baudrate",
    "BaudrateCAN",
    "OrvikError",
    "HandType",
    "SkuType",
    "FingerUnitMode",
    "DfuState",
    "TouchVendor",
    "ControlMode",
    "OtaTarget",
    "TouchDataMode",
    "TouchModuleValueType",
    "MatrixTouchOutputMode",
    "MatrixTouchTareCommand",
    "PressureTouchForceTareCommand",
    "MatrixTouchTareStatus",
    "CollisionDetectionSource",
    "CollisionProtectionStrategy",
    "DeviceContext",
    "SerialPortCfg",
    "DeviceInfo",
    "Talu7MotorStatusData",
    "Talu7TouchData",
    "FingertipPose",
    "Talu7SystemStatus",
    "CollisionProtectionConfig",
    "Talu7MotorStatusBuffer",
    "Talu7TouchDataBuffer",
    "DataCollector",
    "get_sdk_version",
    "init_logging",
    "available_usb_ports",
    "list_available_ports",
    "modbus_open",
    "modbus_close",
    "init_device_handler",
    "close_device_handler",
    "DetectedDevice",
    "Talu7AutoDetector",
    "talu7_auto_detect",
    "talu7_auto_detect_device",
    "talu7_auto_detect_modbus",
    "init_from_detected",
    "talu7_set_skip_device_info_query",
    "ZqwlDeviceInfo",
    "list_zqwl_devices",
    "init_zqwl_canfd",
    "close_zqwl",
    "scan_canfd_devices",
    "init_socketcan_canfd",
    "close_socketcan",
    "is_socketcan_available",
    "set_can_tx_callback",
    "set_can_rx_callback",
    "set_modbus_read_input_callback",
    "set_modbus_read_holding_callback",
    "set_modbus_write_callback",
};
constexpr std::string_view kAliasName = "ProtocolType";
constexpr const char* kAliasedClass = "OrvikProtocolType";

// The files that contribute entries.
// clang-format off
constexpr void (*kProviders[])(EntrySink&) = {
    &foundation_entries,
    &callback_entries,
    &enum_entries,
    &data_class_entries,
    &device_entries,
    &serial_entries,
    &connection_entries,
    &collector_entries,
    &detect_entries,
    &zqwl_entries,
    &socketcan_entries,
};
// clang-format on

// What a registered name stands for; the method definitions must live as
// long as the function objects made from them, so they are kept here.
struct Registered {
    const ClassEntry* cls = nullptr;
    const CallableDef* function = nullptr;
};

struct Registry {
    EntrySink sink;
    std::map<std::string_view, Registered> by_name;
    std::string unlisted;  // contributed names missing from the order table
};

const Registry& registry() {
    static const Registry* instance = [] {
        auto* r = new Registry();
        for (auto provide : kProviders) provide(r->sink);
        for (const ClassEntry& c : r->sink.classes) r->by_name[c.name].cls = &c;
        for (const CallableDef& f : r->sink.functions) r->by_name[f.def.ml_name].function = &f;
        for (const auto& [name, entry] : r->by_name) {
            bool listed = false;
            for (const char* ordered : kRegistrationOrder) listed = listed || name == ordered;
            if (!listed)
                r->unlisted += std::string(r->unlisted.empty() ? "" : ", ") + std::string(name);
        }
        return r;
    }();
    return *instance;
}

// Sets the attribute and appends its name to __all__ (created on first use).
bool add_attribute(PyObject* module, const char* name, PyObject* value) {
    Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        all = Ref::steal(PyList_New(0));
        if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
    }
    Ref text = Ref::steal(PyUnicode_FromString(name));
    if (!text || PyList_Append(all.get(), text.get()) < 0) return false;
    return PyObject_SetAttrString(module, name, value) == 0;
}

bool add_entries(PyObject* module) {
    const Registry& reg = registry();
    if (!reg.unlisted.empty()) {
        raise(PyExc_SystemError, "entries missing from the registration order: " + reg.unlisted);
        return false;
    }
    Ref module_name = Ref::steal(PyModule_GetNameObject(module));
    if (!module_name) return false;
    for (const char* name : kRegistrationOrder) {
        if (name == kAliasName) {
            Ref aliased = Ref::steal(PyObject_GetAttrString(module, kAliasedClass));
            if (!aliased) {
                PyErr_Clear();  // the class is not built yet
                continue;
            }
            if (!add_attribute(module, name, aliased.get())) return false;
            continue;
        }
        auto it = reg.by_name.find(name);
        if (it == reg.by_name.end()) continue;
        if (const ClassEntry* cls = it->second.cls) {
            PyObject* type = cls->get_or_create_type();
            if (type == nullptr || !add_attribute(module, name, type)) return false;
        } else {
            auto* def = const_cast<PyMethodDef*>(&it->second.function->def);
            Ref fn = Ref::steal(PyCFunction_NewEx(def, module, module_name.get()));
            if (!fn || !add_attribute(module, name, fn.get())) return false;
        }
    }
    return true;
}

// Waits for the calls that are winding down until `give_up_at`; false when
// a signal handler raised meanwhile (its exception kept) or some still run.
bool calls_wound_down(std::chrono::steady_clock::time_point give_up_at) {
    bool ended = false;
    (void)allow_threads([&] {
        return wait_unless_signalled([&](std::chrono::milliseconds step) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                give_up_at - std::chrono::steady_clock::now());
            ended =
                wait_for_winding_down_calls(std::clamp(left, std::chrono::milliseconds(0), step));
            return ended || left <= step;
        });
    });
    return ended;
}

// The exit hook. Every wait in it shares one bound (kExitCleanupBound). A
// signal whose handler raises (a second Ctrl-C) ends the waits at once; the
// exit is under way, so its exception goes nowhere: a later exit handler
// would only report it as ignored.
PyObject* close_gate_at_exit(PyObject* /*self*/, PyObject* /*unused*/) {
    return detail::guarded(
        [] {
            const auto give_up_at = std::chrono::steady_clock::now() + kExitCleanupBound;
            // An update still running is stopped as a cancel stops it, and
            // the clean-up of cancelled calls (an update's abort command) may
            // still need Python (host callables, observers): before the gate.
            stop_calls_at_exit();
            if (bridge_runtime_started() && !calls_wound_down(give_up_at)) {
                T7_WARN(kExitTarget,
                        "interpreter exit: stopped waiting for cancelled calls {}; a firmware "
                        "update among them may not have sent the hand its abort",
                        detail::t_interrupt_kept
                            ? std::string("on an interrupt")
                            : fmt::format("after {} s", kExitCleanupBound.count()));
            }
            close_python_gate(detail::t_interrupt_kept ? std::chrono::steady_clock::now()
                                                       : give_up_at);
            fail_fallback_calls_at_exit();
            // The interrupt that ended a wait, and one whose handler has not
            // run yet, go nowhere.
            if (detail::t_interrupt_kept) {
                raise_kept_interrupt();
                PyErr_Clear();
            }
            if (PyErr_CheckSignals() < 0) PyErr_Clear();
            Py_RETURN_NONE;
        },
        nullptr);
}
PyMethodDef g_close_gate_def{"_close_native_gate", &close_gate_at_exit, METH_NOARGS, nullptr};

// Native threads must stop entering Python before the interpreter goes away.
bool register_exit_hook() {
    static bool registered = false;
    if (registered) return true;
    Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
    if (!atexit) return false;
    Ref hook = Ref::steal(PyCFunction_NewEx(&g_close_gate_def, nullptr, nullptr));
    if (!hook) return false;
    Ref done = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
    if (!done) return false;
    registered = true;
    return true;
}

int exec_module(PyObject* module) {
    return detail::guarded(
        [&]() -> int {
            if (!PyModule_Check(module)) {
                raise(PyExc_TypeError, "the module's execution step needs a module object");
                return -1;
            }
            if (!install_log_bridge()) return -1;
            // Closing a CAN FD link must find both adapters' close functions,
            // also for an adapter that was never opened.
            can::install_adapter_close_hooks();
            if (!register_exit_hook()) return -1;
            Ref version = Ref::steal(PyUnicode_FromString(kSdkVersion));
            if (!version || !add_attribute(module, "__version__", version.get())) return -1;
            return add_entries(module) ? 0 : -1;
        },
        -1);
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT, "main_mod", "", 0, nullptr, g_slots, nullptr, nullptr, nullptr,
};

// ---------------------------------------------------------------------------
// Foundation functions.

std::string get_sdk_version() {
    return kSdkVersion;
}

void init_logging(std::optional<LogLevel> level) {
    const auto value = static_cast<uint8_t>(level.value_or(LogLevel::Info));
    // LogLevel counts from Error = 0; the facade's filter from Off = 0.
    const auto filter = static_cast<log::LevelFilter>(value + 1);
    log::set_configured_level(static_cast<LogLevel>(value));
    log::set_max_level(filter);
    // Finds the bridge installed and reports that at Debug; runs once.
    log::init_logger_once();
    if (filter >= log::LevelFilter::Info) {
        T7_INFO(log::kLoggingTarget, "dn-talu7-sdk version: {}", kSdkVersion);
    }
}

}  // namespace

void foundation_entries(EntrySink& sink) {
    sink.add(instant_function<get_sdk_version, "get_sdk_version">("get_sdk_version()\n--\n\n"));
    sink.add(function<init_logging, "init_logging", "level">(
        "init_logging(level=...)\n--\n\n"
        "Set the threshold of the module's log records (LogLevel, default Info).\n"
        "Records reach Python's logging under their dotted source path."));
}

std::string module_stub() {
    const Registry& reg = registry();
    std::string out =
        "# Generated by tools/gen_stubs.py from the module's registration tables; do not edit.\n"
        "import builtins\nimport typing\n\n";
    out += "__version__: builtins.str\n__all__ = [\n    \"__version__\",\n";
    std::string body;
    for (const char* name : kRegistrationOrder) {
        if (name == kAliasName) {
            if (reg.by_name.count(kAliasedClass) == 0) continue;
            out += std::string("    \"") + name + "\",\n";
            body += std::string("\n") + name + " = " + kAliasedClass + "\n";
            continue;
        }
        auto it = reg.by_name.find(name);
        if (it == reg.by_name.end()) continue;
        out += std::string("    \"") + name + "\",\n";
        body += "\n";
        body += it->second.cls != nullptr ? it->second.cls->stub()
                                          : function_stub(*it->second.function);
    }
    return out + "]\n" + body;
}

}  // namespace talu7::py

PyMODINIT_FUNC PyInit_main_mod(void) {
    return PyModuleDef_Init(&talu7::py::g_module_def);
}
