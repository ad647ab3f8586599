// The firmware update engine: sends a firmware image (main firmware, image
// resources or motor firmware) to one slave through holding registers 117 and
// 500..508, in fixed-size packets written to 506, keeping at most a window of
// bytes ahead of the offset the hand reports, then verifies the final offset
// and sends the finish command. Progress and state go to the slave's
// DfuControl observers.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "modbus/device_ctx.hpp"
#include "orvik/device.hpp"
#include "proto/orvik/enums.hpp"
#include "utils/error.hpp"

namespace talu7 {

inline constexpr const char* kDeviceOtaTarget = "dn_talu7_sdk::orvik::device_ota";

// How long the host waits, during the backpressure wait, for the hand's offset
// to move before it gives the update up (a hand that stopped answering would
// otherwise hold the device lock forever).
inline constexpr std::chrono::milliseconds kBackpressureStallLimit{10000};

// The largest firmware file an update takes: 64 MiB, far above any image of
// the hand (its firmware and resource images are of a few MiB), and an update
// that would already take many minutes on the fastest link. The file is read
// whole before anything is sent: a wrong path (a disk image, say) is refused
// before it fills the host's memory.
inline constexpr uint64_t kMaxFirmwareFileSize = uint64_t{64} << 20;

// Waits and deadlines of one update. The defaults are the hand's protocol
// timings; tests shrink them.
struct DfuTiming {
    std::chrono::milliseconds min_ready_deadline{
        15000};  // the ready wait lasts max(this, wait_secs)
    std::chrono::milliseconds ready_poll{10};
    std::chrono::milliseconds packet_write_deadline{1000};  // per attempt, Modbus RTU only
    std::chrono::milliseconds write_retry_pause{200};
    std::chrono::milliseconds status_check_interval{3000};
    std::chrono::milliseconds backpressure_poll{5};
    std::chrono::milliseconds backpressure_error_pause{10};
    std::chrono::milliseconds backpressure_stall_limit{kBackpressureStallLimit};
    // After a packet write failed, the hand's offset tells whether it took
    // the packet: at once when it shows it, or once it stood still for
    // confirm_quiet counted from the failed write's send, the same on every
    // link: a sector erase at a boundary takes up to 4 s on common
    // microcontrollers, and a bootloader may answer status reads from a copy
    // (the old offset, Write OK) meanwhile. Status Writing, a read answered
    // later than confirm_late_answer (a busy hand; it may carry another
    // read's answer) or another value start the quiet again from that
    // answer. Read every confirm_poll (a few reads per quiet: each read a
    // link loses costs up to its receive wait, 2.6 s through a ZQWL adapter);
    // the whole wait, its reads included, ends within confirm_limit. After a
    // packet was written again, the offset must stand at the count for a
    // quiet from that write's send before the next packet goes out.
    std::chrono::milliseconds confirm_poll{250};
    std::chrono::milliseconds confirm_quiet{5000};
    std::chrono::milliseconds confirm_late_answer{500};
    std::chrono::milliseconds confirm_limit{10000};
    // Before each packet the hand's offset is read; failed reads are tried
    // again for this long (a hand busy with a late reply fails a few in a row).
    std::chrono::milliseconds pin_retry_for{3000};
    // The final verification lasts verify_window, and verify_window from the
    // last read saying Writing, within verify_limit in all.
    std::chrono::milliseconds verify_window{3000};
    std::chrono::milliseconds verify_limit{10000};
    std::chrono::milliseconds verify_poll{50};
    std::chrono::milliseconds verify_error_pause{100};
};

// Updates `slave_id` with the file at `file_path`. The caller holds the device
// context lock for the whole call; the slave's update lock is held from the
// state check to the end. Every way out after the state became Starting other
// than success (errors and cancellation alike) leaves the state Aborted; a
// cancellation once the start command went out also sends the hand the abort
// command. The file must be a regular file of at most kMaxFirmwareFileSize
// bytes; it is read whole, piece by piece on the blocking threads, before the
// update starts, and a cancellation stops the reading at the next piece. No
// packet is written twice unless the hand's offset showed it was not taken,
// a status read showing more than was sent ends the update with the abort,
// and the update succeeds only when the hand's final offset is the padded
// image size exactly.
asio::awaitable<Result<void>> start_dfu_talu7(DeviceContext& ctx, uint8_t slave_id,
                                              std::string file_path, OtaTarget target,
                                              uint64_t wait_secs, DfuStateObserver on_state,
                                              DfuProgressObserver on_progress,
                                              DfuTiming timing = {});

// Called on the reading thread after each piece of a firmware file was read,
// with the bytes read so far (nullptr: none). Tests hold the reading there.
void set_firmware_read_hook(std::function<void(uint64_t)> hook);

// The hand's name for an update status value ("Idle", "Ready", ..., "Unknown").
const char* ota_status_name(uint16_t status);

}  // namespace talu7
