// The link's reply rules, each held on every route: one TEST_P per rule
// (a column), one route per parameter (a row). Each cell creates the race it
// names: the late reply arrives after the next request went out, the copy
// after the request, the failing receive during the wait. A cell that does not
// apply to a route says why (an intended difference). A cell, or a case of
// one, listed in kFailingToday fails on the code this table was written
// against: it is skipped until the link's mend lands (T7_LINK_CONTRACT_ALL=1
// runs it anyway).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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
#include "sim/fake_usb.hpp"
#include "sim/pty_server.hpp"
#include "sim/sim_hand.hpp"
#include "sim/zqwl_sim.hpp"
#include "utils/runtime.hpp"

namespace talu7 {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Regs = std::vector<uint16_t>;
using Clock = std::chrono::steady_clock;

// Hand 1 is the hand each cell talks to; hand 2 is another hand on its bus.
constexpr uint8_t kHand = 1;
constexpr uint8_t kOther = 2;
constexpr uint8_t kMaster = 1;

Bytes with_crc(Bytes frame) {
    const uint16_t crc = crc16_modbus(frame);
    frame.push_back(static_cast<uint8_t>(crc));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    return frame;
}

// A holding-register read's reply from `slave`.
Bytes read_reply(uint8_t slave, const Regs& values) {
    Bytes frame{slave, 0x03, static_cast<uint8_t>(2 * values.size())};
    for (uint16_t v : values) {
        frame.push_back(static_cast<uint8_t>(v >> 8));
        frame.push_back(static_cast<uint8_t>(v));
    }
    return with_crc(frame);
}

// A block write's echo from `slave`.
Bytes block_echo(uint8_t slave, uint16_t address, uint16_t quantity) {
    return with_crc({slave, 0x10, static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address),
                     static_cast<uint8_t>(quantity >> 8), static_cast<uint8_t>(quantity)});
}

// `count` registers counting up from `base`.
Regs counting(uint16_t base, size_t count = 4) {
    Regs v(count);
    for (size_t i = 0; i < count; ++i) v[i] = static_cast<uint16_t>(base + i);
    return v;
}

// The host CAN functions of a program on a bus shared with other hands, as
// the natural forms behave: the transmit drops what is queued before the
// request goes out (as the README shows), the receive returns the next frame
// off the bus, whoever sent it, and at its own timeout (100 ms) returns
// (0, b"") or raises, as `queue.get(timeout=...)` does.
class HostBus {
  public:
    enum class Silence { Nothing, Raises };

    explicit HostBus(sim::SimHand& hand) : hand_(hand) {}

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
    void duplicate_next_reply() {
        const std::lock_guard lock(m_);
        duplicate_ = true;
    }
    void frames_before_next_reply(std::vector<Bytes> frames) {
        const std::lock_guard lock(m_);
        before_ = std::move(frames);
    }
    // Every receive returns a frame of `slave` at once (none: the bus is quiet).
    void flood(std::optional<uint8_t> slave) {
        const std::lock_guard lock(m_);
        flood_ = slave;
    }
    void calm() {
        const std::lock_guard lock(m_);
        hold_.reset();
        duplicate_ = false;
        before_.clear();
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
        const auto put = [&](Clock::time_point at, const Bytes& frame) {
            Bytes padded = frame;
            padded.resize(canfd_padded_length(frame.size()), 0);
            bus_.push_back(
                {at, uint32_t{frame[0]} << 16 | master | uint32_t(frame.size()), padded});
        };
        auto at = now + reply.delay;
        for (const auto& frame : before_) put(at, frame);
        before_.clear();
        if (hold_) {
            at = now + *hold_;
            held_at_ = at;
            hold_.reset();
        }
        put(at, reply.bytes);
        if (std::exchange(duplicate_, false)) put(at, reply.bytes);
        for (const auto& later : reply.later) put(at += later.gap, later.bytes);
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
    bool duplicate_ = false;
    std::vector<Bytes> before_;
    std::optional<uint8_t> flood_;
};

enum class RouteKind { Rs485, Usb, Zqwl, CanCallables, RegisterCallables };

std::string route_name(RouteKind kind) {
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

// Cells ("Rule/Route") and cases of cells ("Rule/Route/case") that fail on
// the code this table was written against, skipped until the mend lands.
const std::set<std::string> kFailingToday = {};

class LinkContract : public ::testing::TestWithParam<RouteKind> {
  protected:
    LinkContract() {
        clear_all_transport_slots();
        switch (GetParam()) {
            case RouteKind::Rs485:
                route = std::make_unique<Rs485Route>(rt, hand);
                break;
            case RouteKind::Usb:
                route = std::make_unique<UsbRoute>(hand);
                break;
            case RouteKind::Zqwl:
                route = std::make_unique<ZqwlRoute>(hand);
                break;
            case RouteKind::CanCallables: {
                auto r = std::make_unique<CanCallablesRoute>(hand);
                bus = &r->bus;
                route = std::move(r);
                break;
            }
            case RouteKind::RegisterCallables:
                route = std::make_unique<RegisterCallablesRoute>(hand);
                break;
        }
    }
    ~LinkContract() override {
        route.reset();
        clear_all_transport_slots();
    }

    // Whether this cell (or its case `part`) is listed as failing today; a
    // listed case is named on the output when passed over.
    bool failing_today(const std::string& part = "") const {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string key = info->name();
        key = key.substr(0, key.find('/')) + "/" + route_name(GetParam());
        if (!part.empty()) key += "/" + part;
        if (const char* all = std::getenv("T7_LINK_CONTRACT_ALL"); all && *all == '1') {
            return false;
        }
        if (kFailingToday.count(key) == 0) return false;
        if (!part.empty()) std::cout << "[ KNOWN    ] " << key << ": fails until the mend\n";
        return true;
    }

    template <class T>
    T run(asio::awaitable<T> op) {
        return block_on(rt, std::move(op));
    }
    Result<Regs> read(uint8_t slave, uint16_t address, uint16_t count = 4) {
        return run(route->ctx().read_holding_registers_without_retry(slave, address, count));
    }
    Result<void> write(uint8_t slave, uint16_t address, Regs values) {
        return run(route->ctx().write_multiple_registers_without_retry(
            slave, address, std::move(values), LostReply::Fails));
    }
    // How long `op` took.
    static Clock::duration timed(const std::function<void()>& op) {
        const auto start = Clock::now();
        op();
        return Clock::now() - start;
    }

    // Kept for the process: a blocking exchange may still be waking a worker
    // after its task resumed.
    static inline Runtime& rt = *new Runtime("link-contract-test", 2);
    sim::SimHand hand{{kHand, kOther}};
    std::unique_ptr<Route> route;
    HostBus* bus = nullptr;  // the CAN callables' bus, on that route
};

#define SKIP_IF_FAILING_TODAY()                                                   \
    do {                                                                          \
        if (failing_today()) GTEST_SKIP() << "fails until the link's mend lands"; \
    } while (0)

// 1. The reply to request A arrives after request B (same hand, same shape,
// other registers) went out: B never returns A's values.
TEST_P(LinkContract, LateReplyWindow) {
    if (!route->framed()) GTEST_SKIP() << "a host read function's answer is its call's own";
    SKIP_IF_FAILING_TODAY();
    hand.set_holding(kHand, 10, counting(1000));
    hand.set_holding(kHand, 20, counting(2000));
    route->reply_late();
    auto a = read(kHand, 10);
    route->calm();
    if (a) {
        EXPECT_EQ(*a, counting(1000));
    }
    auto b = read(kHand, 20);
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(*b, counting(2000)) << "the late reply to the earlier read";
}

// 2. A receive that fails during the late-reply wait says nothing about the
// late reply: the next request still waits for it (or for the window's end)
// and never takes it. Here A stands for the serial number's read and B for
// the firmware version's: same shape, other registers.
TEST_P(LinkContract, AFailingReceiveDuringTheWait) {
    if (!route->framed()) GTEST_SKIP() << "a host read function's answer is its call's own";
    if (!route->failing_receive(true)) {
        GTEST_SKIP() << "a serial line has no receive that fails and recovers: its read error "
                        "ends the link";
    }
    SKIP_IF_FAILING_TODAY();
    hand.set_holding(kHand, 10, counting(1000));
    hand.set_holding(kHand, 20, counting(2000));
    for (int round = 0; round < 2; ++round) {
        route->reply_late();
        (void)read(kHand, 10);
        route->calm();
        route->failing_receive(false);
        auto b = read(kHand, 20);
        ASSERT_TRUE(b) << "round " << round << ": " << b.error().message();
        EXPECT_EQ(*b, counting(2000))
            << "round " << round << ": the late reply to the earlier read";
    }
}

// 3. Frames of another hand right before the reply are passed over, however
// many (the USB adapter tries 8 receives, ZQWL 20): the read succeeds.
TEST_P(LinkContract, AnotherHandsFramesArePassedOver) {
    if (!route->framed()) GTEST_SKIP() << "a host read function hears no other hand";
    for (uint16_t n : {1, 7, 8, 21}) {
        if (failing_today(std::to_string(n) + " frames")) continue;
        // Registers of its own per count (see AFrameOfAnotherShapeIsNotTheReply).
        const auto address = static_cast<uint16_t>(100 + n);
        hand.set_holding(kHand, address, counting(address * 10));
        route->frames_before_reply(std::vector<Bytes>(n, read_reply(kOther, counting(0x0F00))));
        auto got = read(kHand, address);
        route->calm();
        EXPECT_TRUE(got) << n << " frames: " << (got ? "" : got.error().message());
        if (got) {
            EXPECT_EQ(*got, counting(address * 10)) << n << " frames";
        }
    }
}

// 4. Two hands answer a probe of slave 0 under their own ids, the second
// 20 ms after the first: the probe takes one answer, and the other settles
// that hand's probe entry wherever it is heard (during the next request's
// wait, or during another hand's exchange): neither hand's next request pays
// the late-reply window (about 300 ms).
TEST_P(LinkContract, AProbeOfSlaveZeroIsSettledByOwnIdAnswers) {
    if (!route->framed()) GTEST_SKIP() << "a host read function's probe is one call, one answer";
    hand.set_broadcast_policy(sim::BroadcastPolicy::OwnId);
    hand.set_broadcast_answers({{kHand, 0ms}, {kOther, 20ms}});
    hand.set_holding(kHand, 1000, uint16_t{0x1111});
    hand.set_holding(kOther, 1000, uint16_t{0x2222});
    hand.set_holding(kHand, 30, counting(3000));
    hand.set_holding(kOther, 40, counting(4000));
    constexpr auto kNoWindow = 150ms;
    const auto read_of = [&](uint8_t slave) {
        auto got = slave == kHand ? read(kHand, 30) : read(kOther, 40);
        ASSERT_TRUE(got) << "slave " << int(slave) << ": " << got.error().message();
        EXPECT_EQ(*got, slave == kHand ? counting(3000) : counting(4000));
    };
    if (!failing_today("in the wait")) {
        SCOPED_TRACE("the other hand's answer comes in the wait before its own request");
        (void)read(0, 1000, 1);
        EXPECT_LT(timed([&] { read_of(kOther); }), kNoWindow);
        EXPECT_LT(timed([&] { read_of(kHand); }), kNoWindow);
    }
    if (!failing_today("in another exchange")) {
        SCOPED_TRACE("the other hand's answer comes during the first hand's exchange");
        // The first hand's reply comes 40 ms after its request: after the
        // other hand's answer.
        sim::Fault slow{sim::FaultKind::LateReply, 4, 40ms};
        slow.at_address = 30;
        (void)read(0, 1000, 1);
        hand.inject(slow);
        EXPECT_LT(timed([&] { read_of(kHand); }), kNoWindow);
        EXPECT_LT(timed([&] { read_of(kOther); }), kNoWindow);
    }
}

// 5. A refusal heard (an exception reply) is a failure, also when a copy of
// an earlier write's echo arrives right before it.
TEST_P(LinkContract, ARefusalHeardIsAFailure) {
    hand.add_write_hook([](sim::SimHand&, uint8_t, uint16_t address,
                           std::span<const uint16_t> values) -> std::optional<uint8_t> {
        if (address == 1100 && values[0] == 9) return uint8_t{3};
        return std::nullopt;
    });
    hand.add_read_guard([](uint8_t, bool, uint16_t address, uint16_t) -> std::optional<uint8_t> {
        if (address == 1300) return uint8_t{2};
        return std::nullopt;
    });
    EXPECT_FALSE(read(kHand, 1300)) << "a refused read";
    EXPECT_FALSE(write(kHand, 1100, {9, 10})) << "a refused write";
    if (!route->framed()) return;  // a host function's failure has no copy
    if (failing_today("copy")) return;
    ASSERT_TRUE(write(kHand, 1200, {1, 2}));
    route->frames_before_reply({block_echo(kHand, 1200, 2)});
    EXPECT_FALSE(write(kHand, 1100, {9, 10})) << "the copy of an earlier write's echo";
    route->calm();
}

// 6. A damaged frame (its CRC fails) is never taken as the reply.
TEST_P(LinkContract, ADamagedFrameIsNotTheReply) {
    if (!route->framed()) GTEST_SKIP() << "a host read function's answer has no CRC";
    SKIP_IF_FAILING_TODAY();
    hand.set_holding(kHand, 10, counting(1000));
    hand.inject({sim::FaultKind::BadCrc});
    auto damaged = read(kHand, 10);
    EXPECT_FALSE(damaged) << "the hand's damaged reply";
    Bytes stray = read_reply(kHand, counting(0x0D00));
    stray.back() ^= 0xFF;
    hand.set_holding(kHand, 20, counting(2000));
    route->frames_before_reply({stray});
    auto got = read(kHand, 20);
    route->calm();
    if (got) {
        EXPECT_EQ(*got, counting(2000)) << "the damaged frame ahead of the reply";
    }
}

// 7. A reply sent twice: the next read of that hand (same shape, other
// registers) never returns the copy. The CAN callables' transmit drops what
// is queued before its request, as the README shows: a copy left queued is
// the receive function's to drop.
TEST_P(LinkContract, ACopyIsDropped) {
    if (!route->framed()) GTEST_SKIP() << "a host read function's answer comes once";
    SKIP_IF_FAILING_TODAY();
    hand.set_holding(kHand, 10, counting(1000));
    hand.set_holding(kHand, 20, counting(2000));
    route->reply_twice();
    auto first = read(kHand, 10);
    route->calm();
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(*first, counting(1000));
    auto next = read(kHand, 20);
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(*next, counting(2000)) << "the copy of the earlier reply";
}

// 8. A frame of the request's hand and function but of another shape is not
// its reply: it is passed over and the reply taken. A read of 4 answered
// only with 3 registers fails. (A copy of a write's echo before a refused
// write: rule 5.)
TEST_P(LinkContract, AFrameOfAnotherShapeIsNotTheReply) {
    if (!route->framed()) GTEST_SKIP() << "a host read function's values are its call's answer";
    hand.set_holding(kHand, 10, counting(1000));
    struct Case {
        const char* name;
        Bytes frame;
    };
    const Case cases[] = {
        {"3 registers", read_reply(kHand, counting(0x0300, 3))},
        {"6 registers", read_reply(kHand, counting(0x0600, 6))},
        {"10-register copy", read_reply(kHand, counting(0x0A00, 10))},
    };
    // Each case reads registers of its own: a reply left over from the case
    // before never passes for this one's.
    uint16_t address = 100;
    for (const auto& c : cases) {
        address += 10;
        if (failing_today(c.name)) continue;
        hand.set_holding(kHand, address, counting(address * 10));
        route->frames_before_reply({c.frame});
        auto got = read(kHand, address);
        route->calm();
        EXPECT_TRUE(got) << c.name << ": " << (got ? "" : got.error().message());
        if (got) {
            EXPECT_EQ(*got, counting(address * 10)) << c.name;
        }
    }
    if (failing_today("short read")) return;
    hand.inject({sim::FaultKind::ShortRead});
    auto short_read = read(kHand, 10);
    if (short_read) {
        EXPECT_EQ(*short_read, counting(1000)) << "answered with 3 registers only";
    }
}

// 9. A receive function that only ever returns other hands' frames: the read
// ends, with no response. (Should it not end, the flood stops after 2 s so
// that it can.)
TEST_P(LinkContract, AReceiveOfOtherHandsFramesOnlyEnds) {
    if (!bus) GTEST_SKIP() << "only a host receive function returns every frame off the bus";
    SKIP_IF_FAILING_TODAY();
    hand.set_holding(kHand, 10, counting(1000));
    bus->flood(kOther);
    auto reading = std::async(std::launch::async, [&] { return read(kHand, 10); });
    const auto ended = reading.wait_for(2s);
    bus->flood(std::nullopt);
    EXPECT_EQ(ended, std::future_status::ready) << "the read did not end";
    auto got = reading.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "No response from slave");
}

INSTANTIATE_TEST_SUITE_P(Routes, LinkContract,
                         ::testing::Values(RouteKind::Rs485, RouteKind::Usb, RouteKind::Zqwl,
                                           RouteKind::CanCallables, RouteKind::RegisterCallables),
                         [](const auto& info) { return route_name(info.param); });

}  // namespace
}  // namespace talu7
