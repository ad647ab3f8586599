/*
 * Checks the state a device context starts with, how its per-slave tables and status counter
 * change, and how it opens, addresses and closes a serial link. Contexts from new_empty() and
 * create() have no Modbus client, so those tests run on plain state; the fixture tests use open()
 * on a simulated pseudo-terminal and get a client. Selecting a slave has to keep current_slave,
 * current_slave_view and, where there is one, the client in step. Closing ends the link but leaves
 * the context usable enough to report errors, so later calls fail with a message.
 */
#include "modbus/device_ctx.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "modbus/rtu_client.hpp"
#include "native/support/log_capture.hpp"
#include "serial/base.hpp"
#include "sim/pty_server.hpp"
#include "utils/runtime.hpp"

using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace talu7 {
namespace {

TEST(DeviceContext, ANewEmptyContextHoldsTheInitialValuesForEverySlave) {
    const DeviceContext ctx = DeviceContext::new_empty();
    EXPECT_EQ(ctx.port_name, "");
    EXPECT_EQ(ctx.baud_rate, 0u);
    EXPECT_EQ(ctx.protocol_type, static_cast<uint8_t>(OrvikProtocolType::Auto));
    EXPECT_EQ(ctx.modbus_client, nullptr);
    EXPECT_EQ(ctx.current_slave, 0);
    EXPECT_FALSE(ctx.is_canfd);
    EXPECT_EQ(ctx.master_id, 0);
    EXPECT_EQ(ctx.trajectory_session, 0u);
    EXPECT_EQ(ctx.motor_status_sequence, 0u);
    EXPECT_EQ(ctx.servo_lpf_alpha, 1.0f);
    EXPECT_EQ(ctx.servo_damping_omega, 20.0f);
    EXPECT_EQ(ctx.servo_filter_mode, 0);
    EXPECT_FALSE(ctx.servo_drag_worker_active);
    EXPECT_TRUE(ctx.servo_drag_streams.empty());

    // The per-slave tables are full size from the start, so the loop below can index them by slave
    // id without adding entries first.
    EXPECT_EQ(ctx.slaves.size(), size_t(kSlaveCount));
    EXPECT_EQ(ctx.motor_status_cache.size(), size_t(kSlaveCount));
    EXPECT_EQ(ctx.last_positions.size(), size_t(kSlaveCount));
    EXPECT_EQ(ctx.joint_limits.size(), size_t(kSlaveCount));
    EXPECT_EQ(ctx.collision_config.size(), size_t(kSlaveCount));
    EXPECT_EQ(ctx.collision_state.size(), size_t(kSlaveCount));

    for (int id = 0; id < kSlaveCount; ++id) {
        const auto slave = static_cast<uint8_t>(id);
        SCOPED_TRACE(id);
        EXPECT_EQ(ctx.slave_hardware_type(slave), 20);
        EXPECT_EQ(ctx.slave_touch_vendor(slave), 0);
        EXPECT_EQ(ctx.slave_touch_data_mode(slave), 2);
        // The two matrix settings start with no value at all, unlike the hardware type, vendor and
        // data mode, which start with defaults.
        EXPECT_FALSE(ctx.slave_matrix_point_counts(slave));
        EXPECT_FALSE(ctx.slave_matrix_enabled_mask(slave));
        EXPECT_FALSE(ctx.motor_status_cache[id]);
        EXPECT_EQ(ctx.joint_limits[id][0], std::make_pair(-15.0f, 15.0f));
        EXPECT_EQ(ctx.joint_limits[id][20], std::make_pair(0.0f, 115.0f));
        EXPECT_EQ(ctx.last_positions[id], (std::array<float, kJointCount>{}));

        const CollisionProtectionConfig& config = ctx.collision_config[id];
        EXPECT_FALSE(config.enable);
        EXPECT_EQ(config.source, 0);
        EXPECT_EQ(config.max_position_error, 15.0f);
        EXPECT_EQ(config.max_current, 800.0f);
        EXPECT_EQ(config.debounce_time_ms, 100u);
        EXPECT_EQ(config.max_cached_status_age_ms, 50u);
        EXPECT_EQ(config.strategy, 0);
        EXPECT_EQ(config.auto_clear_time_ms, 1000u);

        const CollisionState& state = ctx.collision_state[id];
        EXPECT_EQ(state.sampling_period_avg_ms, 16.7f);
        EXPECT_EQ(state.active, (std::array<bool, kJointCount>{}));
        EXPECT_FALSE(state.last_sample);
        EXPECT_EQ(state.last_sampled_sequence, 0u);
        // The auto-clear time is held twice, in the collision configuration and in this table, and
        // both have to start at the same 1000 ms.
        EXPECT_EQ(ctx.auto_clear_table->ms[id], 1000u);
    }
    // A null pointer ends the test here, since the next check but one dereferences the snapshot.
    ASSERT_NE(ctx.collision_snapshot, nullptr);
    ASSERT_NE(ctx.servo_drag_target_cache, nullptr);
    EXPECT_EQ(ctx.collision_snapshot->rows.size(), size_t(kSlaveCount));
}

TEST(DeviceContext, DefaultJointLimitsFollowTheFingerAndThumbJoints) {
    const JointLimits limits = default_joint_limits();
    for (int finger = 0; finger < 4; ++finger) {
        // Each finger takes four consecutive joints, the first swinging both ways and the other
        // three bending from zero. Finger 2, for example, starts at joint 8 with -15 to 15, and
        // joints 9 to 11 run from 0 to 85. The thumb's five joints follow from index 16.
        EXPECT_EQ(limits[4 * finger], std::make_pair(-15.0f, 15.0f)) << finger;
        for (int j = 1; j < 4; ++j) EXPECT_EQ(limits[4 * finger + j], std::make_pair(0.0f, 85.0f));
    }
    EXPECT_EQ(limits[16], std::make_pair(0.0f, 50.0f));
    EXPECT_EQ(limits[17], std::make_pair(0.0f, 85.0f));
    EXPECT_EQ(limits[18], std::make_pair(0.0f, 85.0f));
    EXPECT_EQ(limits[19], std::make_pair(0.0f, 110.0f));
    EXPECT_EQ(limits[20], std::make_pair(0.0f, 115.0f));
}

TEST(DeviceContext, CreateSetsTheLinkOfNonSerialProtocolsAndRefusesModbus) {
    auto canfd = DeviceContext::create(OrvikProtocolType::CanFd, 5);
    ASSERT_TRUE(canfd);
    EXPECT_TRUE(canfd->is_canfd);
    EXPECT_EQ(canfd->master_id, 5);
    EXPECT_EQ(canfd->protocol_type, 3);
    EXPECT_EQ(canfd->current_slave, 0);
    EXPECT_EQ(canfd->modbus_client, nullptr);

    // The master id and the CAN FD flag are separate from the protocol number: these two protocols
    // also build a context without a client, but leave the flag false.
    for (auto protocol : {OrvikProtocolType::Auto, OrvikProtocolType::EtherCAT}) {
        auto ctx = DeviceContext::create(protocol, 0);
        ASSERT_TRUE(ctx);
        EXPECT_FALSE(ctx->is_canfd);
        EXPECT_EQ(ctx->modbus_client, nullptr);
        EXPECT_EQ(ctx->protocol_type, static_cast<uint8_t>(protocol));
    }

    // A Modbus context needs a port to talk through, which create() has no parameter for, so it
    // returns an error rather than a context without a client.
    auto modbus = DeviceContext::create(OrvikProtocolType::Modbus, 0);
    ASSERT_FALSE(modbus);
    EXPECT_EQ(modbus.error().message(),
              "DeviceContext::new() cannot be used with Modbus protocol. Use "
              "DeviceContext::open() instead.");
}

TEST(DeviceContext, PerSlaveAccessorsStoreForValidIdsAndIgnoreIdsWithoutAnEntry) {
    DeviceContext ctx = DeviceContext::new_empty();
    const std::array<uint16_t, 11> counts{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    // 0 and 247 are the first and last ids with an entry; 248 and 255 fit in the id's type but lie
    // past the tables. The setters return nothing to check, so the reads below show what each call
    // did.
    for (int id : {0, 247, 248, 255}) {
        const auto slave = static_cast<uint8_t>(id);
        ctx.set_slave_hardware_type(slave, 24);
        ctx.set_slave_touch_vendor(slave, 2);
        ctx.set_slave_touch_data_mode(slave, 1);
        ctx.set_slave_matrix_point_counts(slave, counts);
        // The mask has its low eleven bits set, one for each of the eleven counts.
        ctx.set_slave_matrix_enabled_mask(slave, 0x7FF);
    }
    for (int id : {0, 247}) {
        const auto slave = static_cast<uint8_t>(id);
        EXPECT_EQ(ctx.slave_hardware_type(slave), 24);
        EXPECT_EQ(ctx.slave_touch_vendor(slave), 2);
        EXPECT_EQ(ctx.slave_touch_data_mode(slave), 1);
        EXPECT_EQ(ctx.slave_matrix_point_counts(slave), counts);
        EXPECT_EQ(ctx.slave_matrix_enabled_mask(slave), 0x7FF);
    }
    EXPECT_EQ(ctx.slave_hardware_type(1), 20);  // neighbours untouched
    // Reads past the tables return the same defaults as a fresh context, so a caller can't tell an
    // id without an entry from one that was never set.
    for (int id : {248, 255}) {
        const auto slave = static_cast<uint8_t>(id);
        EXPECT_EQ(ctx.slave_hardware_type(slave), 20);
        EXPECT_EQ(ctx.slave_touch_vendor(slave), 0);
        EXPECT_EQ(ctx.slave_touch_data_mode(slave), 2);
        EXPECT_FALSE(ctx.slave_matrix_point_counts(slave));
        EXPECT_FALSE(ctx.slave_matrix_enabled_mask(slave));
    }
}

TEST(DeviceContext, MotorStatusCacheCountsFromOneSkipsZeroAndIgnoresIdsWithoutAnEntry) {
    DeviceContext ctx = DeviceContext::new_empty();
    Talu7MotorStatusData status;
    status.positions = {12.5f};

    // Taken before the update so the stored time has a lower bound. The check allows equality
    // because two clock reads can give the same instant.
    const Instant before = monotonic_now();
    ctx.update_motor_status_cache(3, status);
    ASSERT_TRUE(ctx.motor_status_cache[3]);
    EXPECT_EQ(ctx.motor_status_cache[3]->sequence, 1u);
    EXPECT_GE(ctx.motor_status_cache[3]->stored_at, before);
    EXPECT_EQ(ctx.motor_status_cache[3]->status.positions, std::vector<float>{12.5f});

    ctx.update_motor_status_cache(3, status);
    EXPECT_EQ(ctx.motor_status_cache[3]->sequence, 2u);
    // The number comes from one counter in the context, shared by the slaves, and the cache entry
    // keeps the value it had when stored.
    EXPECT_EQ(ctx.motor_status_sequence, 2u);

    // An update that is dropped must not use up a number, so the counter stays at 2.
    ctx.update_motor_status_cache(248, status);
    ctx.update_motor_status_cache(255, status);
    EXPECT_EQ(ctx.motor_status_sequence, 2u);

    // One more step from the largest value would wrap to 0, which is skipped, so slave 7 gets 1.
    // Zero is also where last_sampled_sequence starts, so a stored status does not look like one
    // already sampled.
    ctx.motor_status_sequence = UINT64_MAX;
    ctx.update_motor_status_cache(7, status);
    EXPECT_EQ(ctx.motor_status_cache[7]->sequence, 1u);
    EXPECT_EQ(ctx.motor_status_sequence, 1u);
}

TEST(DeviceContext, SelectingASlaveWithoutAClientOnlyStoresIt) {
    auto ctx = DeviceContext::create(OrvikProtocolType::CanFd, 0);
    ASSERT_TRUE(ctx);
    ctx->select_modbus_slave(9);
    EXPECT_EQ(ctx->current_slave, 9);
    // The view is a second copy of the selected id, read with load(), and has to change together
    // with current_slave even when there is no client to tell.
    EXPECT_EQ(ctx->current_slave_view->load(), 9);
}

TEST(DeviceContext, ClosingAContextWithoutAClientSucceedsDoingNothing) {
    Runtime rt("ctx-test", 1);
    DeviceContext ctx = DeviceContext::new_empty();
    // With no client there is nothing to disconnect, and that counts as success. Closing a client
    // a second time is an error, as a later test shows.
    EXPECT_TRUE(block_on(rt, ctx.close_modbus_context()));
    rt.shutdown();
}

// A context opened on the simulated hand's pseudo-terminal.
class DeviceContextOnPty : public ::testing::Test {
  protected:
    // Runs before the members are destroyed: the server stops first, while the runtime can still
    // run work, and then the runtime shuts down. A context local to a test is already gone by
    // then.
    ~DeviceContextOnPty() override {
        pty.stop();
        rt.shutdown();
    }
    Runtime rt{"ctx-test", 2};
    // Declared before the server that is built from it, so it is constructed earlier and destroyed
    // later.
    sim::SimHand hand{{1, 2}};
    sim::PtyServer pty{hand};
};

TEST_F(DeviceContextOnPty, OpenAttachesAClientAddressedToTheSlaveAndLogsTheRate) {
    // Has to exist before open(), which writes the record checked at the end.
    testing::LogCapture logs;
    auto ctx = DeviceContext::open(rt.executor(), pty.path(), 2'000'000, 7);
    ASSERT_TRUE(ctx) << ctx.error().message();
    EXPECT_EQ(ctx->port_name, pty.path());
    EXPECT_EQ(ctx->baud_rate, 2'000'000u);
    EXPECT_EQ(ctx->protocol_type, 1);
    EXPECT_EQ(ctx->current_slave, 7);
    EXPECT_EQ(ctx->current_slave_view->load(), 7);
    EXPECT_FALSE(ctx->is_canfd);
    EXPECT_EQ(ctx->master_id, 0);
    ASSERT_NE(ctx->modbus_client, nullptr);
    EXPECT_EQ(ctx->modbus_client->slave(), 7);
    // Opening leaves the slave's hardware type at its default.
    EXPECT_EQ(ctx->slave_hardware_type(7), 20);
    // Exactly one debug record is expected from this target, with 2,000,000 baud written as 2
    // Mbps.
    EXPECT_THAT(logs.messages(kSerialBaseTarget, log::Level::Debug),
                ElementsAre("opening serial_port: " + pty.path() + ", baudrate: 2 Mbps"));
}

TEST_F(DeviceContextOnPty, OpeningAMissingPortFailsWithTheSystemDescription) {
    auto ctx = DeviceContext::open(rt.executor(), "/dev/ttyT7-absent", 5'000'000, 1);
    ASSERT_FALSE(ctx);
    // The error has to carry both the path and the system's reason; the words around them are left
    // open.
    EXPECT_THAT(ctx.error().message(), HasSubstr("/dev/ttyT7-absent"));
    EXPECT_THAT(ctx.error().message(), HasSubstr("No such file or directory"));
}

TEST_F(DeviceContextOnPty, SelectingASlaveTellsTheClientOnlyOnChange) {
    auto ctx = DeviceContext::open(rt.executor(), pty.path(), 5'000'000, 1);
    ASSERT_TRUE(ctx);
    ctx->select_modbus_slave(1);
    // The context was opened on slave 1, so selecting 1 again does not reach the client, and the
    // count also shows that opening is not counted as a selection.
    EXPECT_EQ(ctx->modbus_client->slave_selections(), 0u);
    ctx->select_modbus_slave(2);
    EXPECT_EQ(ctx->modbus_client->slave_selections(), 1u);
    EXPECT_EQ(ctx->modbus_client->slave(), 2);
    EXPECT_EQ(ctx->current_slave, 2);
    EXPECT_EQ(ctx->current_slave_view->load(), 2);
}

TEST_F(DeviceContextOnPty, CloseDisconnectsOnceAndLaterOperationsFail) {
    auto ctx = DeviceContext::open(rt.executor(), pty.path(), 5'000'000, 1);
    ASSERT_TRUE(ctx);
    EXPECT_TRUE(block_on(rt, ctx->close_modbus_context()));
    auto again = block_on(rt, ctx->close_modbus_context());
    ASSERT_FALSE(again);
    // The reason is looked for in the whole error chain, since it may sit below the outermost
    // message.
    EXPECT_THAT(again.error().chain(), HasSubstr("serial port is already closed"));

    // Started after both closes, so that what they log is not counted.
    testing::LogCapture logs(log::LevelFilter::Debug);
    auto read = block_on(rt, ctx->read_input_registers(1, 0, 1));
    ASSERT_FALSE(read);
    // The failed read names the slave, address and count it was called with, and leaves no log
    // record, so the returned error is the caller's sole notice.
    EXPECT_EQ(read.error().message(),
              "slave[1] read_input_registers(address: 0, count: 1) failed: the device context's "
              "link is closed");
    EXPECT_TRUE(logs.records().empty());
}

}  // namespace
}  // namespace talu7
