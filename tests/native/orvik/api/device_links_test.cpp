// The device operations over the real links of the simulated hand: Modbus
// RTU on a pseudo-terminal, and Modbus over CAN FD, where long blocks go out
// in chunks that split the MIT joint groups.
#include <gtest/gtest.h>

#include "callback/callback_rs.hpp"
#include "modbus/device_ctx.hpp"
#include "orvik/api/device_info.hpp"
#include "orvik/api/talu7_motor_guards.hpp"
#include "orvik/api/talu7_motor_status.hpp"
#include "sim/canfd_front.hpp"
#include "sim/hand_model.hpp"
#include "sim/pty_server.hpp"
#include "utils/runtime.hpp"

namespace talu7 {
namespace {

enum class Link { SerialRtu, CanFd };

class DeviceOperationsOverLinks : public ::testing::TestWithParam<Link> {
  protected:
    static constexpr uint8_t kSlave = 1;

    DeviceOperationsOverLinks() {
        model.set_serial_number(kSlave, "DNKTL2406042");
        model.set_firmware_version(kSlave, "3.1.4");
        model.set_hardware_version(kSlave, "R2");
        model.set_touch_vendor(kSlave, 2);
        model.set_hand_type(kSlave, 0);
        model.set_joint_limits(kSlave, 20, 5.0f, 100.0f);
        // GetParam is already valid in the constructor. The simulated peer has to stand before the
        // context is created, so that there is a path to open or a CAN front to talk to.
        if (GetParam() == Link::SerialRtu) {
            pty.emplace(hand);
            auto opened = DeviceContext::open(rt.executor(), pty->path(), 5'000'000, kSlave);
            // ASSERT macros return from their function and can't be used in a constructor, so a
            // failed set-up throws.
            if (!opened) throw std::runtime_error(opened.error().message());
            ctx.emplace(std::move(*opened));
        } else {
            can.emplace(hand);
            can_installed.emplace(*can);
            auto created = DeviceContext::create(OrvikProtocolType::CanFd, 0);
            if (!created) throw std::runtime_error(created.error().message());
            ctx.emplace(std::move(*created));
        }
    }
    ~DeviceOperationsOverLinks() override {
        // The context goes before its peer, so it no longer uses the link while that is taken
        // down, and the runtime is shut down last. Clearing the transport slots keeps the set-up
        // of one test from reaching the next.
        ctx.reset();
        if (pty) pty->stop();
        can_installed.reset();
        clear_all_transport_slots();
        rt.shutdown();
    }
    template <class T>
    T run(asio::awaitable<T> op) {
        // The serial link is opened on rt's executor, so operations run there too and not on
        // main_runtime.
        return block_on(rt, std::move(op));
    }

    Runtime rt{"links-test", 2};
    // The model and both fronts are built on `hand`, so it is declared before them; members are
    // destroyed in reverse order, which keeps it alive until they are gone.
    sim::SimHand hand{{kSlave}};
    sim::HandModel model{hand};
    std::optional<sim::PtyServer> pty;
    std::optional<sim::CanFdFront> can;
    std::optional<sim::CanFdFrontInstaller> can_installed;
    std::optional<DeviceContext> ctx;
};

TEST_P(DeviceOperationsOverLinks, IdentityReadsEveryField) {
    auto info = run(get_device_info(*ctx, kSlave));
    ASSERT_TRUE(info.ok()) << info.error().message();
    EXPECT_EQ(info->serial_number, "DNKTL2406042");
    EXPECT_EQ(info->firmware_version, "3.1.4");
    EXPECT_EQ(info->hardware_version, "R2");
    EXPECT_EQ(info->hardware_type, OrvikHardwareType::Talu7KrelTouch);
    EXPECT_EQ(info->hand_type, HandType::Left);
    EXPECT_EQ(ctx->slave_touch_vendor(kSlave), static_cast<uint8_t>(TouchVendor::Matrix));
    EXPECT_EQ(ctx->joint_limits[kSlave][20], std::make_pair(5.0f, 100.0f));
}

TEST_P(DeviceOperationsOverLinks, BulkStatusReadCoversTheWholeWindow) {
    // The marks sit at joints 0, 7, 10 and 20, so a read that stops early or shifts a block shows
    // up. The float values are exact in binary, so plain equality holds.
    model.set_motor_position(kSlave, 20, -45.5f);
    model.set_motor_speed(kSlave, 0, 12.0f);
    model.set_motor_current(kSlave, 10, -300);
    model.set_stalled(kSlave, 7, true);
    auto status = run(read_motor_status_bulk(*ctx, kSlave));
    ASSERT_TRUE(status.ok()) << status.error().message();
    EXPECT_EQ(status->positions[20], -45.5f);
    EXPECT_EQ(status->velocities[0], 12.0f);
    EXPECT_EQ(status->currents[10], -300.0f);
    EXPECT_EQ(status->statuses[7], 0x100);
}

TEST_P(DeviceOperationsOverLinks, HandMitBlockReachesEveryJoint) {
    std::vector<float> kp(21), kd(21, 0.5f), positions(21), velocities(21, 1.0f), torques(21);
    for (int j = 0; j < kJointCount; ++j) {
        // Each joint gets its own values, exact in binary, so a swapped or shifted joint fails an
        // equality check: joint 3 has kp 0.75, position 2.75 and torque 30.
        kp[j] = static_cast<float>(j) / 4.0f;
        positions[j] = static_cast<float>(j) - 0.25f;
        torques[j] = static_cast<float>(10 * j);
    }
    ASSERT_TRUE(run(hand_mit_control(*ctx, kSlave, kp, kd, positions, velocities, torques)).ok());
    for (uint16_t j = 0; j < kJointCount; ++j) {
        const auto t = model.mit_target(kSlave, j);
        ASSERT_TRUE(t) << j;
        EXPECT_EQ(t->kp, kp[j]);
        EXPECT_EQ(t->position, positions[j]);
        EXPECT_EQ(t->torque, torques[j]);
        // A joint whose values are split between two chunks must still count as written once, not
        // once for each chunk.
        EXPECT_EQ(t->writes, 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Links, DeviceOperationsOverLinks,
                         ::testing::Values(Link::SerialRtu, Link::CanFd), [](const auto& info) {
                             // This becomes the end of the test name, where GoogleTest accepts
                             // letters, digits and underscores.
                             return info.param == Link::SerialRtu ? "SerialRtu" : "CanFd";
                         });

}  // namespace
}  // namespace talu7
