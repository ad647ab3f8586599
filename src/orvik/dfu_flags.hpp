// What the CAN FD adapter drivers need of the firmware update: two process-wide
// flags that lengthen their receive waits while an update runs, and a seam
// through which the ZQWL driver registers its close function, so the update
// code never links an adapter driver.
#pragma once

#include <atomic>
#include <cstdint>

#include "callback/adapter_close.hpp"  // set_zqwl_close_hook, close_zqwl_adapter

namespace talu7 {

// 1 while an update is Starting, Started or in Transfer (written with release
// ordering by set_dfu_state; adapters read them with acquire ordering at the
// start of each receive). Both always change together.
inline std::atomic<uint8_t> ZQWL_EXTENDED_RX_WAIT{0};
inline std::atomic<uint8_t> DORNALO_EXTENDED_RX_WAIT{0};

}  // namespace talu7
