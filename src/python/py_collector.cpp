// The sample buffers and the data collector in Python. A buffer object owns
// one SharedBuffer; every collector built on it holds another copy, so what
// the collector pushes is what Python pops. A DataCollector object owns the
// collector's core (shared with its thread) and a slot for that thread.
#include "python/py_collector.hpp"

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "orvik/data_collector.hpp"
#include "python/class_util.hpp"
#include "python/data_classes_py.hpp"
#include "python/py_device.hpp"
#include "python/py_mod.hpp"
#include "python/stubs.hpp"
#include "utils/logging.hpp"
#include "utils/runtime.hpp"

namespace talu7::py {

namespace {

// "Class.leaf" as one name for the table lines.
template <Name Cls, Name Leaf>
consteval auto member_name() {
    constexpr size_t a = Cls.view().size();
    constexpr size_t b = Leaf.view().size();
    char text[a + b + 2] = {};
    for (size_t i = 0; i < a; ++i) text[i] = Cls.s[i];
    text[a] = '.';
    for (size_t i = 0; i < b; ++i) text[a + 1 + i] = Leaf.s[i];
    return Name<a + b + 2>(text);
}

// The parts of a class the interpreter keeps pointers into; built once and
// kept for the life of the process.
struct ClassParts {
    std::vector<CallableDef> methods;
    std::optional<CallableDef> constructor;
    std::vector<PyMethodDef> method_defs;
    std::vector<PyType_Slot> slots;
    std::string qualified_name;
    PyType_Spec spec{};
};

PyObject* build_class(ClassParts& parts, std::string_view name, const char* doc, int basic_size,
                      destructor dealloc, newfunc new_slot) {
    parts.qualified_name = qualified_class_name(name);
    parts.method_defs.clear();
    for (const CallableDef& m : parts.methods) parts.method_defs.push_back(m.def);
    parts.method_defs.push_back({nullptr, nullptr, 0, nullptr});
    parts.slots = {
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
        {Py_tp_doc, const_cast<char*>(doc)},
        {Py_tp_methods, parts.method_defs.data()},
        {Py_tp_new, reinterpret_cast<void*>(new_slot)},
        {0, nullptr},
    };
    parts.spec = PyType_Spec{parts.qualified_name.c_str(), basic_size, 0, Py_TPFLAGS_DEFAULT,
                             parts.slots.data()};
    return PyType_FromSpec(&parts.spec);
}

std::string stub_of(const ClassParts& parts, const char* name, const char* doc) {
    ClassStub stub{};
    stub.name = name;
    stub.doc = doc;
    stub.constructor = parts.constructor;
    stub.methods = parts.methods;
    return class_stub(stub);
}

// ---------------------------------------------------------------------------
// The two buffer classes: one template, told apart by the record they hold.

template <class R>
struct BufferTraits;
template <>
struct BufferTraits<Talu7MotorStatusData> {
    static constexpr Name kName = "Talu7MotorStatusBuffer";
    static constexpr bool kPopLatest = true;
};
template <>
struct BufferTraits<Talu7TouchData> {
    static constexpr Name kName = "Talu7TouchDataBuffer";
    static constexpr bool kPopLatest = false;
};

template <class R>
struct BufferValue {
    SharedBuffer<R> buffer;
    uint64_t max_size;
};

// The methods run with the interpreter lock held: the buffer's lock is only
// ever held for a few moves, and the records become Python objects after it
// is released (when the body has returned).
template <class R>
struct BufferSelf {
    SharedBuffer<R>* buffer;
    static constexpr bool holds_python = true;
    static std::optional<BufferSelf> from_self(PyObject* self) {
        return BufferSelf{&cell<BufferValue<R>>(self).buffer};
    }
};

template <class R>
std::vector<R> pop_all(BufferSelf<R> self) {
    return self.buffer->pop_all();
}
template <class R>
std::vector<R> pop_latest(BufferSelf<R> self, uint64_t count) {
    return self.buffer->pop_latest(count);
}
template <class R>
std::optional<R> peek_latest(BufferSelf<R> self) {
    return self.buffer->peek_latest();
}
template <class R>
uint64_t buffer_len(BufferSelf<R> self) {
    return self.buffer->len();
}
template <class R>
bool is_empty(BufferSelf<R> self) {
    return self.buffer->is_empty();
}
template <class R>
void clear(BufferSelf<R> self) {
    self.buffer->clear();
}
template <class R>
uint64_t sequence(BufferSelf<R> self) {
    return self.buffer->sequence();
}

template <class R>
Ref buffer_new(TypeArg type, uint64_t max_size) {
    return Ref::steal(alloc_cell(type.type, BufferValue<R>{SharedBuffer<R>(max_size), max_size}));
}

template <class R>
ClassParts& buffer_parts() {
    static ClassParts* parts = [] {
        constexpr Name cls = BufferTraits<R>::kName;
        auto* p = new ClassParts{};
        p->methods.push_back(method<&pop_all<R>, member_name<cls, "pop_all">()>(
            "pop_all($self)\n--\n\nRemove and return every record, oldest first."));
        if constexpr (BufferTraits<R>::kPopLatest) {
            p->methods.push_back(method<&pop_latest<R>, member_name<cls, "pop_latest">(), "count">(
                "pop_latest($self, count)\n--\n\n"
                "Remove and return the newest `count` records (fewer when the buffer holds "
                "fewer), oldest of them first."));
        }
        p->methods.push_back(method<&peek_latest<R>, member_name<cls, "peek_latest">()>(
            "peek_latest($self)\n--\n\nA copy of the newest record, or None when empty."));
        p->methods.push_back(method<&buffer_len<R>, member_name<cls, "len">()>(
            "len($self)\n--\n\nThe number of records held."));
        p->methods.push_back(method<&is_empty<R>, member_name<cls, "is_empty">()>(
            "is_empty($self)\n--\n\nWhether the buffer holds no record."));
        p->methods.push_back(method<&clear<R>, member_name<cls, "clear">()>(
            "clear($self)\n--\n\nDrop every record."));
        p->methods.push_back(method<&sequence<R>, member_name<cls, "sequence">()>(
            "sequence($self)\n--\n\n"
            "The modification counter: +1 for every pushed record, every pop_all and clear,\n"
            "and every pop_latest that removed something."));
        p->constructor =
            constructor_stub<&buffer_new<R>, member_name<cls, "__new__">(), "max_size">();
        return p;
    }();
    return *parts;
}

template <class R>
const char* buffer_doc() {
    if constexpr (std::is_same_v<R, Talu7MotorStatusData>) {
        return "Talu7MotorStatusBuffer(max_size)\n--\n\n";
    } else {
        return "Talu7TouchDataBuffer(max_size)\n--\n\n";
    }
}

template <class R>
PyObject* buffer_type() {
    static PyObject* type = nullptr;  // the interpreter lock serialises the first use
    if (type == nullptr) {
        constexpr Name cls = BufferTraits<R>::kName;
        type = build_class(
            buffer_parts<R>(), cls.view(), buffer_doc<R>(),
            static_cast<int>(sizeof(PyCell<BufferValue<R>>)), &dealloc_cell<BufferValue<R>>,
            constructor_slot<&buffer_new<R>, member_name<cls, "__new__">(), "max_size">());
    }
    return type;
}

template <class R>
std::string buffer_stub() {
    return stub_of(buffer_parts<R>(), BufferTraits<R>::kName.s, buffer_doc<R>());
}

// A parameter that must be a buffer of one kind; holds a new reference to its contents.
template <class R>
struct BufferParam {
    SharedBuffer<R> buffer;
};

}  // namespace

template <class R>
struct Convert<BufferParam<R>> {
    static bool from_py(PyObject* obj, BufferParam<R>& out) {
        PyObject* type = buffer_type<R>();
        if (type == nullptr) return false;
        const int is_instance = PyObject_IsInstance(obj, type);
        if (is_instance < 0) return false;
        if (is_instance == 0) {
            raise_not_instance(obj, BufferTraits<R>::kName.view(), /*none_form=*/true);
            return false;
        }
        out.buffer = cell<BufferValue<R>>(obj).buffer;
        return true;
    }
    static std::string param_type() { return std::string(BufferTraits<R>::kName.view()); }
};

namespace {

// ---------------------------------------------------------------------------
// DataCollector.

// The end of a collector thread, told by the thread itself: whether it has
// ended and whether by a fault.
class ThreadEnd {
  public:
    void set(bool faulted) {
        {
            std::lock_guard lock(m_);
            ended_ = true;
            faulted_ = faulted;
        }
        cv_.notify_all();
    }
    // Whether the thread ended within `limit`.
    bool wait_for(std::chrono::milliseconds limit) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, limit, [&] { return ended_; });
    }
    bool faulted() {
        std::lock_guard lock(m_);
        return faulted_;
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool ended_ = false;
    bool faulted_ = false;
};

// The collector thread's slot: a started thread not yet waited for, and how
// it ends.
struct ThreadSlot {
    std::mutex m;
    std::optional<std::thread> thread;
    std::shared_ptr<ThreadEnd> end;
};

// The collector holds the context itself (its core does), so the link stays
// open while it lives; it holds no share of the DeviceContext's LinkRelease:
// it reads, and a drag ends when the DeviceContext object goes, whatever
// collectors still sample.
struct CollectorValue {
    std::shared_ptr<CollectorCore> core;
    std::shared_ptr<ThreadSlot> slot = std::make_shared<ThreadSlot>();
};

PyObject* collector_type();

}  // namespace

template <>
struct Convert<CollectorValue> {
    static PyObject* to_py(CollectorValue value) {
        PyObject* type = collector_type();
        if (type == nullptr) return nullptr;
        return alloc_cell(reinterpret_cast<PyTypeObject*>(type), std::move(value));
    }
    static std::string result_type() { return "DataCollector"; }
};

namespace {

// What the methods see: shared references only, so every method runs with
// the interpreter lock released. `wait` needs that: the thread's last record
// and any read through a Python transport callable take the lock on the
// collector thread, so a join that kept it would never return.
struct CollectorArg {
    std::shared_ptr<CollectorCore> core;
    std::shared_ptr<ThreadSlot> slot;
    static constexpr bool holds_python = false;
    static std::optional<CollectorArg> from_self(PyObject* self) {
        const CollectorValue& v = cell<CollectorValue>(self);
        return CollectorArg{v.core, v.slot};
    }
};

// Seams for the tests: a collector runtime or a thread that cannot be made.
std::atomic<bool> g_refuse_runtime{false};
std::atomic<bool> g_refuse_next_thread{false};

std::string os_text(const std::exception& e) {
    if (const auto* sys = dynamic_cast<const std::system_error*>(&e)) return sys->code().message();
    return e.what();
}

PyResult<bool> start(CollectorArg self) {
    std::unique_lock lock(self.slot->m);
    if (self.slot->thread) return false;  // started and not yet waited for: no record
    // Every read would fail, tick after tick, until it was stopped.
    if (self.core->context->value.link_closed()) {
        lock.unlock();
        T7_WARN(kPyCollectorTarget, "Data collector not started: {}", kLinkClosed);
        return false;
    }
    // The runtime comes first, so a failure leaves no thread and no flag behind.
    try {
        if (g_refuse_runtime.load()) {
            throw std::system_error(
                std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        (void)collector_runtime();
    } catch (const std::exception& e) {
        return fail(PyError(ErrorKind::Runtime,
                            fmt::format("failed to build the collector runtime: {}", os_text(e))));
    }
    bool idle = false;
    if (!self.core->running.compare_exchange_strong(idle, true)) {
        lock.unlock();
        T7_WARN(kPyCollectorTarget, "Data collector is already running");
        return false;
    }
    self.core->publish(LoopCounters{});  // a new run counts from 0
    auto end = std::make_shared<ThreadEnd>();
    try {
        if (g_refuse_next_thread.exchange(false)) {
            throw std::system_error(
                std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        self.slot->thread.emplace([core = self.core, end] { end->set(!run_collector_here(core)); });
    } catch (const std::system_error& e) {
        // No thread: the flag goes back, so is_running() tells the truth and
        // a later start can succeed.
        self.core->running.store(false);
        throw std::runtime_error(fmt::format("failed to spawn thread: {}", os_text(e)));
    } catch (...) {
        self.core->running.store(false);
        throw;
    }
    self.slot->end = std::move(end);
    return true;
}

void stop_core(CollectorCore& core) {
    if (core.running.exchange(false)) {
        T7_DEBUG(kPyCollectorTarget, "Data collector stop signal sent");
    }
}

void stop(CollectorArg self) {
    stop_core(*self.core);
}

// Puts a thread taken for a wait back in its slot, for a later wait, unless
// a new one was started meanwhile.
void give_back(ThreadSlot& slot, std::optional<std::thread>& thread,
               std::shared_ptr<ThreadEnd>& end) {
    std::lock_guard lock(slot.m);
    if (!slot.thread) {
        slot.thread = std::move(thread);
        slot.end = std::move(end);
    } else {
        thread->detach();
    }
}

void wait(CollectorArg self) {
    std::optional<std::thread> thread;
    std::shared_ptr<ThreadEnd> end;
    {
        std::lock_guard lock(self.slot->m);
        thread.swap(self.slot->thread);
        end = std::move(self.slot->end);
    }
    if (!thread) return;
    if (thread->get_id() == std::this_thread::get_id()) {
        // Called from the collector thread itself (inside a transport
        // callable): it cannot wait for its own end. The handle goes back for
        // a wait from another thread.
        give_back(*self.slot, thread, end);
        return;
    }
    // A running collector ends only when someone stops it: a signal's handler
    // (Ctrl-C) may end the wait instead, raising from it, and the collector
    // stays as it was, so that a later stop() and wait() still join it.
    if (!wait_unless_signalled([&](auto period) { return end->wait_for(period); })) {
        give_back(*self.slot, thread, end);
        return;
    }
    thread->join();
    if (end->faulted()) {
        T7_ERROR(kPyCollectorTarget, "Data collector thread join failed: {}",
                 "the collector thread ended by a fault");
    }
}

bool is_running(CollectorArg self) {
    return self.core->running.load();
}

void update_frequency(std::atomic<uint32_t>& current, uint32_t freq, const char* what) {
    const uint32_t old = current.exchange(freq);
    if (old != freq)
        T7_INFO(kPyCollectorTarget, "{} frequency updated: {}Hz -> {}Hz", what, old, freq);
}

void update_motor_frequency(CollectorArg self, uint32_t freq) {
    update_frequency(self.core->motor_frequency, freq, "Motor");
}
void update_touch_frequency(CollectorArg self, uint32_t freq) {
    update_frequency(self.core->touch_frequency, freq, "Touch");
}
uint32_t get_motor_frequency(CollectorArg self) {
    return self.core->motor_frequency.load();
}
uint32_t get_touch_frequency(CollectorArg self) {
    return self.core->touch_frequency.load();
}

// Destruction never joins: the flag is cleared and the thread let go; it ends
// by itself at its next tick, holding the core, the context and the buffers
// until then.
void collector_dealloc(PyObject* self) {
    CollectorValue& v = cell<CollectorValue>(self);
    stop_core(*v.core);
    {
        std::lock_guard lock(v.slot->m);
        if (v.slot->thread) v.slot->thread->detach();
        v.slot->thread.reset();
    }
    dealloc_cell<CollectorValue>(self);
}

CollectorValue make_collector(ContextParam ctx, CollectorBuffers buffers, CollectorConfig config) {
    return CollectorValue{
        std::make_shared<CollectorCore>(std::move(ctx.value.ctx), std::move(buffers), config),
        std::make_shared<ThreadSlot>()};
}

CollectorValue new_talu7_full(ContextParam ctx, BufferParam<Talu7MotorStatusData> motor_buffer,
                              BufferParam<Talu7TouchData> touch_buffer,
                              Defaulted<uint8_t, 1> slave_id,
                              Defaulted<uint32_t, 60> motor_frequency,
                              Defaulted<uint32_t, 5> touch_frequency,
                              Defaulted<bool, true> enable_stats) {
    return make_collector(
        std::move(ctx),
        CollectorBuffers{std::move(motor_buffer.buffer), std::move(touch_buffer.buffer)},
        CollectorConfig{motor_frequency, touch_frequency, slave_id, enable_stats});
}

CollectorValue new_talu7_basic(ContextParam ctx, BufferParam<Talu7MotorStatusData> motor_buffer,
                               Defaulted<uint8_t, 1> slave_id,
                               Defaulted<uint32_t, 60> motor_frequency,
                               Defaulted<bool, true> enable_stats) {
    return make_collector(std::move(ctx),
                          CollectorBuffers{std::move(motor_buffer.buffer), std::nullopt},
                          CollectorConfig{motor_frequency, 0, slave_id, enable_stats});
}

constexpr const char* kCollectorDoc = "";

ClassParts& collector_parts() {
    static ClassParts* parts = [] {
        auto* p = new ClassParts{};
        p->methods = {
            static_method<new_talu7_full, "DataCollector.new_talu7_full", "ctx", "motor_buffer",
                          "touch_buffer", "slave_id", "motor_frequency", "touch_frequency",
                          "enable_stats">(
                "new_talu7_full(ctx, motor_buffer, touch_buffer, slave_id=1, motor_frequency=60, "
                "touch_frequency=5, enable_stats=True)\n--\n\n"
                "A collector of motor status and touch data into the two buffers.\n"
                "Nothing is read and no thread starts before `start()`."),
            static_method<new_talu7_basic, "DataCollector.new_talu7_basic", "ctx", "motor_buffer",
                          "slave_id", "motor_frequency", "enable_stats">(
                "new_talu7_basic(ctx, motor_buffer, slave_id=1, motor_frequency=60, "
                "enable_stats=True)\n--\n\n"
                "A collector of motor status only."),
            method<start, "DataCollector.start">(
                "start($self)\n--\n\n"
                "Start sampling on a thread of the collector's own. False when a thread was\n"
                "started and not yet waited for, the collector is already running, or its\n"
                "context's link is closed (every read would fail)."),
            method<stop, "DataCollector.stop">(
                "stop($self)\n--\n\nAsk the sampling thread to end; does not wait for it."),
            method<wait, "DataCollector.wait">(
                "wait($self)\n--\n\n"
                "Wait until the sampling thread has ended (call `stop()` first).\n"
                "On a running collector it waits until another caller stops it. A signal\n"
                "ends the wait by raising what its handler raises (Ctrl-C: KeyboardInterrupt);\n"
                "the collector stays as it was, so a later `stop()` and `wait()` still join\n"
                "its thread. Python runs signal handlers on the main thread only: a wait on\n"
                "another thread (an executor's, say) ends only when the collector is stopped.\n\n"
                "In asyncio, Ctrl-C only cancels the main task: stop the collector in a\n"
                "`finally`, then wait for it in an executor, so that one Ctrl-C ends the\n"
                "program:\n\n"
                "    collector.start()\n"
                "    try:\n"
                "        await work()\n"
                "    finally:\n"
                "        collector.stop()\n"
                "        await asyncio.get_running_loop().run_in_executor(None, collector.wait)\n\n"
                "A wait called in a coroutine blocks the loop (the first Ctrl-C does nothing\n"
                "visible), and one in an executor for a collector nobody stops keeps the\n"
                "program from ending."),
            method<is_running, "DataCollector.is_running">(
                "is_running($self)\n--\n\nWhether the collector was started and not stopped."),
            method<update_motor_frequency, "DataCollector.update_motor_frequency", "freq">(
                "update_motor_frequency($self, freq)\n--\n\n"
                "Set the motor sampling frequency in Hz from the next tick on; 0 stops motor "
                "sampling."),
            method<get_motor_frequency, "DataCollector.get_motor_frequency">(
                "get_motor_frequency($self)\n--\n\nThe current motor sampling frequency in Hz."),
            method<update_touch_frequency, "DataCollector.update_touch_frequency", "freq">(
                "update_touch_frequency($self, freq)\n--\n\n"
                "Set the touch sampling frequency in Hz from the next tick on; 0 stops touch "
                "sampling.\nThe loop ticks at the higher of the two frequencies."),
            method<get_touch_frequency, "DataCollector.get_touch_frequency">(
                "get_touch_frequency($self)\n--\n\nThe current touch sampling frequency in Hz."),
        };
        return p;
    }();
    return *parts;
}

PyObject* collector_type() {
    static PyObject* type = nullptr;
    if (type == nullptr) {
        type = build_class(collector_parts(), "DataCollector", kCollectorDoc,
                           static_cast<int>(sizeof(PyCell<CollectorValue>)), &collector_dealloc,
                           &refuse_instantiation);
    }
    return type;
}

std::string collector_stub() {
    return stub_of(collector_parts(), "DataCollector", kCollectorDoc);
}

}  // namespace

// A DataCollector given to a test hook.
struct CollectorParam {
    std::shared_ptr<CollectorCore> core;
};

template <>
struct Convert<CollectorParam> {
    static bool from_py(PyObject* obj, CollectorParam& out) {
        PyObject* type = collector_type();
        if (type == nullptr || !require_instance(obj, type, "DataCollector")) return false;
        out.core = cell<CollectorValue>(obj).core;
        return true;
    }
    static std::string param_type() { return "DataCollector"; }
};

namespace {

// [motor_ok, motor_errors, touch_ok, touch_errors, ticks, late_ticks] of the current run.
std::vector<uint64_t> collector_counters(CollectorParam collector) {
    const LoopCounters c = collector.core->counters();
    return {c.motor_ok, c.motor_errors, c.touch_ok, c.touch_errors, c.ticks, c.late_ticks};
}
void collector_fault_next_tick(CollectorParam collector) {
    collector.core->fault_at_next_tick = true;
}
void collector_refuse_next_thread(bool refuse) {
    g_refuse_next_thread = refuse;
}
void collector_refuse_runtime(bool refuse) {
    g_refuse_runtime = refuse;
}
// A push as a collector makes it (bound 1000), for the buffer tests.
template <class R>
void buffer_push(BufferParam<R> buffer, R record) {
    buffer.buffer.push(std::move(record), kCollectorBufferBound);
}

}  // namespace

void add_collector_test_hooks(std::deque<CallableDef>& defs) {
    defs.push_back(function<collector_counters, "collector_counters", "collector">(nullptr));
    defs.push_back(
        function<collector_fault_next_tick, "collector_fault_next_tick", "collector">(nullptr));
    defs.push_back(
        function<collector_refuse_next_thread, "collector_refuse_next_thread", "refuse">(nullptr));
    defs.push_back(
        function<collector_refuse_runtime, "collector_refuse_runtime", "refuse">(nullptr));
    defs.push_back(
        function<buffer_push<Talu7MotorStatusData>, "motor_buffer_push", "buffer", "record">(
            nullptr));
    defs.push_back(
        function<buffer_push<Talu7TouchData>, "touch_buffer_push", "buffer", "record">(nullptr));
}

void collector_entries(EntrySink& sink) {
    sink.add(ClassEntry{"Talu7MotorStatusBuffer", &buffer_type<Talu7MotorStatusData>,
                        &buffer_stub<Talu7MotorStatusData>});
    sink.add(ClassEntry{"Talu7TouchDataBuffer", &buffer_type<Talu7TouchData>,
                        &buffer_stub<Talu7TouchData>});
    sink.add(ClassEntry{"DataCollector", &collector_type, &collector_stub});
}

}  // namespace talu7::py
