// A fake of the maker's USB CAN FD adapter behind the libusb seam, in front
// of the simulated hand. It lists a configurable set of devices, records every
// control request byte for byte (with error injection per request), takes
// 80-byte host frames on bulk OUT and answers on bulk IN. Each channel has a
// simulated bus whose rates follow the bit timings set on it; the hand answers
// only on a started channel whose rates match the bus. Replies carry the CAN
// id slave << 16 | master << 8 | length with the extended bit.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "can/usb_backend.hpp"
#include "sim/can_replies.hpp"
#include "sim/sim_hand.hpp"

namespace talu7::sim {

class FakeUsbAdapter : public usb::Backend,
                       public CanReplyKnobs,
                       public std::enable_shared_from_this<FakeUsbAdapter> {
  public:
    // One listed device.
    struct DeviceSpec {
        usb::DeviceDescriptor descriptor;
        int descriptor_error = 0;
        std::map<uint8_t, std::vector<uint8_t>> strings;  // by index; missing: -9 (pipe)
        int open_error = 0;
        usb::ConfigDescriptor config;
        int config_error = 0;
        uint8_t bus = 1;
        uint8_t address = 1;
        bool is_adapter = false;  // opening it reaches this fake's adapter
    };
    static DeviceSpec adapter_spec();       // 0x1D50:0x606F, strings 1..3, bulk 0x81/0x02
    static DeviceSpec other_device_spec();  // a keyboard

    // Creates the fake and installs it as the USB backend; `channels` is what
    // the device configuration request reports.
    static std::shared_ptr<FakeUsbAdapter> install(SimHand& hand, uint8_t channels = 2);
    // Restores libusb.
    static void uninstall();

    FakeUsbAdapter(SimHand& hand, uint8_t channels);

    // --- listing --------------------------------------------------------------------
    void set_devices(std::vector<DeviceSpec> devices);
    void set_list_error(int code);

    // --- endpoint 0 -----------------------------------------------------------------
    struct ControlRecord {
        uint8_t request_type;
        uint8_t request;
        uint16_t value;
        uint16_t index;
        std::vector<uint8_t> data;  // sent payload, or the reply for a read
        bool operator==(const ControlRecord&) const = default;
    };
    std::vector<ControlRecord> controls() const;
    void clear_controls();
    // The next `times` requests with this bRequest fail with `code`.
    void fail_control(uint8_t request, int code, int times = 1);
    int claims() const;
    int releases() const;

    // --- bulk OUT -------------------------------------------------------------------
    // Accepts at most `bytes` per transfer (the frame goes in pieces).
    void set_out_piece(size_t bytes);
    // The next `times` transfers fail with `code` after moving `moved` bytes.
    void fail_out(int code, int moved = 0, int times = 1);
    std::vector<std::vector<uint8_t>> sent_frames() const;

    // --- bulk IN --------------------------------------------------------------------
    // Raw bytes for a later read: each read takes one queued chunk (or as much
    // of it as it asks for); replies and echoes queue as chunks of their own.
    void queue_in(std::vector<uint8_t> bytes);
    void fail_in(int code, int times = 1);
    int in_reads() const;
    // Empty reads sleep their timeout as on a real adapter (off: they return at once).
    void set_real_timeouts(bool on);
    // Runs at the start of every bulk IN read, on the reading thread (a read
    // that blocks its thread for as long as the hook waits).
    void set_read_hook(std::function<void()> hook);

    // --- the bus --------------------------------------------------------------------
    void set_bus_rates(uint8_t channel, uint32_t arbitration, uint32_t data);
    bool channel_started(uint8_t channel) const;
    uint32_t channel_data_rate(uint8_t channel) const;
    void set_echo(bool on);                                // sent frames come back (echo_id 0)
    void set_reply_delay_reads(int reads);                 // reply only after this many reads
    void set_reply_master(std::optional<uint8_t> master);  // another master byte
    void set_reply_channel(std::optional<uint8_t> channel);
    void set_no_reply(bool on);
    // The reply knobs of every simulated CAN FD bus are CanReplyKnobs': the
    // frames queued before a reply come first, each one read after it is
    // due; the other hands' answers to a broadcast each one read after the
    // one before it.

    int list_devices(std::vector<std::unique_ptr<usb::Device>>& out) override;

    // Used by the fake's devices and handles.
    int control(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
                uint8_t* data, uint16_t length);
    int bulk(uint8_t endpoint, uint8_t* data, int length, int* transferred, unsigned timeout_ms);
    void claim_changed(bool claimed);

  private:
    struct Channel {
        uint32_t arb = 0, data = 0;  // from the timings set
        uint32_t bus_arb = 1'000'000, bus_data = 5'000'000;
        bool started = false;
    };
    struct Pending {
        int reads_left;
        std::vector<uint8_t> bytes;
        // Not handed over before then either (a reply the hand sent late).
        std::chrono::steady_clock::time_point not_before{};
        uint8_t from = 0;  // the answering hand
    };
    void on_frame_out(const std::vector<uint8_t>& frame);

    SimHand& hand_;
    const uint8_t channels_;
    mutable std::mutex m_;
    std::vector<DeviceSpec> devices_;
    int list_error_ = 0;
    std::vector<ControlRecord> controls_;
    std::map<uint8_t, std::deque<int>> control_failures_;
    int claims_ = 0, releases_ = 0;
    size_t out_piece_ = 80;
    std::deque<std::pair<int, int>> out_failures_;  // (code, moved)
    std::vector<uint8_t> out_partial_;
    std::vector<std::vector<uint8_t>> sent_;
    std::deque<std::vector<uint8_t>> in_;
    std::deque<int> in_failures_;
    std::vector<Pending> pending_;
    int in_reads_ = 0;
    bool real_timeouts_ = false;
    std::function<void()> read_hook_;
    std::map<uint8_t, Channel> bus_;
    bool echo_ = false;
    int reply_delay_reads_ = 0;
    std::optional<uint8_t> reply_master_, reply_channel_;
    bool no_reply_ = false;
};

// An 80-byte host frame as the adapter sends it to the host.
std::vector<uint8_t> adapter_frame(uint32_t echo_id, uint32_t raw_id, uint8_t channel,
                                   std::vector<uint8_t> data);

}  // namespace talu7::sim
