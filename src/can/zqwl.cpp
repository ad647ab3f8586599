/*
 * Drives a USB serial CAN FD adapter through one process-wide state guarded by the adapter lock. A
 * start opens the port, sends two configuration frames, flushes the buffers and installs a
 * transmit function and a receive bus in the link's CAN slots. Sending first drains the port and
 * drops old frames of the addressed slave, then writes one record; receiving takes a parsed frame
 * or reads the port once per attempt. Bytes from both paths go through the same parser, which
 * sorts them into configuration and CAN frames. A failed exchange clears the flag that lets a
 * later start reuse the open port.
 */
#include "can/zqwl.hpp"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "can/adapter_lock.hpp"
#include "can/backoff.hpp"
#include "can/zqwl_port.hpp"
#include "modbus/can_bus.hpp"
#include "modbus/canfd_ctx.hpp"  // hex_byte_list, payload_dump
#include "modbus/canfd_line.hpp"
#include "orvik/dfu_flags.hpp"
#include "serial/serialport.hpp"
#include "utils/logging.hpp"

namespace talu7::zqwl {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Serves both as the longest wait of one receive attempt and as the whole deadline of wait_config.
constexpr auto kReadTimeout = 10ms;
constexpr size_t kReadSize = 1024;
// With up to 10 ms of waiting per read, 20 attempts wait at most 200 ms in the port and the 200
// extended ones at most 2 s.
constexpr int kAttempts = 20;
constexpr int kExtendedAttempts = 200;
// Bounds the reads that empty the port before a request (a babbling line
// would otherwise hold the request back for as long as it babbles).
constexpr size_t kMaxDrainReads = 16;

// list_devices skips a port whose product id has no row here, so a new model needs one to be
// found.
constexpr ZqwlModel kModels[] = {
    {0x0100, "ZQWL-UCANFD-200 (2通道 CANFD)", 2, true},
    {0x0101, "ZQWL-UCANFD-100 (1通道 CANFD)", 1, true},
    {0x0102, "ZQWL-UCAN-201 (2通道 CAN)", 2, false},
    {0x0103, "ZQWL-UCAN-101 (1通道 CAN)", 1, false},
    {0x0104, "ZQWL-UCAN-401 (4通道 CAN)", 4, false},
    {0x0105, "ZQWL-UCANFD-400 (4通道 CANFD)", 4, true},
};

Failure<Error> io_error(const std::string& text) {
    return fail("IO error: " + text);
}

constexpr const char* kNotOpen = "Device not open";

// The port, its settings and the buffers are used under `m`; port_open repeats whether `port` is
// set for readers that do not take the lock, so the two must change together.
struct State {
    std::mutex m;  // the adapter lock; see can/adapter_lock.hpp for the order
    std::optional<ZqwlPort> port;
    // Whether `port` is open, for readers without the lock: close() leaves
    // the handlers installed, and a CAN FD context's link is closed then.
    std::atomic<bool> port_open{false};
    std::string port_name;
    // What the open port was configured with, and whether that start completed
    // and no exchange has failed on the line since: only then may a start on
    // the same port skip configuring.
    uint32_t arb_baudrate = 0;
    uint32_t data_baudrate = 0;
    bool started = false;
    can::StartToken start = 0;  // the start that installed the handlers, while open
    CanfdLine line;
    // Reads append here instead of replacing the content, so whatever parse_stream leaves behind
    // is seen again together with the next bytes.
    std::vector<uint8_t> rx;
    std::deque<ConfigFrame> configs;
    FrameMap frames;

    // Empties only what was already read; bytes still queued in the port need discard_buffers as
    // well.
    void clear_buffers() {
        rx.clear();
        configs.clear();
        frames.clear();
    }
    // Under the lock.
    void close_port() {
        // Destroying the ZqwlPort closes the descriptor. The rates are left as they are, since
        // they count only while `started` is true. Zeroing `start` turns a later close_start with
        // the old token into a no-op.
        port.reset();
        port_open.store(false, std::memory_order_release);
        port_name.clear();
        started = false;
        start = 0;
        clear_buffers();
        T7_DEBUG(kZqwlTarget, "ZQWL device closed");
    }
    // Reads once into the receive buffer and parses it: whether bytes came.
    // Timeouts and empty reads are no data; a failure is the error.
    Result<bool> read_and_parse(std::chrono::milliseconds timeout) {
        if (!port) return fail(kNotOpen);
        std::array<uint8_t, kReadSize> chunk;
        const PortRead r = port->read(chunk, timeout);
        switch (r.kind) {
            case PortRead::Kind::Timeout:
                T7_TRACE(kZqwlTarget, "Read timeout");
                return false;
            case PortRead::Kind::Empty:
                T7_TRACE(kZqwlTarget, "No data available");
                return false;
            case PortRead::Kind::Failed:
                return io_error(r.error);
            case PortRead::Kind::Data:
                break;
        }
        rx.insert(rx.end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(r.count));
        parse_stream(rx, configs, frames);
        // True means bytes arrived, not that a frame is complete; callers have to look into the
        // buffers again.
        return true;
    }
    // Before a request to `slave`: what that hand sent before it (the copy of
    // a reply sent twice, a reply no exchange waits for any more) is no answer
    // to it. Takes what the port already holds, without waiting, and drops
    // that hand's frames. A failing port is left to the exchange to find.
    void drop_received_of(uint8_t slave) {
        // At 1024 bytes a read, at most 16384 bytes are taken here.
        for (size_t i = 0; i < kMaxDrainReads; ++i) {
            // A zero timeout makes the poll return at once, so an idle line ends the loop on the
            // first pass. An error ends it too, and the write that follows meets the same port.
            const auto read = read_and_parse(std::chrono::milliseconds{0});
            if (!read || !*read) break;
        }
        // The slave is in bits 16 to 23 of the CAN id: 0x017E0100 shifted right by 16 is 0x017E,
        // masked 0x7E. The result counts erased ids, not frames, so three queued frames under one
        // id count as 1.
        const size_t dropped = std::erase_if(
            frames, [&](const auto& entry) { return ((entry.first >> 16) & 0xFF) == slave; });
        if (dropped != 0) {
            T7_DEBUG(kZqwlTarget, "Dropped frames of slave 0x{:02X} received before its request",
                     slave);
        }
    }
    // Takes the front frame of the first id that has any. Between ids the order is therefore the
    // map's, not that of arrival; callers must match the id themselves.
    std::optional<CanRecord> take_record() {
        for (auto& [id, list] : frames) {
            // Taking the last frame of an id leaves its empty list in the map, so empty lists are
            // normal here.
            if (list.empty()) continue;
            CanRecord r = std::move(list.front());
            list.pop_front();
            return r;
        }
        return std::nullopt;
    }
};

// Never destroyed: the close hook may run at exit.
State& state() {
    static auto* s = new State;
    return *s;
}

// Leaves `started` alone on failure, because open_and_start closes the port then anyway.
Result<void> send_config(State& s, const std::array<uint8_t, kConfigFrameSize>& frame) {
    if (!s.port) return fail(kNotOpen);
    T7_DEBUG(kZqwlTarget, "Sending config frame: {}", hex_byte_list(frame));
    if (auto written = s.port->write_all(frame); !written) {
        return io_error(written.error().message());
    }
    return ok();
}

// A configuration answer within 10 ms, or the reason there is none.
Result<ConfigFrame> wait_config(State& s) {
    // An answer that an earlier read already parsed is used first, without touching the port.
    if (!s.configs.empty()) {
        ConfigFrame f = s.configs.front();
        s.configs.pop_front();
        T7_DEBUG(kZqwlTarget, "Returning buffered config frame");
        return f;
    }
    const auto deadline = Clock::now() + kReadTimeout;
    while (Clock::now() < deadline) {
        if (!s.port) return fail(kNotOpen);
        std::array<uint8_t, kReadSize> chunk;
        // Rounds up so that a remainder of 0.4 ms becomes a wait of 1 ms; cut down to 0 it would
        // make the poll return at once and the loop spin. If the deadline has just passed, the
        // value is zero or negative and the port treats it as 0.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        const PortRead r = s.port->read(chunk, left);
        if (r.kind == PortRead::Kind::Failed) return io_error(r.error);
        // Unlike in read_and_parse, a read without data does not end the wait; the deadline does.
        // The short sleep keeps reads that return empty at once from spinning.
        if (r.kind != PortRead::Kind::Data) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        const auto bytes = std::span(chunk).first(r.count);
        T7_DEBUG(kZqwlTarget, "Read {} bytes for config: {}", r.count, hex_byte_list(bytes));
        s.rx.insert(s.rx.end(), bytes.begin(), bytes.end());
        // CAN frames among these bytes land in s.frames; the flushes at the end of the start
        // remove them.
        parse_stream(s.rx, s.configs, s.frames);
        if (!s.configs.empty()) {
            ConfigFrame f = s.configs.front();
            s.configs.pop_front();
            T7_DEBUG(kZqwlTarget, "Returning parsed config frame");
            return f;
        }
    }
    return fail("Operation timeout");
}

// One configuration write, its settle time and its (optional) answer.
Result<void> configure_step(State& s, const char* step,
                            const std::array<uint8_t, kConfigFrameSize>& frame,
                            std::chrono::milliseconds settle) {
    // A failed write is the only thing that fails a step.
    if (auto sent = send_config(s, frame); !sent) return sent;
    std::this_thread::sleep_for(settle);
    // Every reason for a missing answer is treated alike here, even a read error: it is logged and
    // the start goes on.
    if (wait_config(s)) {
        T7_DEBUG(kZqwlTarget, "{}: consumed config response", step);
    } else {
        T7_DEBUG(kZqwlTarget, "{}: no config response (OK, may arrive later)", step);
    }
    return ok();
}

// Clears the parsed and partly parsed data together with the port's own queues. Clearing only one
// side would let old bytes come back through the other. Unsent output is dropped too, so it must
// not run while a request is on its way out.
void flush_everything(State& s) {
    s.clear_buffers();
    if (s.port) s.port->discard_buffers();
}

// Opens and configures the port; under the lock. The port is closed again on
// any failure after it opened.
Result<void> open_and_start(State& s, const std::string& port_name, uint8_t arb_code,
                            uint8_t data_code, uint32_t arb_baudrate, uint32_t data_baudrate) {
    // Expects no open port in the state; init_canfd closes an old one first. The fixed sleeps add
    // up to 10 + 50 + 100 + 50 = 210 ms, plus up to about 10 ms per step for its answer, all spent
    // with the adapter lock held.
    auto port = ZqwlPort::open(port_name);
    if (!port) return io_error(port.error().message());
    s.port.emplace(std::move(*port));
    s.port_open.store(true, std::memory_order_release);
    s.port_name = port_name;
    T7_DEBUG(kZqwlTarget, "ZQWL device opened: {} @ {}bps", port_name, kPortBaudRate);

    auto configured =
        configure_step(s, "config_can_channel", config_channel_frame(arb_code, data_code), 10ms);
    // The start frame goes out only after the rates were written.
    if (configured) configured = configure_step(s, "start_can", start_can_frame(), 50ms);
    if (!configured) {
        s.close_port();
        return configured;
    }
    T7_DEBUG(kZqwlTarget, "CAN channels enabled (CAN0={}, CAN1={})", true, false);
    T7_DEBUG(kZqwlTarget, "Waiting for CAN to start...");
    std::this_thread::sleep_for(100ms);
    // The first flush drops the answers and traffic of the start-up, the second one what still
    // came in during the 50 ms after it.
    flush_everything(s);
    std::this_thread::sleep_for(50ms);
    flush_everything(s);
    T7_DEBUG(kZqwlTarget, "✅ Buffer cleared, ready to communicate");
    s.arb_baudrate = arb_baudrate;
    s.data_baudrate = data_baudrate;
    // Set last, so a start that stopped halfway can never be taken for one worth reusing.
    s.started = true;
    return ok();
}

}  // namespace

// The result points into the static table: it stays valid for the whole run and must not be freed.
const ZqwlModel* find_model(uint16_t pid) {
    for (const auto& m : kModels) {
        if (m.pid == pid) return &m;
    }
    return nullptr;
}

Result<std::vector<ZqwlDevice>> list_devices() {
    auto ports = list_all_ports();
    if (!ports) return io_error("Failed to list ports: " + ports.error().message());
    std::vector<ZqwlDevice> devices;
    for (auto& port : *ports) {
        // Vendor and product id must both fit; ports that are not USB are passed over.
        if (port.kind != PortInfo::Kind::Usb || port.vid != kZqwlVendorId ||
            find_model(port.pid) == nullptr) {
            continue;
        }
        // macOS lists each adapter twice; the call-out name (/dev/cu.*) is kept.
        if (port.name.rfind("/dev/tty.", 0) == 0) continue;
        // The product id is stored twice, as the model and as the pid.
        devices.push_back(
            {std::move(port.name), std::move(port.serial_number), port.pid, port.vid, port.pid});
    }
    return devices;
}

namespace {

// The adapter's receive side: one attempt takes a frame parsed already, or
// reads the port once.
class PortBus final : public CanBus {
  public:
    // Ignores both arguments and returns whichever frame is next; matching is up to the caller. An
    // empty optional means nothing yet, an error means the port failed. The lock is held for one
    // attempt only, so a close or a send can get in between two attempts.
    Result<std::optional<CanFrame>> attempt(uint8_t, uint32_t) override {
        State& s = state();
        can::AdapterLock lock(s.m);
        auto record = s.take_record();
        if (record) {
            T7_DEBUG(kZqwlTarget, "Returning buffered frame - ID: 0x{:X}", record->can_id);
        } else {
            auto read = s.read_and_parse(kReadTimeout);
            if (!read) {
                // Keeps the next init_canfd from reusing this port, even with the same name and
                // rates.
                s.started = false;
                return fail(std::move(read).error());
            }
            // The bytes may have held only a configuration answer or part of a frame, so there may
            // still be no record.
            record = s.take_record();
            if (!record) return std::optional<CanFrame>{};
            T7_DEBUG(kZqwlTarget, "Returning parsed frame - ID: 0x{:X}", record->can_id);
        }
        return std::optional<CanFrame>{CanFrame{record->can_id, std::move(record->data)}};
    }
    int attempts() const override { return extended() ? kExtendedAttempts : kAttempts; }
    std::chrono::milliseconds read_timeout() const override { return kReadTimeout; }
    // Drops parsed CAN frames only; unparsed bytes in `rx` and bytes waiting in the port stay and
    // can still turn into frames.
    void forget() override {
        State& s = state();
        can::AdapterLock lock(s.m);
        s.frames.clear();
    }
    MasterMatch master_match() const override { return MasterMatch::HandOrOne; }
    bool probe_takes_any_hand() const override { return false; }
    bool failure_is_silence() const override { return true; }

    void on_wait(uint8_t slave_id, uint32_t expected_can_id) const override {
        T7_DEBUG(kZqwlTarget,
                 "ZQWL CANFD RX: waiting for response, slave_id=0x{:02X}, "
                 "expected_can_id=0x{:08X}, expected_slave=0x{:02X}, expected_master=0x{:02X}, "
                 "is_dfu={}",
                 slave_id, expected_can_id, (expected_can_id >> 16) & 0xFF,
                 (expected_can_id >> 8) & 0xFF, extended());
    }
    void on_frame(uint8_t slave_id, uint32_t expected_can_id, const CanFrame& frame,
                  bool matched) const override {
        // Slave and master sit in neighbouring bytes of the id: 0x017E0100 gives slave 0x7E and
        // master 0x01.
        const uint8_t got_slave = (frame.first >> 16) & 0xFF;
        const uint8_t got_master = (frame.first >> 8) & 0xFF;
        T7_DEBUG(kZqwlTarget,
                 "ZQWL CANFD RX: received frame - can_id=0x{:08X}, slave_id=0x{:02X}, "
                 "master_id=0x{:02X}, payload_len={}, data={}",
                 frame.first, got_slave, got_master, frame.second.size(),
                 hex_byte_list(frame.second));
        if (matched) {
            T7_DEBUG(kZqwlTarget, "ZQWL CANFD RX: matched response for slave_id=0x{:02X}",
                     slave_id);
            return;
        }
        T7_DEBUG(kZqwlTarget,
                 "ZQWL CANFD RX: frame not matched, expected slave=0x{:02X}/master=0x{:02X}, got "
                 "slave=0x{:02X}/master=0x{:02X}",
                 (expected_can_id >> 16) & 0xFF, (expected_can_id >> 8) & 0xFF, got_slave,
                 got_master);
    }
    void on_failure(const Error& error) const override {
        T7_WARN(kZqwlTarget, "ZQWL CANFD receive error: {}", error.message());
    }
    void on_nothing(uint8_t slave_id, uint32_t expected_can_id, int attempts) const override {
        T7_DEBUG(kZqwlTarget,
                 "ZQWL CANFD receive timeout after {} attempts (~{}ms) for slave_id=0x{:02X}, "
                 "expected_can_id=0x{:08X}",
                 attempts, attempts * 2, slave_id, expected_can_id);
    }

  private:
    // Read anew on each call, so a change of the flag takes effect without a new start.
    static bool extended() { return ZQWL_EXTENDED_RX_WAIT.load(std::memory_order_acquire) != 0; }
};

}  // namespace

Result<void> init_canfd(const std::string& port_name, uint32_t arb_baudrate, uint32_t data_baudrate,
                        can::StartToken* start) {
    // Both rates are translated before the lock is taken, so an unsupported one returns with a
    // running start left as it was.
    const auto arb_code = arbitration_rate_code(arb_baudrate);
    if (!arb_code)
        return io_error(fmt::format("Unsupported arbitration baudrate: {}", arb_baudrate));
    const auto data_code = data_rate_code(data_baudrate);
    if (!data_code) return io_error(fmt::format("Unsupported data baudrate: {}", data_baudrate));

    State& s = state();
    can::AdapterLock lock(s.m);
    // Reuse needs the same port, the same two rates, a completed start without a failure since,
    // and a line that is still up. A change of the data rate from 5 to 2 Mbit/s alone leads to a
    // reopen. The port is tested first because the last condition dereferences it.
    const bool same_start = s.port && s.port_name == port_name && s.started &&
                            s.arb_baudrate == arb_baudrate && s.data_baudrate == data_baudrate &&
                            !s.port->hung_up();
    if (same_start) {
        T7_DEBUG(kZqwlTarget, "ZQWL device already open on {}, reusing connection", port_name);
        // Reuse skips the configuration and its sleeps, but leftovers from earlier traffic must
        // still go.
        flush_everything(s);
    } else {
        // Another port, other rates, a start that never finished or a line
        // that failed since: start afresh (a dead port then fails to open).
        if (s.port) s.close_port();
        // A failed start returns before the handler slots are touched, so handlers of an earlier
        // start stay there and find no open port.
        if (auto started =
                open_and_start(s, port_name, *arb_code, *data_code, arb_baudrate, data_baudrate);
            !started) {
            return started;
        }
    }
    T7_DEBUG(kZqwlTarget, "ZQWL CANFD device initialized: port={}, arb_baud={}, data_baud={}",
             port_name, arb_baudrate, data_baudrate);
    // A reused port gets a new token as well, so whoever holds the previous one can no longer
    // close it through close_start.
    s.start = can::next_start_token();
    // The last argument answers from the atomic flag and so can be called without the adapter
    // lock.
    can::install_handlers(&canfd_tx, std::make_shared<PortBus>(), s.line, s.start,
                          [] { return state().port_open.load(std::memory_order_acquire); });
    if (start != nullptr) *start = s.start;
    return ok();
}

// Also zeroes the token, after which close_start with it does nothing and the handlers remain.
void close() {
    State& s = state();
    can::AdapterLock lock(s.m);
    if (!s.port) return;
    s.close_port();
    T7_DEBUG(kZqwlTarget, "ZQWL CANFD device closed");
}

void close_link() {
    State& s = state();
    can::AdapterLock lock(s.m);
    // Copied first, because close_port zeroes s.start and the handlers could not be identified
    // afterwards.
    const can::StartToken start = s.start;
    if (s.port) {
        s.close_port();
        T7_DEBUG(kZqwlTarget, "ZQWL CANFD device closed");
    }
    can::remove_handlers_of(start);
}

void close_start(can::StartToken start) {
    State& s = state();
    can::AdapterLock lock(s.m);
    // A closed adapter has the token 0, so a caller's 0 would match it without the separate test.
    // If the port was started with token 7 and then again with 8, close_start(7) returns here and
    // the second start lives on.
    if (start == 0 || s.start != start) return;  // closed, or started again since
    s.close_port();
    can::remove_handlers_of(start);
    T7_DEBUG(kZqwlTarget, "ZQWL CANFD device closed");
}

Result<void> canfd_tx(uint8_t slave_id, uint32_t can_id, std::span<const uint8_t> data) {
    T7_DEBUG(kZqwlTarget, "ZQWL CANFD TX: slave_id=0x{:02X}, can_id=0x{:08X}, data={}", slave_id,
             can_id, payload_dump(data));
    State& s = state();
    can::AdapterLock lock(s.m);
    if (!s.port) return fail(kNotOpen);
    // Has to come before the write: done afterwards, it could drop the reply to this very request.
    // The lock is held across both steps, so no receive attempt can run in between.
    s.drop_received_of(slave_id);
    const auto record = encode_can_record(can_id, data);
    T7_DEBUG(kZqwlTarget, "Sending CAN frame - ID: 0x{:X}, Data: {}", can_id, payload_dump(data));
    if (auto written = s.port->write_all(record); !written) {
        // The port stays open, but the next init_canfd will close and reopen it.
        s.started = false;
        T7_ERROR(kZqwlTarget,
                 "Failed to write CAN frame to serial port (ID: 0x{:X}, payload_len={}): {}",
                 can_id, data.size(), written.error().message());
        return io_error(written.error().message());
    }
    return ok();
}

// The bus object has no state of its own, so a temporary one works on the same buffers as the
// installed one. No lock is held across the wait; each attempt takes it.
CanFrame canfd_rx(uint8_t slave_id, uint32_t expected_can_id, Clock::time_point until) {
    PortBus bus;
    return receive_matching(bus, slave_id, expected_can_id, until);
}

// Returns a copy made under the lock, so a close right afterwards does not affect it.
std::optional<std::string> open_port_name() {
    State& s = state();
    can::AdapterLock lock(s.m);
    if (!s.port) return std::nullopt;
    return s.port_name;
}

}  // namespace talu7::zqwl
