// The register operations: transport choice, and the Modbus RTU path against
// the simulated hand over a real pseudo-terminal (deadlines, retries, the
// exact log lines).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "callback/callback_rs.hpp"
#include "modbus/device_ctx.hpp"
#include "modbus/rtu_client.hpp"
#include "native/support/log_capture.hpp"
#include "native/support/lost_reply_stream.hpp"
#include "native/support/quickest.hpp"
#include "sim/callback_front.hpp"
#include "sim/canfd_front.hpp"
#include "sim/pty_server.hpp"
#include "utils/runtime.hpp"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

namespace talu7 {
namespace {

using Values = std::vector<uint16_t>;
using sim::Fault;
using sim::FaultKind;

constexpr const char* kNotInitialized = "Modbus RTU context is not initialized";

// Every register operation on one context, with the label its failure carries.
struct NamedOperation {
    std::string label;
    std::function<asio::awaitable<Result<void>>(DeviceContext&)> run;
};

template <class T>
asio::awaitable<Result<void>> as_void(asio::awaitable<Result<T>> op) {
    auto result = co_await std::move(op);
    if (!result) co_return fail(std::move(result).error());
    co_return ok();
}

// The messages of the records above Trace (a label's Trace record is no noise).
std::vector<std::string> above_trace(const testing::LogCapture& logs) {
    std::vector<std::string> out;
    for (const auto& r : logs.records()) {
        if (r.level != log::Level::Trace) out.push_back(r.message);
    }
    return out;
}

std::vector<NamedOperation> every_operation() {
    const std::string read_holding = "slave[1] read_holding_registers(address: 10, count: 2)";
    const std::string write_block =
        "slave[1] write_multiple_registers(address: 1100, data: [1, 2])";
    return {
        {read_holding,
         [](DeviceContext& c) { return as_void(c.read_holding_registers(1, 10, 2)); }},
        {read_holding,
         [](DeviceContext& c) {
             return as_void(c.read_holding_registers_without_retry(1, 10, 2));
         }},
        {read_holding,
         [](DeviceContext& c) {
             return as_void(
                 c.read_holding_registers_within(1, 10, 2, std::chrono::milliseconds(300)));
         }},
        {"slave[1] read_input_registers(address: 0, count: 1)",
         [](DeviceContext& c) { return as_void(c.read_input_registers(1, 0, 1)); }},
        {"slave[1] write_single_register(address: 117, value: 1)",
         [](DeviceContext& c) { return c.write_single_register(1, 117, 1); }},
        {"slave[1] write_single_register(address: 117, value: 1)",
         [](DeviceContext& c) { return c.write_single_register_without_retry(1, 117, 1); }},
        {write_block,
         [](DeviceContext& c) {
             return c.write_multiple_registers(1, 1100, {1, 2});
         }},
        // The streamed block, whose lost reply counts as success.
        {write_block,
         [](DeviceContext& c) {
             return c.write_multiple_registers_without_retry(1, 1100, {1, 2});
         }},
        {"Failed, slave[1] read_holding_registers(address: 10, count: 1)",
         [](DeviceContext& c) { return as_void(c.read_holding_register(1, 10)); }},
    };
}

class RegisterOps : public ::testing::Test {
  protected:
    ~RegisterOps() override {
        clear_all_transport_slots();
        rt.shutdown();
    }
    template <class T>
    T run(asio::awaitable<T> op) {
        return block_on(rt, std::move(op));
    }
    std::vector<std::string> warnings() const {
        return logs.messages(kDeviceCtxTarget, log::Level::Warn);
    }
    std::vector<std::string> debug_lines() const {
        return logs.messages(kDeviceCtxTarget, log::Level::Debug);
    }
    std::vector<std::string> trace_lines() const {
        return logs.messages(kDeviceCtxTarget, log::Level::Trace);
    }

    Runtime rt{"regops-test", 2};
    sim::SimHand hand{{1, 2, 3}};
    testing::LogCapture logs;
};

// --- transport choice -------------------------------------------------------------------------

TEST_F(RegisterOps, WithNoTransportEveryOperationFailsAsNotInitialized) {
    DeviceContext ctx = DeviceContext::new_empty();
    EXPECT_EQ(run(ctx.read_holding_registers(1, 0, 1)).error().message(), kNotInitialized);
    EXPECT_EQ(run(ctx.read_holding_registers_without_retry(1, 0, 1)).error().message(),
              kNotInitialized);
    EXPECT_EQ(run(ctx.read_input_registers(1, 0, 1)).error().message(), kNotInitialized);
    EXPECT_EQ(run(ctx.write_single_register(1, 0, 1)).error().message(), kNotInitialized);
    EXPECT_EQ(run(ctx.write_single_register_without_retry(1, 0, 1)).error().message(),
              kNotInitialized);
    EXPECT_EQ(run(ctx.write_multiple_registers(1, 0, {1, 2})).error().message(), kNotInitialized);
    EXPECT_EQ(run(ctx.write_multiple_registers_without_retry(1, 0, {1})).error().message(),
              kNotInitialized);
    EXPECT_EQ(run(ctx.read_holding_register(1, 0)).error().message(),
              std::string("Failed, ") + kNotInitialized);
    EXPECT_EQ(run(ctx.read_holding_register_bool(1, 0)).error().message(),
              std::string("Failed, ") + kNotInitialized);
    EXPECT_THAT(warnings(), IsEmpty());
}

TEST_F(RegisterOps, OnCanFdReadsIgnoreHostReadFunctionsWhileWritesPreferTheHostWriteFunction) {
    auto ctx = DeviceContext::create(OrvikProtocolType::CanFd, 0);
    ASSERT_TRUE(ctx);
    sim::CanFdFront can(hand);
    sim::CanFdFrontInstaller can_installed(can);
    sim::CallbackFront host(hand);
    set_host_modbus_read_holding(host.read_holding_fn());
    set_host_modbus_read_input(host.read_input_fn());

    Values ramp(60);
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<uint16_t>(100 + i);
    hand.set_holding(1, 400, ramp);
    auto values = run(ctx->read_holding_registers(1, 400, 60));
    ASSERT_TRUE(values) << values.error().message();
    EXPECT_EQ(*values, ramp);
    EXPECT_EQ(can.sent().size(), 3u);  // 29 + 29 + 2 registers
    EXPECT_TRUE(run(ctx->read_input_registers(1, 0, 2)));
    EXPECT_EQ(can.sent().size(), 4u);
    EXPECT_THAT(host.calls(), IsEmpty());
    EXPECT_THAT(trace_lines(), IsEmpty());  // CAN FD reads build no label

    // Without a host write function the write goes over CAN FD ...
    ASSERT_TRUE(run(ctx->write_single_register(1, 117, 1)));
    EXPECT_EQ(can.sent().size(), 5u);
    EXPECT_EQ(hand.holding(1, 117), 1);
    // ... with one, to the host function only.
    set_host_modbus_write(host.write_fn());
    ASSERT_TRUE(run(ctx->write_single_register(1, 117, 2)));
    ASSERT_TRUE(run(ctx->write_multiple_registers(1, 1000, {5, 6})));
    EXPECT_EQ(can.sent().size(), 5u);
    ASSERT_EQ(host.calls().size(), 2u);
    EXPECT_EQ(host.calls()[0].values, Values{2});
    EXPECT_EQ(host.calls()[1].values, (Values{5, 6}));
    EXPECT_THAT(trace_lines(),
                ElementsAre("slave[1] write_single_register(address: 117, value: 1)",
                            "slave[1] write_single_register(address: 117, value: 2)",
                            "slave[1] write_multiple_registers(address: 1000, data: [5, 6])"));
}

TEST_F(RegisterOps, OnCanFdTheTransfersErrorIsPassedOnWithoutRetry) {
    auto ctx = DeviceContext::create(OrvikProtocolType::CanFd, 0);
    ASSERT_TRUE(ctx);
    sim::CanFdFront can(hand);
    sim::CanFdFrontInstaller can_installed(can);
    hand.inject({FaultKind::NoReply, 4, 0ms, 1, 2});
    auto write = run(ctx->write_single_register(1, 117, 1));
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error().message(), "No response from slave");
    auto read = run(ctx->read_holding_registers(1, 0, 1));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "No response from slave");
    EXPECT_EQ(can.sent().size(), 2u);
    EXPECT_THAT(warnings(), IsEmpty());
}

// With no adapter open and no host CAN function set, a CAN FD context has no
// link: every operation says so, not which function is missing, and logs
// nothing. A host CAN function is a link; a context of the host transport
// functions is never closed.
TEST_F(RegisterOps,
       OnACanFdContextWithNoAdapterAndNoHostCanFunctionEveryOperationSaysItsLinkIsClosed) {
    auto ctx = DeviceContext::create(OrvikProtocolType::CanFd, 0);
    ASSERT_TRUE(ctx);
    EXPECT_TRUE(ctx->link_closed());
    for (const auto& op : every_operation()) {
        auto result = run(op.run(*ctx));
        ASSERT_FALSE(result) << op.label;
        EXPECT_EQ(result.error().message(),
                  op.label + " failed: the device context's link is closed");
    }
    EXPECT_THAT(above_trace(logs), IsEmpty());

    sim::CanFdFront can(hand);
    // The handlers of an adapter that was closed and left them installed
    // (the ZQWL adapter's own close does) are no link either.
    CanRoute closed_adapter;
    closed_adapter.tx = can.tx_handler();
    closed_adapter.rx = can.rx_handler();
    closed_adapter.adapter_open = [] { return false; };
    set_can_route(closed_adapter);
    EXPECT_TRUE(ctx->link_closed());
    EXPECT_EQ(run(ctx->read_input_registers(1, 0, 1)).error().message(),
              "slave[1] read_input_registers(address: 0, count: 1) failed: the device context's "
              "link is closed");
    EXPECT_TRUE(can.sent().empty());
    closed_adapter.adapter_open = [] { return true; };
    set_can_route(closed_adapter);
    EXPECT_FALSE(ctx->link_closed());
    EXPECT_TRUE(run(ctx->read_input_registers(1, 0, 1)));
    clear_all_transport_slots();

    for (const char* half : {"tx", "rx"}) {
        SCOPED_TRACE(half);
        if (std::string(half) == "tx") {
            set_host_can_tx(can.tx_handler());
        } else {
            set_host_can_rx(can.rx_handler());
        }
        EXPECT_FALSE(ctx->link_closed());
        auto read = run(ctx->read_input_registers(1, 0, 1));
        ASSERT_FALSE(read);  // half a route: the missing function is named
        EXPECT_THAT(read.error().message(), ::testing::EndsWith("callback not set"));
        clear_all_transport_slots();
    }
    set_host_can_tx(can.tx_handler());
    set_host_can_rx(can.rx_handler());
    EXPECT_FALSE(ctx->link_closed());
    for (const auto& op : every_operation()) {
        auto result = run(op.run(*ctx));
        EXPECT_TRUE(result) << op.label << ": " << result.error().message();
    }
    clear_all_transport_slots();

    DeviceContext host = DeviceContext::new_empty();
    EXPECT_FALSE(host.link_closed());
    EXPECT_EQ(run(host.read_input_registers(1, 0, 1)).error().message(), kNotInitialized);
}

TEST_F(RegisterOps, HostFunctionsServeContextsWithoutALinkOfTheirOwn) {
    sim::CallbackFront host(hand);
    sim::CallbackFrontInstaller installed(host, /*with_can=*/false);
    hand.set_holding(3, 10, Values{7, 8});
    hand.set_input(3, 1800, Values{0x0102});

    for (auto protocol : {OrvikProtocolType::Auto, OrvikProtocolType::EtherCAT}) {
        auto ctx = DeviceContext::create(protocol, 0);
        ASSERT_TRUE(ctx);
        auto holding = run(ctx->read_holding_registers(3, 10, 2));
        ASSERT_TRUE(holding);
        EXPECT_THAT(*holding, ElementsAre(7, 8));
        auto input = run(ctx->read_input_registers(3, 1800, 1));
        ASSERT_TRUE(input);
        EXPECT_THAT(*input, ElementsAre(0x0102));
        ASSERT_TRUE(run(ctx->write_single_register_without_retry(3, 20, 9)));
        EXPECT_EQ(hand.holding(3, 20), 9);
    }
    const auto calls = host.calls();
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[0].kind, sim::HostCall::Kind::ReadHolding);
    EXPECT_EQ(calls[1].kind, sim::HostCall::Kind::ReadInput);
    EXPECT_EQ(calls[2].kind, sim::HostCall::Kind::Write);
    EXPECT_EQ(calls[2].values, Values{9});  // a single write passes a list of one
}

TEST_F(RegisterOps, HostFunctionErrorsArePassedOnAndTheOneValueReadWrapsThem) {
    sim::CallbackFront host(hand);
    sim::CallbackFrontInstaller installed(host, false);
    DeviceContext ctx = DeviceContext::new_empty();
    host.fail_next("ValueError: boom", 2);
    EXPECT_EQ(run(ctx.read_holding_registers(1, 0, 1)).error().message(), "ValueError: boom");
    EXPECT_EQ(run(ctx.read_holding_register(1, 0)).error().message(), "Failed, ValueError: boom");
    EXPECT_EQ(host.calls().size(), 2u);  // one call each: host functions are never retried
}

TEST_F(RegisterOps, OneValueReadsTakeTheFirstValueAndRefuseAnEmptyAnswer) {
    std::vector<Values> answers = {{}, {0}, {1}, {65535, 3}};
    size_t next = 0;
    set_host_modbus_read_holding(
        [&](uint8_t, uint16_t, uint16_t) -> Result<Values> { return answers[next++]; });
    DeviceContext ctx = DeviceContext::new_empty();
    auto empty = run(ctx.read_holding_register(4, 135));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(),
              "No values returned when reading register at address 135 from slave 4");
    EXPECT_EQ(*run(ctx.read_holding_register_bool(4, 135)), false);
    EXPECT_EQ(*run(ctx.read_holding_register_bool(4, 135)), true);
    EXPECT_EQ(*run(ctx.read_holding_register(4, 135)), 65535);
}

// --- the Modbus RTU path ---------------------------------------------------------------------

class RegisterOpsOnPty : public RegisterOps {
  protected:
    RegisterOpsOnPty() {
        auto opened = DeviceContext::open(rt.executor(), pty.path(), 5'000'000, 1);
        if (!opened) throw std::runtime_error(opened.error().message());
        ctx.emplace(std::move(*opened));
        logs.clear();
    }
    ~RegisterOpsOnPty() override {
        ctx.reset();
        pty.stop();
    }

    sim::PtyServer pty{hand};
    std::optional<DeviceContext> ctx;
};

TEST_F(RegisterOpsOnPty, ReadsAndWritesReachTheHandAndLogTheirLabelAtTrace) {
    hand.set_holding(1, 2, Values{10, 20, 30});
    hand.set_input(1, 1800, Values{0x0100, 1200});

    auto holding = run(ctx->read_holding_registers(1, 2, 3));
    ASSERT_TRUE(holding) << holding.error().message();
    EXPECT_THAT(*holding, ElementsAre(10, 20, 30));
    auto input = run(ctx->read_input_registers(1, 1800, 2));
    ASSERT_TRUE(input) << input.error().message();
    EXPECT_THAT(*input, ElementsAre(0x0100, 1200));
    ASSERT_TRUE(run(ctx->write_single_register(1, 117, 1)));
    ASSERT_TRUE(run(ctx->write_multiple_registers(1, 1000, {1, 2, 3})));
    EXPECT_EQ(*run(ctx->read_holding_register(1, 1002)), 3);

    EXPECT_EQ(hand.holding(1, 117), 1);
    EXPECT_THAT(trace_lines(),
                ElementsAre("slave[1] read_holding_registers(address: 2, count: 3)",
                            "slave[1] read_input_registers(address: 1800, count: 2)",
                            "slave[1] write_single_register(address: 117, value: 1)",
                            "slave[1] write_multiple_registers(address: 1000, data: [1, 2, 3])",
                            "slave[1] read_holding_registers(address: 1002, count: 1)"));
    EXPECT_THAT(warnings(), IsEmpty());
}

TEST_F(RegisterOpsOnPty, AHostReadFunctionTakesPrecedenceOverTheSerialLink) {
    sim::CallbackFront host(hand);
    set_host_modbus_read_input(host.read_input_fn());
    ASSERT_TRUE(run(ctx->read_input_registers(1, 0, 1)));
    ASSERT_TRUE(run(ctx->read_holding_registers(1, 0, 1)));
    EXPECT_EQ(host.calls().size(), 1u);
    EXPECT_EQ(pty.frames_handled(), 1u);  // only the holding read used the link
}

TEST_F(RegisterOpsOnPty, RetryingFormsMakeTwoAttemptsAndLogEachFailure) {
    const std::string label = "slave[1] read_holding_registers(address: 0, count: 1)";
    hand.inject({FaultKind::NoReply, 4, 0ms, 1, 2});
    auto r = run(ctx->read_holding_registers(1, 0, 1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), label + " failed after 2 attempts");
    EXPECT_THAT(warnings(),
                ElementsAre(label + " timeout, retry 0/2", label + " timeout, retry 1/2"));
    EXPECT_EQ(pty.frames_handled(), 2u);
}

TEST_F(RegisterOpsOnPty, ASecondAttemptRecoversFromAFirstFailure) {
    const std::string label = "slave[1] write_single_register(address: 5, value: 6)";
    hand.inject({FaultKind::Exception, 6});
    ASSERT_TRUE(run(ctx->write_single_register(1, 5, 6)));
    EXPECT_THAT(warnings(),
                ElementsAre(label + " failed with exception: ServerDeviceBusy, retry 0/2"));
    EXPECT_EQ(hand.holding(1, 5), 6);
}

TEST_F(RegisterOpsOnPty, EachFailureKindIsLoggedWithItsRetryIndex) {
    const std::string label = "slave[1] read_holding_registers(address: 0, count: 1)";
    hand.inject({FaultKind::Exception, 0x42});
    hand.inject({FaultKind::BadCrc});
    auto r = run(ctx->read_holding_registers(1, 0, 1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), label + " failed after 2 attempts");
    const auto lines = warnings();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], label + " failed with exception: Custom(66), retry 0/2");
    // A damaged frame is skipped; no other comes before the deadline.
    EXPECT_EQ(lines[1], label + " timeout, retry 1/2");
}

TEST_F(RegisterOpsOnPty, FormsWithoutRetryMakeOneAttempt) {
    // The fault's few knobs rather than a Fault: GCC 12 at -O3 takes the
    // defaulted members of Faults in an array of aggregates for uninitialized.
    struct Case {
        FaultKind kind;
        uint8_t exception_code;
        size_t truncate;
        std::string warning;  // empty: none
        std::string debug;    // empty: none
    };
    const std::string label = "slave[1] read_input_registers(address: 7, count: 2)";
    const Case cases[] = {
        {FaultKind::NoReply, 4, 1, "", label + " timeout"},
        {FaultKind::ShortFrame, 4, 2, "", label + " timeout"},
        {FaultKind::Exception, 2, 1, label + " failed with exception: IllegalDataAddress", ""},
        {FaultKind::WrongSlave, 4, 1, "", label + " timeout"},
        {FaultKind::WrongFunction, 4, 1, "", label + " timeout"},
    };
    for (const auto& c : cases) {
        logs.clear();
        const uint64_t frames = pty.frames_handled();
        Fault fault{c.kind, c.exception_code};
        fault.truncate = c.truncate;
        hand.inject(fault);
        auto r = run(ctx->read_input_registers(1, 7, 2));
        ASSERT_FALSE(r) << c.warning << c.debug;
        EXPECT_EQ(r.error().message(), label + " failed");
        EXPECT_EQ(pty.frames_handled(), frames + 1);
        EXPECT_EQ(warnings(), c.warning.empty() ? std::vector<std::string>{}
                                                : std::vector<std::string>{c.warning});
        const auto debug = debug_lines();
        EXPECT_EQ(std::count(debug.begin(), debug.end(), c.debug), c.debug.empty() ? 0 : 1);
    }
}

// Two reads of equal length and different content, as of the firmware
// version and the serial number: a reply that reaches the wrong one passes
// every check of the frame.
class ReplyRace : public RegisterOpsOnPty {
  protected:
    ReplyRace() {
        hand.set_input(1, 3030, first);
        hand.set_input(1, 3050, second);
        hand.set_holding(1, 3030, first);
        hand.set_holding(1, 3050, second);
    }
    asio::awaitable<Result<Values>> read(bool retry, uint16_t address) {
        return retry ? ctx->read_holding_registers(1, address, 10)
                     : ctx->read_input_registers(1, address, 10);
    }
    const Values first = Values(10, 0x4141);
    const Values second = Values(10, 0x4242);
};

TEST_F(ReplyRace, NoReplyReachesAnotherReadWhateverHappensToIt) {
    auto late = [](std::chrono::milliseconds delay) {
        Fault f{FaultKind::LateReply, 4, delay};
        f.release_on_next_request = true;  // goes out once the next request is out
        return f;
    };
    struct Case {
        const char* what;
        Fault fault;
    };
    const Case cases[] = {
        {"late by 30 ms past the deadline", late(130ms)},
        {"late by 100 ms past the deadline", late(200ms)},
        {"sent twice", {FaultKind::DuplicateReply}},
        {"cut in half, the rest never sent", {FaultKind::ShortFrame, 4, 0ms, 0}},
        {"junk before it", {FaultKind::JunkBeforeReply}},
        {"split in two pieces", {FaultKind::SplitReply, 4, 3ms}},
    };
    for (bool retry : {false, true}) {
        for (const auto& c : cases) {
            const std::string what = std::string(c.what) + (retry ? ", with retry" : "");
            hand.inject(c.fault);
            // Each read right after the other, as a caller does: the late
            // reply, if any, is not waited for here.
            auto a = run(read(retry, 3030));
            auto b = run(read(retry, 3050));
            if (a) {
                EXPECT_EQ(*a, first) << what;
            }
            ASSERT_TRUE(b) << what << ": " << b.error().message();
            EXPECT_EQ(*b, second) << what;
        }
    }
}

TEST_F(ReplyRace, ABusyHandsBacklogNeverAnswersAnotherRead) {
    // A hand that keeps what it receives while busy: each reply of a spell of
    // three 160 ms late, the later ones queued behind, in order. A retrying
    // holding read, then two input reads of one shape and different text
    // (firmware, then serial number): each read fails or gets its own data.
    Fault busy{FaultKind::LateReply, 4, 160ms};
    busy.times = 3;
    hand.inject(busy);
    auto a = run(ctx->read_holding_registers(1, 3050, 10));
    auto b = run(ctx->read_input_registers(1, 3030, 10));
    auto c = run(ctx->read_input_registers(1, 3050, 10));
    if (a) {
        EXPECT_EQ(*a, second);
    }
    if (b) {
        EXPECT_EQ(*b, first);
    }
    ASSERT_TRUE(c) << c.error().message();  // the spell is over by then
    EXPECT_EQ(*c, second);
}

TEST_F(ReplyRace, AfterALostReplyEveryOperationOnThatHandWaitsForItOnce) {
    auto guarded = [&] {
        size_t n = 0;
        for (const auto& line : debug_lines()) n += line.find("waited") != std::string::npos;
        return n;
    };
    // A lost streamed-block echo: the next block of those registers goes at
    // once (the late echo, taken for its own, tells no more than its own),
    // a block of other registers waits, and so does the read after it, once.
    hand.inject({FaultKind::NoReply});
    EXPECT_TRUE(run(ctx->write_multiple_registers_without_retry(1, 1100, {1, 2})));
    EXPECT_TRUE(run(ctx->write_multiple_registers_without_retry(1, 1100, {3, 4})));
    EXPECT_EQ(guarded(), 0u);
    EXPECT_TRUE(run(ctx->write_multiple_registers_without_retry(1, 1102, {5, 6})));
    EXPECT_TRUE(run(ctx->read_input_registers(1, 3030, 10)));
    EXPECT_EQ(guarded(), 1u);
    // A lost read reply: another hand's operations go at once, the next one
    // on that hand waits, whatever its function.
    hand.inject({FaultKind::NoReply});
    EXPECT_FALSE(run(ctx->read_input_registers(1, 3030, 10)));
    EXPECT_TRUE(run(ctx->read_holding_registers(2, 3050, 10)));
    EXPECT_EQ(guarded(), 1u);
    EXPECT_TRUE(run(ctx->write_single_register(1, 117, 1)));
    EXPECT_EQ(guarded(), 2u);
    EXPECT_TRUE(run(ctx->read_input_registers(1, 3030, 10)));
    EXPECT_EQ(guarded(), 2u);  // once
}

TEST_F(ReplyRace, AWriteThatMustBeConfirmedNeverTakesAStreamedBlocksLateEcho) {
    // A streamed block whose echo comes late (as soon as the next request
    // arrives), then a block of the same registers that must be confirmed,
    // lost on its way: sent at once, it would take the streamed block's echo
    // for its own and report a write the hand never got.
    struct Case {
        const char* what;
        std::function<Result<void>()> write;
    };
    const Case cases[] = {
        {"one attempt",
         [&] {
             return run(
                 ctx->write_multiple_registers_without_retry(1, 1100, {3, 4}, LostReply::Fails));
         }},
        {"with retry",
         [&] {
             return run(ctx->write_multiple_registers(1, 1100, {3, 4}));
         }},
    };
    for (const auto& c : cases) {
        Fault late{FaultKind::LateReply, 4, 150ms};
        late.release_on_next_request = true;
        hand.inject(late);
        hand.inject({FaultKind::LostRequest});
        EXPECT_TRUE(run(ctx->write_multiple_registers_without_retry(1, 1100, {1, 2}))) << c.what;
        const auto confirmed = c.write();
        if (confirmed) {
            EXPECT_EQ(hand.holding(1, 1100), 3) << c.what << ": reported, never received";
        }
        std::this_thread::sleep_for(kRtuAttemptDeadline + kRtuLateReplyWindow);
    }
}

TEST_F(ReplyRace, AStreamHearsOfEveryRefusedBlockOnceAndNoBlockTakesAnotherBlocksRefusal) {
    // Blocks streamed to one set of registers, an early one answered late (as
    // soon as the next block arrives), so that the next goes out past its
    // echo. The hand refuses one block with IllegalDataValue: the stream hears
    // of it on the block that met the refusal, as an earlier block's unless
    // it is that block's own, and no block reports another's refusal as its
    // own.
    hand.add_write_hook([](sim::SimHand&, uint8_t, uint16_t address,
                           std::span<const uint16_t> values) -> std::optional<uint8_t> {
        if (address == 1100 && values[0] == 9) return uint8_t{3};  // refused
        return std::nullopt;
    });
    Fault late{FaultKind::LateReply, 4, 150ms};
    late.release_on_next_request = true;
    struct Case {
        const char* what;
        std::vector<Fault> faults;     // for blocks 0, 1, ...
        std::vector<uint16_t> firsts;  // each block's first value: 9 is refused
        size_t hears;                  // the block that reports the refusal
    };
    const Case cases[] = {
        {"block 1 refused after block 0's late echo", {late}, {1, 9, 3, 5}, 2},
        {"block 0 refused late, block 1 taken", {late}, {9, 1, 3, 5}, 1},
        {"block 0 refused late, block 1 lost on its way",
         {late, {FaultKind::LostRequest}},
         {9, 1, 3, 5},
         1},
    };
    const std::string refusal =
        "an earlier block of the stream failed with exception: "
        "IllegalDataValue";
    for (const auto& c : cases) {
        for (const auto& f : c.faults) hand.inject(f);
        for (size_t i = 0; i < c.firsts.size(); ++i) {
            const uint16_t first = c.firsts[i];
            auto block = run(ctx->write_multiple_registers_without_retry(
                1, 1100, {first, static_cast<uint16_t>(first + 1)}));
            if (i != c.hears) {
                EXPECT_TRUE(block) << c.what << ", block " << i << ": " << block.error().message();
                continue;
            }
            EXPECT_FALSE(block) << c.what << ", block " << i << " never heard of the refusal";
            if (block) continue;
            EXPECT_TRUE(block.error().is_refusal()) << c.what;
            EXPECT_THAT(block.error().message(), HasSubstr(refusal)) << c.what << ", block " << i;
        }
        std::this_thread::sleep_for(kRtuAttemptDeadline + kRtuLateReplyWindow);
    }
}

TEST_F(ReplyRace, AStreamsLastBlockRefusedLateIsNamedInAWarnByTheNextRequestOnThatHand) {
    // A stream's last block goes out past the late echo of the block before
    // it (answered as soon as the last block arrives), takes that echo for
    // its own and reports success; the hand refuses it, and no block of the
    // stream follows to hear of it. The next request to that hand, whatever
    // it is, waits for that refusal: a Warn names the block.
    hand.add_write_hook([](sim::SimHand&, uint8_t, uint16_t address,
                           std::span<const uint16_t> values) -> std::optional<uint8_t> {
        if (address == 1100 && values[0] == 9) return uint8_t{3};  // refused
        return std::nullopt;
    });
    const std::string warning =
        "slave[1] write_multiple_registers(address: 1100, data: [9, 10]) failed with exception: "
        "IllegalDataValue, in a late reply after its call had ended";
    struct Case {
        const char* what;
        std::function<bool()> next;  // whether the next request did its own work
    };
    const Case cases[] = {
        {"a read",
         [&] {
             auto r = run(ctx->read_input_registers(1, 3030, 10));
             return r && *r == first;
         }},
        {"a streamed block to other registers",
         [&] {
             return run(ctx->write_multiple_registers_without_retry(1, 1102, {5, 6})) &&
                    hand.holding(1, 1102) == 5;
         }},
        {"a single write",
         [&] { return run(ctx->write_single_register(1, 117, 7)) && hand.holding(1, 117) == 7; }},
    };
    for (const auto& c : cases) {
        logs.clear();
        Fault late{FaultKind::LateReply, 4, 150ms};
        late.release_on_next_request = true;
        hand.inject(late);
        EXPECT_TRUE(run(ctx->write_multiple_registers_without_retry(1, 1100, {1, 2}))) << c.what;
        EXPECT_TRUE(run(ctx->write_multiple_registers_without_retry(1, 1100, {9, 10})))
            << c.what << ": the last block, answered by the echo of the one before";
        EXPECT_TRUE(c.next()) << c.what;
        const auto heard = warnings();
        EXPECT_EQ(std::count(heard.begin(), heard.end(), warning), 1)
            << c.what << ": " << ::testing::PrintToString(heard);
        std::this_thread::sleep_for(kRtuAttemptDeadline + kRtuLateReplyWindow);
    }
}

// Wall-clock ceilings, with a generous margin for a loaded machine: what a
// lost reply costs, and that nothing else costs a wait.
class LinkLatency : public ReplyRace {
  protected:
    template <class T>
    std::chrono::milliseconds timed(asio::awaitable<T> op) {
        const auto start = std::chrono::steady_clock::now();
        (void)run(std::move(op));
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
    }
    // The quickest of up to three tries, each on a settled hand.
    std::chrono::milliseconds quickest(std::chrono::milliseconds ceiling,
                                       const std::function<std::chrono::milliseconds()>& once) {
        return testing::quickest_of_three(ceiling, kLostReplyCeiling, once);
    }
    static constexpr auto kLostReplyCeiling = kRtuAttemptDeadline + kRtuLateReplyWindow;
    static constexpr auto kMargin = 80ms;
};

TEST_F(LinkLatency, OneLostReplyCostsAtMostTheDeadlineAndTheWindow) {
    // Without retry: the failed read and the next read together.
    const auto single = quickest(kLostReplyCeiling + kMargin, [&] {
        hand.inject({FaultKind::NoReply});
        return timed(ctx->read_input_registers(1, 3030, 10)) +
               timed(ctx->read_input_registers(1, 3050, 10));
    });
    EXPECT_LT(single, kLostReplyCeiling + kMargin) << single.count() << " ms";
    // With retry: the read whose first reply is lost, then the next read.
    std::this_thread::sleep_for(kLostReplyCeiling);
    const auto retried = quickest(kLostReplyCeiling + kMargin, [&] {
        hand.inject({FaultKind::NoReply});
        return timed(ctx->read_holding_registers(1, 3030, 10)) +
               timed(ctx->read_holding_registers(1, 3050, 10));
    });
    EXPECT_LT(retried, kLostReplyCeiling + kMargin) << retried.count() << " ms";
    // A late reply ends the wait as soon as it has come.
    std::this_thread::sleep_for(kLostReplyCeiling);
    const auto late = quickest(130ms + kMargin, [&] {
        hand.inject({FaultKind::LateReply, 4, 130ms});
        return timed(ctx->read_input_registers(1, 3030, 10)) +
               timed(ctx->read_input_registers(1, 3050, 10));
    });
    EXPECT_LT(late, 130ms + kMargin) << late.count() << " ms";
}

TEST_F(LinkLatency, ARetryAfterADamagedReplyGoesAtOnce) {
    // The hand answered, with a bad CRC: nothing more will come, and the
    // retry goes out as soon as the first attempt's deadline has passed.
    struct Case {
        const char* what;
        std::function<bool()> operation;
    };
    const Case cases[] = {
        {"a retrying read",
         [&] {
             auto r = run(ctx->read_holding_registers(1, 3050, 10));
             return r && *r == second;
         }},
        {"a retrying single write",
         [&] { return run(ctx->write_single_register(1, 117, 7)) && hand.holding(1, 117) == 7; }},
        {"a retrying block write",
         [&] {
             return run(ctx->write_multiple_registers(1, 1100, {8, 9})) &&
                    hand.holding(1, 1101) == 9;
         }},
    };
    // About 100 ms; waiting out the window would end past 300 ms: the bound
    // lies halfway.
    constexpr auto kCeiling = kRtuAttemptDeadline + kRtuLateReplyWindow / 2;
    for (const auto& c : cases) {
        const auto took = quickest(kCeiling, [&] {
            hand.inject({FaultKind::BadCrc});
            const auto start = std::chrono::steady_clock::now();
            EXPECT_TRUE(c.operation()) << c.what;
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start);
        });
        EXPECT_LT(took, kCeiling) << c.what << ": " << took.count() << " ms";
    }
}

TEST_F(LinkLatency, AStreamKeepsItsTickAfterOneLostEcho) {
    // Blocks streamed at 100 Hz, the echo of one lost: the hand gets no gap
    // longer than the deadline of the call that lost it and one period.
    constexpr auto kPeriod = 10ms;
    constexpr int kTicks = 30;
    // About 110 ms; sitting out the late-reply window would take 310 ms.
    constexpr auto kCeiling = kRtuAttemptDeadline + kPeriod + 150ms;
    const auto longest =
        testing::quickest_stream_losing_one_reply(hand, kCeiling, kPeriod, kTicks, 10, [&](int i) {
            const auto value = static_cast<uint16_t>(i);
            EXPECT_TRUE(run(ctx->write_multiple_registers_without_retry(1, 1100, {value, value})));
        });
    EXPECT_LT(longest, kCeiling) << longest.count() << " ms";
    EXPECT_EQ(hand.holding(1, 1100), kTicks - 1);
}

TEST_F(LinkLatency, AStrayByteAfterAReplyCostsNothing) {
    // A few ms a read; a stray byte taken for the start of the next reply
    // costs that read its deadline (100 ms) at least. The slowest of ten
    // reads, on the quickest of up to three runs.
    const auto slowest = quickest(100ms, [&] {
        hand.inject({FaultKind::StrayAfterReply, 4, 0ms, 1, 10});
        auto worst = 0ms;
        for (int i = 0; i < 10; ++i) {
            const auto took = timed(ctx->read_input_registers(1, i % 2 == 0 ? 3030 : 3050, 10));
            worst = std::max(worst, took);
        }
        return worst;
    });
    EXPECT_LT(slowest, 100ms) << "the slowest read: " << slowest.count() << " ms";
}

TEST_F(LinkLatency, AfterALostReplyAndPollingTheNextReadIsNotHeld) {
    // Status polling every 10 ms for a second after one lost reply, then a
    // read of other registers: a few ms; held for the lost reply's deadline
    // or window, 100 ms or more.
    const auto took = quickest(100ms, [&] {
        hand.inject({FaultKind::NoReply});
        const auto until = std::chrono::steady_clock::now() + 1s;
        while (std::chrono::steady_clock::now() < until) {
            (void)run(ctx->read_input_registers(1, 3030, 10));
            std::this_thread::sleep_for(10ms);
        }
        return timed(ctx->read_input_registers(1, 3050, 10));
    });
    EXPECT_LT(took, 100ms) << took.count() << " ms";
}

TEST_F(RegisterOpsOnPty, AReplyInTwoPiecesIsAccepted) {
    hand.set_input(1, 3050, Values{0x5431, 0x3233});
    hand.inject({FaultKind::SplitReply, 4, 10ms});
    auto r = run(ctx->read_input_registers(1, 3050, 2));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_THAT(*r, ElementsAre(0x5431, 0x3233));
}

TEST_F(RegisterOpsOnPty, WriteMultipleWithoutRetryReportsSuccessAfterALostReply) {
    const std::string label = "slave[1] write_multiple_registers(address: 1100, data: [1, 2])";
    hand.inject({FaultKind::NoReply});
    EXPECT_TRUE(run(ctx->write_multiple_registers_without_retry(1, 1100, {1, 2})));
    hand.inject({FaultKind::BadCrc});
    EXPECT_TRUE(run(ctx->write_multiple_registers_without_retry(1, 1100, {1, 2})));
    const auto lines = warnings();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], label + " timeout");
    EXPECT_EQ(lines[1], label + " timeout");
}

TEST_F(RegisterOpsOnPty, WriteMultipleFailsAtOnceOnAnExceptionInEitherForm) {
    const std::string label = "slave[1] write_multiple_registers(address: 1100, data: [1])";
    hand.inject({FaultKind::Exception, 3});
    auto once = run(ctx->write_multiple_registers_without_retry(1, 1100, {1}));
    ASSERT_FALSE(once);
    EXPECT_THAT(once.error().message(), HasSubstr("IllegalDataValue"));

    hand.inject({FaultKind::Exception, 2});
    auto retrying = run(ctx->write_multiple_registers(1, 1100, {1}));
    ASSERT_FALSE(retrying);
    EXPECT_THAT(retrying.error().message(), HasSubstr("IllegalDataAddress"));
    EXPECT_EQ(pty.frames_handled(), 2u);  // no second attempt after the exception
    EXPECT_THAT(warnings(),
                ElementsAre(label + " failed with exception: IllegalDataValue",
                            label + " failed with exception: IllegalDataAddress, retry 0/2"));
}

TEST_F(RegisterOpsOnPty, WriteMultipleWithRetryFailsWhenBothRepliesAreLost) {
    const std::string label = "slave[1] write_multiple_registers(address: 1100, data: [4])";
    hand.inject({FaultKind::NoReply, 4, 0ms, 1, 2});
    auto r = run(ctx->write_multiple_registers(1, 1100, {4}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), label + " failed after 2 attempts");
    EXPECT_THAT(warnings(),
                ElementsAre(label + " timeout, retry 0/2", label + " timeout, retry 1/2"));
}

TEST_F(RegisterOpsOnPty, CountsBeyondTheProtocolLimitsAreRefusedWithoutReachingTheLink) {
    auto read = run(ctx->read_holding_registers(1, 0, 126));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(),
              "slave[1] read_holding_registers(address: 0, count: 126) failed after 2 attempts");
    EXPECT_THAT(warnings()[0], HasSubstr("failed: read count 126 outside 1..125, retry 0/2"));

    // Refused before sending: not a lost reply, so not reported as written.
    auto empty = run(ctx->write_multiple_registers_without_retry(1, 1100, {}));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(),
              "slave[1] write_multiple_registers(address: 1100, data: []) failed");
    auto too_many = run(ctx->write_multiple_registers_without_retry(1, 0, Values(124, 1)));
    ASSERT_FALSE(too_many);
    EXPECT_EQ(pty.frames_handled(), 0u);
}

// Every operation on a closed port fails at once saying why, even the
// streamed block write that counts a lost reply as success, and none logs.
TEST_F(RegisterOpsOnPty, OnAClosedPortEveryOperationSaysItsLinkIsClosedAndLogsNothing) {
    EXPECT_FALSE(ctx->link_closed());
    ASSERT_TRUE(run(ctx->close_modbus_context()));
    EXPECT_TRUE(ctx->link_closed());
    logs.clear();
    for (const auto& op : every_operation()) {
        auto result = run(op.run(*ctx));
        ASSERT_FALSE(result) << op.label;
        EXPECT_EQ(result.error().message(),
                  op.label + " failed: the device context's link is closed");
    }
    EXPECT_THAT(above_trace(logs), IsEmpty());
    EXPECT_EQ(pty.frames_handled(), 0u);
}

TEST_F(RegisterOpsOnPty, ACancelledOperationEndsAsCancelledWithoutALinkWarning) {
    hand.inject({FaultKind::NoReply, 4, 0ms, 1, -1});  // the request is out, no reply comes
    using Start = std::function<JoinHandle<Result<void>>()>;
    const Start starts[] = {
        [&] {
            return spawn_on(rt, [](DeviceContext& c) -> asio::awaitable<Result<void>> {
                auto r = co_await c.read_input_registers(1, 0, 1);
                if (!r) co_return fail(std::move(r).error());
                co_return ok();
            }(*ctx));
        },
        // Would report a lost reply as written; a cancelled one is not.
        [&] { return spawn_on(rt, ctx->write_multiple_registers_without_retry(1, 1100, {1})); },
    };
    for (const auto& start : starts) {
        // The task is cancelled while its request waits for a reply; a loaded
        // machine may let the deadline pass first, so that trial is repeated.
        bool cancelled_while_out = false;
        for (int trial = 0; trial < 20 && !cancelled_while_out; ++trial) {
            const uint64_t frames = pty.frames_handled();
            auto task = start();
            while (pty.frames_handled() == frames) std::this_thread::yield();
            task.cancel();
            try {
                (void)task.wait();
            } catch (const asio::system_error& e) {
                EXPECT_EQ(e.code(), asio::error::operation_aborted);
                cancelled_while_out = true;
            }
        }
        EXPECT_TRUE(cancelled_while_out);
    }
    for (const auto& line : warnings()) {
        EXPECT_THAT(line, ::testing::Not(HasSubstr("Operation aborted")));
        EXPECT_THAT(line, ::testing::Not(HasSubstr("canceled")));
    }
}

TEST_F(RegisterOpsOnPty, TheSlaveIsSelectedOnlyWhenItChanges) {
    for (uint8_t slave : {1, 1, 2, 2, 1})
        ASSERT_TRUE(run(ctx->read_holding_registers(slave, 0, 1)));
    EXPECT_EQ(ctx->modbus_client->slave_selections(), 2u);
    EXPECT_EQ(ctx->current_slave, 1);
    std::vector<uint8_t> wire;
    for (const auto& r : hand.requests()) wire.push_back(r.slave);
    EXPECT_THAT(wire, ElementsAre(1, 1, 2, 2, 1));
}

TEST_F(RegisterOpsOnPty, TheNewSlaveStaysSelectedAfterAFailure) {
    hand.inject({FaultKind::NoReply, 4, 0ms, 1, 2});
    EXPECT_FALSE(run(ctx->read_holding_registers(3, 0, 1)));
    EXPECT_EQ(ctx->current_slave, 3);
    EXPECT_EQ(ctx->modbus_client->slave_selections(), 1u);  // once, not per attempt
}

}  // namespace
}  // namespace talu7
