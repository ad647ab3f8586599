// Who a hand is: serial number, versions, handedness and touch vendor, and
// the hardware type derived from them, kept in the context's per-slave cache.
// The caller holds the device context lock for the whole operation.
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "orvik/structs.hpp"
#include "proto/orvik/enums.hpp"
#include "utils/error.hpp"

namespace talu7 {

class DeviceContext;

// Reads everything in turn; a failed read falls back to a default (empty
// text, the cached type and vendor, left hand). Derives the hardware type
// from the serial number, lowers a touch type to its plain edition when no
// touch vendor is known, stores both in the cache and refreshes the joint
// limit cache. Fails only for slave ids above 247, which have no cache.
asio::awaitable<Result<DeviceInfo>> get_device_info(DeviceContext& ctx, uint8_t slave_id);

asio::awaitable<Result<std::string>> get_device_sn(DeviceContext& ctx, uint8_t slave_id);
asio::awaitable<Result<std::string>> get_device_fw_version(DeviceContext& ctx, uint8_t slave_id);

// The SkuType number: 1 (MediumRight) when the hand says right, else 2 (MediumLeft).
asio::awaitable<Result<uint8_t>> get_hand_type(DeviceContext& ctx, uint8_t slave_id);

// The vendor register as the hand reports it (low 8 bits decide).
asio::awaitable<Result<TouchVendor>> read_touch_vendor(DeviceContext& ctx, uint8_t slave_id);

// The vendor the hand reports, else the cached one; with neither known the
// cached hardware type is lowered to its plain edition. Fails only for
// slave ids above 247.
asio::awaitable<Result<TouchVendor>> detect_touch_vendor(DeviceContext& ctx, uint8_t slave_id);

// The hand's configured slave id; nothing when the read fails or reports 0.
asio::awaitable<std::optional<uint16_t>> get_slave_id(DeviceContext& ctx, uint8_t slave_id);

}  // namespace talu7
