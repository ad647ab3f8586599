// talu7-sim: the simulated hand on a pseudo-terminal, for trying the SDK (or
// any Modbus RTU master) without hardware.
//
//   talu7-sim [--slaves 1,2] [--zqwl]
//   talu7-sim --help
//
// With --zqwl the pseudo-terminal plays a ZQWL CAN FD adapter (6 Mbit/s line,
// CAN FD records) in front of the hand instead of an RS-485 bus.
// Prints the pseudo-terminal's path as its first line, then serves until
// SIGINT, SIGTERM or end of standard input. Lines on standard input are
// control commands (sim/sim_control.hpp, listed by --help), each answered
// by one line.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <set>
#include <string>

#include "sim/demo_preload.hpp"
#include "sim/pty_server.hpp"
#include "sim/sim_control.hpp"
#include "sim/sim_hand.hpp"
#include "sim/zqwl_sim.hpp"

namespace {

// "1,2,247" -> {1, 2, 247}; false on anything else.
bool parse_slaves(const std::string& text, std::set<uint8_t>& out) {
    size_t pos = 0;
    while (pos <= text.size()) {
        const size_t comma = std::min(text.find(',', pos), text.size());
        const std::string item = text.substr(pos, comma - pos);
        if (item.empty() || item.size() > 3 ||
            item.find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
        const int id = std::stoi(item);
        if (id > 247) return false;
        out.insert(static_cast<uint8_t>(id));
        pos = comma + 1;
    }
    return !out.empty();
}

constexpr const char* kUsage =
    "usage: talu7-sim [--slaves ID[,ID...]] [--zqwl]   (ids 0..247, default 1)\n";

// A wrong argument: the usage on standard error, and failure.
int usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

// Asked for: the usage and what the program does, on standard output.
int help() {
    std::fputs(kUsage, stdout);
    std::fputs(
        "\nServes a simulated Talu7 hand on a pseudo-terminal (with --zqwl, a ZQWL CAN FD\n"
        "adapter in front of it) and prints the port's name as its first line. Serves\n"
        "until Ctrl-C, SIGTERM or the end of standard input; lines on standard input\n"
        "set registers and inject faults, each answered by one line.\n\n",
        stdout);
    std::fputs(talu7::sim::control_help().c_str(), stdout);
    return 0;
}

// Answers control commands from stdin until SIGINT/SIGTERM (blocked and
// read through `sig_fd`) or end of stdin.
void serve_until_told_to_stop(int sig_fd, talu7::sim::SimControl& control) {
    std::string pending;
    for (;;) {
        pollfd p[2] = {{sig_fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) continue;  // EINTR
        if (p[0].revents != 0) return;
        if (p[1].revents != 0) {
            char buf[256];
            const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
            if (n <= 0) return;  // EOF, or stdin gone
            pending.append(buf, static_cast<size_t>(n));
            for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
                const std::string answer = control.execute(pending.substr(0, end));
                pending.erase(0, end + 1);
                std::printf("%s\n", answer.c_str());
                std::fflush(stdout);
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::set<uint8_t> slaves;
    bool zqwl = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--slaves" && i + 1 < argc) {
            if (!parse_slaves(argv[++i], slaves)) return usage();
        } else if (arg == "--zqwl") {
            zqwl = true;
        } else if (arg == "--help" || arg == "-h") {
            return help();
        } else {
            return usage();
        }
    }
    if (slaves.empty()) slaves = {1};

    // Blocked before the server thread starts, so that only signalfd sees them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    const int sig_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC);
    if (sig_fd < 0) {
        std::perror("talu7-sim: signalfd");
        return 1;
    }

    try {
        talu7::sim::SimHand hand(slaves);
        for (uint8_t slave : slaves) talu7::sim::preload_demo_registers(hand, slave);
        std::unique_ptr<talu7::sim::PtyServer> pty;
        std::unique_ptr<talu7::sim::ZqwlSim> adapter;
        if (zqwl) {
            adapter = std::make_unique<talu7::sim::ZqwlSim>(hand);
        } else {
            pty = std::make_unique<talu7::sim::PtyServer>(hand);
        }
        talu7::sim::SimControl control(hand);
        control.attach_line(pty.get());
        std::printf("%s\n", zqwl ? adapter->path().c_str() : pty->path().c_str());
        std::fflush(stdout);
        serve_until_told_to_stop(sig_fd, control);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "talu7-sim: %s\n", e.what());
        return 1;
    }
    close(sig_fd);
    return 0;
}
