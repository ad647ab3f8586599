// A private second module in the same library, `dn_talu7_sdk._internal`, for
// the stub generator and the Python tests. It shares the process-wide state
// of main_mod (runtimes, slots, logger) because it lives in the same shared
// object; main_mod's namespace and __all__ stay exactly as registered. Load it
// with importlib.machinery.ExtensionFileLoader("dn_talu7_sdk._internal",
// main_mod.__file__) (see tests/python/conftest.py).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "callback/callback_rs.hpp"
#include "python/binding.hpp"
#include "python/py_collector.hpp"
#include "python/py_detect.hpp"
#include "python/py_device.hpp"
#include "python/py_mod.hpp"
#include "python/record_test_hooks.hpp"
#include "serial/serialport.hpp"
#include "utils/logging.hpp"

namespace talu7::py {

namespace {

std::string stub_text() {
    return module_stub();
}
bool bridge_started() {
    return bridge_runtime_started();
}
uint64_t pool_deliveries() {
    return bridge_pool_deliveries();
}
uint64_t inline_starts() {
    return bridge_inline_starts();
}
uint64_t loop_replies() {
    return bridge_loop_replies();
}

uint64_t outcomes_queued_in_place() {
    return bridge_outcomes_queued_in_place();
}

// Awaitables with a known outcome, for the bridge tests and the benchmark.

asio::awaitable<void> pause(uint32_t delay_ms) {
    if (delay_ms == 0) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             std::chrono::milliseconds(delay_ms));
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<Result<int64_t>> sleep_value(uint32_t delay_ms, int64_t value) {
    co_await pause(delay_ms);
    co_return value;
}

asio::awaitable<Result<void>> sleep_unit(uint32_t delay_ms) {
    co_await pause(delay_ms);
    co_return ok();
}

asio::awaitable<Result<int64_t>> sleep_fail(uint32_t delay_ms, std::string message) {
    co_await pause(delay_ms);
    co_return fail(std::move(message));
}

asio::awaitable<Result<int64_t>> sleep_panic(uint32_t delay_ms, std::string message) {
    co_await pause(delay_ms);
    throw std::logic_error(message);
}

// sleep_unit, started on a bridge worker as the bodies that block are.
asio::awaitable<Result<void>> sleep_unit_on_worker(uint32_t delay_ms) {
    return sleep_unit(delay_ms);
}

std::atomic<int> g_cancelled_bodies{0};
std::atomic<int> g_finished_bodies{0};

// Waits `delay_ms`; records whether it ended by cancellation or ran to the end.
asio::awaitable<Result<int64_t>> cancellable(uint32_t delay_ms) {
    try {
        co_await pause(delay_ms);
    } catch (const std::system_error&) {
        g_cancelled_bodies.fetch_add(1);
        throw;
    }
    g_finished_bodies.fetch_add(1);
    co_return 1;
}

}  // namespace

// A timer's first steps never block: these start on the caller's thread.
template <>
inline constexpr FirstSteps kBodyFirstSteps<&sleep_value> = FirstSteps::OnCaller;
template <>
inline constexpr FirstSteps kBodyFirstSteps<&sleep_unit> = FirstSteps::OnCaller;
template <>
inline constexpr FirstSteps kBodyFirstSteps<&sleep_fail> = FirstSteps::OnCaller;
template <>
inline constexpr FirstSteps kBodyFirstSteps<&sleep_panic> = FirstSteps::OnCaller;
template <>
inline constexpr FirstSteps kBodyFirstSteps<&cancellable> = FirstSteps::OnCaller;

namespace {

int cancelled_bodies() {
    return g_cancelled_bodies.load();
}
int finished_bodies() {
    return g_finished_bodies.load();
}

// A body that holds up its own strand until Python lets go, with its next
// step queued behind the hold: a cancellation of its future, sent while it is
// held, reaches the strand only after that step. The step reports whether the
// body already sees the cancellation (-1 until it has run).
struct StrandHold {
    std::mutex m;
    std::condition_variable cv;
    bool holding = false;
    bool released = false;
    std::atomic<int> seen{-1};
};
StrandHold& strand_hold() {
    static auto* hold = new StrandHold();
    return *hold;
}

asio::awaitable<Result<void>> hold_strand_then_look() {
    StrandHold& hold = strand_hold();
    auto strand = co_await asio::this_coro::executor;
    asio::post(strand, [&hold] {
        std::unique_lock lock(hold.m);
        hold.holding = true;
        hold.cv.wait_for(lock, std::chrono::seconds(5), [&] { return hold.released; });
    });
    co_await asio::post(strand, asio::use_awaitable);
    hold.seen = co_await awaitable_cancelled() ? 1 : 0;
    co_return ok();
}
// The hold starts afresh when the call is made, not when its body first
// runs: until then a poll of strand_held() must not see the last call's hold.
asio::awaitable<Result<void>> cancellation_behind_held_strand() {
    StrandHold& hold = strand_hold();
    {
        std::lock_guard lock(hold.m);
        hold.holding = false;
        hold.released = false;
        hold.seen = -1;
    }
    return hold_strand_then_look();
}
bool strand_held() {
    std::lock_guard lock(strand_hold().m);
    return strand_hold().holding;
}
void release_strand() {
    {
        std::lock_guard lock(strand_hold().m);
        strand_hold().released = true;
    }
    strand_hold().cv.notify_all();
}
int cancellation_seen() {
    return strand_hold().seen.load();
}

// Logs a Debug record first: a handler may raise while it is logged.
std::string sync_panic(std::string message) {
    T7_DEBUG("dn_talu7_sdk::test", "about to panic: {}", message);
    throw std::logic_error(message);
}

PyResult<int64_t> value_error(std::string message) {
    return fail(PyError(ErrorKind::Value, std::move(message)));
}

// Every conversion of the binding layer in one signature.
std::string probe(uint8_t a, float b, bool c, std::string d, std::vector<float> e,
                  std::optional<uint16_t> f, Defaulted<uint32_t, 7u> g) {
    std::string floats;
    for (float x : e) floats += fmt::format("{}{}", floats.empty() ? "" : ",", x);
    return fmt::format("{}|{}|{}|{}|{}|{}|{}", a, b, c, d, floats, f ? std::to_string(*f) : "None",
                       g.value);
}

// Runs fn on a thread of its own, as a runtime worker would.
template <class F>
auto on_native_thread(F fn) -> decltype(fn()) {
    return std::async(std::launch::async, std::move(fn)).get();
}

Result<void> emit_log(uint8_t level, std::string target, std::string message, bool on_thread) {
    if (level < 1 || level > 5) return fail("level must be 1 (Error) to 5 (Trace)");
    auto emit = [&] {
        // The target must outlive the record; it is a plain string here.
        T7_LOG(static_cast<log::Level>(level), target, "{}", message);
        return true;
    };
    if (on_thread) {
        on_native_thread(emit);
    } else {
        emit();
    }
    return ok();
}

uint8_t max_log_level() {
    return static_cast<uint8_t>(log::max_level());
}

Result<void> invoke_modbus_write(uint8_t slave_id, uint16_t address, std::vector<uint16_t> values) {
    return on_native_thread([&] { return call_modbus_write_callback(slave_id, address, values); });
}
Result<std::vector<uint16_t>> invoke_read_holding(uint8_t slave_id, uint16_t address,
                                                  uint16_t count) {
    return on_native_thread(
        [&] { return call_modbus_read_holding_callback(slave_id, address, count); });
}
Result<std::vector<uint16_t>> invoke_read_input(uint8_t slave_id, uint16_t address,
                                                uint16_t count) {
    return on_native_thread(
        [&] { return call_modbus_read_input_callback(slave_id, address, count); });
}
Result<void> invoke_can_tx(uint8_t slave_id, uint32_t can_id, Bytes data) {
    return on_native_thread([&] { return can_transmit(slave_id, can_id, data.data); });
}
Result<std::pair<uint32_t, Bytes>> invoke_can_rx(uint8_t slave_id, uint32_t expected_can_id) {
    return on_native_thread([&]() -> Result<std::pair<uint32_t, Bytes>> {
        auto frame = can_receive(slave_id, expected_can_id);
        if (!frame) return fail(std::move(frame).error());
        return std::pair<uint32_t, Bytes>{frame->first, Bytes{std::move(frame->second)}};
    });
}
void clear_transport_slots() {
    clear_all_transport_slots();
}

// A fixed port list in place of the system's enumeration, so the listing
// functions can be checked byte for byte.
class FedPorts final : public PortEnumerator {
  public:
    explicit FedPorts(std::optional<std::vector<PortInfo>> ports) : ports_(std::move(ports)) {}
    Result<std::vector<PortInfo>> enumerate() override {
        if (!ports_) return fail("enumeration refused by the test");
        return *ports_;
    }

  private:
    std::optional<std::vector<PortInfo>> ports_;
};

// Parallel lists, one entry per port; kind is "usb", "pci", "bluetooth" or
// "unknown" (vid and pid count for USB ports only). None makes the
// enumeration fail.
PyResult<void> feed_serial_ports(Required<std::optional<std::vector<std::string>>> given,
                                 std::vector<std::string> kinds, std::vector<uint16_t> vids,
                                 std::vector<uint16_t> pids) {
    const auto& names = given.value;
    if (!names) {
        set_port_enumerator(std::make_shared<FedPorts>(std::nullopt));
        return {};
    }
    if (kinds.size() != names->size() || vids.size() != names->size() ||
        pids.size() != names->size()) {
        return fail(PyError(ErrorKind::Value, "the four lists must have one entry per port"));
    }
    std::vector<PortInfo> ports;
    for (size_t i = 0; i < names->size(); ++i) {
        PortInfo port;
        port.name = (*names)[i];
        if (kinds[i] == "usb") {
            port.kind = PortInfo::Kind::Usb;
            port.vid = vids[i];
            port.pid = pids[i];
        } else if (kinds[i] == "pci") {
            port.kind = PortInfo::Kind::Pci;
        } else if (kinds[i] == "bluetooth") {
            port.kind = PortInfo::Kind::Bluetooth;
        } else if (kinds[i] == "unknown") {
            port.kind = PortInfo::Kind::Unknown;
        } else {
            return fail(PyError(ErrorKind::Value, "unknown port kind " + kinds[i]));
        }
        ports.push_back(std::move(port));
    }
    set_port_enumerator(std::make_shared<FedPorts>(std::move(ports)));
    return {};
}

void restore_serial_ports() {
    set_port_enumerator(nullptr);
}

// How many tasks wait for the context lock right now (a synchronous method
// waits through one).
uint64_t context_waiters(ContextParam context) {
    return context.value.ctx->mutex.waiting();
}

// Enables collision protection for the slave and marks the joint
// collision-active with no trigger time, so it stays active until reset: the
// state a confirmed collision leaves, without moving into an obstacle.
Result<void> mark_collision(ContextParam context, uint8_t slave_id, uint16_t joint) {
    if (!DeviceContext::is_valid_slave(slave_id) || joint >= kJointCount) {
        return fail("no collision state for that slave and joint");
    }
    auto guard = context.value.ctx->mutex.try_lock();
    if (!guard) return fail("the device context is in use");
    DeviceContext& ctx = context.value.ctx->value;
    ctx.collision_config[slave_id].enable = true;
    ctx.collision_state[slave_id].active[joint] = true;
    ctx.collision_state[slave_id].trigger_times[joint].reset();
    return ok();
}

// What collision protection does on a trigger `ms_ago` milliseconds ago: the
// joint active in the context and in the snapshot, with that trigger time.
Result<void> trigger_collision(ContextParam context, uint8_t slave_id, uint16_t joint,
                               uint32_t ms_ago) {
    if (!DeviceContext::is_valid_slave(slave_id) || joint >= kJointCount) {
        return fail("no collision state for that slave and joint");
    }
    auto guard = context.value.ctx->mutex.try_lock();
    if (!guard) return fail("the device context is in use");
    DeviceContext& ctx = context.value.ctx->value;
    const Instant at = monotonic_now() - std::chrono::milliseconds(ms_ago);
    ctx.collision_state[slave_id].active[joint] = true;
    ctx.collision_state[slave_id].trigger_times[joint] = at;
    mark_collision_active(*ctx.collision_snapshot, slave_id, joint, at);
    return ok();
}

// Takes the module so that it keeps the interpreter lock itself.
uint64_t sync_lock_releases_seen(ModuleArg) {
    return sync_lock_releases();
}

const std::deque<CallableDef>& internal_functions() {
    static auto* defs = new std::deque<CallableDef>{
        function<stub_text, "stub_text">(nullptr),
        function<bridge_started, "bridge_started">(nullptr),
        function<pool_deliveries, "pool_deliveries">(nullptr),
        function<inline_starts, "inline_starts">(nullptr),
        function<loop_replies, "loop_replies">(nullptr),
        function<outcomes_queued_in_place, "outcomes_queued_in_place">(nullptr),
        function<sleep_value, "sleep_value", "delay_ms", "value">(nullptr),
        function<sleep_unit, "sleep_unit", "delay_ms">(nullptr),
        function<sleep_unit_on_worker, "sleep_unit_on_worker", "delay_ms">(nullptr),
        function<sleep_fail, "sleep_fail", "delay_ms", "message">(nullptr),
        function<sleep_panic, "sleep_panic", "delay_ms", "message">(nullptr),
        function<cancellable, "cancellable", "delay_ms">(nullptr),
        function<cancelled_bodies, "cancelled_bodies">(nullptr),
        function<sync_lock_releases_seen, "sync_lock_releases">(nullptr),
        function<finished_bodies, "finished_bodies">(nullptr),
        function<cancellation_behind_held_strand, "cancellation_behind_held_strand">(nullptr),
        function<strand_held, "strand_held">(nullptr),
        function<release_strand, "release_strand">(nullptr),
        function<cancellation_seen, "cancellation_seen">(nullptr),
        function<sync_panic, "sync_panic", "message">(nullptr),
        function<value_error, "value_error", "message">(nullptr),
        function<probe, "probe", "a", "b", "c", "d", "e", "f", "g">(nullptr),
        function<emit_log, "emit_log", "level", "target", "message", "on_thread">(nullptr),
        function<max_log_level, "max_log_level">(nullptr),
        function<invoke_modbus_write, "invoke_modbus_write", "slave_id", "address", "values">(
            nullptr),
        function<invoke_read_holding, "invoke_read_holding", "slave_id", "address", "count">(
            nullptr),
        function<invoke_read_input, "invoke_read_input", "slave_id", "address", "count">(nullptr),
        function<invoke_can_tx, "invoke_can_tx", "slave_id", "can_id", "data">(nullptr),
        function<invoke_can_rx, "invoke_can_rx", "slave_id", "expected_can_id">(nullptr),
        function<clear_transport_slots, "clear_transport_slots">(nullptr),
        function<feed_serial_ports, "feed_serial_ports", "names", "kinds", "vids", "pids">(nullptr),
        function<restore_serial_ports, "restore_serial_ports">(nullptr),
        function<context_waiters, "context_waiters", "ctx">(nullptr),
        function<mark_collision, "mark_collision", "ctx", "slave_id", "joint">(nullptr),
        function<trigger_collision, "trigger_collision", "ctx", "slave_id", "joint", "ms_ago">(
            nullptr),
    };
    static const bool hooks_added = (add_record_test_hooks(*defs), add_collector_test_hooks(*defs),
                                     add_detect_test_hooks(*defs), true);
    (void)hooks_added;
    return *defs;
}

int exec_internal(PyObject* module) {
    return detail::guarded(
        [&]() -> int {
            Ref name = Ref::steal(PyModule_GetNameObject(module));
            if (!name) return -1;
            for (const CallableDef& f : internal_functions()) {
                auto* def = const_cast<PyMethodDef*>(&f.def);
                Ref fn = Ref::steal(PyCFunction_NewEx(def, module, name.get()));
                if (!fn || PyObject_SetAttrString(module, def->ml_name, fn.get()) < 0) return -1;
            }
            return 0;
        },
        -1);
}

PyModuleDef_Slot g_internal_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_internal)},
    {0, nullptr},
};

PyModuleDef g_internal_def = {
    PyModuleDef_HEAD_INIT, "_internal", "", 0, nullptr, g_internal_slots, nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace talu7::py

PyMODINIT_FUNC PyInit__internal(void) {
    return PyModuleDef_Init(&talu7::py::g_internal_def);
}
