// The module `dn_talu7_sdk.main_mod`: initialisation and registration.
//
// Registration seam. Every Python-facing file contributes its classes and
// functions through one provider function,
//
//     void <file>_entries(EntrySink& sink);
//
// declared below and listed in `kProviders` (py_mod.cpp). The module adds the
// contributed names in the fixed order of `kRegistrationOrder` (py_mod.cpp),
// appending each to `__all__`; a name in the order table that no provider
// contributes yet is simply left out, and a contributed name missing from the
// table fails the import (so a slip shows up in the first test run).
//
//     void foo_entries(EntrySink& sink) {
//         sink.add(ClassEntry{"FooData", &foo_data_type, &foo_data_stub});
//         sink.add(function<list_foos, "list_foos">("list_foos()\n--\n\nList the foos."));
//     }
//
// Class objects are process-wide and created on first use: `get_or_create_type`
// returns the one class object (borrowed; it lives until the process ends) or
// nullptr with the Python error set. Bodies that build instances call the same
// function, so registration and results share the object.
#pragma once

#include <string>
#include <vector>

#include "python/binding.hpp"
#include "python/stubs.hpp"

namespace talu7::py {

inline constexpr const char* kSdkVersion = "1.5.2";

struct ClassEntry {
    const char* name;
    PyObject* (*get_or_create_type)();
    std::string (*stub)();  // the class's stub text (class_stub in stubs.hpp)
};

class EntrySink {
  public:
    void add(ClassEntry entry) { classes.push_back(entry); }
    void add(CallableDef entry) { functions.push_back(entry); }

    std::vector<ClassEntry> classes;
    std::vector<CallableDef> functions;
};

// Providers (one per Python-facing file).
void foundation_entries(EntrySink& sink);  // py_mod.cpp: get_sdk_version, init_logging
void callback_entries(EntrySink& sink);    // callback.cpp: the set_*_callback functions
void enum_entries(EntrySink& sink);        // enums_py.cpp: the 21 exposed enum classes
void data_class_entries(EntrySink& sink);  // data_classes_py.cpp: the record classes
void device_entries(EntrySink& sink);      // py_device.cpp: the DeviceContext class
void serial_entries(EntrySink& sink);      // py_serial.cpp: the port listings
void connection_entries(EntrySink& sink);  // py_connection.cpp: opening and closing links
void collector_entries(EntrySink& sink);   // py_collector.cpp: DataCollector and the sample buffers
void detect_entries(EntrySink& sink);      // py_detect.cpp: device discovery
void zqwl_entries(EntrySink& sink);        // py_zqwl.cpp: the CAN FD adapter functions
void socketcan_entries(EntrySink& sink);   // py_socketcan.cpp: the SocketCAN functions

// The stub text of the whole module, in registration order.
std::string module_stub();

}  // namespace talu7::py
