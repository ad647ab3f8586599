// The five routes to simulated hands that the link's tests run over (RS-485
// on a pseudo-terminal, the USB adapter's fake, the ZQWL adapter's simulator,
// the host's CAN functions on a small bus, the register callables), with the
// knobs each reply rule needs.
#pragma once

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "callback/callback_rs.hpp"
#include "can/dornalo.hpp"
#include "can/zqwl.hpp"
#include "modbus/canfd_ctx.hpp"
#include "modbus/device_ctx.hpp"
#include "modbus/rtu_frame.hpp"
#include "sim/callback_front.hpp"
#include "sim/can_replies.hpp"
#include "sim/fake_usb.hpp"
#include "sim/pty_server.hpp"
#include "sim/sim_hand.hpp"
#include "sim/zqwl_sim.hpp"
#include "utils/runtime.hpp"

namespace talu7::link_routes {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Regs = std::vector<uint16_t>;
using Clock = std::chrono::steady_clock;

// Hand 1 is the hand each cell talks to; hand 2 is another hand on its bus.
constexpr uint8_t kHand = 1;
constexpr uint8_t kOther = 2;
constexpr uint8_t kMaster = 1;

inline Bytes with_crc(Bytes frame) {
    const uint16_t crc = crc16_modbus(frame);
    frame.push_back(static_cast<uint8_t>(crc));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    return frame;
}

// A holding-register read's reply from `slave`.
inline Bytes read_reply(uint8_t slave, const Regs& values) {
    Bytes frame{slave, 0x03, static_cast<uint8_t>(2 * values.size())};
    for (uint16_t v : values) {
        frame.push_back(static_cast<uint8_t>(v >> 8));
        frame.push_back(static_cast<uint8_t>(v));
    }
    return with_crc(frame);
}

// A block write's echo from `slave`.
inline Bytes block_echo(uint8_t slave, uint16_t address, uint16_t quantity) {
    return with_crc({slave, 0x10, static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address),
                     static_cast<uint8_t>(quantity >> 8), static_cast<uint8_t>(quantity)});
}

// `count` registers counting up from `base`.
inline Regs counting(uint16_t base, size_t count = 4) {
    Regs v(count);
    for (size_t i = 0; i < count; ++i) v[i] = static_cast<uint16_t>(base + i);
    return v;
}

// The host CAN functions of a program on a bus shared with other hands, as
// the natural forms behave: the transmit drops what is queued before the
// request goes out (as the README shows), the receive returns the next frame
// off the bus, whoever sent it, and at its own timeout (100 ms) returns
// (0, b"") or raises, as `queue.get(timeout=...)` does. The reply knobs are
// those of every simulated CAN FD bus (sim::CanReplyKnobs): the frames queued
// before a reply come with it, the other hands' answers to a broadcast each
// its gap after the one before it.
class HostBus : public sim::CanReplyKnobs {
  public:
    enum class Silence { Nothing, Raises };

    explicit HostBus(sim::SimHand& hand) : hand_(hand) { set_broadcast_answers_later(true); }

    CanTxHandler tx() {
        return [this](uint8_t, uint32_t can_id, std::span<const uint8_t> payload) {
            return transmit(can_id, payload);
        };
    }
    CanRxHandler rx() {
        return [this](uint8_t, uint32_t, uint32_t) { return receive(); };
    }

    void set_silence(Silence silence) {
        const std::lock_guard lock(m_);
        silence_ = silence;
    }
    // The next reply comes when the request after it goes out, or `at_most`
    // after its own request, whichever is first.
    void hold_next_reply(std::chrono::milliseconds at_most) {
        const std::lock_guard lock(m_);
        hold_ = at_most;
    }
    // Every receive returns a frame of `slave` at once (none: the bus is quiet).
    void flood(std::optional<uint8_t> slave) {
        const std::lock_guard lock(m_);
        flood_ = slave;
    }
    void calm() {
        const std::lock_guard lock(m_);
        hold_.reset();
        forget_next_reply_knobs();
    }

  private:
    struct OnBus {
        Clock::time_point at;
        uint32_t can_id;
        Bytes data;
    };

    Result<void> transmit(uint32_t can_id, std::span<const uint8_t> payload) {
        const std::lock_guard lock(m_);
        const auto now = Clock::now();
        std::erase_if(bus_, [&](const OnBus& f) { return f.at <= now; });
        // A held reply arrives as this request goes out, after the drop.
        for (auto& f : bus_) {
            if (f.at == held_at_) f.at = now;
        }
        held_at_ = {};
        const Bytes request(payload.begin(), payload.end());
        const size_t n = sim::rtu_request_length(request);
        if (n == 0 || n > request.size()) return ok();
        sim::SimReply reply = hand_.handle_frame(std::span(request).first(n));
        if (reply.bytes.empty()) return ok();
        const uint32_t master = can_id & 0xFF00;
        const auto put = [&](Clock::time_point at, uint8_t from, const Bytes& frame) {
            Bytes padded = frame;
            padded.resize(canfd_padded_length(frame.size()), 0);
            bus_.push_back({at, uint32_t{from} << 16 | master | uint32_t(frame.size()), padded});
        };
        // A hand answers in order: not before its late reply still to come.
        auto at = now + reply.delay;
        for (const auto& f : bus_) {
            if (f.can_id >> 16 == reply.bytes[0]) at = std::max(at, f.at);
        }
        const auto replied = reply_frames(std::move(reply));
        for (const auto& f : replied.frames) {
            using enum sim::CanReplyFrame::Kind;
            if (f.kind == Reply && hold_) {
                at = now + *hold_;
                held_at_ = at;
                hold_.reset();
            }
            if (f.kind == Later) at += f.gap;
            put(at, f.from, f.bytes);
        }
        return ok();
    }

    Result<CanFrame> receive() {
        const auto give_up = Clock::now() + 100ms;
        std::unique_lock lock(m_);
        for (;;) {
            if (flood_) {
                const Bytes frame = read_reply(*flood_, counting(0x0F00));
                return CanFrame{uint32_t{*flood_} << 16 | kMaster << 8 | uint32_t(frame.size()),
                                frame};
            }
            const auto now = Clock::now();
            for (auto it = bus_.begin(); it != bus_.end(); ++it) {
                if (it->at > now) continue;
                CanFrame frame{it->can_id, std::move(it->data)};
                bus_.erase(it);
                return frame;
            }
            if (now >= give_up) {
                if (silence_ == Silence::Raises) return fail("Empty");
                return CanFrame{0, {}};
            }
            lock.unlock();
            std::this_thread::sleep_for(1ms);
            lock.lock();
        }
    }

    sim::SimHand& hand_;
    std::mutex m_;
    std::deque<OnBus> bus_;
    Silence silence_ = Silence::Nothing;
    std::optional<std::chrono::milliseconds> hold_;
    Clock::time_point held_at_{};
    std::optional<uint8_t> flood_;
};

enum class RouteKind { Rs485, Usb, Zqwl, CanCallables, RegisterCallables };

inline std::string route_name(RouteKind kind) {
    switch (kind) {
        case RouteKind::Rs485:
            return "Rs485";
        case RouteKind::Usb:
            return "Usb";
        case RouteKind::Zqwl:
            return "Zqwl";
        case RouteKind::CanCallables:
            return "CanCallables";
        case RouteKind::RegisterCallables:
            return "RegisterCallables";
    }
    return "?";
}

// One route to the simulated hands, with the knobs each rule needs. A knob
// acts on the reply to the next request; calm() undoes what is left of it.
class Route {
  public:
    virtual ~Route() = default;
    virtual DeviceContext& ctx() = 0;
    // Whether replies come as frames (every route but the register callables).
    virtual bool framed() const { return true; }
    // The reply comes after the next request went out (or, on a link that
    // waits, during that wait).
    virtual void reply_late() = 0;
    virtual void reply_twice() = 0;
    // These frames (complete Modbus RTU frames from the hand in their first
    // byte) arrive after the request went out, right before its reply.
    virtual void frames_before_reply(std::vector<Bytes> frames) = 0;
    // A failing receive during the next late-reply wait: armed before the
    // request whose reply comes late (`before`), or after it. False where the
    // route has no receive that fails and recovers.
    virtual bool failing_receive(bool before) = 0;
    virtual void calm() {}
};

class Rs485Route : public Route {
  public:
    Rs485Route(Runtime& rt, sim::SimHand& hand) : hand_(hand), pty_(hand) {
        auto opened = DeviceContext::open(rt.executor(), pty_.path(), 5'000'000, kHand);
        if (!opened) throw std::runtime_error(opened.error().message());
        ctx_ = std::make_unique<DeviceContext>(std::move(*opened));
    }
    ~Rs485Route() override { pty_.stop(); }
    DeviceContext& ctx() override { return *ctx_; }
    void reply_late() override {
        sim::Fault late{sim::FaultKind::LateReply, 4, 250ms};
        late.release_on_next_request = true;
        hand_.inject(late);
    }
    void reply_twice() override { hand_.inject({sim::FaultKind::DuplicateReply}); }
    void frames_before_reply(std::vector<Bytes> frames) override {
        sim::Fault junk{sim::FaultKind::JunkBeforeReply};
        for (const auto& f : frames) junk.prefix.insert(junk.prefix.end(), f.begin(), f.end());
        hand_.inject(junk);
    }
    bool failing_receive(bool) override { return false; }

  private:
    sim::SimHand& hand_;
    sim::PtyServer pty_;
    std::unique_ptr<DeviceContext> ctx_;
};

class CanFdRoute : public Route {
  public:
    DeviceContext& ctx() override { return ctx_; }

  protected:
    DeviceContext ctx_ = *DeviceContext::create(OrvikProtocolType::CanFd, kMaster);
};

class UsbRoute : public CanFdRoute {
  public:
    explicit UsbRoute(sim::SimHand& hand) : fake_(sim::FakeUsbAdapter::install(hand)) {
        if (!dornalo::init_canfd(0, 1'000'000, 5'000'000)) throw std::runtime_error("usb start");
        fake_->set_echo(true);  // as a real adapter does
        fake_->set_real_timeouts(true);
        fake_->set_broadcast_answers_later(true);
    }
    ~UsbRoute() override {
        dornalo::close();
        sim::FakeUsbAdapter::uninstall();
    }
    // With the first read after the receive's eight.
    void reply_late() override { fake_->set_reply_delay_reads(8); }
    void reply_twice() override { fake_->set_duplicate_replies(true); }
    void frames_before_reply(std::vector<Bytes> frames) override {
        fake_->frames_before_next_reply(std::move(frames));
    }
    bool failing_receive(bool before) override {
        if (!before) fake_->fail_in(-1);  // LIBUSB_ERROR_IO on one bulk read
        return true;
    }
    void calm() override {
        fake_->set_reply_delay_reads(0);
        fake_->set_duplicate_replies(false);
    }

  private:
    std::shared_ptr<sim::FakeUsbAdapter> fake_;
};

class ZqwlRoute : public CanFdRoute {
  public:
    explicit ZqwlRoute(sim::SimHand& hand) : sim_(hand) {
        if (!zqwl::init_canfd(sim_.path(), 1'000'000, 5'000'000)) {
            throw std::runtime_error("zqwl start");
        }
        sim_.set_broadcast_answers_later(true);
    }
    ~ZqwlRoute() override { zqwl::close(); }
    // After the receive gave up (about 250 ms), within the window after it.
    void reply_late() override { sim_.set_reply_delay(350ms); }
    void reply_twice() override { sim_.set_duplicate_replies(true); }
    void frames_before_reply(std::vector<Bytes> frames) override {
        sim_.frames_before_next_reply(std::move(frames));
    }
    bool failing_receive(bool) override { return false; }
    void calm() override {
        sim_.set_reply_delay(0ms);
        sim_.set_duplicate_replies(false);
    }

  private:
    sim::ZqwlSim sim_;
};

class CanCallablesRoute : public CanFdRoute {
  public:
    explicit CanCallablesRoute(sim::SimHand& hand) : bus(hand) {
        set_host_can_tx(bus.tx());
        set_host_can_rx(bus.rx());
    }
    // Within the window, unless the next request goes out first.
    void reply_late() override { bus.hold_next_reply(250ms); }
    void reply_twice() override { bus.duplicate_next_reply(); }
    void frames_before_reply(std::vector<Bytes> frames) override {
        bus.frames_before_next_reply(std::move(frames));
    }
    bool failing_receive(bool before) override {
        if (before) bus.set_silence(HostBus::Silence::Raises);
        return true;
    }
    void calm() override { bus.calm(); }

    HostBus bus;
};

class RegisterCallablesRoute : public Route {
  public:
    explicit RegisterCallablesRoute(sim::SimHand& hand) : front_(hand), installer_(front_, false) {}
    DeviceContext& ctx() override { return ctx_; }
    bool framed() const override { return false; }
    void reply_late() override {}
    void reply_twice() override {}
    void frames_before_reply(std::vector<Bytes>) override {}
    bool failing_receive(bool) override { return false; }

  private:
    sim::CallbackFront front_;
    sim::CallbackFrontInstaller installer_;
    DeviceContext ctx_ = DeviceContext::new_empty();
};

// The route of `kind` to `hand`; `bus` is set to the CAN callables' bus on
// that route.
inline std::unique_ptr<Route> make_route(RouteKind kind, Runtime& rt, sim::SimHand& hand,
                                         HostBus** bus = nullptr) {
    switch (kind) {
        case RouteKind::Rs485:
            return std::make_unique<Rs485Route>(rt, hand);
        case RouteKind::Usb:
            return std::make_unique<UsbRoute>(hand);
        case RouteKind::Zqwl:
            return std::make_unique<ZqwlRoute>(hand);
        case RouteKind::CanCallables: {
            auto r = std::make_unique<CanCallablesRoute>(hand);
            if (bus != nullptr) *bus = &r->bus;
            return r;
        }
        case RouteKind::RegisterCallables:
            return std::make_unique<RegisterCallablesRoute>(hand);
    }
    return nullptr;
}

}  // namespace talu7::link_routes
