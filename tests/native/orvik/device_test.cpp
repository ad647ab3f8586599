/*
 * Tests how DFU state changes reach the rest of the process, and the table that hands out one
 * device handle per slave id. Setting a new state on a DfuControl switches two global adapter
 * flags, calls the state observer and, on completion, calls the ZQWL close hook. The flags outlive
 * a test, so tests that change the state finish in Aborted, which puts them back to 0. The last
 * test holds a handle's update lock in a coroutine to show that an abort waits for it.
 */
#include "orvik/device.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "utils/runtime.hpp"

using namespace std::chrono_literals;

namespace talu7 {
namespace {

// Reads both flags and returns one value for them. A difference is reported as a failure without
// ending the test, and the ZQWL value is then returned.
uint8_t flags_value() {
    const uint8_t zqwl = ZQWL_EXTENDED_RX_WAIT.load(std::memory_order_acquire);
    const uint8_t dornalo = DORNALO_EXTENDED_RX_WAIT.load(std::memory_order_acquire);
    EXPECT_EQ(zqwl, dornalo) << "the two adapter flags always change together";
    return zqwl;
}

// Records the ZQWL close hook's calls for one test and removes it afterwards.
struct CloseHookProbe {
    std::atomic<int> closes{0};
    CloseHookProbe() {
        // The hook refers to this object, so it must be removed before the object goes; the
        // destructor does that.
        set_zqwl_close_hook([this] { ++closes; });
    }
    ~CloseHookProbe() { set_zqwl_close_hook(nullptr); }
};

TEST(DfuControl, StateChangesSwitchTheAdapterFlagsAndCompletedClosesTheZqwlAdapter) {
    CloseHookProbe probe;
    DfuControl control;
    std::vector<uint8_t> seen;
    set_dfu_state_callback(control, [&](uint8_t s) { seen.push_back(s); });

    // Each row gives the flags and the total number of closes after its state is set. Completed
    // and Aborted both lower the flags, but only Completed closes the adapter. Idle raises them
    // again.
    struct Step {
        DfuState state;
        uint8_t flags_after;
        int closes_after;
    };
    const Step steps[] = {
        {DfuState::Starting, 1, 0}, {DfuState::Started, 1, 0},  {DfuState::Transfer, 1, 0},
        {DfuState::Aborted, 0, 0},  {DfuState::Starting, 1, 0}, {DfuState::Completed, 0, 1},
        {DfuState::Idle, 1, 1},
    };
    for (const Step& step : steps) {
        set_dfu_state(control, static_cast<uint8_t>(step.state));
        EXPECT_EQ(control.state, static_cast<uint8_t>(step.state));
        EXPECT_EQ(flags_value(), step.flags_after) << dfu_state_name(control.state);
        EXPECT_EQ(probe.closes.load(), step.closes_after) << dfu_state_name(control.state);
    }
    // The observer gets each code in step order; Aborted is 5 and Completed is 4.
    EXPECT_EQ(seen, (std::vector<uint8_t>{1, 2, 3, 5, 1, 4, 0}));
    // The last step, Idle, left the flags at 1.
    set_dfu_state(control, static_cast<uint8_t>(DfuState::Aborted));
}

TEST(DfuControl, SettingTheCurrentStateAgainChangesNothingAndCallsNoObserver) {
    DfuControl control;
    int calls = 0;
    set_dfu_state_callback(control, [&](uint8_t) { ++calls; });
    set_dfu_state(control, static_cast<uint8_t>(DfuState::Transfer));
    // Transfer has just raised both flags. Clearing them by hand makes a second raise visible,
    // which would otherwise look the same as no change.
    ZQWL_EXTENDED_RX_WAIT.store(0);
    DORNALO_EXTENDED_RX_WAIT.store(0);

    set_dfu_state(control, static_cast<uint8_t>(DfuState::Transfer));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(flags_value(), 0) << "a repeated state leaves the flags alone";
    set_dfu_state(control, static_cast<uint8_t>(DfuState::Aborted));
}

TEST(DfuControl, InstallingAnObserverReleasesThePreviousOne) {
    DfuControl control;
    auto token = std::make_shared<int>(0);
    set_dfu_state_callback(control, [token](uint8_t) {});
    set_dfu_progress_callback(control, [token](float) {});
    // The test's own pointer and one copy inside each of the two callbacks.
    EXPECT_EQ(token.use_count(), 3);

    std::vector<uint8_t> states;
    std::vector<float> progress;
    set_dfu_state_callback(control, [&](uint8_t s) { states.push_back(s); });
    set_dfu_progress_callback(control, [&](float p) { progress.push_back(p); });
    // Replacing the callbacks destroyed both copies.
    EXPECT_EQ(token.use_count(), 1);

    set_dfu_state(control, static_cast<uint8_t>(DfuState::Starting));
    report_dfu_progress(control, 0.5f);
    EXPECT_EQ(states, std::vector<uint8_t>{1});
    EXPECT_EQ(progress, std::vector<float>{0.5f});

    // A null callback removes the observer; later changes and reports go through without one.
    set_dfu_state_callback(control, nullptr);
    set_dfu_progress_callback(control, nullptr);
    set_dfu_state(control, static_cast<uint8_t>(DfuState::Aborted));
    report_dfu_progress(control, 1.0f);
    EXPECT_EQ(states.size(), 1u);
    EXPECT_EQ(progress.size(), 1u);
}

TEST(DfuControl, StateNamesAndBusyStates) {
    EXPECT_STREQ(dfu_state_name(1), "Starting");
    EXPECT_STREQ(dfu_state_name(3), "Transfer");
    EXPECT_STREQ(dfu_state_name(9), "Unknown");
    // Busy means 1 to 3, Starting to Transfer. The loop runs to 7 to include codes beyond the last
    // state.
    for (uint8_t s = 0; s < 8; ++s) EXPECT_EQ(dfu_state_is_busy(s), s >= 1 && s <= 3) << int(s);
}

TEST(DeviceTable, HandsOutOneHandlePerSlaveIdForTheWholeProcess) {
    Runtime rt("test-rt", 2);
    auto first = block_on(rt, lock_global_device(200));
    auto again = block_on(rt, lock_global_device(200));
    auto other = block_on(rt, lock_global_device(201));
    // The highest id a uint8_t can hold has an entry too.
    auto top = block_on(rt, lock_global_device(255));
    EXPECT_EQ(first, again);
    EXPECT_EQ(first->control, again->control);
    EXPECT_NE(first, other);
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->control->state, static_cast<uint8_t>(DfuState::Idle));
}

// Stands in for a running update: takes the handle's update lock, reports that through held and
// keeps it until release is set. The guard lives in the coroutine, so the lock is freed when the
// coroutine ends. Waiting on a timer gives the runtime's thread back between checks.
asio::awaitable<void> hold_update_lock(std::shared_ptr<DeviceHandle> handle,
                                       std::shared_ptr<std::atomic<bool>> held,
                                       std::shared_ptr<std::atomic<bool>> release) {
    auto guard = co_await handle->update_lock.lock();
    held->store(true);
    while (!release->load()) {
        asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
        co_await t.async_wait(asio::use_awaitable);
    }
}

TEST(DeviceTable, AbortWaitsForTheRunningUpdateThenReportsAbortedToTheLastObserver) {
    Runtime rt("test-rt", 2);
    // Handles last for the whole process, so this test uses an id that the test above does not
    // touch.
    const uint8_t slave = 202;
    auto handle = block_on(rt, lock_global_device(slave));
    std::vector<uint8_t> seen;
    {
        // The control's mutex is held while observer and state are set, and is free again before
        // the abort starts.
        std::lock_guard lock(handle->control->mutex);
        set_dfu_state_callback(*handle->control, [&](uint8_t s) { seen.push_back(s); });
        set_dfu_state(*handle->control, static_cast<uint8_t>(DfuState::Transfer));
    }
    auto held = std::make_shared<std::atomic<bool>>(false);
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto update = spawn_on(rt, hold_update_lock(handle, held, release));
    // Waits up to about two seconds for the lock to be taken. Without this the abort could get the
    // lock first and finish at once.
    for (int i = 0; i < 2000 && !held->load(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(held->load());

    auto abort = spawn_on(rt, abort_dfu(slave));
    // Gives the abort time to run up to the lock.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(abort.is_finished()) << "abort must wait for the update lock";
    EXPECT_EQ(handle->control->state, static_cast<uint8_t>(DfuState::Transfer));

    release->store(true);
    update.wait();
    abort.wait();
    EXPECT_EQ(handle->control->state, static_cast<uint8_t>(DfuState::Aborted));
    // Transfer was set by the test and Aborted by abort_dfu, through the same observer.
    EXPECT_EQ(seen, (std::vector<uint8_t>{3, 5}));
    EXPECT_EQ(flags_value(), 0);
}

}  // namespace
}  // namespace talu7
