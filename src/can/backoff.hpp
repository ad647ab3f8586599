// The pause between two empty receive attempts, shared by both CAN FD
// adapters: short at first, so a reply just behind the request costs little,
// longer once the hand is clearly slow.
#pragma once

#include <chrono>

namespace talu7::can {

// The sleep after empty attempt `attempt` (counted from 0).
inline std::chrono::milliseconds receive_backoff(int attempt) {
    if (attempt < 5) return std::chrono::milliseconds{1};
    if (attempt < 10) return std::chrono::milliseconds{2};
    return std::chrono::milliseconds{3};
}

}  // namespace talu7::can
