/*
 * Drives the host callback functions against a simulated hand. An installer connects the front to
 * the callback slots for as long as it lives, so calls made through those slots reach the hand's
 * registers. The tests cover plain register access with call recording, failures turned into
 * errors, and Modbus reads carried over CAN FD.
 */
#include "sim/callback_front.hpp"

#include <gtest/gtest.h>

#include "modbus/canfd_ctx.hpp"

namespace talu7 {
namespace {

using Regs = std::vector<uint16_t>;

TEST(CallbackFront, HostFunctionsReachTheHandsRegistersAndRecordEachCall) {
    sim::SimHand hand({1});
    sim::CallbackFront front(hand);
    sim::CallbackFrontInstaller installer(front);
    hand.set_input(1, 1800, Regs{5, 6});

    const Regs values{10, 11, 12};
    ASSERT_TRUE(call_modbus_write_callback(1, 40, values).ok());
    // Reading back the written range shows that both calls reach the same holding registers; the
    // input registers were seeded separately above.
    EXPECT_EQ(*call_modbus_read_holding_callback(1, 40, 3), values);
    EXPECT_EQ(*call_modbus_read_input_callback(1, 1800, 2), (Regs{5, 6}));

    const auto calls = front.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].kind, sim::HostCall::Kind::Write);
    EXPECT_EQ(calls[0].values, values);
    EXPECT_EQ(calls[1].kind, sim::HostCall::Kind::ReadHolding);
    EXPECT_EQ(calls[2].kind, sim::HostCall::Kind::ReadInput);
    EXPECT_EQ(calls[2].address, 1800);
    EXPECT_EQ(calls[2].count, 2);
}

TEST(CallbackFront, ExceptionsAndInjectedFailuresBecomeErrors) {
    sim::SimHand hand({1});
    sim::CallbackFront front(hand);
    sim::CallbackFrontInstaller installer(front);

    // 200 registers exceed the 125 that Modbus allows in one read, so the request is refused.
    auto too_many = call_modbus_read_holding_callback(1, 0, 200);
    ASSERT_FALSE(too_many.ok());
    EXPECT_EQ(too_many.error().message(), "Modbus exception IllegalDataValue (3)");

    front.fail_next("OSError: bus down");
    auto failed = call_modbus_read_input_callback(1, 0, 1);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "OSError: bus down");
    // The injected failure is used up by one call, so the same read now succeeds.
    EXPECT_TRUE(call_modbus_read_input_callback(1, 0, 1).ok());
}

TEST(CallbackFront, HostCanPairCarriesModbusOverCanFd) {
    sim::SimHand hand({3});
    sim::CallbackFront front(hand);
    hand.set_holding(3, 100, Regs{7, 8});
    {
        // The inner block ends the installer's life while the front and hand stay alive, so the
        // checks after it see only the effect of removal.
        sim::CallbackFrontInstaller installer(front);
        auto values = canfd_read_registers(0, 3, true, 100, 2);
        ASSERT_TRUE(values.ok()) << values.error().message();
        EXPECT_EQ(*values, (Regs{7, 8}));
    }
    // The installer empties the slots when it goes.
    EXPECT_FALSE(has_host_modbus_read_holding());
    EXPECT_EQ(canfd_read_registers(0, 3, true, 100, 2).error().message(),
              "CAN TX callback not set");
}

}  // namespace
}  // namespace talu7
