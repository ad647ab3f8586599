// Wall-clock costs measured on a loaded machine.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

namespace talu7::testing {

// The quickest of up to three runs of `once`, each but the first after
// `settle` (time for what the run before left pending to end), stopping at
// the first run under `ceiling`: a pause of a loaded machine rarely hits
// three runs, a wait too many hits every one.
inline std::chrono::milliseconds quickest_of_three(
    std::chrono::milliseconds ceiling, std::chrono::milliseconds settle,
    const std::function<std::chrono::milliseconds()>& once) {
    auto best = std::chrono::milliseconds::max();
    for (int i = 0; i < 3 && best >= ceiling; ++i) {
        if (i > 0) std::this_thread::sleep_for(settle);
        best = std::min(best, once());
    }
    return best;
}

}  // namespace talu7::testing
