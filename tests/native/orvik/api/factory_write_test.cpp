// Factory writes on the links that serve them: the key never reaches a log
// line or an error, and a serial number write that gets no reply fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "callback/callback_rs.hpp"
#include "modbus/canfd_ctx.hpp"
#include "modbus/device_ctx.hpp"
#include "native/support/log_capture.hpp"
#include "orvik/api/factory.hpp"
#include "sim/canfd_front.hpp"
#include "sim/pty_server.hpp"
#include "sim/sim_hand.hpp"
#include "utils/runtime.hpp"
#include "utils/sensitive_payload.hpp"

using ::testing::HasSubstr;
using ::testing::Not;

namespace talu7 {
namespace {

// The first two characters are 0x53 and 0x33, so the first register is 0x5333, or 21299 in
// decimal; the traces below look for both forms.
constexpr const char* kKey = "S3cr3t-Key";
// How the key's registers would show in a label (decimal) or a frame dump (hex bytes).
const char* const kKeyTraces[] = {"21299", "53, 33", "S3cr3t"};
constexpr const char* kRedactedLabel =
    "slave[1] write_multiple_registers(address: 90, data: <redacted>)";

class FactoryWrites : public ::testing::Test {
  protected:
    // This runs after the destructor of FactoryWritesOnPty, so the serial link is closed before
    // the runtime shuts down.
    ~FactoryWrites() override {
        clear_all_transport_slots();
        rt.shutdown();
    }
    template <class T>
    T run(asio::awaitable<T> op) {
        return block_on(rt, std::move(op));
    }
    void expect_no_key_in_logs() const {
        // Goes through the captured records of every target, since the key could also show up
        // below the factory call, in a frame dump.
        for (const auto& r : logs.records()) {
            for (const char* trace : kKeyTraces) {
                EXPECT_THAT(r.message, Not(HasSubstr(trace))) << r.target;
            }
        }
    }

    Runtime rt{"factory-test", 2};
    sim::SimHand hand{{1}};
    testing::LogCapture logs;
};

TEST_F(FactoryWrites, OnCanFdTheKeyIsWrittenButEveryLineOfItsExchangeIsRedacted) {
    auto ctx = DeviceContext::create(OrvikProtocolType::CanFd, 0);
    ASSERT_TRUE(ctx);
    sim::CanFdFront can(hand);
    sim::CanFdFrontInstaller installed(can);

    ASSERT_TRUE(run(factory_set_key(*ctx, 1, kKey)));
    EXPECT_EQ(hand.holding(1, 90), 0x5333);  // "S3"
    expect_no_key_in_logs();
    EXPECT_THAT(logs.messages(kDeviceCtxTarget, log::Level::Trace),
                ::testing::ElementsAre(kRedactedLabel));
    const auto dumps = logs.messages(kCanfdTarget, log::Level::Debug);
    // front() needs a dump to exist, and without one the redaction check would say nothing.
    ASSERT_FALSE(dumps.empty());
    EXPECT_THAT(dumps.front(), HasSubstr("data: <redacted>"));

    // The mark ends with the exchange: the next write is dumped in full.
    EXPECT_FALSE(payload_is_sensitive());
    // The records of the key write would otherwise still be in the list that ElementsAre compares
    // whole.
    logs.clear();
    ASSERT_TRUE(run(ctx->write_multiple_registers(1, 1000, {1, 2, 3})));
    EXPECT_THAT(logs.messages(kDeviceCtxTarget, log::Level::Trace),
                ::testing::ElementsAre(
                    "slave[1] write_multiple_registers(address: 1000, data: [1, 2, 3])"));
    // 01 is the slave, 10 the function in hex, and 03 the high byte of address 1000 (0x03E8).
    EXPECT_THAT(logs.messages(kCanfdTarget, log::Level::Debug).front(), HasSubstr("[01, 10, 03"));
}

class FactoryWritesOnPty : public FactoryWrites {
  protected:
    FactoryWritesOnPty() {
        auto opened = DeviceContext::open(rt.executor(), pty.path(), 5'000'000, 1);
        if (!opened) throw std::runtime_error(opened.error().message());
        ctx.emplace(std::move(*opened));
        // Drops whatever was logged while the link was opened, so the tests see the lines of their
        // own writes.
        logs.clear();
    }
    ~FactoryWritesOnPty() override {
        ctx.reset();
        pty.stop();
    }
    // The requests the hand has logged once `expected` have come or a generous
    // time has passed: its thread logs a request after the write that sent it
    // may already have given up.
    size_t requests_seen(size_t expected) const {
        // Polls every 2 ms for about 5 s at most. On a timeout the real count is returned, so the
        // caller's comparison fails with a number instead of hanging.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (hand.requests().size() < expected && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return hand.requests().size();
    }

    sim::PtyServer pty{hand};
    std::optional<DeviceContext> ctx;
};

TEST_F(FactoryWritesOnPty, AFailingKeyWriteNamesTheRedactedLabelInItsWarningsAndError) {
    // The fault holds for both attempts, so the key write is sent twice, and the error has the
    // redacted label in place of the data.
    hand.inject({sim::FaultKind::NoReply, 4, {}, 1, -1});
    auto written = run(factory_set_key(*ctx, 1, kKey));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), std::string(kRedactedLabel) + " failed after 2 attempts");
    EXPECT_EQ(requests_seen(2), 2u);
    EXPECT_THAT(logs.messages(kDeviceCtxTarget, log::Level::Warn),
                ::testing::Each(HasSubstr(kRedactedLabel)));
    expect_no_key_in_logs();
    EXPECT_FALSE(payload_is_sensitive());
}

TEST_F(FactoryWritesOnPty, ASerialNumberWithoutAReplyFailsAfterOneRequest) {
    hand.inject({sim::FaultKind::NoReply, 4, {}, 1, -1});
    auto written = run(factory_set_device_sn(*ctx, 1, "DNQBR0001"));
    ASSERT_FALSE(written);
    // Two characters go into a register, high byte first: DN is 0x444E = 17486, and the odd ninth
    // character 1 gives 0x3100 = 12544. Five zero registers fill up the ten.
    EXPECT_EQ(written.error().message(),
              "slave[1] write_multiple_registers(address: 121, data: [17486, 20802, 21040, 12336, "
              "12544, 0, 0, 0, 0, 0]) failed");
    // A single request: unlike the key write, this one is not repeated.
    EXPECT_EQ(requests_seen(1), 1u);
    EXPECT_EQ(logs.messages(kFactoryTarget, log::Level::Info),
              std::vector<std::string>{"Setting Talu7 device SN: DNQBR0001, addr: 121"});
}

TEST_F(FactoryWritesOnPty, OnlyACallerThatAsksForItHasALostBlockReplyFail) {
    hand.inject({sim::FaultKind::NoReply, 4, {}, 1, -1});
    // By default a lost reply to this block write counts as success; LostReply::Fails turns the
    // same silence into an error. Neither call repeats its request.
    EXPECT_TRUE(run(ctx->write_multiple_registers_without_retry(1, 1050, {1, 2})));
    auto strict =
        run(ctx->write_multiple_registers_without_retry(1, 1050, {1, 2}, LostReply::Fails));
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error().message(),
              "slave[1] write_multiple_registers(address: 1050, data: [1, 2]) failed");
    EXPECT_EQ(requests_seen(2), 2u);
}

TEST(FactoryTransport, TheHostCallbacksAloneDoNotServeFactoryWrites) {
    DeviceContext ctx = DeviceContext::new_empty();
    // Both operations share a signature, so one loop over function pointers covers them. A context
    // with neither a serial nor a CAN FD link is refused.
    for (auto* op : {&factory_set_key, &factory_set_device_sn}) {
        auto result = block_on(main_runtime(), op(ctx, 1, "x"));
        EXPECT_EQ(result.error().message(), "Operation requires Modbus or CAN FD protocol");
    }
}

}  // namespace
}  // namespace talu7
