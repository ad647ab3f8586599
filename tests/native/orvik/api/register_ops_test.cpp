// What the register operation shapes own beyond each row's register and
// codec: the reply-size check before a converter sees a reply, the failure
// text that replaces every message of a read, and the pair read that ends at
// its first error. Replies are cut or failed through the host read callbacks.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "callback/callback_rs.hpp"
#include "device_fixture.hpp"
#include "orvik/api/talu7_motor_settings.hpp"

namespace talu7 {
namespace {

class RegisterShapes : public test::DeviceFixture {
  public:
    using DeviceFixture::ctx;
    using DeviceFixture::run;

    // Every read from now on yields at most `length` of the hand's values,
    // or, without a length, fails with "OSError: bus down".
    void reply_with(std::optional<size_t> length) {
        const auto cut = [this, length](HostReadFn read) {
            return [this, length, read](uint8_t s, uint16_t address,
                                        uint16_t count) -> Result<std::vector<uint16_t>> {
                ++reads;
                if (!length) return fail("OSError: bus down");
                auto values = read(s, address, count);
                if (values && values->size() > *length) values->resize(*length);
                return values;
            };
        };
        set_host_modbus_read_holding(cut(front.read_holding_fn()));
        set_host_modbus_read_input(cut(front.read_input_fn()));
    }
    int reads = 0;
};

template <class T>
std::string shown(const Result<T>& r) {
    if (!r) return "error: " + r.error().message();
    if constexpr (std::is_same_v<T, std::pair<std::vector<float>, std::vector<float>>>) {
        return fmt::format("{} {}", r->first, r->second);
    } else if constexpr (std::is_same_v<T, Talu7SystemStatus>) {
        return fmt::format("state {}", r->system_state);
    } else {
        return fmt::format("{}", *r);
    }
}

struct ReplyCase {
    const char* name;
    std::optional<size_t> length;
    std::function<std::string(RegisterShapes&)> read;
    std::string outcome;
    int reads;
};

#define T7_READ(op) [](RegisterShapes& f) { return shown(f.run(op(f.ctx, kSlave))); }

constexpr uint8_t kSlave = 1;

const ReplyCase kReplies[] = {
    {"a lone holding register without a value", 0, T7_READ(get_global_protect_current),
     "error: No values returned when reading register at address 200 from slave 1", 1},
    {"a lone holding register read with retry", 0, T7_READ(get_max_continuous_current),
     "error: No values returned when reading register at address 116 from slave 1", 1},
    {"a lone input register without a value", 0, T7_READ(get_system_current),
     "error: Reply too short: expected 1 values, got 0", 1},
    {"the online mask needs both words", 1, T7_READ(get_motor_online_status),
     "error: Reply too short: expected 2 values, got 1", 1},
    {"the status block's own text for a short reply", 4, T7_READ(get_system_status),
     "error: CommError: Failed to read system status", 1},
    {"the status block's own text for a link error", std::nullopt, T7_READ(get_system_status),
     "error: CommError: Failed to read system status", 1},
    {"a link error unchanged", std::nullopt, T7_READ(get_all_joint_protect_currents),
     "error: OSError: bus down", 1},
    {"a block takes any length", 3, T7_READ(get_all_joint_protect_currents), "[0, 0, 0]", 1},
    {"an empty block", 0, T7_READ(get_zero_position), "[]", 1},
    {"a pair of blocks, each as long as its reply", 2, T7_READ(get_all_joint_speed_limits),
     "[0, 0] [0, 0]", 2},
    {"a pair ends at its first error", std::nullopt, T7_READ(get_all_joint_speed_limits),
     "error: OSError: bus down", 1},
};

#undef T7_READ

TEST_F(RegisterShapes, RepliesAreCheckedBeforeConversionAndFailuresReadAsEachShapeSays) {
    for (const auto& c : kReplies) {
        SCOPED_TRACE(c.name);
        reply_with(c.length);
        reads = 0;
        EXPECT_EQ(c.read(*this), c.outcome);
        EXPECT_EQ(reads, c.reads);
    }
}

}  // namespace
}  // namespace talu7
