// A CAN FD device context over each adapter, end to end to the simulated hand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "can/dornalo.hpp"
#include "can/zqwl.hpp"
#include "modbus/device_ctx.hpp"
#include "orvik/device_scanner.hpp"
#include "sim/fake_usb.hpp"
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
        rt.shutdown();
    }
    template <class T>
    T run(asio::awaitable<T> op) {
        return block_on(rt, std::move(op));
    }
    // Frames that reached the adapter's bus.
    size_t frames_sent() const {
        return fake ? fake->sent_frames().size() : zqwl_sim->can_records();
    }

    Runtime rt{"adapter-link-test", 2};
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

INSTANTIATE_TEST_SUITE_P(BothAdapters, AdapterLink, ::testing::Values(Adapter::Usb, Adapter::Zqwl),
                         [](const auto& info) {
                             return info.param == Adapter::Usb ? std::string("Usb")
                                                               : std::string("Zqwl");
                         });

}  // namespace
}  // namespace talu7
