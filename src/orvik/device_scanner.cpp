#include "orvik/device_scanner.hpp"

#include <algorithm>
#include <chrono>

#include "orvik/api/device_info.hpp"
#include "utils/runtime.hpp"

namespace talu7 {

asio::awaitable<std::optional<uint8_t>> probe_canfd_device_id(
    DeviceContext& ctx, std::optional<std::vector<uint8_t>> candidate_ids,
    std::optional<uint64_t> timeout_ms) {
    const std::vector<uint8_t> candidates =
        candidate_ids
            ? std::move(*candidate_ids)
            : std::vector<uint8_t>(std::begin(kDefaultProbeIds), std::end(kDefaultProbeIds));
    const auto deadline = std::chrono::milliseconds(
        std::min(timeout_ms.value_or(kDefaultProbeTimeoutMs), kMaxProbeTimeoutMs));
    for (const uint8_t candidate : candidates) {
        // No reply, a failed read, 0 or the deadline: the next candidate.
        auto answer = co_await with_timeout(deadline, get_slave_id(ctx, candidate));
        if (answer && *answer) co_return candidate;
    }
    co_return std::nullopt;
}

}  // namespace talu7
