/*
 * Plays a USB CAN FD adapter in memory, with the simulated hand behind it. Bulk OUT bytes collect
 * in out_partial_ until 80 make a frame, whose Modbus request goes to the hand; the answers wait
 * in pending_ until a bulk IN read finds them due, moves them to in_ and hands out one chunk.
 * Listed devices and their handles are thin shells that share one FakeUsbAdapter, so the bus,
 * queues and injected failures live there under m_. The hand stays silent until control requests
 * have set matching bit timings and started the channel. The adapter holds the hand by reference,
 * so the hand must outlive it.
 */
#include "sim/fake_usb.hpp"

#include <algorithm>
#include <functional>
#include <thread>

#include "modbus/canfd_ctx.hpp"  // canfd_padded_length
#include "sim/pty_server.hpp"    // rtu_request_length

namespace talu7::sim {

namespace {

constexpr uint8_t kBulkIn = 0x81;
constexpr uint8_t kBulkOut = 0x02;

// Builds the value byte by byte, so the result doesn't depend on the host's byte order: 40 42 0F
// 00 gives 0x000F4240, which is 1,000,000.
uint32_t le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The DLC code of a length, worked out apart from the driver's table.
uint8_t dlc_of(size_t n) {
    const size_t lengths[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
    // Takes the first code whose length holds n, so 13 bytes give code 10 (16 bytes). Anything
    // above 64 also ends at 15, and adapter_frame cuts its data to match.
    for (uint8_t code = 0; code < 16; ++code) {
        if (n <= lengths[code]) return code;
    }
    return 15;
}

class FakeHandle : public usb::DeviceHandle {
  public:
    // The handle keeps its own copy of the spec, so a later set_devices doesn't change a handle
    // that is already open. The adapter's state is shared through fake_.
    FakeHandle(std::shared_ptr<FakeUsbAdapter> fake, FakeUsbAdapter::DeviceSpec spec)
        : fake_(std::move(fake)), spec_(std::move(spec)) {}
    int claim_interface(int) override {
        fake_->claim_changed(true);
        return 0;
    }
    int release_interface(int) override {
        fake_->claim_changed(false);
        return 0;
    }
    int string_descriptor_ascii(uint8_t index, uint8_t* out, int length) override {
        auto it = spec_.strings.find(index);
        // Index 0 is refused even if the spec has a text for it, because USB keeps the language
        // ids there. The text is cut to the caller's length and gets no terminating zero; the
        // return value is its only end mark.
        if (index == 0 || it == spec_.strings.end()) return -9;
        const int n = std::min<int>(length, static_cast<int>(it->second.size()));
        std::copy_n(it->second.begin(), n, out);
        return n;
    }
    int control_transfer(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
                         uint8_t* data, uint16_t length, unsigned) override {
        if (!spec_.is_adapter) return -9;
        return fake_->control(request_type, request, value, index, data, length);
    }
    int bulk_transfer(uint8_t endpoint, uint8_t* data, int length, int* transferred,
                      unsigned timeout_ms) override {
        *transferred = 0;
        // The count is already zeroed here, so a caller that looks at it after the error sees no
        // bytes moved.
        if (!spec_.is_adapter) return -9;
        return fake_->bulk(endpoint, data, length, transferred, timeout_ms);
    }

  private:
    std::shared_ptr<FakeUsbAdapter> fake_;
    FakeUsbAdapter::DeviceSpec spec_;
};

class FakeDevice : public usb::Device {
  public:
    FakeDevice(std::shared_ptr<FakeUsbAdapter> fake, FakeUsbAdapter::DeviceSpec spec)
        : fake_(std::move(fake)), spec_(std::move(spec)) {}
    int device_descriptor(usb::DeviceDescriptor& out) override {
        // An injected error returns before the output is touched, so the caller's struct keeps
        // what it held.
        if (spec_.descriptor_error != 0) return spec_.descriptor_error;
        out = spec_.descriptor;
        return 0;
    }
    int active_config_descriptor(usb::ConfigDescriptor& out) override {
        if (spec_.config_error != 0) return spec_.config_error;
        out = spec_.config;
        return 0;
    }
    int open(std::unique_ptr<usb::DeviceHandle>& out) override {
        if (spec_.open_error != 0) return spec_.open_error;
        // Each open gives a new handle on the same adapter, so two handles see the same queues and
        // channel state.
        out = std::make_unique<FakeHandle>(fake_, spec_);
        return 0;
    }
    uint8_t bus_number() override { return spec_.bus; }
    uint8_t address() override { return spec_.address; }

  private:
    std::shared_ptr<FakeUsbAdapter> fake_;
    FakeUsbAdapter::DeviceSpec spec_;
};

}  // namespace

// Layout: echo id in bytes 0 to 3, raw id in 4 to 7, both low byte first, DLC in 8, channel in 9,
// data in 12 to 75 and the timestamp in 76 to 79. Data shorter than the DLC's length is followed
// by zeros, and data beyond 64 bytes is dropped so that it can't run into the timestamp.
std::vector<uint8_t> adapter_frame(uint32_t echo_id, uint32_t raw_id, uint8_t channel,
                                   std::vector<uint8_t> data) {
    std::vector<uint8_t> f(80, 0);
    for (int i = 0; i < 4; ++i) {
        f[i] = static_cast<uint8_t>(echo_id >> (8 * i));
        f[4 + i] = static_cast<uint8_t>(raw_id >> (8 * i));
        f[76 + i] = static_cast<uint8_t>(0xA0 + i);  // a timestamp
    }
    f[8] = dlc_of(data.size());
    f[9] = channel;
    f[10] = 0x06;
    std::copy_n(data.begin(), std::min<size_t>(data.size(), 64), f.begin() + 12);
    return f;
}

FakeUsbAdapter::DeviceSpec FakeUsbAdapter::adapter_spec() {
    DeviceSpec spec;
    spec.descriptor = {0x1D50, 0x606F, 1, 2, 3};
    auto text = [](const char* s) {
        return std::vector<uint8_t>(s, s + std::char_traits<char>::length(s));
    };
    spec.strings = {{1, text("Orvik")}, {2, text("USB2CANFD")}, {3, text("DN0042")}};
    // The second number of each endpoint is its USB transfer type: 2 is bulk, 3 is interrupt.
    spec.config.interfaces = {{{{0, {{kBulkIn, 2}, {kBulkOut, 2}}}}}};
    spec.bus = 3;
    spec.address = 7;
    spec.is_adapter = true;
    return spec;
}

FakeUsbAdapter::DeviceSpec FakeUsbAdapter::other_device_spec() {
    DeviceSpec spec;
    spec.descriptor = {0x046D, 0xC31C, 1, 2, 0};
    spec.config.interfaces = {{{{0, {{0x81, 3}}}}}};  // one interrupt endpoint
    spec.bus = 1;
    spec.address = 2;
    return spec;
}

std::shared_ptr<FakeUsbAdapter> FakeUsbAdapter::install(SimHand& hand, uint8_t channels) {
    // The object has to be owned by a shared_ptr, because list_devices calls shared_from_this,
    // which throws without such an owner.
    auto fake = std::make_shared<FakeUsbAdapter>(hand, channels);
    usb::set_backend(fake);
    return fake;
}

void FakeUsbAdapter::uninstall() {
    usb::set_backend(nullptr);
}

FakeUsbAdapter::FakeUsbAdapter(SimHand& hand, uint8_t channels)
    : hand_(hand), channels_(channels), devices_{other_device_spec(), adapter_spec()} {}

void FakeUsbAdapter::set_devices(std::vector<DeviceSpec> devices) {
    std::lock_guard lock(m_);
    devices_ = std::move(devices);
}
void FakeUsbAdapter::set_list_error(int code) {
    std::lock_guard lock(m_);
    list_error_ = code;
}
std::vector<FakeUsbAdapter::ControlRecord> FakeUsbAdapter::controls() const {
    std::lock_guard lock(m_);
    return controls_;
}
void FakeUsbAdapter::clear_controls() {
    std::lock_guard lock(m_);
    controls_.clear();
}
void FakeUsbAdapter::fail_control(uint8_t request, int code, int times) {
    std::lock_guard lock(m_);
    // Failures queue up per request and are used in order: two of -7 followed by one of -9 make
    // three failing requests before the next one succeeds.
    for (int i = 0; i < times; ++i) control_failures_[request].push_back(code);
}
int FakeUsbAdapter::claims() const {
    std::lock_guard lock(m_);
    return claims_;
}
int FakeUsbAdapter::releases() const {
    std::lock_guard lock(m_);
    return releases_;
}
void FakeUsbAdapter::claim_changed(bool claimed) {
    std::lock_guard lock(m_);
    // The conditional yields the member itself, not a copy, so the increment lands in the chosen
    // counter.
    ++(claimed ? claims_ : releases_);
}
void FakeUsbAdapter::set_out_piece(size_t bytes) {
    std::lock_guard lock(m_);
    // At least one byte must move per transfer; with 0, a sender that loops until its frame is out
    // would never finish.
    out_piece_ = std::max<size_t>(bytes, 1);
}
void FakeUsbAdapter::fail_out(int code, int moved, int times) {
    std::lock_guard lock(m_);
    for (int i = 0; i < times; ++i) out_failures_.emplace_back(code, moved);
}
std::vector<std::vector<uint8_t>> FakeUsbAdapter::sent_frames() const {
    std::lock_guard lock(m_);
    return sent_;
}
void FakeUsbAdapter::queue_in(std::vector<uint8_t> bytes) {
    std::lock_guard lock(m_);
    in_.push_back(std::move(bytes));
}
void FakeUsbAdapter::fail_in(int code, int times) {
    std::lock_guard lock(m_);
    for (int i = 0; i < times; ++i) in_failures_.push_back(code);
}
int FakeUsbAdapter::in_reads() const {
    std::lock_guard lock(m_);
    return in_reads_;
}
void FakeUsbAdapter::set_read_hook(std::function<void()> hook) {
    std::lock_guard lock(m_);
    read_hook_ = std::move(hook);
}

void FakeUsbAdapter::set_real_timeouts(bool on) {
    std::lock_guard lock(m_);
    real_timeouts_ = on;
}
void FakeUsbAdapter::set_bus_rates(uint8_t channel, uint32_t arbitration, uint32_t data) {
    std::lock_guard lock(m_);
    // This sets the rates of the bus, not those the host configured. A channel not seen before is
    // created here, still stopped.
    bus_[channel].bus_arb = arbitration;
    bus_[channel].bus_data = data;
}
bool FakeUsbAdapter::channel_started(uint8_t channel) const {
    std::lock_guard lock(m_);
    auto it = bus_.find(channel);
    return it != bus_.end() && it->second.started;
}
uint32_t FakeUsbAdapter::channel_data_rate(uint8_t channel) const {
    std::lock_guard lock(m_);
    auto it = bus_.find(channel);
    return it == bus_.end() ? 0 : it->second.data;
}
void FakeUsbAdapter::set_echo(bool on) {
    std::lock_guard lock(m_);
    echo_ = on;
}
void FakeUsbAdapter::set_reply_delay_reads(int reads) {
    std::lock_guard lock(m_);
    reply_delay_reads_ = reads;
}
void FakeUsbAdapter::set_reply_master(std::optional<uint8_t> master) {
    std::lock_guard lock(m_);
    reply_master_ = master;
}
void FakeUsbAdapter::set_reply_channel(std::optional<uint8_t> channel) {
    std::lock_guard lock(m_);
    reply_channel_ = channel;
}
void FakeUsbAdapter::set_no_reply(bool on) {
    std::lock_guard lock(m_);
    no_reply_ = on;
}

int FakeUsbAdapter::list_devices(std::vector<std::unique_ptr<usb::Device>>& out) {
    std::vector<DeviceSpec> specs;
    {
        std::lock_guard lock(m_);
        if (list_error_ != 0) return list_error_;
        // The specs are copied under the lock and the devices built from that copy, so each
        // listing is a snapshot that later set_devices calls don't alter.
        specs = devices_;
    }
    out.clear();
    for (auto& spec : specs) out.push_back(std::make_unique<FakeDevice>(shared_from_this(), spec));
    return 0;
}

int FakeUsbAdapter::control(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
                            uint8_t* data, uint16_t length) {
    std::lock_guard lock(m_);
    ControlRecord record{request_type, request, value, index, {}};
    // An injected failure comes before any effect: the request is recorded with empty data, and
    // rates and started state stay as they were.
    if (auto& failures = control_failures_[request]; !failures.empty()) {
        const int code = failures.front();
        failures.pop_front();
        controls_.push_back(record);
        return code;
    }
    if (request_type == 0xC1 && request == 5) {  // device configuration
        std::fill_n(data, length, 0);
        // The count is reported less one: two channels give 1 in byte 3.
        if (length >= 4) data[3] = static_cast<uint8_t>(channels_ - 1);
        record.data.assign(data, data + length);
        controls_.push_back(record);
        return length;
    }
    record.data.assign(data, data + length);
    controls_.push_back(record);
    // Requests that aren't vendor writes to an interface (0x41), or are too short, count as
    // successful without changing a channel.
    if (request_type != 0x41 || length < 8) return length;
    Channel& ch = bus_[static_cast<uint8_t>(value)];
    // Request 1 sets the arbitration rate and request 7 the data rate. The divider is the word at
    // byte 16, hence the 20 bytes. With a divider of 1 and segments 0, 63 and 16, the bit has 80
    // quanta and the rate is 1,000,000; segments 0, 11 and 4 give 16 quanta and 5,000,000.
    if ((request == 1 || request == 7) && length >= 20) {
        // 80 MHz / (brp x (1 + prop + ps1 + ps2))
        const uint64_t quanta = uint64_t{le32(data + 16)} *
                                (1 + uint64_t{le32(data)} + le32(data + 4) + le32(data + 8));
        // A divider of zero gives rate 0, which matches no default bus rate, so the hand stays
        // silent instead of the division failing.
        const uint32_t rate = quanta == 0 ? 0 : static_cast<uint32_t>(80'000'000 / quanta);
        (request == 1 ? ch.arb : ch.data) = rate;
    } else if (request == 2) {
        // Any word other than 1 stops the channel but keeps its rates. Timings and start may come
        // in either order, since the match is checked for each frame sent.
        ch.started = le32(data) == 1;
    }
    return length;
}

void FakeUsbAdapter::on_frame_out(const std::vector<uint8_t>& frame) {
    // Under m_.
    sent_.push_back(frame);
    // The echo is queued before the answer is worked out, even on a stopped channel, so it is read
    // ahead of the replies to this frame.
    if (echo_) {
        auto echo = frame;
        in_.push_back(echo);  // echo_id 0 as sent
    }
    const uint8_t channel = frame[9];
    const uint32_t raw = le32(frame.data() + 4);
    // Bit 31 marks an extended id, which keeps 29 bits; a standard one keeps 11.
    const uint32_t can_id = (raw & 0x80000000u) != 0 ? raw & 0x1FFFFFFF : raw & 0x7FF;
    const Channel& ch = bus_[channel];
    // A mismatch in either rate is enough for silence. The frame is already in sent_, so the host
    // sees a transfer that worked and then reads that time out.
    if (no_reply_ || !ch.started || ch.arb != ch.bus_arb || ch.data != ch.bus_data) return;

    const size_t lengths[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
    std::vector<uint8_t> payload(
        frame.begin() + 12, frame.begin() + 12 + static_cast<ptrdiff_t>(lengths[frame[8] & 15]));
    // The Modbus frame inside; padding after its CRC is ignored.
    const size_t n = rtu_request_length(payload);
    // Nothing is kept to join a request spread over several frames: one longer than this payload
    // gets no answer.
    if (n == 0 || n > payload.size()) return;
    payload.resize(n);
    // m_ is held during this call and isn't recursive, so a hook that the hand runs here must not
    // call the adapter's locking methods.
    SimReply reply = hand_.handle_frame(payload);
    if (reply.bytes.empty()) return;
    const uint8_t master = reply_master_.value_or(static_cast<uint8_t>(can_id >> 8));
    // One Modbus frame as the adapter hands it over, from `slave`.
    const auto host_frame = [&](uint8_t slave, std::vector<uint8_t> data) {
        // The length byte is taken before the padding below. Nine bytes from slave 1 to master
        // 0x12 give the id 0x011209, while the DLC stands for 12 bytes.
        const uint32_t reply_id = uint32_t{slave} << 16 | uint32_t{master} << 8 |
                                  static_cast<uint32_t>(std::min<size_t>(data.size(), 0xFF));
        data.resize(std::max(data.size(), canfd_padded_length(data.size())), 0);
        return adapter_frame(0xFFFFFFFF, 0x80000000u | reply_id, reply_channel_.value_or(channel),
                             data);
    };
    // Read before the next line moves the reply away.
    const auto delay = reply.delay;
    auto [from, frames] = reply_frames(std::move(reply));
    // A late reply of the hand's (SimReply::delay) is due that long after its
    // request; a hand answers in order: not before its late reply still to come.
    auto due = std::chrono::steady_clock::now() + delay;
    for (const auto& p : pending_) {
        // If an earlier answer is due at 100 ms and a request at 20 ms gets one without delay, the
        // second is due at 100 ms too. Frames that aren't answers carry the epoch as their time
        // and hold nothing back.
        if (p.from == from) due = std::max(due, p.not_before);
    }
    int later_reads = reply_delay_reads_;
    for (auto& f : frames) {
        using enum CanReplyFrame::Kind;
        const bool answer = f.kind == Reply || f.kind == Copy;
        // With no read delay, a reply followed by two Later frames gets the counts 0, 1 and 2, so
        // they come up on successive reads.
        pending_.push_back({f.kind == Later ? ++later_reads : reply_delay_reads_,
                            host_frame(f.from, std::move(f.bytes)),
                            answer ? due : std::chrono::steady_clock::time_point{}, f.from});
    }
}

int FakeUsbAdapter::bulk(uint8_t endpoint, uint8_t* data, int length, int* transferred,
                         unsigned timeout_ms) {
    if ((endpoint & 0x80) != 0) {
        std::function<void()> hook;
        {
            std::lock_guard lock(m_);
            // The copy keeps the function alive while it runs, even if set_read_hook replaces it
            // from another thread.
            hook = read_hook_;
        }
        if (hook) hook();  // outside the fake's lock: it may wait
    }
    std::unique_lock lock(m_);
    if ((endpoint & 0x80) == 0) {
        if (!out_failures_.empty()) {
            auto [code, moved] = out_failures_.front();
            out_failures_.pop_front();
            // Bytes moved before the failure still count as sent: after 30 of 80, the sender has
            // to go on at byte 30, not start again.
            moved = std::min(moved, length);
            out_partial_.insert(out_partial_.end(), data, data + moved);
            *transferred = moved;
            return code;
        }
        const int n = std::min<int>(length, static_cast<int>(out_piece_));
        out_partial_.insert(out_partial_.end(), data, data + n);
        *transferred = n;
        // With a piece size of 30, a frame arrives as 30, 30 and 20 bytes and is complete on the
        // third transfer. A larger piece size can complete several frames at once, hence the loop.
        while (out_partial_.size() >= 80) {
            std::vector<uint8_t> frame(out_partial_.begin(), out_partial_.begin() + 80);
            out_partial_.erase(out_partial_.begin(), out_partial_.begin() + 80);
            on_frame_out(frame);
        }
        return 0;
    }

    ++in_reads_;
    // A failing read returns before the countdown below, so it counts in in_reads_ but brings no
    // delayed reply nearer.
    if (!in_failures_.empty()) {
        const int code = in_failures_.front();
        in_failures_.pop_front();
        return code;
    }
    // Replies due by this read join the queue.
    for (auto it = pending_.begin(); it != pending_.end();) {
        // The old count is tested and then lowered, so 0 is due on the first read and 2 on the
        // third. The count drops even while the time is not yet reached; both conditions must hold
        // on the same read.
        if (it->reads_left-- <= 0 && std::chrono::steady_clock::now() >= it->not_before) {
            in_.push_back(std::move(it->bytes));
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
    if (in_.empty()) {
        if (real_timeouts_) {
            // The lock is released for the sleep so that other threads can send or queue
            // meanwhile. What they queue waits for the next read, as this one still reports a
            // timeout.
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
        }
        return usb::kErrorTimeout;
    }
    // One queued chunk per read, up to the length asked for.
    auto& chunk = in_.front();
    const int n = std::min<int>(length, static_cast<int>(chunk.size()));
    std::copy_n(chunk.begin(), n, data);
    // A chunk read in part stays at the front: 80 bytes asked for 64 at a time come as 64 and then
    // 16.
    if (n == static_cast<int>(chunk.size())) {
        in_.pop_front();
    } else {
        chunk.erase(chunk.begin(), chunk.begin() + n);
    }
    *transferred = n;
    return 0;
}

}  // namespace talu7::sim
