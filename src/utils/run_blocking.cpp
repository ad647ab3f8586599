#include "utils/run_blocking.hpp"

#include <algorithm>
#include <thread>

namespace talu7 {

// Deliberately leaked, like the other process-wide runtimes: a blocking call
// may still be running while static destructors run at exit.
Runtime& blocking_runtime() {
    static const detail::BuiltOnce built = detail::build_once([] {
        return new Runtime("blocking-worker", std::max(4u, std::thread::hardware_concurrency()));
    });
    return built.get();
}

}  // namespace talu7
