/*
 * Drives one USB CAN FD adapter through a single State guarded by its lock. Opening finds the
 * device, claims its bulk interface and learns the channel count; init_canfd then sends both
 * timings, starts the channel and installs the handlers. Requests leave through canfd_tx, which
 * first discards what that hand sent earlier. Replies come back through ChannelBus::attempt, which
 * reads one bulk block, sorts out echoes and error frames and leaves frames of other channels in
 * the shared buffer. Tokens drawn at open and start let close_start act only for the caller that
 * still holds the adapter.
 */
#include "can/dornalo.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "can/adapter_lock.hpp"
#include "can/backoff.hpp"
#include "can/usb_backend.hpp"
#include "modbus/can_bus.hpp"
#include "modbus/canfd_ctx.hpp"  // hex_byte_list, payload_dump
#include "modbus/canfd_line.hpp"
#include "orvik/dfu_flags.hpp"
#include "utils/logging.hpp"

namespace talu7::dornalo {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr unsigned kControlTimeoutMs = 1000;
constexpr unsigned kWriteTimeoutMs = 100;
// A receive attempt holds the adapter lock during its read, so this also bounds how long an
// attempt on a quiet bus keeps a send or a close waiting.
constexpr unsigned kReadTimeoutMs = 10;
constexpr size_t kReadSize = 4096;
// With reads of up to 10 ms each, 8 attempts spend about 80 ms at most in empty reads, and the 200
// below about 2 s.
constexpr int kAttempts = 8;
constexpr int kExtendedAttempts = 200;

// Vendor requests on endpoint 0.
constexpr uint8_t kRequestIn = 0xC1;
constexpr uint8_t kRequestOut = 0x41;
constexpr uint8_t kBreqDeviceConfig = 5;
constexpr uint8_t kBreqBitTiming = 1;
constexpr uint8_t kBreqDataBitTiming = 7;
constexpr uint8_t kBreqMode = 2;
constexpr uint32_t kModeStart = 1;
constexpr uint32_t kModeReset = 0;
constexpr uint32_t kFlagsCanFdWithTimestamps = 0x110;

constexpr const char* kNotOpen = "Device not open";

Failure<Error> usb_error(const std::string& text) {
    return fail("USB error: " + text);
}
Failure<Error> usb_error(int code) {
    return usb_error(usb_error_text(code));
}

// The fields are guarded by `m`. A null `handle` means closed; the interface, endpoint and channel
// count fields mean something only while it is set.
struct State {
    std::mutex m;  // the adapter lock; see can/adapter_lock.hpp for the order
    std::unique_ptr<usb::DeviceHandle> handle;  // keeps its context alive
    int interface_number = 0;
    uint8_t ep_in = 0;
    uint8_t ep_out = 0;
    uint8_t channel_count = 0;
    can::StartToken start = 0;  // the open or start done last, while open
    // install_handlers keeps this line's address in the route, so the State has to outlive the
    // installed route.
    CanfdLine line;
    // Frames read while another reply was awaited, by (channel, CAN id).
    std::map<std::pair<uint8_t, uint32_t>, std::deque<CanFdFrame>> frames;
    // The adapter sends back each frame it has put on the bus (seen once on
    // this open); a frame that comes before the echo of the request was on
    // its way before the request, so it is no answer to it (a reply sent
    // twice, say, whose copy waited in the adapter).
    bool echoes = false;
    // Raised only once `echoes` is known: with an adapter that sends no echoes, the flag would
    // never come down and the awaited hand's replies would all be dropped.
    bool awaiting_echo = false;  // a request went out and its echo has not come

    size_t buffered() const {
        size_t n = 0;
        for (const auto& [key, list] : frames) n += list.size();
        return n;
    }
    // Before a request to `slave` on `channel`: that hand's frames read
    // already are no answer to it.
    void drop_received_of(uint8_t channel, uint8_t slave) {
        // Bits 16 to 23 of the CAN id hold the hand's address, so id 0x00027F01 belongs to hand
        // 0x02. Frames of other hands and channels stay buffered.
        std::erase_if(frames, [&](const auto& entry) {
            return entry.first.first == channel && ((entry.first.second >> 16) & 0xFF) == slave;
        });
        // Until an echo has been seen on this open the flag stays down, and replies are accepted
        // without waiting for one.
        awaiting_echo = echoes;
    }
    // Returns the oldest frame of the lowest CAN id buffered for the channel, so arrival order
    // holds within one id but not across ids. Keys sort by channel first, which lets lower_bound
    // jump to the channel and the loop stop at the next one.
    std::optional<CanFdFrame> take(uint8_t channel) {
        for (auto it = frames.lower_bound({channel, 0});
             it != frames.end() && it->first.first == channel; ++it) {
            // Popping leaves emptied lists in the map until they are erased or cleared, so they
            // have to be stepped over.
            if (it->second.empty()) continue;
            CanFdFrame f = std::move(it->second.front());
            it->second.pop_front();
            return f;
        }
        return std::nullopt;
    }
};

// Never destroyed: the close hook may run at exit.
State& state() {
    static auto* s = new State;
    return *s;
}

// Sends one vendor request with the channel in the value field. The payload must fit the 20-byte
// buffer: a timing payload fills it, a mode payload takes 8 bytes, and just the payload's own
// length is sent. The caller holds the adapter lock.
Result<void> control_out(State& s, uint8_t request, uint16_t channel,
                         std::span<const uint8_t> payload) {
    if (!s.handle) return fail(kNotOpen);
    std::array<uint8_t, 20> buffer{};
    std::copy(payload.begin(), payload.end(), buffer.begin());
    const int rc =
        s.handle->control_transfer(kRequestOut, request, channel, 0, buffer.data(),
                                   static_cast<uint16_t>(payload.size()), kControlTimeoutMs);
    if (rc < 0) return usb_error(rc);
    return ok();
}

// Lays out two 32-bit words in little-endian order whatever the host's own order: flags 0x110
// become the bytes 10 01 00 00 from offset 4.
std::array<uint8_t, 8> mode_payload(uint32_t mode, uint32_t flags) {
    std::array<uint8_t, 8> out{};
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<uint8_t>(mode >> (8 * i));
        out[4 + i] = static_cast<uint8_t>(flags >> (8 * i));
    }
    return out;
}

// Strict UTF-8: no overlong forms, surrogates or code points past U+10FFFF.
bool valid_utf8(std::span<const uint8_t> text) {
    for (size_t i = 0; i < text.size();) {
        const uint8_t c = text[i];
        size_t extra = 0;
        uint8_t low = 0x80, high = 0xBF;  // range of the second byte
        if (c < 0x80) {
            extra = 0;
        } else if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            // E0 followed by 80 to 9F would be an overlong form, and ED followed by A0 or more
            // would encode a surrogate (ED A0 80 is U+D800), so the second byte's range shrinks.
            if (c == 0xE0) low = 0xA0;
            if (c == 0xED) high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            // F0 followed by less than 90 would be overlong, and F4 90 80 80 would already be
            // U+110000.
            if (c == 0xF0) low = 0x90;
            if (c == 0xF4) high = 0x8F;
        } else {
            // 80 to C1 and F5 to FF cannot begin a character.
            return false;
        }
        // Catches text that ends inside a character, before text[i + k] could run past the end:
        // for a final E2 82, 2 bytes are left and 2 must follow the lead byte, so it fails.
        if (text.size() - i <= extra) return false;
        for (size_t k = 1; k <= extra; ++k) {
            const uint8_t b = text[i + k];
            if (k == 1 ? (b < low || b > high) : (b & 0xC0) != 0x80) return false;
        }
        i += extra + 1;
    }
    return true;
}

// Index 0 is how a USB descriptor says it has no such string. A failed read and malformed text
// give nullopt as well, so the caller cannot tell these cases apart.
std::optional<std::string> read_string(usb::DeviceHandle& handle, uint8_t index) {
    if (index == 0) return std::nullopt;
    std::array<uint8_t, 255> buffer{};
    const int n = handle.string_descriptor_ascii(index, buffer.data(), buffer.size());
    if (n < 0 || !valid_utf8(std::span(buffer).first(static_cast<size_t>(n)))) return std::nullopt;
    return std::string(buffer.begin(), buffer.begin() + n);
}

bool is_adapter(usb::Device& device) {
    usb::DeviceDescriptor d;
    return device.device_descriptor(d) == 0 && d.vendor_id == kVendorId &&
           d.product_id == kProductId;
}

struct Endpoints {
    int interface_number;
    uint8_t in;
    uint8_t out;
};

// The first alternate setting with a bulk IN and a bulk OUT endpoint, and the
// last of each kind within it.
std::optional<Endpoints> find_bulk_endpoints(const usb::ConfigDescriptor& config) {
    for (const auto& itf : config.interfaces) {
        for (const auto& alt : itf.alt_settings) {
            // Declared afresh for each alternate setting, so an IN endpoint of one setting is
            // never paired with an OUT endpoint of another.
            std::optional<uint8_t> in, out;
            for (const auto& ep : alt.endpoints) {
                // The low two bits of the attributes give the transfer type, 2 being bulk. Bit 7
                // of the address gives the direction: 0x81 is an IN endpoint, 0x02 an OUT
                // endpoint.
                if ((ep.attributes & 3) != 2) continue;
                ((ep.address & 0x80) != 0 ? in : out) = ep.address;
            }
            if (in && out) return Endpoints{alt.interface_number, *in, *out};
        }
    }
    return std::nullopt;
}

// Opening, under the adapter lock.
Result<uint8_t> open_locked(State& s) {
    if (s.handle) return s.channel_count;
    std::vector<std::unique_ptr<usb::Device>> devices;
    if (const int rc = usb::backend()->list_devices(devices); rc < 0) return usb_error(rc);
    usb::Device* device = nullptr;
    for (auto& d : devices) {
        if (is_adapter(*d)) {
            device = d.get();
            break;
        }
    }
    if (device == nullptr) return fail("Dornalo USB2CANFD device not found");

    usb::ConfigDescriptor config;
    if (const int rc = device->active_config_descriptor(config); rc < 0) return usb_error(rc);
    const auto endpoints = find_bulk_endpoints(config);
    if (!endpoints) return usb_error("No bulk endpoints found");

    // The handle stays local until every step has succeeded. A failure below destroys it on return
    // and leaves the State as it was, still closed.
    std::unique_ptr<usb::DeviceHandle> handle;
    if (const int rc = device->open(handle); rc < 0) return usb_error(rc);
    if (const int rc = handle->claim_interface(endpoints->interface_number); rc < 0) {
        return usb_error(rc);
    }
    std::array<uint8_t, 12> reply{};
    if (const int rc = handle->control_transfer(kRequestIn, kBreqDeviceConfig, 0, 0, reply.data(),
                                                reply.size(), kControlTimeoutMs);
        rc < 0) {
        (void)handle->release_interface(endpoints->interface_number);
        return usb_error(rc);
    }
    // Byte 3 of the reply is one less than the number of channels: a 1 there means 2 channels.
    const uint8_t channels = static_cast<uint8_t>(reply[3] + 1);
    T7_DEBUG(kDornaloTarget,
             "Dornalo USB2CANFD opened: interface={}, ep_in=0x{:02X}, ep_out=0x{:02X}, channels={}",
             endpoints->interface_number, endpoints->in, endpoints->out, channels);
    s.handle = std::move(handle);
    s.interface_number = endpoints->interface_number;
    s.ep_in = endpoints->in;
    s.ep_out = endpoints->out;
    s.channel_count = channels;
    return channels;
}

Result<void> set_timing(State& s, uint8_t request, const char* name, uint8_t channel,
                        const BitTiming& timing) {
    const auto payload = timing_payload(timing);
    if (auto sent = control_out(s, request, channel, payload); !sent) return sent;
    T7_DEBUG(kDornaloTarget, "Dornalo {}: channel={}, timing={}", name, channel,
             hex_byte_list(payload));
    return ok();
}

// Sends both timings before the mode request that starts the channel, and stops at the first
// request that fails. An unsupported bit rate is no failure: it logs a warning and the fallback
// timing is used. The caller holds the adapter lock, also through the pause at the end.
Result<void> start_channel_locked(State& s, uint8_t channel, uint32_t arb_baudrate,
                                  uint32_t data_baudrate) {
    const auto arb = arbitration_timing(arb_baudrate);
    if (arb.fallback) {
        T7_WARN(kDornaloTarget, "Unsupported arbitration baudrate: {}, using 1Mbps", arb_baudrate);
    }
    if (auto set = set_timing(s, kBreqBitTiming, "set_bittiming", channel, arb.timing); !set) {
        return set;
    }
    const auto data = data_timing(data_baudrate);
    if (data.fallback) {
        T7_WARN(kDornaloTarget, "Unsupported data baudrate: {}, using 5Mbps", data_baudrate);
    }
    if (auto set = set_timing(s, kBreqDataBitTiming, "set_data_bittiming", channel, data.timing);
        !set) {
        return set;
    }
    T7_DEBUG(kDornaloTarget, "Dornalo baudrate configured: arb={}Mbps, data={}Mbps",
             arb_baudrate / 1'000'000, data_baudrate / 1'000'000);
    if (auto started =
            control_out(s, kBreqMode, channel, mode_payload(kModeStart, kFlagsCanFdWithTimestamps));
        !started) {
        return started;
    }
    T7_DEBUG(kDornaloTarget, "Dornalo channel {} started (fd={}, hw_ts={})", channel, true, true);
    // The adapter needs this long before the channel carries frames.
    std::this_thread::sleep_for(100ms);
    // The buffer is shared, so this drops the frames waiting for the other channels too.
    s.frames.clear();
    return ok();
}

// One bulk IN read into `into`: the bytes read (0 for none) or the error.
Result<size_t> read_bulk(State& s, std::span<uint8_t> into) {
    // The lock is free between two attempts, so a close may have come in since the last one.
    if (!s.handle) return fail(kNotOpen);
    int transferred = 0;
    const int rc = s.handle->bulk_transfer(s.ep_in, into.data(), static_cast<int>(into.size()),
                                           &transferred, kReadTimeoutMs);
    // A timeout is the normal result on a quiet bus and counts as 0 bytes. Bytes that arrived
    // before a timeout or an interruption are kept, because `transferred` is returned for those
    // codes as well.
    if (rc == 0 || rc == usb::kErrorTimeout || rc == usb::kErrorInterrupted) {
        return static_cast<size_t>(std::max(transferred, 0));
    }
    return usb_error(rc);
}

}  // namespace

Result<std::vector<DornaloDeviceInfo>> list_devices() {
    std::vector<std::unique_ptr<usb::Device>> devices;
    if (const int rc = usb::backend()->list_devices(devices); rc < 0) return usb_error(rc);
    std::vector<DornaloDeviceInfo> found;
    for (auto& device : devices) {
        usb::DeviceDescriptor d;
        if (device->device_descriptor(d) != 0 || d.vendor_id != kVendorId ||
            d.product_id != kProductId) {
            continue;
        }
        DornaloDeviceInfo info;
        std::unique_ptr<usb::DeviceHandle> handle;
        // An adapter that cannot be opened is still listed, just without its three strings; the
        // bus number and address come from the device, not from the handle.
        if (device->open(handle) == 0 && handle) {
            info.manufacturer = read_string(*handle, d.i_manufacturer);
            info.product = read_string(*handle, d.i_product);
            info.serial_number = read_string(*handle, d.i_serial_number);
            handle.reset();
        }
        info.bus_number = device->bus_number();
        info.address = device->address();
        found.push_back(std::move(info));
    }
    return found;
}

Result<uint8_t> open(can::StartToken* opened) {
    State& s = state();
    can::AdapterLock lock(s.m);
    // Has to be read before open_locked sets the handle. A call that finds the adapter open draws
    // no token, so the token of whoever opened or started it stays valid.
    const bool was_open = s.handle != nullptr;
    auto channels = open_locked(s);
    if (channels && !was_open) {
        s.start = can::next_start_token();
        if (opened != nullptr) *opened = s.start;
    }
    return channels;
}

Result<void> init_canfd(uint8_t channel, uint32_t arb_baudrate, uint32_t data_baudrate,
                        can::StartToken* start) {
    State& s = state();
    can::AdapterLock lock(s.m);
    if (s.handle) {
        T7_DEBUG(kDornaloTarget, "Dornalo device already open, reusing connection");
        // The connection is reused, but frames read before this start are not. `echoes` stays as
        // it is, since it is learned per open and not per start.
        s.frames.clear();
    } else if (auto opened = open_locked(s); !opened) {
        return fail(std::move(opened).error());
    }
    // Whatever comes of it, this start now holds the adapter.
    s.start = can::next_start_token();
    // Handed out before the channel is started, so a caller whose start fails still has a token to
    // close the adapter with. From here on close_start ignores tokens drawn earlier.
    if (start != nullptr) *start = s.start;
    if (auto started = start_channel_locked(s, channel, arb_baudrate, data_baudrate); !started) {
        return started;
    }
    T7_DEBUG(kDornaloTarget,
             "Dornalo CANFD device initialized: channel={}, arb_baud={}, data_baud={}", channel,
             arb_baudrate, data_baudrate);
    // The handlers capture just the channel number and find the State again on each call, taking
    // the adapter lock themselves. That lock is held here, so installing may store them but must
    // not run them.
    can::install_handlers(
        [channel](uint8_t slave_id, uint32_t can_id, std::span<const uint8_t> data) {
            return canfd_tx(channel, slave_id, can_id, data);
        },
        channel_bus(channel), s.line, s.start);
    return ok();
}

namespace {

// Under the adapter lock.
void close_locked(State& s) {
    if (s.handle) {
        // Failed resets are ignored, so an adapter that has been unplugged is still released and
        // the State still cleared.
        for (uint8_t ch = 0; ch < s.channel_count; ++ch) {
            (void)control_out(s, kBreqMode, ch, mode_payload(kModeReset, 0));
            T7_DEBUG(kDornaloTarget, "Dornalo channel {} stopped", ch);
        }
        (void)s.handle->release_interface(s.interface_number);
        // From here on canfd_tx and read_bulk answer with kNotOpen.
        s.handle.reset();
    }
    s.start = 0;
    s.frames.clear();
    // Has to be learned again on the next open, which may find a different adapter.
    s.echoes = false;
    s.awaiting_echo = false;
    T7_DEBUG(kDornaloTarget, "Dornalo USB2CANFD closed");
}

}  // namespace

void close() {
    State& s = state();
    can::AdapterLock lock(s.m);
    // Read before close_locked sets it to 0, a value for which remove_handlers_of does nothing.
    const can::StartToken start = s.start;
    close_locked(s);
    // The slots hand out copies of their handlers, so emptying them never
    // waits for an exchange in progress.
    can::remove_handlers_of(start);
    T7_DEBUG(kDornaloTarget, "Dornalo CANFD device closed");
}

void close_start(can::StartToken start) {
    State& s = state();
    can::AdapterLock lock(s.m);
    // If an open drew token 5 and a later init_canfd drew 6, close_start(5) returns here and the
    // running channel is left alone.
    if (start == 0 || s.start != start) return;  // closed, or opened or started again since
    close_locked(s);
    can::remove_handlers_of(start);
}

bool is_open() {
    State& s = state();
    can::AdapterLock lock(s.m);
    return s.handle != nullptr;
}

Result<void> canfd_tx(uint8_t channel, uint8_t slave_id, uint32_t can_id,
                      std::span<const uint8_t> data) {
    T7_DEBUG(kDornaloTarget, "Dornalo CANFD TX: slave_id=0x{:02X}, can_id=0x{:08X}, data={}",
             slave_id, can_id, payload_dump(data));
    State& s = state();
    can::AdapterLock lock(s.m);
    if (!s.handle) return fail(kNotOpen);
    // Done under the same lock as the write below, so no receive attempt can buffer another early
    // frame of this hand between the drop and the send.
    s.drop_received_of(channel, slave_id);
    auto frame = encode_host_frame(channel, can_id, data);
    T7_DEBUG(kDornaloTarget, "Dornalo TX: can_id=0x{:08X}, channel={}, data={}",
             can_id & 0x1FFFFFFF, channel, payload_dump(data));
    size_t written = 0;
    // A timeout or interruption that moved some bytes counts as progress: if 64 bytes went out
    // before the timeout, the next turn continues at byte 64. Starting over would put a broken
    // frame into the stream.
    while (written < frame.size()) {
        int transferred = 0;
        const int rc = s.handle->bulk_transfer(s.ep_out, frame.data() + written,
                                               static_cast<int>(frame.size() - written),
                                               &transferred, kWriteTimeoutMs);
        const bool partial =
            (rc == usb::kErrorTimeout || rc == usb::kErrorInterrupted) && transferred > 0;
        if (rc != 0 && !partial) return usb_error(rc);
        // A write that moves nothing yet reports success would loop forever.
        if (transferred <= 0) return usb_error(usb::kErrorTimeout);
        written += static_cast<size_t>(transferred);
    }
    return ok();
}

namespace {

// One channel's receive side: one attempt takes a frame of the channel read
// already, or reads the bulk endpoint once; frames of other channels wait in
// the buffer for their own receive.
class ChannelBus final : public CanBus {
  public:
    explicit ChannelBus(uint8_t channel) : channel_(channel) {}

    Result<std::optional<CanFrame>> attempt(uint8_t, uint32_t expected_can_id) override {
        const uint8_t expected_slave = (expected_can_id >> 16) & 0xFF;
        State& s = state();
        can::AdapterLock lock(s.m);
        // Buffered frames go first, without touching USB. They are not compared with the expected
        // id here; the caller decides whether a frame is its answer.
        if (auto f = s.take(channel_)) return std::optional<CanFrame>{as_can_frame(std::move(*f))};
        auto read = read_bulk(s, buffer_);
        if (!read) return fail(std::move(read).error());
        std::optional<CanFrame> candidate;
        // Frames are handled in the order they arrived, and that order matters. While an echo is
        // awaited, a block holding a reply of the hand, then the echo, then a second reply drops
        // the first reply, lowers the flag at the echo and makes the second reply the candidate.
        for (auto& f : decode_host_frames(std::span(buffer_).first(*read))) {
            // An echo on whichever channel proves that the adapter echoes, but only one on this
            // channel ends the wait.
            if (f.echo_id != kEchoFromBus) {  // our own frame, sent back
                s.echoes = true;
                if (f.channel == channel_) s.awaiting_echo = false;
                continue;
            }
            if ((f.can_id & kErrorFrameBit) != 0) {
                T7_DEBUG(kDornaloTarget, "CAN RX: skipping error frame can_id=0x{:X}, data={}",
                         f.can_id, hex_byte_list(f.data));
                continue;
            }
            // Drops only frames of the hand being asked. Other hands' frames on this channel pass,
            // since the request was not meant for them.
            if (s.awaiting_echo && f.channel == channel_ &&
                ((f.can_id >> 16) & 0xFF) == expected_slave) {
                T7_DEBUG(kDornaloTarget,
                         "Dornalo CANFD RX: dropped can_id=0x{:08X}, received before the request "
                         "went out",
                         f.can_id);
                continue;
            }
            // An attempt returns one frame. Later frames of this channel in the same block are
            // buffered with those of other channels and come out through take() on the next
            // attempts.
            if (f.channel == channel_ && !candidate) {
                candidate = as_can_frame(std::move(f));
            } else {
                const std::pair key{f.channel, f.can_id};
                s.frames[key].push_back(std::move(f));
            }
        }
        return candidate;
    }
    // Reads the flag on each call, so a change shows the next time the number of attempts is asked
    // for.
    int attempts() const override { return extended() ? kExtendedAttempts : kAttempts; }
    std::chrono::milliseconds read_timeout() const override {
        return std::chrono::milliseconds{kReadTimeoutMs};
    }
    // Empties the buffer for all channels, not just this one; the two echo flags keep their
    // values.
    void forget() override {
        State& s = state();
        can::AdapterLock lock(s.m);
        s.frames.clear();
    }
    MasterMatch master_match() const override { return MasterMatch::Exact; }
    bool probe_takes_any_hand() const override { return false; }
    bool failure_is_silence() const override { return true; }

    void on_wait(uint8_t, uint32_t expected_can_id) const override {
        T7_DEBUG(kDornaloTarget,
                 "Dornalo CANFD RX: waiting for slave=0x{:02X}, master=0x{:02X}, dfu={}",
                 (expected_can_id >> 16) & 0xFF, (expected_can_id >> 8) & 0xFF, extended());
        State& s = state();
        can::AdapterLock lock(s.m);
        // Frames that no receive collects pile up in the buffer. Ten are passed over in silence,
        // eleven are logged.
        if (const size_t n = s.buffered(); n > 10) {
            T7_DEBUG(kDornaloTarget, "Dornalo CANFD RX: frame_buffer has {} frames before recv", n);
        }
    }
    void on_frame(uint8_t slave_id, uint32_t, const CanFrame& frame, bool matched) const override {
        T7_DEBUG(kDornaloTarget,
                 "Dornalo CANFD RX: got can_id=0x{:08X}, slave=0x{:02X}, master=0x{:02X}",
                 frame.first, (frame.first >> 16) & 0xFF, (frame.first >> 8) & 0xFF);
        if (matched) {
            T7_DEBUG(kDornaloTarget, "Dornalo CANFD RX: matched for slave_id=0x{:02X}", slave_id);
        }
    }
    void on_failure(const Error& error) const override {
        T7_WARN(kDornaloTarget, "Dornalo CANFD receive error: {}", error.message());
    }
    void on_nothing(uint8_t slave_id, uint32_t expected_can_id, int) const override {
        T7_DEBUG(kDornaloTarget,
                 "Dornalo CANFD timeout for slave_id=0x{:02X}, expected_can_id=0x{:08X}", slave_id,
                 expected_can_id);
    }

  private:
    static bool extended() { return DORNALO_EXTENDED_RX_WAIT.load(std::memory_order_acquire) != 0; }
    static CanFrame as_can_frame(CanFdFrame&& f) { return {f.can_id, std::move(f.data)}; }

    uint8_t channel_;
    // Allocated once per bus and reused by each attempt, which fills and decodes it under the
    // adapter lock.
    std::vector<uint8_t> buffer_ = std::vector<uint8_t>(kReadSize);
};

}  // namespace

// Each call makes a new bus with its own read buffer, but frames set aside live in the State, so
// two buses of one channel draw from the same store.
std::shared_ptr<CanBus> channel_bus(uint8_t channel) {
    return std::make_shared<ChannelBus>(channel);
}

// The bus lasts for this call only; frames it set aside stay in the State for the next receive.
CanFrame canfd_rx(uint8_t channel, uint8_t slave_id, uint32_t expected_can_id,
                  std::chrono::steady_clock::time_point until) {
    ChannelBus bus(channel);
    return receive_matching(bus, slave_id, expected_can_id, until);
}

}  // namespace talu7::dornalo
