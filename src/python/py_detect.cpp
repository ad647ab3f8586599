// Device discovery in Python: the one-shot scan, the streaming detector, the
// quick Modbus detection, opening a found hand's link, and the switch that
// skips identity reads. The scanning itself is the native device scanner;
// here its records become DetectedDevice objects.
#include "python/py_detect.hpp"

#include <fmt/format.h>

#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "modbus/device_ctx.hpp"
#include "orvik/device_scanner.hpp"
#include "orvik/quick_detect.hpp"
#include "python/bridge.hpp"
#include "python/class_util.hpp"
#include "python/data_classes_py.hpp"
#include "python/enums_py.hpp"
#include "python/py_connection.hpp"
#include "python/py_device.hpp"
#include "python/py_mod.hpp"
#include "python/stubs.hpp"
#include "serial/base.hpp"
#include "serial/serialport.hpp"
#include "utils/async_mutex.hpp"
#include "utils/logging.hpp"
#include "utils/run_blocking.hpp"
#include "utils/runtime.hpp"

namespace talu7::py {

uint32_t can_bits_per_second(BaudrateCAN baudrate) {
    // The codes are whole Mbit/s: 1, 2, 4, 5.
    return static_cast<uint32_t>(baudrate) * 1'000'000;
}

DetectedDevice to_py_detected_device(const scanner::DetectedDevice& d) {
    Baudrate baudrate = Baudrate::Baud5Mbps;  // any rate without a code shows as 5 Mbit/s
    for (const Baudrate code : {Baudrate::Baud1Mbps, Baudrate::Baud2Mbps, Baudrate::Baud3Mbps}) {
        if (bits_per_second(code) == d.baudrate) baudrate = code;
    }
    return DetectedDevice{d.protocol_type, d.port_name,        d.slave_id,        baudrate,
                          d.data_baudrate, d.hardware_type,    d.touch_vendor,    d.sku_type,
                          d.serial_number, d.firmware_version, d.hardware_version};
}

namespace {

using Record = scanner::DetectedDevice;
constexpr const char* kCompleted = "Talu7 auto-detect completed";
constexpr uint32_t kDefaultDataRate = 5'000'000;

AutoDetectOptions make_options(bool stop_on_first, std::optional<std::string> port,
                               std::optional<OrvikProtocolType> protocol,
                               std::optional<uint8_t> slave_id,
                               std::optional<Baudrate> modbus_baudrate,
                               std::optional<BaudrateCAN> canfd_data_baudrate, bool broadcast) {
    AutoDetectOptions o;
    o.stop_on_first = stop_on_first;
    o.port = std::move(port);
    o.protocol = protocol;
    o.slave_id = slave_id;
    if (modbus_baudrate) o.modbus_baudrate = bits_per_second(*modbus_baudrate);
    if (canfd_data_baudrate) o.canfd_data_baudrate = can_bits_per_second(*canfd_data_baudrate);
    o.broadcast = broadcast;
    return o;
}

// ---------------------------------------------------------------------------
// The one-shot scan and the identity switch.

asio::awaitable<Result<std::vector<DetectedDevice>>> talu7_auto_detect(
    Defaulted<bool, false> scan_all, std::optional<std::string> port,
    std::optional<OrvikProtocolType> protocol, std::optional<uint8_t> slave_id,
    std::optional<Baudrate> modbus_baudrate, std::optional<BaudrateCAN> canfd_data_baudrate,
    Defaulted<bool, true> broadcast) {
    auto options = make_options(!scan_all, std::move(port), protocol, slave_id, modbus_baudrate,
                                canfd_data_baudrate, broadcast);
    const auto records = co_await run_auto_detect(std::move(options), make_stop_flag(),
                                                  [](const Record&) { return false; });
    std::vector<DetectedDevice> out;
    out.reserve(records.size());
    for (const Record& r : records) out.push_back(to_py_detected_device(r));
    co_return out;
}

void talu7_set_skip_device_info_query(bool skip) {
    set_skip_device_info_query(skip);
}

// ---------------------------------------------------------------------------
// Quick Modbus detection.

// (OrvikProtocolType.Modbus, port name, Baudrate, slave id) in Python.
struct QuickDetection {
    ModbusDetection found;
};

}  // namespace

template <>
struct Convert<QuickDetection> {
    static PyObject* to_py(const QuickDetection& d) {
        Ref protocol = Ref::steal(Convert<OrvikProtocolType>::to_py(OrvikProtocolType::Modbus));
        Ref port = Ref::steal(Convert<std::string>::to_py(d.found.port_name));
        Ref rate = Ref::steal(Convert<Baudrate>::to_py(d.found.baudrate));
        Ref id = Ref::steal(Convert<uint8_t>::to_py(d.found.slave_id));
        if (!protocol || !port || !rate || !id) return nullptr;
        return PyTuple_Pack(4, protocol.get(), port.get(), rate.get(), id.get());
    }
    static std::string result_type() {
        return "tuple[OrvikProtocolType, builtins.str, Baudrate, builtins.int]";
    }
};

namespace {

// Told at Info as a quick detection starts: a full search of a silent port
// goes on for minutes with nothing logged above Debug until it fails. The
// rates, ids and probe deadline are those the detection tries (the discovery
// tests hold the two together).
void announce_quick_detection(const std::optional<std::string>& port_name, bool quick) {
    if (!log::enabled(log::Level::Info)) return;
    std::vector<std::string> ports;
    if (port_name) {
        ports.push_back(*port_name);
    } else {
        for (const PortInfo& port : list_known_serial_ports()) ports.push_back(port.name);
    }
    if (ports.empty()) return;  // the detection fails at once, saying so
    constexpr size_t kRates = 4;
    constexpr size_t kProbeDeadlineMs = 200;
    const size_t probes = ports.size() * kRates * (quick ? 2 : 247);
    T7_INFO(kDeviceCtxTarget,
            "Searching for a Talu7 hand on {} at 5, 1, 2 and 3 Mbit/s, slave ids {}: {} probes "
            "of at most {} ms, up to {:.1f} s when nothing answers",
            fmt::join(ports, ", "), quick ? "0x7E and 0x7F" : "1 to 247", probes, kProbeDeadlineMs,
            static_cast<double>(probes * kProbeDeadlineMs) / 1000.0);
}

asio::awaitable<Result<QuickDetection>> quick_detection(std::optional<std::string> port_name,
                                                        std::optional<bool> quick,
                                                        const char* prefix) {
    announce_quick_detection(port_name, quick.value_or(true));
    auto found = co_await detect_modbus_device(std::move(port_name), quick.value_or(true));
    if (!found) co_return fail(fmt::format("{}: {}", prefix, found.error().chain()));
    co_return QuickDetection{std::move(*found)};
}

asio::awaitable<Result<QuickDetection>> talu7_auto_detect_device(
    std::optional<std::string> port_name, std::optional<bool> quick) {
    return quick_detection(std::move(port_name), quick, "Failed to auto-detect Modbus slaves");
}

asio::awaitable<Result<QuickDetection>> talu7_auto_detect_modbus(
    std::optional<std::string> port_name, std::optional<bool> quick) {
    return quick_detection(std::move(port_name), quick,
                           "Failed to auto-detect Modbus Talu7 device");
}

// ---------------------------------------------------------------------------
// Opening a found hand's link.

// The link of `device`, opened: a serial context, an adapter channel with an
// empty context on it, or a context with no transport.
asio::awaitable<Result<DeviceContext>> open_detected_link(const DetectedDevice& device) {
    switch (device.protocol_type) {
        case OrvikProtocolType::Modbus:
            // Opening does not suspend; the link runtime serves the port.
            co_return DeviceContext::open(link_runtime().executor(), device.port_name,
                                          bits_per_second(device.baudrate), device.slave_id,
                                          link_watcher());
        case OrvikProtocolType::CanFd:
            // An adapter start sleeps for 100 ms or more: it runs on the blocking threads.
            co_return co_await run_blocking([&device] {
                return open_canfd_adapter_link(
                    device.port_name, bits_per_second(device.baudrate),  // never 0 from a code
                    device.data_baudrate != 0 ? device.data_baudrate : kDefaultDataRate,
                    kDetectedMasterId);
            });
        case OrvikProtocolType::EtherCAT:
            co_return DeviceContext::create(OrvikProtocolType::EtherCAT, kDetectedMasterId);
        case OrvikProtocolType::Auto:
            break;
    }
    co_return fail(fmt::format("Unsupported Talu7 protocol: {}", enum_name(device.protocol_type)));
}

asio::awaitable<Result<PyDeviceContext>> init_from_detected(DetectedDevice device) {
    auto ctx = co_await open_detected_link(device);
    if (!ctx) co_return fail(fmt::format("Failed to initialize device: {}", ctx.error().chain()));
    // Ids above 247 have no per-slave entry; the setters leave them alone.
    if (device.hardware_type) {
        ctx->set_slave_hardware_type(device.slave_id, static_cast<uint8_t>(*device.hardware_type));
    }
    if (device.touch_vendor) {
        ctx->set_slave_touch_vendor(device.slave_id, static_cast<uint8_t>(*device.touch_vendor));
    }
    co_return PyDeviceContext::from_context(std::move(*ctx));
}

// ---------------------------------------------------------------------------
// The streaming detector.

// Records from the scan task to the detector's __anext__ calls. Unbounded, so
// the scan never waits for Python. A record handed to an __anext__ stays
// counted in flight until its future is done (InFlight below): the channel
// has not ended while one may still come back.
struct RecordChannel {
    std::mutex m;
    std::deque<Record> queue;
    size_t in_flight = 0;
    bool closed = false;
    std::shared_ptr<asio::steady_timer> waker;  // set by a waiting receiver
    AsyncMutex receive_lock;                    // receivers take records in arrival order

    void push(Record r) {
        std::unique_lock lock(m);
        queue.push_back(std::move(r));
        wake(lock);
    }
    void close() {
        std::unique_lock lock(m);
        closed = true;
        wake(lock);
    }
    // The end of a record in flight: delivered, or given back in front of
    // the others because its caller gave up.
    void settle(std::optional<Record> given_back) {
        std::unique_lock lock(m);
        --in_flight;
        if (given_back) queue.push_front(std::move(*given_back));
        wake(lock);
    }

  private:
    void wake(std::unique_lock<std::mutex>& lock) {
        auto w = std::move(waker);
        lock.unlock();
        if (w) asio::post(w->get_executor(), [w] { w->cancel(); });
    }
};

// The next record, counted in flight; nullopt once the channel is closed with
// nothing queued or in flight. Throws operation_aborted when the waiting task
// is cancelled (nothing is taken then).
asio::awaitable<std::optional<Record>> next_record(RecordChannel& channel) {
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
        std::shared_ptr<asio::steady_timer> timer;
        std::optional<Record> record;
        {
            std::lock_guard lock(channel.m);
            if (!channel.queue.empty()) {
                record = std::move(channel.queue.front());
                channel.queue.pop_front();
                ++channel.in_flight;
            } else if (!channel.closed || channel.in_flight > 0) {
                timer = std::make_shared<asio::steady_timer>(executor,
                                                             asio::steady_timer::time_point::max());
                channel.waker = timer;
            }
        }
        if (!timer) co_return record;
        asio::error_code ec;
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        const auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) {
            throw asio::system_error(asio::error::operation_aborted);
        }
    }
}

// The detector's shared state; the Python object and each pending __anext__
// hold it. The scan task holds only the stop flag and a weak reference to the
// channel, so dropping every holder ends the scan at its next found device.
struct DetectorState {
    AsyncMutex mutex;  // held only to start the scan or set the flag
    StopFlag stop = make_stop_flag();
    std::shared_ptr<RecordChannel> receiver;  // empty until the first __anext__
};

// The record one __anext__ took from the channel, until its future is done. A
// future cancelled after the record was taken would drop it with the result;
// its done callback gives the record back to the channel instead. A future
// whose callbacks never ran (its loop closed) gave nothing to its caller
// either: its record goes back when the last holder lets go.
struct InFlight {
    std::mutex m;
    std::optional<Record> record;
    std::shared_ptr<RecordChannel> channel;
    bool settled = false;  // the future is done

    // Called by the body with the record it took.
    void hold(std::shared_ptr<RecordChannel> from, Record taken) {
        std::unique_lock lock(m);
        if (settled) {  // the future was cancelled before the record came
            lock.unlock();
            from->settle(std::move(taken));
            return;
        }
        channel = std::move(from);
        record = std::move(taken);
    }
    // Called from the future's done callback.
    void settle(bool cancelled) {
        std::unique_lock lock(m);
        settled = true;
        finish(lock, cancelled);
    }
    ~InFlight() {
        std::unique_lock lock(m);
        finish(lock, true);
    }

  private:
    void finish(std::unique_lock<std::mutex>& lock, bool give_back) {
        if (!record) return;
        auto to = std::move(channel);
        std::optional<Record> back;
        if (give_back) back = std::move(record);
        record.reset();
        lock.unlock();
        to->settle(std::move(back));
    }
};

struct DetectorValue {
    AutoDetectOptions options;
    std::shared_ptr<DetectorState> state = std::make_shared<DetectorState>();
    // Handed from the receiver of one __anext__ call to its slot (lock held throughout).
    std::shared_ptr<InFlight> next_in_flight;
};

DetectorValue& detector_value(PyObject* self) {
    return cell<DetectorValue>(self);
}

struct DetectorArg {
    AutoDetectOptions options;
    std::shared_ptr<DetectorState> state;
    std::shared_ptr<InFlight> in_flight;
    // Taking the next record or stopping never blocks (the scan runs as a
    // task of its own): these start on the caller's thread.
    static constexpr FirstSteps kFirstSteps = FirstSteps::OnCaller;
    static constexpr bool holds_python = false;
    static std::optional<DetectorArg> from_self(PyObject* self) {
        DetectorValue& v = detector_value(self);
        v.next_in_flight = std::make_shared<InFlight>();
        return DetectorArg{v.options, v.state, v.next_in_flight};
    }
};

asio::awaitable<void> detector_scan(AutoDetectOptions options, StopFlag stop,
                                    std::weak_ptr<RecordChannel> channel) {
    // However the scan ends, the channel closes: the receivers see the end.
    struct CloseOnExit {
        std::weak_ptr<RecordChannel> channel;
        ~CloseOnExit() {
            if (auto c = channel.lock()) c->close();
        }
    } closer{channel};
    auto on_device_found = [channel](const Record& record) {
        auto receiver = channel.lock();
        if (!receiver) return true;  // nobody left to receive: stop
        receiver->push(record);
        return false;
    };
    (void)co_await run_auto_detect(std::move(options), std::move(stop), on_device_found);
}

asio::awaitable<PyResult<DetectedDevice>> detector_anext(DetectorArg self) {
    std::shared_ptr<RecordChannel> channel;
    {
        auto guard = co_await self.state->mutex.lock();
        if (!self.state->receiver) {
            self.state->receiver = std::make_shared<RecordChannel>();
            spawn_detached(detector_scan(self.options, self.state->stop, self.state->receiver));
        }
        channel = self.state->receiver;
    }
    auto receiving = co_await channel->receive_lock.lock();
    auto record = co_await next_record(*channel);
    if (!record) co_return fail(PyError(ErrorKind::StopAsyncIteration, kCompleted));
    DetectedDevice device = to_py_detected_device(*record);
    self.in_flight->hold(std::move(channel), std::move(*record));
    co_return device;
}

// The done callback of an __anext__ future: settles its record.
PyObject* anext_done(PyObject* capsule, PyObject* future) {
    return detail::guarded(
        [&]() -> PyObject* {
            auto* in_flight = static_cast<std::shared_ptr<InFlight>*>(
                PyCapsule_GetPointer(capsule, "talu7.InFlight"));
            if (in_flight == nullptr) return nullptr;
            Ref cancelled = Ref::steal(PyObject_CallMethod(future, "cancelled", nullptr));
            if (!cancelled) return nullptr;
            (*in_flight)->settle(PyObject_IsTrue(cancelled.get()) == 1);
            Py_RETURN_NONE;
        },
        nullptr);
}

PyMethodDef g_anext_done_def = {"_talu7_anext_done", &anext_done, METH_O, nullptr};

void free_in_flight(PyObject* capsule) {
    delete static_cast<std::shared_ptr<InFlight>*>(PyCapsule_GetPointer(capsule, "talu7.InFlight"));
}

// __anext__: the awaitable of the body above, with the done callback that
// keeps a record its caller gave up.
PyObject* detector_anext_slot(PyObject* self) {
    Ref future = Ref::steal(unary_entry<detector_anext, "Talu7AutoDetector.__anext__">(self));
    auto in_flight = std::exchange(detector_value(self).next_in_flight, nullptr);
    if (!future) return nullptr;
    return detail::guarded(
        [&]() -> PyObject* {
            auto* held = new std::shared_ptr<InFlight>(std::move(in_flight));
            Ref capsule = Ref::steal(PyCapsule_New(held, "talu7.InFlight", &free_in_flight));
            if (!capsule) {
                delete held;
                return nullptr;
            }
            Ref callback = Ref::steal(PyCFunction_NewEx(&g_anext_done_def, capsule.get(), nullptr));
            if (!callback) return nullptr;
            Ref added = Ref::steal(
                PyObject_CallMethod(future.get(), "add_done_callback", "O", callback.get()));
            if (!added) return nullptr;
            return future.release();
        },
        nullptr);
}

asio::awaitable<Result<void>> detector_stop(DetectorArg self) {
    auto guard = co_await self.state->mutex.lock();
    self.state->stop->store(true, std::memory_order_release);
    co_return ok();
}

Ref detector_aiter(SelfArg self) {
    return Ref::borrow(self.self);
}

PyResult<Ref> detector_new(TypeArg type, Defaulted<bool, false> stop_on_first,
                           std::optional<std::string> port,
                           std::optional<OrvikProtocolType> protocol,
                           std::optional<uint8_t> slave_id, std::optional<Baudrate> modbus_baudrate,
                           std::optional<BaudrateCAN> canfd_data_baudrate,
                           Defaulted<bool, true> broadcast) {
    DetectorValue value{make_options(stop_on_first, std::move(port), protocol, slave_id,
                                     modbus_baudrate, canfd_data_baudrate, broadcast),
                        std::make_shared<DetectorState>(), nullptr};
    PyObject* obj = alloc_cell(type.type, std::move(value));
    if (obj == nullptr) return fail(PyError(ErrorKind::Runtime, fetch_exception_text()));
    return Ref::steal(obj);
}

constexpr const char* kDetectorDoc =
    "Talu7AutoDetector(stop_on_first=False, port=None, protocol=None, slave_id=None, "
    "modbus_baudrate=None, canfd_data_baudrate=None, broadcast=True)\n--\n\n"
    "Streaming Talu7 auto-detector.\n\n"
    "An asynchronous iterator of `DetectedDevice`: the first `__anext__` starts the scan\n"
    "in the background and each found hand is delivered as soon as it is found. The\n"
    "iteration ends with StopAsyncIteration once the scan has ended and every found\n"
    "device was delivered. `stop()` ends the scan at its next port, rate, channel or id.";

#define T7_DETECTOR_PARAMS                                                                     \
    "stop_on_first", "port", "protocol", "slave_id", "modbus_baudrate", "canfd_data_baudrate", \
        "broadcast"

struct DetectorClass {
    std::vector<CallableDef> methods;
    std::vector<PyMethodDef> method_defs;
    std::vector<PyType_Slot> slots;
    std::string qualified_name;
    PyType_Spec spec{};
};

DetectorClass& detector_class() {
    static DetectorClass* parts = [] {
        auto* p = new DetectorClass{};
        p->methods = {method<detector_stop, "Talu7AutoDetector.stop">("stop($self)\n--\n\n")};
        for (const CallableDef& m : p->methods) p->method_defs.push_back(m.def);
        p->method_defs.push_back({nullptr, nullptr, 0, nullptr});
        p->qualified_name = qualified_class_name("Talu7AutoDetector");
        p->slots = {
            {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_cell<DetectorValue>)},
            {Py_tp_doc, const_cast<char*>(kDetectorDoc)},
            {Py_tp_methods, p->method_defs.data()},
            {Py_tp_new,
             reinterpret_cast<void*>(constructor_slot<detector_new, "Talu7AutoDetector.__new__",
                                                      T7_DETECTOR_PARAMS>())},
            {Py_am_aiter,
             reinterpret_cast<void*>(&unary_entry<detector_aiter, "Talu7AutoDetector.__aiter__">)},
            {Py_am_anext, reinterpret_cast<void*>(&detector_anext_slot)},
            {0, nullptr},
        };
        p->spec =
            PyType_Spec{p->qualified_name.c_str(), static_cast<int>(sizeof(PyCell<DetectorValue>)),
                        0, Py_TPFLAGS_DEFAULT, p->slots.data()};
        return p;
    }();
    return *parts;
}

PyObject* detector_type() {
    static PyObject* type = nullptr;  // the interpreter lock serialises the first use
    if (type == nullptr) type = PyType_FromSpec(&detector_class().spec);
    return type;
}

std::string detector_stub() {
    ClassStub stub{};
    stub.name = "Talu7AutoDetector";
    stub.doc = kDetectorDoc;
    stub.constructor =
        constructor_stub<detector_new, "Talu7AutoDetector.__new__", T7_DETECTOR_PARAMS>();
    stub.methods = detector_class().methods;
    stub.extra = {
        "def __aiter__(self) -> Talu7AutoDetector: ...",
        "def __anext__(self) -> typing.Awaitable[DetectedDevice]: ...",
    };
    return class_stub(stub);
}

// ---------------------------------------------------------------------------
// Test hooks.

DetectedDevice scan_record_to_py(OrvikProtocolType protocol_type, uint32_t baudrate,
                                 uint32_t data_baudrate) {
    Record r = minimal_modbus_device("port", 0x7E, baudrate);
    r.protocol_type = protocol_type;
    r.data_baudrate = data_baudrate;
    return to_py_detected_device(r);
}

struct OpenGate {
    std::mutex m;
    std::map<std::string, std::string> refusals;
    std::map<std::string, uint64_t> attempts;
};

std::shared_ptr<OpenGate>& open_gate() {
    static auto* gate = new std::shared_ptr<OpenGate>();
    return *gate;
}

// Counts every open attempt per port from now on.
void watch_serial_opens() {
    auto& gate = open_gate();
    if (gate) return;
    gate = std::make_shared<OpenGate>();
    set_serial_open_gate([g = gate](const std::string& name) -> std::optional<std::string> {
        std::lock_guard lock(g->m);
        ++g->attempts[name];
        auto it = g->refusals.find(name);
        if (it == g->refusals.end()) return std::nullopt;
        return it->second;
    });
}

// Opens of `port_name` fail with `text` from now on.
void refuse_serial_open(std::string port_name, std::string text) {
    watch_serial_opens();
    auto& gate = open_gate();
    std::lock_guard lock(gate->m);
    gate->refusals[std::move(port_name)] = std::move(text);
}

uint64_t serial_open_attempts(std::string port_name) {
    const auto& gate = open_gate();
    if (!gate) return 0;
    std::lock_guard lock(gate->m);
    return gate->attempts[port_name];
}

void clear_serial_open_gate() {
    set_serial_open_gate(nullptr);
    open_gate().reset();
}

}  // namespace

void add_detect_test_hooks(std::deque<CallableDef>& defs) {
    defs.push_back(function<scan_record_to_py, "scan_record_to_py", "protocol_type", "baudrate",
                            "data_baudrate">(nullptr));
    defs.push_back(function<watch_serial_opens, "watch_serial_opens">(nullptr));
    defs.push_back(
        function<refuse_serial_open, "refuse_serial_open", "port_name", "text">(nullptr));
    defs.push_back(function<serial_open_attempts, "serial_open_attempts", "port_name">(nullptr));
    defs.push_back(function<clear_serial_open_gate, "clear_serial_open_gate">(nullptr));
}

void detect_entries(EntrySink& sink) {
    sink.add(ClassEntry{"Talu7AutoDetector", &detector_type, &detector_stub});
    sink.add(function<talu7_auto_detect, "talu7_auto_detect", "scan_all", "port", "protocol",
                      "slave_id", "modbus_baudrate", "canfd_data_baudrate", "broadcast">(
        "talu7_auto_detect(scan_all=False, port=None, protocol=None, slave_id=None, "
        "modbus_baudrate=None, canfd_data_baudrate=None, broadcast=True)\n--\n\n"
        "Auto-detect Talu7 devices\n\n"
        "Scans the serial ports at every RS-485 rate, then the CAN FD adapters at every data\n"
        "rate, for the given or default slave ids (0 first when `broadcast`). Without\n"
        "`scan_all` the scan ends at the first hand found. Returns the found devices in the\n"
        "order found; failures are logged and skipped, never raised."));
    sink.add(function<talu7_auto_detect_device, "talu7_auto_detect_device", "port_name", "quick">(
        "talu7_auto_detect_device(port_name=None, quick=None)\n--\n\n"
        "Find the first Modbus hand on `port_name`, or on every listed port.\n\n"
        "Rates 5, 1, 2 and 3 Mbit/s; slave ids 0x7E and 0x7F (`quick` True or None) or\n"
        "1 to 247. Resolves to (OrvikProtocolType.Modbus, port name, Baudrate, slave id).\n\n"
        "Each id waits 100 ms for its answer (200 ms at most): a port where nothing\n"
        "answers takes about 1 s with `quick` and about 100 s (at most 198 s) without.\n"
        "An Info record names the ports, rates and ids as the search starts, and the\n"
        "longest it can take. Ctrl-C (cancelling the awaitable) ends it at once."));
    sink.add(function<talu7_auto_detect_modbus, "talu7_auto_detect_modbus", "port_name", "quick">(
        "talu7_auto_detect_modbus(port_name=None, quick=None)\n--\n\n"
        "The same search as `talu7_auto_detect_device`, with its own error text."));
    sink.add(function<init_from_detected, "init_from_detected", "device">(
        "init_from_detected(device)\n--\n\n"
        "Initialize device handler from detected device info.\n\n"
        "Opens the device's link (serial port, CAN FD adapter channel) and returns a\n"
        "DeviceContext with the device's hardware type and touch vendor stored for its\n"
        "slave id. Nothing is read from the hand."));
    sink.add(instant_function<talu7_set_skip_device_info_query, "talu7_set_skip_device_info_query",
                              "skip">(
        "talu7_set_skip_device_info_query(skip)\n--\n\n"
        "Configure whether to skip querying detailed device info during auto-detection.\n\n"
        "Affects every scan from its next found device on, running scans included."));
}

}  // namespace talu7::py
