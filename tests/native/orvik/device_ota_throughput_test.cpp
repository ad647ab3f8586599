// Throughput of a firmware update: a 1 MiB image to an exact simulated hand
// over Modbus RTU on a pseudo-terminal (5 Mbit/s asked; a pseudo-terminal
// ignores the rate, so this measures the exchanges, not the line), with the
// protocol's own timings and no faults. Prints the best of three runs. Not
// part of the default run:
//
//   build/release/talu7_tests --gtest_also_run_disabled_tests
//       --gtest_filter='*DfuThroughput*'
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <vector>

#include "orvik/device_ota.hpp"
#include "sim/dfu_model.hpp"
#include "sim/pty_server.hpp"
#include "sim/sim_hand.hpp"
#include "utils/runtime.hpp"

namespace talu7 {
namespace {

TEST(DfuThroughput, DISABLED_OneMebibyteOverModbusRtu) {
    constexpr size_t kSize = size_t{1} << 20;
    const auto path =
        std::filesystem::temp_directory_path() / fmt::format("t7-fw-throughput-{}.bin", ::getpid());
    std::vector<uint8_t> image(kSize);
    for (size_t i = 0; i < kSize; ++i) image[i] = static_cast<uint8_t>(i * 13 + 5);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(kSize));
    double best = 0;
    for (int run = 0; run < 3; ++run) {
        Runtime rt("dfu-throughput", 2);
        sim::SimHand hand({1});
        sim::DfuModel model(hand, 1);
        sim::PtyServer pty(hand);
        auto ctx = DeviceContext::open(rt.executor(), pty.path(), 5'000'000, 1);
        ASSERT_TRUE(ctx) << ctx.error().message();
        const auto start = std::chrono::steady_clock::now();
        auto r = block_on(
            rt, start_dfu_talu7(*ctx, 1, path.string(), OtaTarget::MainFw, 0, nullptr, nullptr));
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(r) << r.error().message();
        const auto s = model.snapshot();
        EXPECT_EQ(s.image, image);
        const double kib_per_s = kSize / 1024.0 / took.count();
        std::cout << fmt::format(
            "dfu throughput run {}: 1 MiB in {:.2f} s, {:.1f} KiB/s, {} packets\n", run + 1,
            took.count(), kib_per_s, s.packet_attempts);
        best = std::max(best, kib_per_s);
        pty.stop();
    }
    std::cout << fmt::format("dfu throughput best: {:.1f} KiB/s\n", best);
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace talu7
