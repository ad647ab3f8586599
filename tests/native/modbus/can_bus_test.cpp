#include "modbus/can_bus.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "can/dornalo.hpp"

namespace talu7 {
namespace {

using namespace std::chrono_literals;

// A bus whose attempts each wait `timeout` on the bus.
class TimedBus final : public CanBus {
  public:
    explicit TimedBus(std::chrono::milliseconds timeout) : timeout_(timeout) {}
    Result<std::optional<CanFrame>> attempt(uint8_t, uint32_t) override {
        return std::optional<CanFrame>{};
    }
    std::chrono::milliseconds read_timeout() const override { return timeout_; }

  private:
    std::chrono::milliseconds timeout_;
};

// Frames that are no reply are passed over as long as a reply may still come
// (300 ms), or as long as the receive's attempts take when each waits out the
// bus's read timeout and the longest pause (3 ms) after it, whichever is longer.
TEST(CanBusPatience, IsTheReplyWindowOrWhatTheAttemptsTakeIfLonger) {
    const auto host = bus_of_receive_function(
        [](uint8_t, uint32_t, uint32_t) -> Result<CanFrame> { return CanFrame{}; });
    const auto usb = dornalo::channel_bus(0);
    const TimedBus slow(50ms);
    struct Case {
        const char* what;
        const CanBus& bus;
        int attempts;
        std::chrono::milliseconds patience;
    };
    const Case cases[] = {
        {"a host receive function", *host, 1, 300ms},
        {"the USB adapter", *usb, 8, 300ms},
        {"the USB adapter during a firmware update", *usb, 200, 2600ms},
        {"a bus of 50 ms reads", slow, 8, 424ms},
        {"a bus of 50 ms reads, one attempt", slow, 1, 300ms},
    };
    for (const auto& c : cases) EXPECT_EQ(c.bus.patience(c.attempts), c.patience) << c.what;
}

}  // namespace
}  // namespace talu7
