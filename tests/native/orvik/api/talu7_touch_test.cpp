/*
 * Pins which registers the touch operations use for each vendor and how they decode the replies. A
 * simulated hand loaded with touch values sits behind host-callback functions, and ctx holds the
 * slave's vendor, data mode, enabled mask and point counts; these cached values decide what the
 * next call has to read. The traffic helper turns the recorded requests into short strings and
 * empties the log, so a check sees just what happened since the last one. The read-all tests build
 * on this to cover merged reads of module pairs and the zeros or defaults that stand in for failed
 * reads.
 */
#include "orvik/api/talu7_touch.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "callback/callback_rs.hpp"
#include "sim/callback_front.hpp"
#include "sim/log_capture.hpp"
#include "sim/sim_hand.hpp"
#include "sim/touch_model.hpp"
#include "utils/runtime.hpp"

namespace talu7 {
namespace {

constexpr uint8_t kSlave = 1;
using Warn = std::integral_constant<log::Level, log::Level::Warn>;

// "R3 5191 x11" for reads (function code, address, count), "W 4011 [1]" for writes.
std::string describe(const sim::RequestRecord& r) {
    // Modbus functions 3 and 4 read holding and input registers; any other function is printed as
    // a write with its values.
    if (r.function == 3 || r.function == 4) {
        return fmt::format("R{} {} x{}", r.function, r.address, r.count);
    }
    return fmt::format("W {} {}", r.address, r.values);
}

std::vector<uint16_t> matrix_values(uint8_t module_id, uint16_t count) {
    std::vector<uint16_t> v;
    // Uses the simulator's own value function, with i counted from the start of the module, so
    // data cut at the wrong offset does not match.
    for (uint16_t i = 0; i < count; ++i) v.push_back(sim::matrix_value(module_id, i));
    return v;
}

std::vector<uint16_t> pressure_values(uint8_t module_id) {
    std::vector<uint16_t> v;
    // Pressure modules differ in length, for example 57 values for module 2 and 52 for module 4,
    // so the length comes from the table.
    for (uint16_t i = 0; i < kPressureArrayLengths[module_id]; ++i) {
        v.push_back(sim::pressure_value(module_id, i));
    }
    return v;
}

// A hand with touch registers behind the host-callback front, and a context
// whose register calls reach it.
class Touch : public ::testing::Test {
  protected:
    Touch() {
        sim::load_pressure_touch(hand, kSlave);
        sim::load_matrix_touch(hand, kSlave);
        // Emptied after loading, so the first check of a test sees its own requests and nothing
        // from the setup.
        hand.clear_requests();
    }

    template <class T>
    T run(asio::awaitable<T> op) {
        // Blocks until the coroutine has finished, so the context, the hand and the logs can be
        // inspected straight after the call.
        return block_on(rt, std::move(op));
    }
    void use_vendor(TouchVendor vendor) {
        // Changes the context alone. The hand carries both register blocks at once, so one hand
        // can serve every vendor setting.
        ctx.set_slave_touch_vendor(kSlave, static_cast<uint8_t>(vendor));
    }
    std::vector<std::string> traffic() {
        std::vector<std::string> out;
        for (const auto& r : hand.requests()) out.push_back(describe(r));
        hand.clear_requests();
        return out;
    }
    // Replaces the host read-holding function, e.g. to shorten or fail replies.
    void edit_holding_reads(
        std::function<Result<std::vector<uint16_t>>(uint16_t, Result<std::vector<uint16_t>>)>
            edit) {
        // Wraps front's plain reader, so a second edit replaces the first and does not stack on
        // it. The request reaches the hand before edit sees the reply, which is why an edited or
        // failed reply still appears in the traffic.
        set_host_modbus_read_holding(
            [read = front.read_holding_fn(), edit](uint8_t s, uint16_t a, uint16_t n) {
                return edit(a, read(s, a, n));
            });
    }

    Runtime rt{"touch-test", 1};
    // Hand, front and installer each take the one before them, so this order of declaration must
    // stay; destruction then runs the other way round.
    sim::SimHand hand{{kSlave}};
    sim::CallbackFront front{hand};
    sim::CallbackFrontInstaller installer{front};
    DeviceContext ctx = DeviceContext::new_empty();
    sim::LogCapture logs;
};

TEST_F(Touch, RoutedOperationsUseTheMatrixRegistersOnlyForTheMatrixVendor) {
    struct Case {
        const char* name;
        std::function<asio::awaitable<Result<void>>(DeviceContext&)> op;
        std::string pressure;  // request for the Pressure and Unknown vendors
        std::string matrix;
    };
    // The mask 0x0805 has bits 0, 2 and 11 set, but eleven registers are written, so bit 11 goes
    // nowhere. Single-module zeroing adds the module id to the register after the hand-wide one:
    // 4012 + 3 = 4015 and 5215 + 3 = 5218.
    const Case cases[] = {
        {"set_all_touch_modules_enabled",
         [](DeviceContext& c) { return set_all_touch_modules_enabled(c, kSlave, 0x0805); },
         "W 4000 [1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0]", "W 5900 [1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0]"},
        {"calibrate_touch_zero", [](DeviceContext& c) { return calibrate_touch_zero(c, kSlave); },
         "W 4011 [1]", "W 5214 [1]"},
        {"calibrate_touch_zero_single",
         [](DeviceContext& c) { return calibrate_touch_zero_single(c, kSlave, 3); }, "W 4015 [1]",
         "W 5218 [1]"},
        {"set_touch_module_enabled",
         [](DeviceContext& c) { return set_touch_module_enabled(c, kSlave, 3, true); },
         "W 4003 [1]", "W 5903 [1]"},
        {"set_touch_module_value_type(RawValue)",
         [](DeviceContext& c) {
             // The vendors encode the same value type differently: RawValue is 1 in the pressure
             // register and 0 in the matrix register, and Force is 2 and 1.
             return set_touch_module_value_type(c, kSlave, TouchModuleValueType::RawValue);
         },
         "W 4024 [1]", "W 5202 [0]"},
        {"set_touch_module_value_type(Force)",
         [](DeviceContext& c) {
             return set_touch_module_value_type(c, kSlave, TouchModuleValueType::Force);
         },
         "W 4024 [2]", "W 5202 [1]"},
        {"set_touch_data_type",
         [](DeviceContext& c) {
             // The data type has one register, 4023, whatever the vendor.
             return set_touch_data_type(c, kSlave, TouchDataMode::ForceSummary);
         },
         "W 4023 [1]", "W 4023 [1]"},
    };
    for (const Case& c : cases) {
        for (auto vendor : {TouchVendor::Unknown, TouchVendor::Pressure, TouchVendor::Matrix}) {
            use_vendor(vendor);
            // The table stores functions and not awaitables because an awaitable can be run once,
            // and each case runs for three vendors.
            ASSERT_TRUE(run(c.op(ctx))) << c.name;
            const std::string& want = vendor == TouchVendor::Matrix ? c.matrix : c.pressure;
            // Compares the whole list, so an additional read or write fails the test just as a
            // wrong address does.
            EXPECT_EQ(traffic(), std::vector<std::string>{want})
                << c.name << " vendor " << static_cast<int>(vendor);
        }
    }
}

TEST_F(Touch, RoutedReadsPickTheRegisterBlockByVendor) {
    use_vendor(TouchVendor::Pressure);
    // All eleven modules are enabled in the loaded hand, which gives the bits 0 to 10.
    EXPECT_EQ(*run(get_all_touch_modules_enabled(ctx, kSlave)), 0x7FF);
    EXPECT_EQ(*run(get_touch_module_enabled(ctx, kSlave, 4)), true);
    EXPECT_EQ(*run(get_touch_module_data(ctx, kSlave, 2)), pressure_values(2));
    EXPECT_EQ(traffic(), (std::vector<std::string>{"R3 4000 x11", "R3 4004 x1", "R4 4290 x57"}));
    EXPECT_FALSE(ctx.slave_matrix_enabled_mask(kSlave)) << "only the Matrix vendor caches a mask";

    use_vendor(TouchVendor::Matrix);
    // Register 5900 + 4 belongs to module 4; clearing it removes bit 4 from the mask: 0x7FF -
    // 0x010 = 0x7EF.
    hand.set_holding(kSlave, 5904, uint16_t{0});
    EXPECT_EQ(*run(get_all_touch_modules_enabled(ctx, kSlave)), 0x7EF);
    EXPECT_EQ(ctx.slave_matrix_enabled_mask(kSlave), uint16_t{0x7EF});
    EXPECT_EQ(traffic(), std::vector<std::string>{"R3 5900 x11"});
}

TEST_F(Touch, PressureOnlyOperationsRefuseOtherVendorsBeforeCheckingTheCommand) {
    for (auto vendor : {TouchVendor::Unknown, TouchVendor::Matrix}) {
        use_vendor(vendor);
        // The list includes the Invalid command on purpose: with the wrong vendor the vendor error
        // must win over the command error.
        const Result<void> refused[] = {
            run(calibrate_pressure_touch_zero(ctx, kSlave)),
            run(calibrate_pressure_touch_module_zero(ctx, kSlave, 2)),
            run(set_pressure_touch_force_tare(ctx, kSlave, PressureTouchForceTareCommand::Clear)),
            run(set_pressure_touch_force_tare(ctx, kSlave, PressureTouchForceTareCommand::Invalid)),
            run(set_pressure_touch_module_force_tare(ctx, kSlave, 2,
                                                     PressureTouchForceTareCommand::Invalid)),
        };
        for (const auto& r : refused) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), "Operation requires Pressure Touch device");
        }
    }
    use_vendor(TouchVendor::Pressure);
    // With the right vendor the same commands get as far as the command check, which still stops
    // them before any request.
    for (const auto& r :
         {run(set_pressure_touch_force_tare(ctx, kSlave, PressureTouchForceTareCommand::Invalid)),
          run(set_pressure_touch_module_force_tare(ctx, kSlave, 2,
                                                   PressureTouchForceTareCommand::Invalid))}) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "Invalid Pressure Touch force tare command: 0");
    }
    EXPECT_TRUE(traffic().empty());

    ASSERT_TRUE(run(calibrate_pressure_touch_zero(ctx, kSlave)));
    ASSERT_TRUE(run(set_pressure_touch_module_force_tare(
        ctx, kSlave, 10, PressureTouchForceTareCommand::RestoreFactory)));
    ASSERT_TRUE(
        run(set_pressure_touch_force_tare(ctx, kSlave, PressureTouchForceTareCommand::Clear)));
    // The hand-wide tare register is 4025 and the modules follow it, so module 10 is at 4026 + 10
    // = 4036. Clear is sent as 2 and RestoreFactory as 3.
    EXPECT_EQ(traffic(), (std::vector<std::string>{"W 4011 [1]", "W 4036 [3]", "W 4025 [2]"}));
}

TEST_F(Touch, ModuleIdIsCheckedFirstThenTheSlaveIdAndNothingIsSent) {
    use_vendor(TouchVendor::Pressure);
    struct Case {
        Result<void> result;
        std::string message;
    };
    // Drops the value and keeps the error, so calls with different result types fit into one
    // table.
    auto as_void = [](auto r) { return r ? ok() : Result<void>(fail(r.error())); };
    // The case with slave 250 and module 11 has two bad arguments and reports the module, which
    // fixes the order of the checks. 248 is the first slave id past the limit.
    const Case cases[] = {
        {as_void(run(get_touch_module_data(ctx, kSlave, 11))), "module_id must be 0..10, got 11"},
        {run(set_touch_module_enabled(ctx, kSlave, 255, true)), "module_id must be 0..10, got 255"},
        {run(calibrate_pressure_touch_module_zero(ctx, 250, 11)),
         "module_id must be 0..10, got 11"},
        {as_void(run(get_matrix_touch_module_tare_status(ctx, kSlave, 11))),
         "module_id must be 0..10, got 11"},
        {as_void(run(get_touch_module_data(ctx, 248, 0))), "slave_id must be 0..247, got 248"},
        {as_void(run(get_all_touch_data(ctx, 255))), "slave_id must be 0..247, got 255"},
        {run(set_all_touch_modules_enabled(ctx, 248, 1)), "slave_id must be 0..247, got 248"},
    };
    for (const Case& c : cases) {
        ASSERT_FALSE(c.result);
        EXPECT_EQ(c.result.error().message(), c.message);
    }
    EXPECT_TRUE(traffic().empty());
}

TEST_F(Touch, TheSummaryAndTheMatrixBlockUseNoSlaveEntryAndPassAnySlaveIdToTheLink) {
    // Id 251 is outside the per-slave tables, so these calls succeed only if they never look for
    // an entry.
    hand.set_slaves({kSlave, 251});
    sim::load_pressure_touch(hand, 251);
    sim::load_matrix_touch(hand, 251);
    traffic();
    auto summary = run(get_touch_summary(ctx, 251));
    ASSERT_TRUE(summary) << summary.error().message();
    EXPECT_EQ(summary->size(), 42u);
    EXPECT_EQ(summary->back(), sim::summary_value(41));
    EXPECT_EQ(*run(get_matrix_touch_tare_status(ctx, 251)), MatrixTouchTareStatus::NotTared);
    EXPECT_EQ(*run(get_matrix_touch_module_serial_number(ctx, 251, 10)), "MTX-10");
    EXPECT_TRUE(run(set_matrix_touch_module_tare(ctx, 251, 3, MatrixTouchTareCommand::Cancel)));
    EXPECT_EQ(run(get_all_matrix_touch_module_point_counts(ctx, 251))->size(), 11u);
    // Serial numbers take 16 registers per module from 5003, so module 10 starts at 5003 + 16 * 10
    // = 5163. Cancel is written as 2.
    EXPECT_EQ(traffic(), (std::vector<std::string>{"R4 4100 x42", "R3 5226 x1", "R3 5163 x16",
                                                   "W 5218 [2]", "R3 5191 x11"}));
    // Skipping the slave check does not skip the module check, which still refuses the call before
    // it is sent.
    EXPECT_EQ(run(get_matrix_touch_module_point_count(ctx, 251, 11)).error().message(),
              "module_id must be 0..10, got 11");
    EXPECT_TRUE(traffic().empty());
}

TEST_F(Touch, EnumRegistersDecodeFromTheLowByte) {
    use_vendor(TouchVendor::Pressure);
    // The low byte 1 selects ForceSummary. The next value, 0x0100, has a low byte of 0 and must
    // decode as TactileArray in spite of its high byte.
    hand.set_holding(kSlave, 4023, uint16_t{0x0101});
    EXPECT_EQ(*run(get_touch_data_type(ctx, kSlave)), TouchDataMode::ForceSummary);
    // A successful read of the mode also stores it in the context, as a plain number.
    EXPECT_EQ(ctx.slave_touch_data_mode(kSlave), 1);
    hand.set_holding(kSlave, 4023, uint16_t{0x0100});
    EXPECT_EQ(*run(get_touch_data_type(ctx, kSlave)), TouchDataMode::TactileArray);
    EXPECT_EQ(ctx.slave_touch_data_mode(kSlave), 0);

    // In 0x0102 and 0x0201 the two bytes hold each other's codes, so decoding from the wrong byte
    // would swap Force and RawValue.
    const std::pair<uint16_t, TouchModuleValueType> value_types[] = {
        {0x0102, TouchModuleValueType::Force},
        {0x0201, TouchModuleValueType::RawValue},
        {0x0003, TouchModuleValueType::AdcValue}};
    for (auto [reg, want] : value_types) {
        hand.set_holding(kSlave, 4024, reg);
        EXPECT_EQ(*run(get_touch_module_value_type(ctx, kSlave)), want) << reg;
    }

    const std::pair<uint16_t, MatrixTouchTareStatus> statuses[] = {
        {0x0102, MatrixTouchTareStatus::BusyOrFailed},
        {0x0001, MatrixTouchTareStatus::Tared},
        {3, MatrixTouchTareStatus::NotTared}};
    for (auto [reg, want] : statuses) {
        // 5226 is the hand-wide status and 5230 that of module 3, from 5227 + 3; both must decode
        // alike.
        hand.set_holding(kSlave, 5226, reg);
        hand.set_holding(kSlave, 5230, reg);
        EXPECT_EQ(*run(get_matrix_touch_tare_status(ctx, kSlave)), want) << reg;
        EXPECT_EQ(*run(get_matrix_touch_module_tare_status(ctx, kSlave, 3)), want) << reg;
    }

    hand.set_holding(kSlave, 5202, uint16_t{0x0101});
    // Module 5 has its output mode at 5203 + 5 = 5208. The low byte of 0x0200 is 0, which means
    // AdcValue.
    hand.set_holding(kSlave, 5208, uint16_t{0x0200});
    EXPECT_EQ(*run(get_matrix_touch_output_mode(ctx, kSlave)), true);
    EXPECT_EQ(*run(get_matrix_touch_module_output_mode(ctx, kSlave, 5)),
              MatrixTouchOutputMode::AdcValue);
    use_vendor(TouchVendor::Matrix);
    // For the Matrix vendor the routed call reads 5202, still 0x0101 from above; its low byte 1
    // means Force here, whereas the pressure register uses 2 for it.
    EXPECT_EQ(*run(get_touch_module_value_type(ctx, kSlave)), TouchModuleValueType::Force);

    // The low byte is 0, so a decoder that looked at it alone would report the module as disabled.
    hand.set_holding(kSlave, 5907, uint16_t{0x0100});
    EXPECT_EQ(*run(get_touch_module_enabled(ctx, kSlave, 7)), true)
        << "booleans look at all 16 bits";
}

TEST_F(Touch, MatrixEnabledMaskCacheFollowsSuccessfulWritesAndReads) {
    use_vendor(TouchVendor::Matrix);
    // One module's bit is not enough to build a mask, since the state of the other ten is unknown,
    // so the cache stays empty.
    ASSERT_TRUE(run(set_touch_module_enabled(ctx, kSlave, 3, true)));
    EXPECT_FALSE(ctx.slave_matrix_enabled_mask(kSlave)) << "no mask to update yet";

    ASSERT_TRUE(run(set_all_touch_modules_enabled(ctx, kSlave, 0xF805)));
    EXPECT_EQ(ctx.slave_matrix_enabled_mask(kSlave), uint16_t{0xF805}) << "all 16 bits kept";
    // The registers change behind the cache; the full read replaces the whole mask, including the
    // high bits kept by the write.
    hand.set_holding(kSlave, 5900, std::vector<uint16_t>(11, 0));
    EXPECT_EQ(*run(get_all_touch_modules_enabled(ctx, kSlave)), 0);
    EXPECT_EQ(ctx.slave_matrix_enabled_mask(kSlave), uint16_t{0});

    // With a mask present the write updates its own bit: 0 | 1 << 3 = 0x0008.
    ASSERT_TRUE(run(set_touch_module_enabled(ctx, kSlave, 3, true)));
    EXPECT_EQ(ctx.slave_matrix_enabled_mask(kSlave), uint16_t{0x0008});
    // Cleared directly in the hand, so the cached bit is stale until the single-module read
    // corrects it.
    hand.set_holding(kSlave, 5903, uint16_t{0});
    EXPECT_EQ(*run(get_touch_module_enabled(ctx, kSlave, 3)), false);
    EXPECT_EQ(ctx.slave_matrix_enabled_mask(kSlave), uint16_t{0});

    // The cache must change after the write succeeds and not before, or it would claim that module
    // 3 is on.
    front.fail_next("link down");
    ASSERT_FALSE(run(set_touch_module_enabled(ctx, kSlave, 3, true)));
    EXPECT_EQ(ctx.slave_matrix_enabled_mask(kSlave), uint16_t{0}) << "failed writes change nothing";
}

TEST_F(Touch, MatrixModuleDataReadsThePointCountsOnceThenOnlyTheSlot) {
    use_vendor(TouchVendor::Matrix);
    // Each module has a slot of 60 registers from 5240, so module 10 starts at 5240 + 60 * 10 =
    // 5840; its point count of 16 sets how much of the slot is read.
    EXPECT_EQ(*run(get_touch_module_data(ctx, kSlave, 10)), matrix_values(10, 16));
    EXPECT_EQ(*run(get_touch_module_data(ctx, kSlave, 10)), matrix_values(10, 16));
    EXPECT_EQ(traffic(), (std::vector<std::string>{"R3 5191 x11", "R3 5840 x16", "R3 5840 x16"}));
}

TEST_F(Touch, MatrixModuleDataRefusesPointCountsTheReplyOrTheSlotCannotHold) {
    use_vendor(TouchVendor::Matrix);
    // Leaves the counts of modules 0 to 3, so module 3 is the last one that can be served and
    // module 4 the first that cannot.
    edit_holding_reads([](uint16_t address, Result<std::vector<uint16_t>> r) {
        if (address == 5191 && r) r->resize(4);
        return r;
    });
    EXPECT_EQ(*run(get_touch_module_data(ctx, kSlave, 3)), matrix_values(3, 16));
    auto short_reply = run(get_touch_module_data(ctx, kSlave, 4));
    ASSERT_FALSE(short_reply);
    EXPECT_EQ(short_reply.error().message(),
              "Matrix point count reply too short for module 4: got 4 values");
    EXPECT_FALSE(ctx.slave_matrix_point_counts(kSlave)) << "only 11 counts are cached";

    set_host_modbus_read_holding(front.read_holding_fn());
    // One more than the slot holds; reading 61 registers would take the first value of module 5.
    hand.set_holding(kSlave, 5191 + 4, uint16_t{61});
    traffic();
    auto oversize = run(get_touch_module_data(ctx, kSlave, 4));
    ASSERT_FALSE(oversize);
    EXPECT_EQ(oversize.error().message(),
              "point count 61 of module 4 exceeds its 60-register slot");
    EXPECT_EQ(traffic(), std::vector<std::string>{"R3 5191 x11"}) << "no data read";

    // The refused call had received all eleven counts and cached them, so there is an entry here
    // to edit.
    auto counts = *ctx.slave_matrix_point_counts(kSlave);
    // A module without points returns an empty list and succeeds.
    counts[4] = 0;
    ctx.set_slave_matrix_point_counts(kSlave, counts);
    auto empty = run(get_touch_module_data(ctx, kSlave, 4));
    ASSERT_TRUE(empty) << empty.error().message();
    EXPECT_TRUE(empty->empty());
    EXPECT_TRUE(traffic().empty()) << "no zero-count read";
}

TEST_F(Touch, MatrixTareStatusGoesBusyThenTaredAndSerialNumbersReadInModuleOrder) {
    use_vendor(TouchVendor::Matrix);
    ASSERT_TRUE(run(calibrate_touch_zero(ctx, kSlave)));
    // The simulated hand reports busy on the first status read after a calibration and tared on
    // the next.
    EXPECT_EQ(*run(get_matrix_touch_tare_status(ctx, kSlave)), MatrixTouchTareStatus::BusyOrFailed);
    EXPECT_EQ(*run(get_matrix_touch_tare_status(ctx, kSlave)), MatrixTouchTareStatus::Tared);
    ASSERT_TRUE(run(restart_matrix_touch_module(ctx, kSlave, 2)));
    auto statuses = *run(get_all_matrix_touch_module_tare_statuses(ctx, kSlave));
    ASSERT_EQ(statuses.size(), 11u);
    EXPECT_EQ(statuses[2], MatrixTouchTareStatus::NotTared);
    // Module 3 has its own busy state, which the two hand-wide status reads above did not use up;
    // module 2 lost its tare through the restart.
    EXPECT_EQ(statuses[3], MatrixTouchTareStatus::BusyOrFailed);
    statuses = *run(get_all_matrix_touch_module_tare_statuses(ctx, kSlave));
    EXPECT_EQ(statuses[3], MatrixTouchTareStatus::Tared);

    auto serials = *run(get_all_matrix_touch_module_serial_numbers(ctx, kSlave));
    ASSERT_EQ(serials.size(), 11u);
    EXPECT_EQ(serials[0], "MTX-00");
    EXPECT_EQ(serials[10], "MTX-10");

    hand.clear_requests();
    // 5003 + 16 * 4 is the serial number of module 4, the fifth read.
    edit_holding_reads([](uint16_t address, Result<std::vector<uint16_t>> r) {
        return address == 5003 + 16 * 4 ? Result<std::vector<uint16_t>>(fail("no reply")) : r;
    });
    auto failed = run(get_all_matrix_touch_module_serial_numbers(ctx, kSlave));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "no reply");
    // Modules 0 to 4 were read, the failing one included; modules 5 to 10 were not asked.
    EXPECT_EQ(traffic().size(), 5u) << "the first error ends the reads";
}

// --- read-all ----------------------------------------------------------------------------

class TouchReadAll : public Touch {
  protected:
    // Fills both caches so that read-all goes straight to the data; without them its traffic would
    // start with the mask and count reads.
    void cache_matrix(uint16_t mask, uint16_t count = 16) {
        use_vendor(TouchVendor::Matrix);
        ctx.set_slave_matrix_enabled_mask(kSlave, mask);
        std::array<uint16_t, 11> counts;
        counts.fill(count);
        ctx.set_slave_matrix_point_counts(kSlave, counts);
    }
    size_t warnings(const std::string& message) {
        // The tests compare this with 1, so a warning given twice fails like a missing one.
        return logs.count(log::Level::Warn, kTouchTarget, message);
    }
};

TEST_F(TouchReadAll, MatrixReadsMergedPairsAndCachesTheMaskAndCounts) {
    use_vendor(TouchVendor::Matrix);
    auto data = *run(get_all_touch_data(ctx, kSlave));
    // A pair is read as the first module's whole slot plus the second module's points: 60 + 16 =
    // 76. Pairs start 120 registers apart, and module 10 has no partner, so its read is just its
    // 16 points.
    EXPECT_EQ(traffic(), (std::vector<std::string>{"R3 5900 x11", "R3 5191 x11", "R3 5240 x76",
                                                   "R3 5360 x76", "R3 5480 x76", "R3 5600 x76",
                                                   "R3 5720 x76", "R3 5840 x16"}));
    // The Matrix path reads no summary and returns it as 42 zeros.
    EXPECT_EQ(data.summary, std::vector<uint16_t>(42, 0));
    ASSERT_EQ(data.modules.size(), 11u);
    // The second module of a pair starts at index 60 of the merged reply, not at 16; a wrong split
    // would return values from the gap.
    for (uint8_t m = 0; m < 11; ++m) EXPECT_EQ(data.modules[m], matrix_values(m, 16)) << int(m);

    ASSERT_TRUE(run(get_all_touch_data(ctx, kSlave)));
    EXPECT_EQ(traffic(), (std::vector<std::string>{"R3 5240 x76", "R3 5360 x76", "R3 5480 x76",
                                                   "R3 5600 x76", "R3 5720 x76", "R3 5840 x16"}));
}

TEST_F(TouchReadAll, MatrixReadPlanFollowsTheEnabledMask) {
    struct Case {
        uint16_t mask;
        std::vector<std::string> reads;
    };
    // A pair is merged only when both modules are enabled. 0x0403 enables 0, 1 and 10, giving one
    // merged and one single read; 0x0154 enables 2, 4, 6 and 8, one from each of four pairs,
    // giving four single reads.
    const Case cases[] = {
        {0x0001, {"R3 5240 x16"}},
        {0x0002, {"R3 5300 x16"}},
        {0x0403, {"R3 5240 x76", "R3 5840 x16"}},
        {0x0000, {}},
        {0xF800, {}},  // bits 11..15 mean nothing
        {0x0154, {"R3 5360 x16", "R3 5480 x16", "R3 5600 x16", "R3 5720 x16"}},
    };
    for (const Case& c : cases) {
        cache_matrix(c.mask);
        auto data = *run(get_all_touch_data(ctx, kSlave));
        EXPECT_EQ(traffic(), c.reads) << c.mask;
        for (uint8_t m = 0; m < 11; ++m) {
            const bool enabled = (c.mask >> m & 1u) != 0;
            // A disabled module returns zeros of its own point count, so callers still get a
            // full-length array for it.
            EXPECT_EQ(data.modules[m], enabled ? matrix_values(m, 16) : std::vector<uint16_t>(16))
                << "mask " << c.mask << " module " << int(m);
        }
    }
}

TEST_F(TouchReadAll, MatrixFallsBackWhenTheMaskOrTheCountsCannotBeRead) {
    use_vendor(TouchVendor::Matrix);
    // The failure hits the next host call, which is the mask read because nothing is cached yet.
    front.fail_next("mask lost");
    auto data = *run(get_all_touch_data(ctx, kSlave));
    EXPECT_EQ(
        warnings("Failed to read Matrix touch enabled mask: mask lost. Fallback to all enabled."),
        1u);
    // One count read, five pairs and module 10 make seven.
    EXPECT_EQ(traffic().size(), 7u)
        << "counts and every pair read (the failed call never reached the hand)";
    EXPECT_FALSE(ctx.slave_matrix_enabled_mask(kSlave)) << "the fallback is not cached";
    EXPECT_EQ(data.modules[9], matrix_values(9, 16));

    ASSERT_TRUE(run(get_all_touch_data(ctx, kSlave)));
    EXPECT_EQ(traffic().front(), "R3 5900 x11") << "the mask is read again";

    // Counts unreadable: 60 points each, merged reads of 120.
    ctx = DeviceContext::new_empty();
    // The vendor is stored in the context, so it has to be set again after the context is
    // replaced.
    use_vendor(TouchVendor::Matrix);
    // With the mask cached, the first host call is the count read, and that is the one that fails.
    // The mask enables modules 0, 1 and 10.
    ctx.set_slave_matrix_enabled_mask(kSlave, 0x0403);
    front.fail_next("counts lost");
    data = *run(get_all_touch_data(ctx, kSlave));
    EXPECT_EQ(
        warnings("Failed to read Matrix touch module point counts: counts lost. Fallback to 60."),
        1u);
    EXPECT_EQ(traffic(), (std::vector<std::string>{"R3 5240 x120", "R3 5840 x60"}));
    EXPECT_EQ(data.modules[1], matrix_values(1, 60));
    // Module 2 is disabled, and its zeros follow the fallback count of 60.
    EXPECT_EQ(data.modules[2], std::vector<uint16_t>(60));
    EXPECT_FALSE(ctx.slave_matrix_point_counts(kSlave));
}

TEST_F(TouchReadAll, MatrixShortCountReplyFallsBackForTheMissingModulesOnly) {
    use_vendor(TouchVendor::Matrix);
    // Modules 0 and 10 are enabled: the first has its count in the shortened reply, the second
    // does not.
    ctx.set_slave_matrix_enabled_mask(kSlave, 0x0401);
    hand.set_holding(kSlave, 5191, uint16_t{8});
    edit_holding_reads([](uint16_t address, Result<std::vector<uint16_t>> r) {
        if (address == 5191 && r) r->resize(3);
        return r;
    });
    auto data = *run(get_all_touch_data(ctx, kSlave));
    EXPECT_EQ(warnings("Failed to read Matrix touch module point counts: expected 11 values, got "
                       "3. Fallback to 60."),
              1u);
    // Module 0 keeps the count 8 that did arrive, while module 10 is read with the fallback of 60.
    EXPECT_EQ(traffic(), (std::vector<std::string>{"R3 5191 x11", "R3 5240 x8", "R3 5840 x60"}));
    EXPECT_EQ(data.modules[0], matrix_values(0, 8));
    EXPECT_FALSE(ctx.slave_matrix_point_counts(kSlave));
}

TEST_F(TouchReadAll, MatrixPointCountsBeyondTheSlotAreFailedModulesNeverReadsIntoTheNextSlot) {
    cache_matrix(0x07FF);
    std::array<uint16_t, 11> counts;
    counts.fill(16);
    counts[1] = 61;      // pair 0-1: module 0 read alone, module 1 refused
    counts[4] = 60;      // a full slot is fine: merged read of 120
    counts[10] = 65535;  // would overflow 16-bit arithmetic
    ctx.set_slave_matrix_point_counts(kSlave, counts);

    auto data = *run(get_all_touch_data(ctx, kSlave));
    // Module 1 is refused, so module 0 is read with 16 registers instead of 76, and module 10
    // causes no read. Pair 4-5 still takes 76, because module 5 begins at offset 60 however full
    // slot 4 is.
    EXPECT_EQ(traffic(), (std::vector<std::string>{"R3 5240 x16", "R3 5360 x76", "R3 5480 x76",
                                                   "R3 5600 x76", "R3 5720 x76"}));
    EXPECT_EQ(data.modules[0], matrix_values(0, 16));
    // Refused modules return 60 zeros, the size of a slot, and not as many as the impossible count
    // asks for; with 65535 that matters for module 10.
    EXPECT_EQ(data.modules[1], std::vector<uint16_t>(60));
    EXPECT_EQ(data.modules[10], std::vector<uint16_t>(60));
    EXPECT_EQ(data.modules[4], matrix_values(4, 60));
    EXPECT_EQ(data.modules[5], matrix_values(5, 16));
    EXPECT_EQ(warnings("Failed to read Matrix touch data for module 1: point count 61 of module 1 "
                       "exceeds its 60-register slot"),
              1u);
    EXPECT_EQ(warnings("Failed to read Matrix touch data for module 10: point count 65535 of "
                       "module 10 exceeds its 60-register slot"),
              1u);

    counts[3] = 61;  // partner of a full slot; the merged read would be 121 registers
    ctx.set_slave_matrix_point_counts(kSlave, counts);
    data = *run(get_all_touch_data(ctx, kSlave));
    // The first request is module 0 alone, so index 1 is pair 2-3, now reduced to module 2.
    EXPECT_EQ(traffic()[1], "R3 5360 x16");
    EXPECT_EQ(data.modules[2], matrix_values(2, 16));
    EXPECT_EQ(data.modules[3], std::vector<uint16_t>(60));
}

TEST_F(TouchReadAll, MatrixModulesWithoutPointsAreEmptyAndNeverRead) {
    cache_matrix(0x07FF);
    std::array<uint16_t, 11> counts;
    counts.fill(16);
    counts[0] = 0;  // pair 0-1: module 1 read alone
    counts[2] = 0;  // pair 2-3: both empty, nothing read
    counts[3] = 0;
    counts[5] = 0;   // pair 4-5: module 4 read alone
    counts[10] = 0;  // module 10: nothing read
    ctx.set_slave_matrix_point_counts(kSlave, counts);

    auto data = *run(get_all_touch_data(ctx, kSlave));
    // 5300 is module 1 at 5240 + 60 and 5480 is module 4; both are single reads because their
    // partners have no points.
    EXPECT_EQ(traffic(), (std::vector<std::string>{"R3 5300 x16", "R3 5480 x16", "R3 5600 x76",
                                                   "R3 5720 x76"}));
    // Empty, not zero-filled: zeros stand for data that should exist, and these modules have none.
    for (uint8_t m : {0, 2, 3, 5, 10}) EXPECT_TRUE(data.modules[m].empty()) << int(m);
    EXPECT_EQ(data.modules[1], matrix_values(1, 16));
    EXPECT_EQ(data.modules[4], matrix_values(4, 16));
    // A count of zero is a normal state, so it must not be logged as a failure.
    for (const auto& r : logs.records()) EXPECT_NE(r.level, log::Level::Warn) << r.message;
}

TEST_F(TouchReadAll, MatrixFailedOrShortReadsBecomeZerosOfTheModuleCounts) {
    cache_matrix(0x07FF);
    // The first host call is the merged read of pair 0-1. Both of its modules lose their data,
    // while the later pairs are still read.
    front.fail_next("no reply");
    auto data = *run(get_all_touch_data(ctx, kSlave));
    EXPECT_EQ(warnings("Failed to read Matrix touch merged data for pair 0-1: no reply"), 1u);
    EXPECT_EQ(data.modules[0], std::vector<uint16_t>(16));
    EXPECT_EQ(data.modules[1], std::vector<uint16_t>(16));
    EXPECT_EQ(data.modules[2], matrix_values(2, 16));

    edit_holding_reads([](uint16_t address, Result<std::vector<uint16_t>> r) {
        // One value short of the 76 needed. All 16 points of module 4 are present, yet the
        // incomplete frame is dropped as a whole and both modules become zeros.
        if (address == 5480 && r) r->resize(75);
        return r;
    });
    data = *run(get_all_touch_data(ctx, kSlave));
    EXPECT_EQ(warnings("Matrix touch merged read got incomplete frame for pair 4-5"), 1u);
    EXPECT_EQ(data.modules[4], std::vector<uint16_t>(16));
    EXPECT_EQ(data.modules[5], std::vector<uint16_t>(16));
    EXPECT_EQ(data.modules[6], matrix_values(6, 16));

    traffic();
    edit_holding_reads([](uint16_t address, Result<std::vector<uint16_t>> r) {
        // Module 10 is a single read, so its failure is reported for the module and not for a
        // pair.
        return address == 5840 ? Result<std::vector<uint16_t>>(fail("gone")) : r;
    });
    data = *run(get_all_touch_data(ctx, kSlave));
    EXPECT_EQ(warnings("Failed to read Matrix touch data for module 10: gone"), 1u);
    EXPECT_EQ(data.modules[10], std::vector<uint16_t>(16));
}

TEST_F(TouchReadAll, PressureTactileArraysReplaceAFailedModuleWithZeros) {
    use_vendor(TouchVendor::Pressure);
    // Mode 0 selects the tactile arrays, and having it cached avoids a read of register 4023.
    ctx.set_slave_touch_data_mode(kSlave, 0);
    set_host_modbus_read_input([read = front.read_input_fn()](uint8_t s, uint16_t a, uint16_t n) {
        // 4400 is where the data of module 4 starts; the other modules pass through to the hand.
        return a == 4400 ? Result<std::vector<uint16_t>>(fail("module 4 silent")) : read(s, a, n);
    });
    auto data = *run(get_all_touch_data(ctx, kSlave));
    EXPECT_EQ(warnings("Failed to read touch module data for module 4 (IndexPad): module 4 silent. "
                       "Disguised as zero pressure data."),
              1u);
    // In tactile mode the summary is not read and stays at 42 zeros.
    EXPECT_EQ(data.summary, std::vector<uint16_t>(42, 0));
    ASSERT_EQ(data.modules.size(), 11u);
    EXPECT_EQ(data.modules[4], std::vector<uint16_t>(52));
    for (uint8_t m : {0, 3, 5, 10}) EXPECT_EQ(data.modules[m], pressure_values(m)) << int(m);
}

TEST_F(TouchReadAll, PressureModeIsReadOnceAndAnUnreadableModeServesTheSummary) {
    use_vendor(TouchVendor::Unknown);
    edit_holding_reads([](uint16_t address, Result<std::vector<uint16_t>> r) {
        // The read succeeds but carries no value, so an empty reply has to be handled like an
        // unreadable mode.
        return address == 4023 ? Result<std::vector<uint16_t>>(std::vector<uint16_t>{}) : r;
    });
    auto data = *run(get_all_touch_data(ctx, kSlave));
    EXPECT_EQ(data.summary[0], sim::summary_value(0));
    EXPECT_EQ(data.summary[41], sim::summary_value(41));
    for (uint8_t m = 0; m < 11; ++m) {
        // When the summary is served, the modules are zeros of their table lengths and are not
        // read.
        EXPECT_EQ(data.modules[m], std::vector<uint16_t>(kPressureArrayLengths[m]));
    }
    EXPECT_EQ(ctx.slave_touch_data_mode(kSlave), 2) << "the mode stays not read";
    EXPECT_EQ(traffic(), (std::vector<std::string>{"R3 4023 x1", "R4 4100 x42"}));

    set_host_modbus_read_holding(front.read_holding_fn());
    data = *run(get_all_touch_data(ctx, kSlave));  // register 4023 holds 0: tactile arrays
    EXPECT_EQ(ctx.slave_touch_data_mode(kSlave), 0);
    EXPECT_EQ(data.modules[2], pressure_values(2));
    // One mode read and eleven module reads; the next call saves the mode read and sends eleven.
    EXPECT_EQ(traffic().size(), 12u);
    ASSERT_TRUE(run(get_all_touch_data(ctx, kSlave)));
    EXPECT_EQ(traffic().size(), 11u) << "the cached mode is not read again";
}

TEST_F(TouchReadAll, PressureForceSummaryFailsTheCallWhenTheSummaryCannotBeRead) {
    use_vendor(TouchVendor::Pressure);
    // Mode 1 makes the summary the actual result, so a failed read is returned to the caller,
    // unlike a failed module in tactile mode, which is replaced with zeros.
    ctx.set_slave_touch_data_mode(kSlave, 1);
    front.fail_next("summary lost");
    auto r = run(get_all_touch_data(ctx, kSlave));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "summary lost");
}

}  // namespace
}  // namespace talu7
