// The SocketCAN functions. This build carries no SocketCAN support: they
// answer as on a system without it and touch no interface.
#include "python/py_mod.hpp"
#include "utils/logging.hpp"

namespace talu7::py {

namespace {

constexpr const char* kPySocketcanTarget = "dn_talu7_sdk::python::py_socketcan";
constexpr const char* kUnavailable = "SocketCAN is only available on Linux";

Result<void> init_socketcan_canfd(std::optional<std::string> /*iface*/) {
    return fail(kUnavailable);
}

bool is_socketcan_available(std::string /*iface*/) {
    return false;
}

void close_socketcan() {
    T7_WARN(kPySocketcanTarget, "{}", kUnavailable);
}

}  // namespace

void socketcan_entries(EntrySink& sink) {
    sink.add(function<init_socketcan_canfd, "init_socketcan_canfd", "iface">(
        "init_socketcan_canfd(iface=None)\n--\n\n"
        "Initialize SocketCAN CANFD device (Linux only)\n\n"
        "Args:\n"
        "    iface: The interface; None takes ORVIK_SOCKETCAN_IFACE, else \"can0\""));
    sink.add(function<close_socketcan, "close_socketcan">(
        "close_socketcan()\n--\n\nClose SocketCAN device (Linux only)"));
    sink.add(instant_function<is_socketcan_available, "is_socketcan_available", "iface">(
        "is_socketcan_available(iface)\n--\n\n"
        "Check if SocketCAN interface is available (Linux only)"));
}

}  // namespace talu7::py
