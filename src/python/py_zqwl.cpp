// The CAN FD adapter functions: the ZQWL adapter's start, listing and close,
// and the probe for a hand on a context's CAN FD link. The synchronous
// functions run without the interpreter lock (the binding releases it for
// bodies that touch no Python object): a start blocks for 210 ms or more, and
// other Python threads go on meanwhile.
#include <fmt/format.h>

#include "can/zqwl.hpp"
#include "orvik/device_scanner.hpp"
#include "orvik/structs.hpp"
#include "python/data_classes_py.hpp"
#include "python/py_device.hpp"
#include "python/py_mod.hpp"
#include "utils/logging.hpp"

namespace talu7::py {

namespace {

constexpr const char* kPyZqwlTarget = "dn_talu7_sdk::python::py_zqwl";

// Both rates are optional for the Python caller; the defaults, 1000000 and 5000000 bit/s, are part
// of the parameter types. A failed start keeps its cause: the lower layer's message is appended to
// the prefix, and the success line is logged only after the error check.
Result<void> init_zqwl_canfd(std::string port_name, Defaulted<uint32_t, 1'000'000u> arb_baudrate,
                             Defaulted<uint32_t, 5'000'000u> data_baudrate) {
    auto started = zqwl::init_canfd(port_name, arb_baudrate, data_baudrate);
    if (!started) {
        return fail(
            fmt::format("Failed to initialize ZQWL CANFD device: {}", started.error().message()));
    }
    T7_INFO(kPyZqwlTarget, "ZQWL CANFD device initialized: port={}, arb_baud={}, data_baud={}",
            port_name, arb_baudrate.value, data_baudrate.value);
    return ok();
}

// Gives one record per device, in the order of zqwl::list_devices. A failed listing becomes an
// error of its own, so the caller can tell it from a system with no adapter.
Result<std::vector<ZqwlDeviceInfo>> list_zqwl_devices() {
    auto devices = zqwl::list_devices();
    if (!devices) {
        return fail(fmt::format("Failed to list ZQWL devices: {}", devices.error().message()));
    }
    std::vector<ZqwlDeviceInfo> infos;
    infos.reserve(devices->size());
    for (auto& device : *devices) {
        // The model is looked up by product id alone and may be null. Such a device still gets its
        // entry, with supports_canfd false and 0 channels, so each use of the pointer below tests
        // it first.
        const zqwl::ZqwlModel* model = zqwl::find_model(device.pid);
        infos.push_back({std::move(device.port_name), device.vid, device.pid,
                         model != nullptr && model->canfd,
                         model != nullptr ? model->channels : uint8_t{0},
                         model != nullptr ? model->description : ""});
    }
    return infos;
}

// Logs its message whatever state the adapter was in, so the line does not show that a port had
// been open.
void close_zqwl() {
    zqwl::close();
    T7_DEBUG(kPyZqwlTarget, "ZQWL device closed");
}

// The parameters are taken by value because a coroutine may be suspended long after its caller has
// returned; its frame must own them. The result has three outcomes: an error, an empty optional,
// or the id that was found.
asio::awaitable<Result<std::optional<uint8_t>>> scan_canfd_devices(
    ContextParam ctx, std::optional<std::vector<uint8_t>> candidate_ids,
    Defaulted<uint64_t, uint64_t{500}> timeout_ms) {
    // The probe holds the context for its whole length: commands on the same
    // context wait until it ends.
    auto guard = co_await ctx.value.lock();
    // The probe is awaited inside the return statement, so the guard is still alive while it runs
    // and is released only when the frame's locals go. An absent candidate list is passed on as it
    // is, which leaves the choice of default ids to the probe.
    co_return co_await probe_canfd_device_id(ctx.value.ctx->value, std::move(candidate_ids),
                                             timeout_ms.value);
}

}  // namespace

// The parameter names given to each entry stand in the order of the body's parameters. The
// defaults written in the texts repeat those of the Defaulted types, such as timeout_ms=500 for
// uint64_t{500}, so a change to one needs the same change to the other.
void zqwl_entries(EntrySink& sink) {
    sink.add(function<list_zqwl_devices, "list_zqwl_devices">(
        "list_zqwl_devices()\n--\n\n"
        "List all ZQWL USB CANFD-capable devices\n\n"
        "Returns:\n"
        "    One ZqwlDeviceInfo per adapter port, in the system's order (CAN-only models\n"
        "    included, with supports_canfd False)"));
    sink.add(
        function<init_zqwl_canfd, "init_zqwl_canfd", "port_name", "arb_baudrate", "data_baudrate">(
            "init_zqwl_canfd(port_name, arb_baudrate=1000000, data_baudrate=5000000)\n--\n\n"
            "Initialize ZQWL CANFD device\n\n"
            "Opens the adapter's serial port, configures both bit rates and starts channel 0;\n"
            "CAN FD device contexts then send through it. Starting again on the open port with\n"
            "the same rates only clears its buffers.\n\n"
            "Args:\n"
            "    port_name: The adapter's serial port\n"
            "    arb_baudrate: Arbitration bit rate in bit/s\n"
            "    data_baudrate: Data bit rate in bit/s"));
    sink.add(function<close_zqwl, "close_zqwl">("close_zqwl()\n--\n\nClose ZQWL CANFD device"));
    sink.add(
        function<scan_canfd_devices, "scan_canfd_devices", "ctx", "candidate_ids", "timeout_ms">(
            "scan_canfd_devices(ctx, candidate_ids=None, timeout_ms=500)\n--\n\n"
            "Scan CANFD bus for devices\n\n"
            "Reads the slave-id register of each candidate over the context's CAN FD link and\n"
            "resolves to the first id that answers, or None. The context is locked meanwhile.\n\n"
            "Args:\n"
            "    ctx: A CAN FD DeviceContext\n"
            "    candidate_ids: Slave ids to try in order (default 0x7E, then 0x7F)\n"
            "    timeout_ms: Deadline per candidate, for a read that can be cut short (a Modbus\n"
            "        RTU context's). A CAN FD exchange blocks until the adapter's own receive\n"
            "        attempts end (about 250 ms per silent id on the ZQWL adapter) or the\n"
            "        receive callable returns, whatever timeout_ms is"));
}

}  // namespace talu7::py
