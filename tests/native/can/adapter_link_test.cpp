// A CAN FD device context over each adapter, end to end to the simulated hand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "callback/callback_rs.hpp"
#include "can/adapter_lock.hpp"
#include "can/dornalo.hpp"
#include "can/zqwl.hpp"
#include "modbus/can_bus.hpp"
#include "modbus/canfd_ctx.hpp"
#include "modbus/canfd_line.hpp"
#include "modbus/device_ctx.hpp"
#include "native/support/log_capture.hpp"
#include "native/support/other_task.hpp"
#include "orvik/device_scanner.hpp"
#include "orvik/dfu_flags.hpp"
#include "sim/fake_usb.hpp"
#include "sim/log_capture.hpp"
#include "sim/zqwl_sim.hpp"
#include "utils/runtime.hpp"

namespace talu7 {
namespace {

enum class Adapter { Usb, Zqwl };

class AdapterLink : public ::testing::TestWithParam<Adapter> {
  protected:
    AdapterLink() {
        if (GetParam() == Adapter::Usb) {
            fake = sim::FakeUsbAdapter::install(hand);
            EXPECT_TRUE(dornalo::init_canfd(0, 1'000'000, 5'000'000));
        } else {
            zqwl_sim = std::make_unique<sim::ZqwlSim>(hand);
            EXPECT_TRUE(zqwl::init_canfd(zqwl_sim->path(), 1'000'000, 5'000'000));
        }
        for (uint8_t slave : {0x7F, 3}) hand.set_holding(slave, 108, slave);
    }
    ~AdapterLink() override {
        dornalo::close();
        zqwl::close();
        sim::FakeUsbAdapter::uninstall();
        clear_all_transport_slots();
    }
    template <class T>
    T run(asio::awaitable<T> op) {
        return block_on(rt, std::move(op));
    }
    // Frames that reached the adapter's bus.
    size_t frames_sent() const {
        return fake ? fake->sent_frames().size() : zqwl_sim->can_records();
    }
    // Replies come after the adapter's receive has given up (USB: with the
    // first read after the receive's eight; ZQWL: after about 250 ms), or at
    // once.
    void answer_late(bool late) {
        using namespace std::chrono_literals;
        if (fake) {
            fake->set_reply_delay_reads(late ? 8 : 0);
        } else {
            zqwl_sim->set_reply_delay(late ? 350ms : 0ms);
        }
    }

    // Kept for the process: a probe hands its result back from a blocking
    // thread, which may still be waking a worker after the task resumed.
    static inline Runtime& rt = *new Runtime("adapter-link-test", 2);
    sim::SimHand hand{{0x7F, 3}};
    std::shared_ptr<sim::FakeUsbAdapter> fake;
    std::unique_ptr<sim::ZqwlSim> zqwl_sim;
    DeviceContext ctx = *DeviceContext::create(OrvikProtocolType::CanFd, 1);
};

TEST_P(AdapterLink, AContextReadsAndWritesRegistersInChunks) {
    std::vector<uint16_t> values(60);
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint16_t>(7 * i + 1);
    ASSERT_TRUE(run(ctx.write_multiple_registers(3, 400, values)));  // 27 + 27 + 6
    EXPECT_EQ(hand.holding(3, 459), values.back());
    hand.set_input(3, 2030, values);
    auto read = run(ctx.read_input_registers(3, 2030, 60));  // 29 + 29 + 2
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, values);
    EXPECT_EQ(frames_sent(), 6u);
}

TEST_P(AdapterLink, TheProbeTriesTheDefaultIdsInOrder) {
    EXPECT_EQ(run(probe_canfd_device_id(ctx)), uint8_t{0x7F});  // 0x7E is silent
    const auto before = frames_sent();
    EXPECT_EQ(run(probe_canfd_device_id(ctx, std::vector<uint8_t>{})), std::nullopt);
    EXPECT_EQ(frames_sent(), before);  // nothing sent
    EXPECT_EQ(run(probe_canfd_device_id(ctx, std::vector<uint8_t>{1, 2, 3})), uint8_t{3});
}

TEST_P(AdapterLink, AHugeDeadlineIsCutToADayInsteadOfWrappingIntoThePast) {
    // Taken as signed milliseconds the largest value is -1: every candidate
    // would have timed out before it was asked.
    const uint64_t huge = std::numeric_limits<uint64_t>::max();
    EXPECT_EQ(run(probe_canfd_device_id(ctx, std::vector<uint8_t>{0x7F}, huge)), uint8_t{0x7F});
    EXPECT_EQ(run(probe_canfd_device_id(ctx, std::vector<uint8_t>{0x7F}, uint64_t{1} << 63)),
              uint8_t{0x7F});
}

// Ten registers counting up from `base`.
std::vector<uint16_t> counting(uint16_t base) {
    std::vector<uint16_t> v(10);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint16_t>(base + i);
    return v;
}

// `rounds` reads of `count` input registers at `address`: how many did not
// return `expected` (a failure or another request's values).
asio::awaitable<int> wrong_reads(DeviceContext& ctx, uint8_t slave, uint16_t address,
                                 std::vector<uint16_t> expected, int rounds) {
    int wrong = 0;
    for (int i = 0; i < rounds; ++i) {
        auto got = co_await ctx.read_input_registers(slave, address,
                                                     static_cast<uint16_t>(expected.size()));
        if (!got || *got != expected) ++wrong;
    }
    co_return wrong;
}

// Two contexts on the one adapter, reading at once: Modbus replies carry no
// request id, so each exchange must have the adapter to itself from its
// transmit to the end of its receive. Same-shaped reads of one hand (a reply
// taken by the other context passes every check), then reads of two hands.
TEST_P(AdapterLink, TwoContextsOnOneAdapterEachGetTheirOwnReplies) {
    hand.set_input(3, 3050, counting(1000));
    hand.set_input(3, 3030, counting(2000));
    hand.set_input(0x7F, 3050, counting(3000));
    // The USB adapter's reply comes with its second read, so that the other
    // context's transmit may come between a transmit and its reply.
    if (fake) fake->set_reply_delay_reads(1);
    DeviceContext other = *DeviceContext::create(OrvikProtocolType::CanFd, 1);
    struct Side {
        uint8_t slave;
        uint16_t address;
        uint16_t base;
    };
    const std::pair<Side, Side> cases[] = {
        {{3, 3050, 1000}, {3, 3030, 2000}},
        {{3, 3050, 1000}, {0x7F, 3050, 3000}},
    };
    constexpr int kRounds = 150;
    for (const auto& [a, b] : cases) {
        auto first = spawn_on(rt, wrong_reads(ctx, a.slave, a.address, counting(a.base), kRounds));
        auto second =
            spawn_on(rt, wrong_reads(other, b.slave, b.address, counting(b.base), kRounds));
        EXPECT_EQ(first.wait(), 0) << "slave " << int(a.slave) << " at " << a.address;
        EXPECT_EQ(second.wait(), 0) << "slave " << int(b.slave) << " at " << b.address;
    }
}

// A reply later than the adapter's receive gives up is still on its way;
// the next request to that hand must not take it for its own (same-shaped,
// it passes every check).
TEST_P(AdapterLink, AReplyAfterTheReceiveGaveUpNeverAnswersTheNextRequest) {
    using namespace std::chrono_literals;
    hand.set_input(3, 3050, counting(1000));
    hand.set_input(3, 3030, counting(2000));
    for (int round = 0; round < 3; ++round) {
        answer_late(true);
        auto first = run(ctx.read_input_registers(3, 3050, 10));
        answer_late(false);
        if (first) {
            EXPECT_EQ(*first, counting(1000)) << "round " << round;
        }
        auto next = run(ctx.read_input_registers(3, 3030, 10));
        if (next) {
            EXPECT_EQ(*next, counting(2000)) << "round " << round << ": the earlier reply";
        }
        auto after = run(ctx.read_input_registers(3, 3050, 10));
        ASSERT_TRUE(after) << after.error().message();
        EXPECT_EQ(*after, counting(1000)) << "round " << round;
    }
}

// A hand that answers a probe of slave 0 under its own id, after the
// probe's receive gave up: the next request to that hand waits for that
// answer, as for a late reply of its own, and never takes it for its own
// (same-shaped, it passes every check).
TEST_P(AdapterLink, AHandsLateAnswerToAProbeOfSlaveZeroNeverAnswersItsNextRequest) {
    using namespace std::chrono_literals;
    hand.set_broadcast_policy(sim::BroadcastPolicy::OwnId);
    hand.set_broadcast_answers({{3, 0ms}});
    hand.set_holding(3, 120, uint16_t{0x1111});
    hand.set_holding(3, 121, uint16_t{0x2222});
    for (int round = 0; round < 5; ++round) {
        answer_late(true);
        (void)run(ctx.read_holding_registers_without_retry(0, 120, 1));
        answer_late(false);
        auto next = run(ctx.read_holding_registers_without_retry(3, 121, 1));
        ASSERT_TRUE(next) << "round " << round << ": " << next.error().message();
        EXPECT_EQ(*next, std::vector<uint16_t>{0x2222}) << "round " << round << ": the probe's";
    }
}

// A block whose reply comes after the receive gave up fails for want of it;
// when that reply is a refusal, the request to that hand that waits for it,
// whatever it is, names the block in a Warn.
TEST_P(AdapterLink, ABlockRefusedAfterItsReceiveGaveUpIsNamedInAWarnByTheNextRequest) {
    hand.add_write_hook([](sim::SimHand&, uint8_t, uint16_t address,
                           std::span<const uint16_t> values) -> std::optional<uint8_t> {
        if (address == 1100 && values[0] == 9) return uint8_t{3};  // refused
        return std::nullopt;
    });
    hand.set_input(3, 3050, counting(1000));
    const std::string warning =
        "slave[3] write_multiple_registers(address: 1100, data: [9, 10]) failed with exception: "
        "IllegalDataValue, in a late reply after its call had ended";
    struct Case {
        const char* what;
        std::function<bool()> next;  // whether the next request did its own work
    };
    const Case cases[] = {
        {"a read",
         [&] {
             auto r = run(ctx.read_input_registers(3, 3050, 10));
             return r && *r == counting(1000);
         }},
        {"a block to other registers",
         [&] {
             return run(ctx.write_multiple_registers_without_retry(3, 1102, {5, 6})) &&
                    hand.holding(3, 1102) == 5;
         }},
        {"a block to the same registers",
         [&] {
             return run(ctx.write_multiple_registers_without_retry(3, 1100, {7, 8})) &&
                    hand.holding(3, 1100) == 7;
         }},
    };
    for (const auto& c : cases) {
        testing::LogCapture logs;
        answer_late(true);
        EXPECT_FALSE(run(ctx.write_multiple_registers_without_retry(3, 1100, {9, 10}))) << c.what;
        answer_late(false);
        EXPECT_TRUE(c.next()) << c.what;
        const auto heard = logs.messages(kDeviceCtxTarget, log::Level::Warn);
        EXPECT_EQ(std::count(heard.begin(), heard.end(), warning), 1)
            << c.what << ": " << ::testing::PrintToString(heard);
    }
}

// A reply the hand sent twice: the copy waits in the adapter (or in the
// driver's buffer) and must not answer the next read of that hand, however
// long after. The USB adapter echoes each sent frame, as a real one does.
TEST_P(AdapterLink, ADuplicatedReplyNeverAnswersTheNextRead) {
    hand.set_input(3, 3050, counting(1000));
    hand.set_input(3, 3030, counting(2000));
    if (fake) fake->set_echo(true);
    auto duplicate = [&](bool on) {
        if (fake) {
            fake->set_duplicate_replies(on);
        } else {
            zqwl_sim->set_duplicate_replies(on);
        }
    };
    for (int round = 0; round < 5; ++round) {
        duplicate(true);
        auto first = run(ctx.read_input_registers(3, 3050, 10));
        duplicate(false);
        ASSERT_TRUE(first) << first.error().message();
        EXPECT_EQ(*first, counting(1000)) << "round " << round;
        auto next = run(ctx.read_input_registers(3, 3030, 10));
        ASSERT_TRUE(next) << next.error().message();
        EXPECT_EQ(*next, counting(2000)) << "round " << round << ": the copy of the earlier reply";
    }
}

// The wait for a lost reply ends with its window (200 ms past the lost
// exchange's end) and one receive attempt, also while a firmware update
// lengthens every receive to 200 attempts (about 2.6 s): each receive of the
// wait is given the time left.
TEST_P(AdapterLink, TheLateReplyWaitEndsWithItsWindowDuringAnUpdateToo) {
    using namespace std::chrono_literals;
    hand.set_input(3, 3050, counting(1000));
    if (fake) fake->set_real_timeouts(true);  // a silent receive takes its time
    hand.inject({sim::FaultKind::NoReply});
    ASSERT_FALSE(run(ctx.read_input_registers(3, 3050, 10)));  // its reply may still come
    const auto lost = std::chrono::steady_clock::now();
    DORNALO_EXTENDED_RX_WAIT.store(1);
    ZQWL_EXTENDED_RX_WAIT.store(1);
    auto next = run(ctx.read_input_registers(3, 3050, 10));
    const auto took = std::chrono::steady_clock::now() - lost;
    DORNALO_EXTENDED_RX_WAIT.store(0);
    ZQWL_EXTENDED_RX_WAIT.store(0);
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(*next, counting(1000));
    // About 200 ms; one whole receive of an update would take 2.6 s.
    EXPECT_LT(took, 1500ms);
}

// A context's exchange blocks its thread while the adapter waits for a reply;
// on a runtime of one worker it must leave that worker to the other tasks.
// Here the adapter's read waits until another task of the same runtime has
// run: on the worker it would wait in vain.
TEST(AdapterExchange, TheOnlyWorkerServesOtherTasksWhileAContextsExchangeWaits) {
    using namespace std::chrono_literals;
    static Runtime& one = *new Runtime("one-worker", 1);  // kept, as above
    sim::SimHand hand{{3}};
    hand.set_holding(3, 108, 3);
    auto fake = sim::FakeUsbAdapter::install(hand);
    ASSERT_TRUE(dornalo::init_canfd(0, 1'000'000, 5'000'000));
    testing::OtherTask other;
    fake->set_read_hook(other.hook());
    auto ctx = *DeviceContext::create(OrvikProtocolType::CanFd, 1);
    auto read = spawn_on(one, ctx.read_holding_registers(3, 108, 1));
    for (int i = 0; i < 10'000 && !other.reached(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(other.reached()) << "the read never reached the adapter";
    EXPECT_TRUE(other.runs_on(one)) << "the other task did not run while the exchange waited";
    auto value = read.wait();
    ASSERT_TRUE(value) << value.error().message();
    EXPECT_EQ(*value, std::vector<uint16_t>{3});
    fake->set_read_hook(nullptr);
    dornalo::close();
    sim::FakeUsbAdapter::uninstall();
    clear_all_transport_slots();
}

// A close that comes while a start installs its handlers (a close hook, the
// end of a firmware update, a scan on another thread) waits for the start and
// then removes them: a closed adapter never keeps handlers.
TEST(AdapterStart, ACloseAtTheInstallPointWaitsAndLeavesNoHandlers) {
    using namespace std::chrono_literals;
    sim::SimHand hand{{1}};
    auto fake = sim::FakeUsbAdapter::install(hand);
    sim::ZqwlSim zqwl_sim(hand);
    struct Case {
        const char* name;
        std::function<Result<void>()> start;
        std::function<void()> close;
        std::function<bool()> is_open;
    };
    const Case cases[] = {
        {"usb", [] { return dornalo::init_canfd(0, 1'000'000, 5'000'000); }, &dornalo::close,
         &dornalo::is_open},
        {"zqwl", [&] { return zqwl::init_canfd(zqwl_sim.path(), 1'000'000, 5'000'000); },
         &zqwl::close_link, [] { return zqwl::open_port_name().has_value(); }},
    };
    for (const Case& c : cases) {
        std::thread closer;
        std::atomic<bool> closing{false};
        can::set_install_hook([&] {
            closer = std::thread([&] {
                closing = true;
                c.close();
            });
            while (!closing) std::this_thread::yield();
            std::this_thread::sleep_for(20ms);  // an unhindered close is over by now
        });
        auto started = c.start();
        can::set_install_hook(nullptr);
        if (closer.joinable()) closer.join();
        ASSERT_TRUE(started) << c.name << ": " << started.error().message();
        EXPECT_FALSE(c.is_open()) << c.name;
        const std::vector<uint8_t> frame = {1, 3, 0, 100, 0, 1, 0xC5, 0xD5};
        auto sent = can_transmit(1, 0x010108, frame);
        ASSERT_FALSE(sent) << c.name;
        EXPECT_EQ(sent.error().message(), "CAN TX callback not set") << c.name;
    }
    sim::FakeUsbAdapter::uninstall();
    clear_all_transport_slots();
}

// Removing the handlers of one start leaves those of a start made since (of
// this adapter or of the other): a scan undoing its own start, or a close,
// never takes a link from under the start that holds it now.
TEST(AdapterStart, RemovingOneStartsHandlersKeepsThoseOfALaterStart) {
    CanfdLine first_line, second_line;
    std::vector<std::string> used;
    auto tx = [&used](std::string who) {
        return [&used, who](uint8_t, uint32_t, std::span<const uint8_t>) -> Result<void> {
            used.push_back(who);
            return ok();
        };
    };
    const auto rx = bus_of_receive_function(
        [](uint8_t, uint32_t, uint32_t) { return Result<CanFrame>(CanFrame{}); });
    const auto first = can::next_start_token();
    const auto second = can::next_start_token();
    can::install_handlers(tx("first"), rx, first_line, first);
    can::install_handlers(tx("second"), rx, second_line, second);
    can::remove_handlers_of(first);
    const std::vector<uint8_t> frame = {1, 3, 0, 100, 0, 1, 0xC5, 0xD5};
    ASSERT_TRUE(can_transmit(1, 0x010108, frame));
    EXPECT_EQ(can_route()->line, &second_line);
    can::remove_handlers_of(second);
    EXPECT_EQ(can_transmit(1, 0x010108, frame).error().message(), "CAN TX callback not set");
    EXPECT_EQ(used, std::vector<std::string>{"second"});

    // The same through the drivers: each close removes its own start's
    // handlers only, in both orders.
    sim::SimHand hand{{1}};
    hand.set_holding(1, 100, 7);
    auto fake = sim::FakeUsbAdapter::install(hand);
    sim::ZqwlSim zqwl_sim(hand);
    auto start_usb = [] { return dornalo::init_canfd(0, 1'000'000, 5'000'000); };
    auto start_zqwl = [&] { return zqwl::init_canfd(zqwl_sim.path(), 1'000'000, 5'000'000); };
    struct Case {
        const char* name;
        std::function<Result<void>()> first, second;
        void (*close_first)();
        std::function<size_t()> second_frames;
    };
    const Case cases[] = {
        {"usb, then zqwl", start_usb, start_zqwl, &dornalo::close,
         [&] { return zqwl_sim.can_records(); }},
        {"zqwl, then usb", start_zqwl, start_usb, &zqwl::close_link,
         [&] { return fake->sent_frames().size(); }},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(c.first()) << c.name;
        ASSERT_TRUE(c.second()) << c.name;
        c.close_first();
        const size_t before = c.second_frames();
        auto read = canfd_read_registers(1, 1, true, 100, 1);
        ASSERT_TRUE(read) << c.name << ": " << read.error().message();
        EXPECT_EQ(*read, std::vector<uint16_t>{7}) << c.name;
        EXPECT_EQ(c.second_frames(), before + 1) << c.name;
        dornalo::close();
        zqwl::close();
    }
    sim::FakeUsbAdapter::uninstall();
    clear_all_transport_slots();
}

// An exchange takes its adapter once: one begun on an adapter ends on it,
// its late-reply wait, transmit and receive included, when the other adapter
// is started meanwhile and serves the exchanges begun after. Here the
// exchange waits out a lost reply's window (each receive lasting as during a
// firmware update) while the other adapter starts and another context reads
// a same-shaped block through it.
TEST(AdapterStart, AnExchangeEndsOnTheAdapterItBeganOn) {
    using namespace std::chrono_literals;
    sim::SimHand hand{{3}};
    hand.set_input(3, 3050, counting(1000));
    hand.set_input(3, 3030, counting(2000));
    auto fake = sim::FakeUsbAdapter::install(hand);
    fake->set_real_timeouts(true);
    sim::ZqwlSim zqwl_sim(hand);
    struct Adapter {
        std::function<Result<void>()> start;
        std::function<size_t()> frames;
        const char* receive_log;  // the start of a receive during an update
    };
    const Adapter usb{[] { return dornalo::init_canfd(0, 1'000'000, 5'000'000); },
                      [&] { return fake->sent_frames().size(); }, "dfu=true"};
    const Adapter zqwl{[&] { return zqwl::init_canfd(zqwl_sim.path(), 1'000'000, 5'000'000); },
                       [&] { return zqwl_sim.can_records(); }, "is_dfu=true"};
    const std::pair<const Adapter*, const char*> orders[][2] = {
        {{&usb, "usb"}, {&zqwl, "zqwl"}},
        {{&zqwl, "zqwl"}, {&usb, "usb"}},
    };
    testing::LogCapture logs;  // raises the level to Debug
    for (const auto& order : orders) {
        const Adapter* first = order[0].first;
        const Adapter* second = order[1].first;
        SCOPED_TRACE(std::string(order[0].second) + " first");
        ASSERT_TRUE(first->start());
        const size_t first_before = first->frames();
        const size_t second_before = second->frames();
        hand.inject({sim::FaultKind::NoReply});
        ASSERT_FALSE(canfd_read_registers(1, 3, false, 3050, 10));  // lost: its reply may come

        std::promise<void> waiting;
        std::atomic<bool> seen{false};
        const int owner = 0;
        ASSERT_TRUE(sim::subscribe_to_logs(&owner, [&](const log::Record& r) {
            if (r.message.find(first->receive_log) != std::string::npos && !seen.exchange(true)) {
                waiting.set_value();
            }
        }));
        DORNALO_EXTENDED_RX_WAIT.store(1);
        ZQWL_EXTENDED_RX_WAIT.store(1);
        auto begun = std::async(std::launch::async,
                                [] { return canfd_read_registers(1, 3, false, 3050, 10); });
        waiting.get_future().wait();  // in the late-reply wait, on the first adapter
        sim::unsubscribe_from_logs(&owner);
        DORNALO_EXTENDED_RX_WAIT.store(0);
        ZQWL_EXTENDED_RX_WAIT.store(0);
        ASSERT_TRUE(second->start());
        auto after = canfd_read_registers(1, 3, false, 3030, 10);
        auto before = begun.get();
        ASSERT_TRUE(before) << before.error().message();
        ASSERT_TRUE(after) << after.error().message();
        EXPECT_EQ(*before, counting(1000));
        EXPECT_EQ(*after, counting(2000));
        EXPECT_EQ(first->frames(), first_before + 2) << "the lost read and the one begun after it";
        EXPECT_EQ(second->frames(), second_before + 1) << "the read begun after the start";
        dornalo::close();
        zqwl::close();
    }
    sim::FakeUsbAdapter::uninstall();
    clear_all_transport_slots();
}

// Whether `take_lock` gets through within a while on another thread. The
// thread is left to itself: it may wait behind a lock the caller holds.
bool lock_free(std::function<void()> take_lock) {
    using namespace std::chrono_literals;
    auto done = std::make_shared<std::promise<void>>();
    auto got = done->get_future();
    std::thread([take_lock = std::move(take_lock), done] {
        take_lock();
        done->set_value();
    }).detach();
    return got.wait_for(500ms) == std::future_status::ready;
}

// A log record may reach Python's logging, which takes the interpreter lock:
// no driver may emit one while it holds its adapter lock. Each record of the
// drivers' targets is checked, as it is emitted, for the adapter lock being
// free, over a start, exchanges with and without a reply, a failed
// transmission and a close.
TEST(AdapterLogs, NoRecordIsEmittedWhileTheAdapterLockIsHeld) {
    sim::SimHand hand{{1}};
    auto fake = sim::FakeUsbAdapter::install(hand);
    sim::ZqwlSim zqwl_sim(hand);
    hand.set_holding(1, 100, 7);
    testing::LogCapture logs;  // raises the level to Trace
    std::atomic<int> checked{0};
    std::mutex m;
    std::vector<std::string> under_lock;
    const int owner = 0;
    ASSERT_TRUE(sim::subscribe_to_logs(&owner, [&](const log::Record& r) {
        std::function<void()> take_lock;
        if (r.target == dornalo::kDornaloTarget) {
            take_lock = [] { (void)dornalo::is_open(); };
        } else if (r.target == zqwl::kZqwlTarget) {
            take_lock = [] { (void)zqwl::open_port_name(); };
        } else {
            return;
        }
        std::lock_guard lock(m);
        if (!under_lock.empty()) return;  // one is enough, and each costs a wait
        ++checked;
        if (!lock_free(std::move(take_lock))) under_lock.emplace_back(r.message);
    }));
    struct Unsubscribe {
        const void* owner;
        ~Unsubscribe() { sim::unsubscribe_from_logs(owner); }
    } unsubscribe{&owner};

    const std::vector<uint8_t> frame = {1, 3, 0, 100, 0, 1, 0xC5, 0xD5};
    auto exchange = [&] { (void)canfd_read_registers(2, 1, true, 100, 1); };
    ASSERT_TRUE(dornalo::init_canfd(0, 1'000'000, 5'000'000));
    exchange();
    fake->fail_in(-1);  // a receive error
    exchange();
    fake->fail_out(-4);  // a failed transmission
    exchange();
    dornalo::close();
    ASSERT_TRUE(zqwl::init_canfd(zqwl_sim.path(), 1'000'000, 5'000'000));
    zqwl_sim.set_heartbeats(true);
    exchange();
    zqwl_sim.set_silent(true);
    exchange();  // no reply: every attempt reads and parses
    zqwl::close();
    exchange();  // a closed adapter

    EXPECT_GT(checked.load(), 20);
    EXPECT_THAT(under_lock, ::testing::IsEmpty());
    sim::FakeUsbAdapter::uninstall();
    clear_all_transport_slots();
}

INSTANTIATE_TEST_SUITE_P(BothAdapters, AdapterLink, ::testing::Values(Adapter::Usb, Adapter::Zqwl),
                         [](const auto& info) {
                             return info.param == Adapter::Usb ? std::string("Usb")
                                                               : std::string("Zqwl");
                         });

}  // namespace
}  // namespace talu7
