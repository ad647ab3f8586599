// The link a register operation goes over is chosen in one place: every
// context kind, with and without the host's functions, for reads and writes,
// and for firmware packets, which never go to the host's register functions.
#include "modbus/link.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "callback/callback_rs.hpp"
#include "sim/pty_server.hpp"
#include "utils/runtime.hpp"

namespace talu7 {
namespace {

// Checks which route link_for picks, or which error it gives, without sending any register
// operation. The fixture builds a fresh device context for each table row, and the test then sets
// the CAN and host functions that row calls for. Each row is asked about four function codes, two
// reads and two writes, against separate expectations. The transport functions are set through
// free functions rather than on the context, so they are cleared before each row and again when
// the fixture goes away.
enum class Kind { Empty, Rtu, RtuClosed, CanFd, CanFdWithoutCan };
enum class Host { None, All };

const char* kind_name(Kind k) {
    switch (k) {
        case Kind::Empty:
            return "a context of the host functions";
        case Kind::Rtu:
            return "an open RS-485 context";
        case Kind::RtuClosed:
            return "a closed RS-485 context";
        case Kind::CanFd:
            return "a CAN FD context with CAN functions";
        case Kind::CanFdWithoutCan:
            return "a CAN FD context without CAN functions";
    }
    return "?";
}

// What link_for gives: a route, or the start of its error.
struct Expect {
    std::optional<LinkRoute> route;
    const char* error = nullptr;
};
// With a route set, error stays null and is not read; an Expect without a route must carry a
// message.
constexpr Expect kRtu{LinkRoute::Rtu};
constexpr Expect kCan{LinkRoute::CanFd};
constexpr Expect kHost{LinkRoute::Host};
// The "slave[1] op" part is the text the test's label returns, so the two must change together.
constexpr Expect kClosed{std::nullopt, "slave[1] op failed: the device context's link is closed"};
constexpr Expect kNoLink{std::nullopt, "Modbus RTU context is not initialized"};

struct Case {
    Kind kind;
    Host host;
    HostFunctions functions;
    Expect read;   // function codes 3 and 4
    Expect write;  // function codes 6 and 16
};

class LinkFor : public ::testing::Test {
  protected:
    ~LinkFor() override {
        // The functions set by the last row would otherwise stay in place for whichever test runs
        // next.
        clear_all_transport_slots();
        rt.shutdown();
    }
    DeviceContext context(Kind kind) {
        if (kind == Kind::Rtu || kind == Kind::RtuClosed) {
            auto opened = DeviceContext::open(rt.executor(), pty.path(), 5'000'000, 1);
            // The ASSERT macros need a function returning void, so a failed open is thrown and
            // gtest reports it.
            if (!opened) throw std::runtime_error(opened.error().message());
            if (kind == Kind::RtuClosed) (void)block_on(rt, opened->close_modbus_context());
            return std::move(*opened);
        }
        if (kind == Kind::Empty) return DeviceContext::new_empty();
        // Both CAN FD kinds get the same context; only the CAN functions the test sets afterwards
        // tell them apart.
        return std::move(*DeviceContext::create(OrvikProtocolType::CanFd, 0));
    }

    Runtime rt{"link-test", 1};
    // The server is built on the hand, so the hand must be declared before it.
    sim::SimHand hand{{1}};
    sim::PtyServer pty{hand};
};

TEST_F(LinkFor, ChoosesEachOperationsRouteInTheOnePrecedence) {
    using enum Kind;
    using enum Host;
    using enum HostFunctions;
    // Host::None is paired only with Used, giving three rows per kind. For example,
    // {CanFdWithoutCan, All, Used} expects the closed-link error for codes 3 and 4 but the host
    // route for 6 and 16.
    const Case cases[] = {
        {Empty, None, Used, kNoLink, kNoLink},
        {Empty, All, Used, kHost, kHost},
        {Empty, All, Never, kNoLink, kNoLink},
        {Rtu, None, Used, kRtu, kRtu},
        {Rtu, All, Used, kHost, kHost},
        {Rtu, All, Never, kRtu, kRtu},
        {RtuClosed, None, Used, kClosed, kClosed},
        {RtuClosed, All, Used, kHost, kHost},
        {RtuClosed, All, Never, kClosed, kClosed},
        // On CAN FD reads never go to the host's functions; writes go first.
        {CanFd, None, Used, kCan, kCan},
        {CanFd, All, Used, kCan, kHost},
        {CanFd, All, Never, kCan, kCan},
        {CanFdWithoutCan, None, Used, kClosed, kClosed},
        {CanFdWithoutCan, All, Used, kClosed, kHost},
        {CanFdWithoutCan, All, Never, kClosed, kClosed},
    };
    const auto label = [] { return std::string("slave[1] op"); };
    for (const auto& c : cases) {
        // Without this, the CAN functions set for a CanFd row would still be there for the
        // CanFdWithoutCan rows, which expect a closed link.
        clear_all_transport_slots();
        DeviceContext ctx = context(c.kind);
        if (c.kind == Kind::CanFd) {
            set_host_can_tx([](uint8_t, uint32_t, std::span<const uint8_t>) { return ok(); });
            set_host_can_rx(
                [](uint8_t, uint32_t, uint32_t) -> Result<CanFrame> { return CanFrame{}; });
        }
        if (c.host == Host::All) {
            const auto read = [](uint8_t, uint16_t, uint16_t) -> Result<std::vector<uint16_t>> {
                return std::vector<uint16_t>{};
            };
            set_host_modbus_read_holding(read);
            set_host_modbus_read_input(read);
            set_host_modbus_write(
                [](uint8_t, uint16_t, std::span<const uint16_t>) -> Result<void> { return ok(); });
        }
        for (const uint8_t fc : {3, 4, 6, 16}) {
            const Expect& want = fc == 3 || fc == 4 ? c.read : c.write;
            const std::string what = std::string(kind_name(c.kind)) +
                                     (c.host == Host::All ? ", host functions set" : "") +
                                     (c.functions == Never ? ", a packet" : "") +
                                     ", function code " + std::to_string(fc);
            auto link = link_for(ctx, fc, c.functions, label);
            if (want.route) {
                ASSERT_TRUE(link) << what << ": " << link.error().message();
                EXPECT_EQ(link->route(), *want.route) << what;
                continue;
            }
            ASSERT_FALSE(link) << what;
            EXPECT_EQ(link.error().message(), want.error) << what;
            // This compares pointers, not text: it holds because closed rows copy kClosed and so
            // share its pointer. A row with its own copy of the message might not match.
            EXPECT_EQ(link.error().from_closed_link(), want.error == kClosed.error) << what;
        }
    }
}

}  // namespace
}  // namespace talu7
