#include "python/log_bridge.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "python/py_object.hpp"
#include "utils/logging.hpp"

namespace talu7::py {

namespace {

int python_level(log::Level level) {
    switch (level) {
        case log::Level::Error:
            return 40;
        case log::Level::Warn:
            return 30;
        case log::Level::Info:
            return 20;
        case log::Level::Debug:
            return 10;
        case log::Level::Trace:
            return 5;
    }
    return 5;
}

std::string logger_name(std::string_view target) {
    std::string name;
    name.reserve(target.size());
    for (size_t i = 0; i < target.size(); ++i) {
        if (target[i] == ':' && i + 1 < target.size() && target[i + 1] == ':') {
            name += '.';
            ++i;
        } else {
            name += target[i];
        }
    }
    return name;
}

class PythonLogBridge final : public log::Logger {
  public:
    bool enabled(log::Level level, std::string_view /*target*/) const override {
        return level <= log::Level::Debug;
    }

    void log(const log::Record& record) override {
        if (record.level > log::Level::Debug) return;
        // Dropped once the interpreter is shutting down.
        (void)with_gil([&] {
            // A record may be emitted while the calling Python thread has an
            // exception pending, which is kept intact; a failing handler must
            // not leak into native callers. An interrupt that a handler (or a
            // signal handler) raised, though, must not be lost.
            const PendingExceptionKept pending;
            forward(record);
            if (interrupt_pending()) pass_on_interrupt();
        });
    }

  private:
    void forward(const log::Record& record) {
        const std::string name = logger_name(record.target);
        PyObject* logger = logger_for(name);
        if (logger == nullptr) return;
        const int level = python_level(record.level);
        Ref wanted = Ref::steal(PyObject_CallMethod(logger, "isEnabledFor", "i", level));
        if (!wanted || PyObject_IsTrue(wanted.get()) != 1) return;
        Ref message = Ref::steal(new_str(record.message));
        Ref file = Ref::steal(new_str(record.file));
        Ref py_name = Ref::steal(new_str(name));
        Ref no_args = Ref::steal(PyTuple_New(0));
        if (!message || !file || !py_name || !no_args) return;
        Ref made = Ref::steal(PyObject_CallMethod(logger, "makeRecord", "OiOIOOO", py_name.get(),
                                                  level, file.get(), record.line, message.get(),
                                                  no_args.get(), Py_None));
        if (!made) return;
        Ref handled = Ref::steal(PyObject_CallMethod(logger, "handle", "O", made.get()));
    }

    // The Python logger of a name; loggers live as long as `logging` does,
    // so one reference per name is kept for the life of the process.
    PyObject* logger_for(const std::string& name) {
        {
            std::lock_guard lock(mutex_);
            auto it = loggers_.find(name);
            if (it != loggers_.end()) return it->second;
        }
        Ref logging = Ref::steal(PyImport_ImportModule("logging"));
        if (!logging) return nullptr;
        Ref logger = Ref::steal(PyObject_CallMethod(logging.get(), "getLogger", "s", name.c_str()));
        if (!logger) return nullptr;
        std::lock_guard lock(mutex_);
        auto [it, inserted] = loggers_.emplace(name, logger.get());
        if (inserted) logger.release();
        return it->second;
    }

    std::mutex mutex_;
    std::map<std::string, PyObject*> loggers_;
};

// The interpreter that installed the bridge (the module serves that one only).
int64_t g_bridge_interpreter = -1;

}  // namespace

bool install_log_bridge() {
    const int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (g_bridge_interpreter >= 0) {
        if (g_bridge_interpreter == interpreter) return true;
        raise(PyExc_ImportError,
              "dn_talu7_sdk.main_mod can be imported in one interpreter per process only");
        return false;
    }
    Ref logging = Ref::steal(PyImport_ImportModule("logging"));
    if (!logging) {
        const std::string why = fetch_exception_text();
        raise(panic_exception_type(), "Failed to initialize python logging: " + why);
        return false;
    }
    auto installed = log::set_logger(std::make_unique<PythonLogBridge>());
    if (!installed) {
        raise(panic_exception_type(),
              "Failed to initialize python logging: " + installed.error().message());
        return false;
    }
    g_bridge_interpreter = interpreter;
    log::set_max_level(log::LevelFilter::Debug);
    // Interrupts that handlers raise while a collection runs wait for its end.
    return watch_collections();
}

}  // namespace talu7::py
