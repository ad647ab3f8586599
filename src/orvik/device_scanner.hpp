// Finding hands on a link. So far: the slave-id probe of an open CAN FD link.
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <optional>
#include <vector>

#include "modbus/device_ctx.hpp"

namespace talu7 {

inline constexpr const char* kDeviceScannerTarget = "dn_talu7_sdk::orvik::device_scanner";

// Probe ids when the caller names none, and the deadline per candidate.
inline constexpr uint8_t kDefaultProbeIds[] = {0x7E, 0x7F};
inline constexpr uint64_t kDefaultProbeTimeoutMs = 300;
// Longer deadlines are cut to one day, so deadline arithmetic cannot overflow.
inline constexpr uint64_t kMaxProbeTimeoutMs = 86'400'000;

// The first candidate whose slave-id register reads non-zero within the
// deadline (each candidate gets its own), or nothing. Goes over the context's
// own link.
asio::awaitable<std::optional<uint8_t>> probe_canfd_device_id(
    DeviceContext& ctx, std::optional<std::vector<uint8_t>> candidate_ids = std::nullopt,
    std::optional<uint64_t> timeout_ms = std::nullopt);

}  // namespace talu7
