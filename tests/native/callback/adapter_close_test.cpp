/*
 * Checks that closing an adapter calls its currently installed hook, that the two adapters' hooks
 * are independent, and that a hook can be removed.
 */
#include "callback/adapter_close.hpp"

#include <gtest/gtest.h>

#include "orvik/dfu_flags.hpp"

namespace talu7 {
namespace {

TEST(AdapterClose, ClosingRunsTheInstalledHookEachTimeAndNothingWithoutOne) {
    close_usb_canfd_adapter();  // no driver: nothing to close
    close_zqwl_adapter();
    int usb = 0;
    int zqwl = 0;
    set_usb_canfd_close_hook([&] { ++usb; });
    set_zqwl_close_hook([&] { ++zqwl; });
    close_usb_canfd_adapter();
    close_usb_canfd_adapter();
    close_zqwl_adapter();
    EXPECT_EQ(usb, 2);
    EXPECT_EQ(zqwl, 1);
    // Empty hooks clear the slots before the test returns; the old ones hold references to its
    // local counters.
    set_usb_canfd_close_hook({});
    set_zqwl_close_hook({});
    close_usb_canfd_adapter();
    close_zqwl_adapter();
    EXPECT_EQ(usb, 2);
    EXPECT_EQ(zqwl, 1);
}

TEST(AdapterClose, AHookMayReplaceItselfWhileRunning) {
    int runs = 0;
    set_usb_canfd_close_hook([&] {
        ++runs;
        set_usb_canfd_close_hook({});  // the slot's lock is not held during the call
    });
    // The first close runs the hook, which empties the slot, so the second finds nothing.
    close_usb_canfd_adapter();
    close_usb_canfd_adapter();
    EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace talu7
