/*
 * Exercises the process-wide slots through which Modbus and CAN traffic leaves the library: a test
 * puts lambdas into them with the setters, then goes through the call functions and compares what
 * came back. An empty slot yields a fixed error message, and a filled one passes arguments and
 * results through unaltered. CAN has two layers, a native handler that is asked first and a host
 * function behind it, while the Modbus slots are used here with host functions only. The later
 * tests cover lifetime: replacement, replacement during a running call, and clearing.
 */
#include "callback/callback_rs.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace talu7 {
namespace {

using Regs = std::vector<uint16_t>;
using namespace std::chrono_literals;

// The slots outlive a test, so they are emptied on both sides of it. Many lambdas below capture
// locals of the test body by reference; clearing afterwards keeps a later test from calling into
// variables that are gone.
class TransportSlots : public ::testing::Test {
  protected:
    void SetUp() override { clear_all_transport_slots(); }
    void TearDown() override { clear_all_transport_slots(); }
};

// The closure owns its copy of the values and ignores slave, address and count, so it can stay in
// a slot after this call returns and gives the same reply each time.
HostReadFn reply_with(Regs values) {
    return [values](uint8_t, uint16_t, uint16_t) -> Result<Regs> { return values; };
}

TEST_F(TransportSlots, EmptySlotsFailWithTheirNotSetMessages) {
    const Regs one{1};
    auto write = call_modbus_write_callback(1, 0, one);
    auto input = call_modbus_read_input_callback(1, 0, 1);
    auto holding = call_modbus_read_holding_callback(1, 0, 1);
    auto tx = can_transmit(1, 0x10108, {});
    auto rx = can_receive(1, 0x10108);
    // A single success among the five has to stop the test here, because the lines below read the
    // error of each result.
    ASSERT_FALSE(write.ok() || input.ok() || holding.ok() || tx.ok() || rx.ok());
    EXPECT_EQ(write.error().message(), "Modbus write callback not set");
    EXPECT_EQ(input.error().message(), "Modbus read input callback not set");
    EXPECT_EQ(holding.error().message(), "Modbus read holding callback not set");
    EXPECT_EQ(tx.error().message(), "CAN TX callback not set");
    EXPECT_EQ(rx.error().message(), "CAN FD read callback not set");
    EXPECT_FALSE(has_host_modbus_write() || has_host_modbus_read_input() ||
                 has_host_modbus_read_holding());
}

TEST_F(TransportSlots, InvocationsPassTheirArgumentsAndReturnWhatTheFunctionReturns) {
    std::vector<std::tuple<uint8_t, uint16_t, Regs>> writes;
    // The span is only a view of the caller's registers, so they are copied into a Regs to be
    // compared after the call.
    set_host_modbus_write([&](uint8_t slave, uint16_t address, std::span<const uint16_t> values) {
        writes.emplace_back(slave, address, Regs(values.begin(), values.end()));
        return ok();
    });
    std::tuple<uint8_t, uint16_t, uint16_t> read_args{};
    set_host_modbus_read_holding([&](uint8_t slave, uint16_t address, uint16_t count) {
        read_args = {slave, address, count};
        return Result<Regs>(Regs{1, 2, 3});
    });
    set_host_modbus_read_input(reply_with({9}));

    const Regs single{42};
    ASSERT_TRUE(call_modbus_write_callback(7, 117, single).ok());
    EXPECT_EQ(writes.at(0), std::make_tuple(uint8_t{7}, uint16_t{117}, Regs{42}));
    // The count of values is the function's business: three values for a count of 2.
    auto holding = call_modbus_read_holding_callback(3, 1000, 2);
    ASSERT_TRUE(holding.ok());
    EXPECT_EQ(*holding, (Regs{1, 2, 3}));
    EXPECT_EQ(read_args, std::make_tuple(uint8_t{3}, uint16_t{1000}, uint16_t{2}));
    EXPECT_EQ(*call_modbus_read_input_callback(3, 1800, 5), Regs{9});
    EXPECT_TRUE(has_host_modbus_write() && has_host_modbus_read_input() &&
                has_host_modbus_read_holding());
}

TEST_F(TransportSlots, FunctionErrorsAreReturnedUnchanged) {
    set_host_modbus_read_input(
        [](uint8_t, uint16_t, uint16_t) -> Result<Regs> { return fail("ValueError: boom"); });
    auto r = call_modbus_read_input_callback(1, 0, 1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "ValueError: boom");
}

TEST_F(TransportSlots, SettingTwiceKeepsOnlyTheSecondAndReleasesTheFirst) {
    // The closure becomes the owner of the token and the weak pointer merely watches it. It
    // expires only once no copy of the first function is left, which shows that the setter drops
    // the old function at once and not at the next clear.
    auto first_token = std::make_shared<int>(1);
    std::weak_ptr<int> first_alive = first_token;
    set_host_modbus_read_holding(
        [token = std::move(first_token)](uint8_t, uint16_t, uint16_t) -> Result<Regs> {
            return Regs{uint16_t(*token)};
        });
    set_host_modbus_read_holding(reply_with({2}));
    EXPECT_TRUE(first_alive.expired());
    EXPECT_EQ(*call_modbus_read_holding_callback(1, 0, 1), Regs{2});
}

TEST_F(TransportSlots, NativeCanHandlersArePreferredOverHostFunctions) {
    std::vector<std::string> used;
    // Builds a handler that logs its own name: `who` is copied because the parameter ends with
    // this call, while `used` is shared so that all handlers write to one ordered list.
    auto tx = [&used](std::string who) {
        return [&used, who](uint8_t, uint32_t, std::span<const uint8_t>) -> Result<void> {
            used.push_back(who + " tx");
            return ok();
        };
    };
    auto rx = [&used](std::string who) {
        return [&used, who](uint8_t, uint32_t, uint32_t) -> Result<CanFrame> {
            used.push_back(who + " rx");
            return CanFrame{0, {}};
        };
    };
    set_host_can_tx(tx("host"));
    set_host_can_rx(rx("host"));
    ASSERT_TRUE(can_transmit(1, 0x10108, {}).ok());
    ASSERT_TRUE(can_receive(1, 0x10108).ok());
    set_can_tx_handler(tx("native"));
    set_can_rx_handler(rx("native"));
    ASSERT_TRUE(can_transmit(1, 0x10108, {}).ok());
    ASSERT_TRUE(can_receive(1, 0x10108).ok());
    // An adapter closing empties the native slots; the host functions serve again.
    set_can_tx_handler(nullptr);
    set_can_rx_handler(nullptr);
    ASSERT_TRUE(can_transmit(1, 0x10108, {}).ok());
    ASSERT_TRUE(can_receive(1, 0x10108).ok());
    EXPECT_EQ(used, (std::vector<std::string>{"host tx", "host rx", "native tx", "native rx",
                                              "host tx", "host rx"}));
}

TEST_F(TransportSlots, CanHandlersReceiveSlaveIdCanIdPayloadAndTheConstantOne) {
    std::tuple<uint8_t, uint32_t, std::vector<uint8_t>> tx_args;
    std::tuple<uint8_t, uint32_t, uint32_t> rx_args;
    set_can_tx_handler([&](uint8_t s, uint32_t id, std::span<const uint8_t> d) -> Result<void> {
        tx_args = {s, id, {d.begin(), d.end()}};
        return ok();
    });
    // The caller of can_receive passes only slave and CAN id; the third argument is supplied on
    // the way to the handler and is expected to be 1.
    set_can_rx_handler([&](uint8_t s, uint32_t id, uint32_t one) -> Result<CanFrame> {
        rx_args = {s, id, one};
        // The reply id differs from the requested 0x20504, so the final comparison shows that the
        // handler's frame comes back as it is, without the request's id put in.
        return CanFrame{0x20508, {1, 2}};
    });
    const std::vector<uint8_t> payload{1, 3, 0, 0};
    ASSERT_TRUE(can_transmit(2, 0x20504, payload).ok());
    auto frame = can_receive(2, 0x20504);
    EXPECT_EQ(tx_args, std::make_tuple(uint8_t{2}, 0x20504u, payload));
    EXPECT_EQ(rx_args, std::make_tuple(uint8_t{2}, 0x20504u, 1u));
    EXPECT_EQ(*frame, (CanFrame{0x20508, {1, 2}}));
}

TEST_F(TransportSlots, ReplacingAFunctionWhileItRunsNeitherWaitsNorDisturbsTheRunningCall) {
    std::promise<void> entered, release;
    // A shared future can be copied, and so can the closure that holds it, which lets the function
    // be stored and copied like the others.
    auto release_future = release.get_future().share();
    set_host_modbus_read_holding([&entered, release_future](uint8_t, uint16_t, uint16_t) {
        entered.set_value();
        release_future.wait();
        return Result<Regs>(Regs{1});
    });
    auto running =
        std::async(std::launch::async, [] { return call_modbus_read_holding_callback(1, 0, 1); });
    // Without this wait the setter could win the race, and the first call would then run the
    // replacement and return 2.
    entered.get_future().wait();

    // The setter must return while the old function is still inside its call.
    auto setter =
        std::async(std::launch::async, [] { set_host_modbus_read_holding(reply_with({2})); });
    const bool setter_done = setter.wait_for(10s) == std::future_status::ready;
    // Must come before the assertion: a future from std::async blocks in its destructor, so
    // leaving the test with the old function still waiting would hang instead of reporting the
    // failure.
    release.set_value();
    ASSERT_TRUE(setter_done) << "setter blocked behind a running invocation";
    // The replaced function still finishes with its own value, so its closure has to stay alive
    // until the running call ends; only the call after it sees 2.
    EXPECT_EQ(*running.get(), Regs{1});
    EXPECT_EQ(*call_modbus_read_holding_callback(1, 0, 1), Regs{2});
}

TEST_F(TransportSlots, ClearAllEmptiesEverySlot) {
    set_can_tx_handler([](uint8_t, uint32_t, std::span<const uint8_t>) { return ok(); });
    set_can_rx_handler([](uint8_t, uint32_t, uint32_t) { return Result<CanFrame>(CanFrame{}); });
    set_host_can_tx([](uint8_t, uint32_t, std::span<const uint8_t>) { return ok(); });
    set_host_can_rx([](uint8_t, uint32_t, uint32_t) { return Result<CanFrame>(CanFrame{}); });
    set_host_modbus_write([](uint8_t, uint16_t, std::span<const uint16_t>) { return ok(); });
    set_host_modbus_read_input(reply_with({}));
    set_host_modbus_read_holding(reply_with({}));
    clear_all_transport_slots();
    EXPECT_FALSE(has_host_modbus_write() || has_host_modbus_read_input() ||
                 has_host_modbus_read_holding());
    // This message appears only if both the native and the host slot are empty, since either one
    // would have served the call, so one check covers the two.
    EXPECT_EQ(can_transmit(1, 1, {}).error().message(), "CAN TX callback not set");
    EXPECT_EQ(can_receive(1, 1).error().message(), "CAN FD read callback not set");
}

}  // namespace
}  // namespace talu7
