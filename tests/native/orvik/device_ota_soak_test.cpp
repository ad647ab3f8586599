// Soak of the firmware update on Modbus RTU: 20 updates of a 157-packet
// image, each to its own simulated hand, with 5 % of the packet replies and
// of the status reads lost or damaged at random (a packet's request lost on
// its way too: the hand never took it). Counts the packets a hand took twice
// and the wrong images reported as success (both must be 0), and the failures
// with and without the abort command. With the protocol's own timings it runs
// for about a minute, so it is not part of the default run:
//
//   T7_SOAK_SEED=N build/release/talu7_tests --gtest_also_run_disabled_tests
//       --gtest_filter='DfuSoak.*'
//
// The seed (a fixed default without T7_SOAK_SEED) is the first hand's; the
// others take the seeds after it.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>

#include "native/support/soak_seed.hpp"
#include "orvik/device_ota.hpp"
#include "sim/dfu_model.hpp"
#include "sim/pty_server.hpp"
#include "sim/sim_hand.hpp"
#include "utils/runtime.hpp"

namespace talu7 {
namespace {

constexpr int kUpdates = 20;
constexpr size_t kFileSize = 20000;  // 157 packets of 128 bytes, the last one padded
constexpr size_t kPacket = 128;
constexpr double kFaultRate = 0.05;
constexpr uint32_t kDefaultSeed = 37000;

std::vector<sim::Fault> reply_faults() {
    constexpr uint16_t kStatusBlock = 501;
    constexpr uint16_t kPacketRegister = 506;
    auto at = [](sim::FaultKind kind, uint16_t address) {
        sim::Fault f{kind};
        f.at_address = address;
        return f;
    };
    return {at(sim::FaultKind::NoReply, kPacketRegister),
            at(sim::FaultKind::BadCrc, kPacketRegister),
            at(sim::FaultKind::LostRequest, kPacketRegister),
            at(sim::FaultKind::NoReply, kStatusBlock), at(sim::FaultKind::BadCrc, kStatusBlock)};
}

// One hand with its own slave id, link and image (random bytes: every packet
// is unlike every other, so a packet taken twice is told by its content).
struct Update {
    Update(Runtime& rt, uint8_t slave, uint32_t seed)
        : slave(slave), hand({slave}), model(hand, slave), pty(hand) {
        std::mt19937 random(seed);
        image.resize(kFileSize);
        for (auto& b : image) b = static_cast<uint8_t>(random());
        path = std::filesystem::temp_directory_path() /
               fmt::format("t7-fw-soak-{}-{}.bin", ::getpid(), slave);
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()),
                   static_cast<std::streamsize>(image.size()));
        image.resize((kFileSize + kPacket - 1) / kPacket * kPacket, 0);
        auto opened = DeviceContext::open(rt.executor(), pty.path(), 5'000'000, slave);
        EXPECT_TRUE(opened) << (opened ? "" : opened.error().message());
        if (opened) ctx.emplace(std::move(*opened));
        hand.set_random_faults(kFaultRate, reply_faults(), seed);
    }
    ~Update() {
        pty.stop();
        std::error_code ec;
        std::filesystem::remove(path, ec);
    }

    asio::awaitable<void> run() {
        outcome = co_await start_dfu_talu7(*ctx, slave, path.string(), OtaTarget::MainFw, 0,
                                           nullptr, nullptr);
    }

    // Packets the hand took more than once.
    int taken_twice(const sim::DfuModel::Snapshot& s) const {
        std::map<size_t, int> times;
        for (size_t at = 0; at + kPacket <= s.image.size(); at += kPacket) {
            for (size_t k = 0; k < image.size(); k += kPacket) {
                if (std::equal(image.begin() + k, image.begin() + k + kPacket,
                               s.image.begin() + at)) {
                    ++times[k];
                    break;
                }
            }
        }
        int twice = 0;
        for (const auto& [k, n] : times) twice += n - 1;
        return twice;
    }

    uint8_t slave;
    sim::SimHand hand;
    sim::DfuModel model;
    sim::PtyServer pty;
    std::optional<DeviceContext> ctx;
    std::vector<uint8_t> image;  // padded
    std::filesystem::path path;
    Result<void> outcome = fail("not run");
};

TEST(DfuSoak, DISABLED_NoPacketIsTakenTwiceAndNoWrongImagePassesAtFivePercentFaults) {
    Runtime rt("dfu-soak", 4);
    const uint32_t seed = soak_seed(kDefaultSeed);
    std::vector<std::unique_ptr<Update>> updates;
    for (int i = 0; i < kUpdates; ++i) {
        updates.push_back(std::make_unique<Update>(rt, static_cast<uint8_t>(i + 1), seed + i));
    }
    const auto start = std::chrono::steady_clock::now();
    std::vector<JoinHandle<void>> tasks;
    for (auto& u : updates) tasks.push_back(spawn_on(rt, u->run()));
    for (auto& t : tasks) t.wait();
    const auto elapsed = std::chrono::steady_clock::now() - start;

    int succeeded = 0, aborted = 0, failed_without_abort = 0, twice = 0, wrong_success = 0;
    int packet_faults = 0, status_faults = 0;
    for (const auto& u : updates) {
        const auto s = u->model.snapshot();
        twice += u->taken_twice(s);
        for (const auto& r : u->hand.requests()) {
            if (!r.fault) continue;
            (r.address == 506 ? packet_faults : status_faults) += 1;
        }
        if (u->outcome) {
            ++succeeded;
            if (s.image != u->image) ++wrong_success;
            continue;
        }
        (s.abort_commands > 0 ? aborted : failed_without_abort) += 1;
        std::cout << fmt::format("soak: slave {} failed ({}abort written): {}\n", u->slave,
                                 s.abort_commands > 0 ? "" : "no ", u->outcome.error().message());
    }
    std::cout << fmt::format(
        "soak (seed {}): {} updates of {} packets in {} s, {} packet and {} status replies "
        "faulted; {} succeeded, {} failed with the abort written, {} failed without; "
        "{} packets taken twice, {} wrong images reported as success\n",
        seed, kUpdates, updates.front()->image.size() / kPacket,
        std::chrono::duration_cast<std::chrono::seconds>(elapsed).count(), packet_faults,
        status_faults, succeeded, aborted, failed_without_abort, twice, wrong_success);
    EXPECT_EQ(twice, 0);
    EXPECT_EQ(wrong_success, 0);
    EXPECT_EQ(failed_without_abort, 0);
    EXPECT_GT(packet_faults, 0);
    updates.clear();
    rt.shutdown();
}

}  // namespace
}  // namespace talu7
