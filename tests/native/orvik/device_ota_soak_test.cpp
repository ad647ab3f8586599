// Soak of the firmware update: 20 updates per route and hand model, each to
// its own simulated hand, with 5 % of the packet replies and of the status
// reads lost, damaged or late at random (a packet's request lost on its way
// too: the hand never took it). On Modbus RTU the 20 run at once, each on its
// own line (157 packets of 128 bytes); through the ZQWL adapter, of which the
// process has one, one after the other (66 packets of 46 bytes). The hands:
// exact; slow to show a packet whose reply was lost, damaged or late (1.05 to
// 3 s, a flash erase); the same saying Writing meanwhile; holding the last
// packet in a one-packet write buffer; losing a packet it acknowledged (a
// flash write rolled back, the offset a packet lower); answering status
// reads from a copy (old offset, Write OK) through a 4.5 s erase after such
// a packet; each with and without its own check against a packet past the
// announced size. Counts the updates that
// completed whole, failed with and without the abort command, the packets a
// hand took twice and the wrong images reported as success (must be 0; and 0
// packets twice on the hands truthful within 4 s). With the protocol's own
// timings each cell runs for minutes, so they are not part of the default
// run:
//
//   T7_SOAK_SEED=N build/release/talu7_tests --gtest_also_run_disabled_tests
//       --gtest_filter='*DfuSoak*'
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
#include <thread>
#include <tuple>

#include "can/zqwl.hpp"
#include "native/support/soak_seed.hpp"
#include "orvik/device_ota.hpp"
#include "sim/dfu_model.hpp"
#include "sim/pty_server.hpp"
#include "sim/sim_hand.hpp"
#include "sim/zqwl_sim.hpp"
#include "utils/runtime.hpp"

using namespace std::chrono_literals;

namespace talu7 {
namespace {

constexpr int kUpdates = 20;
constexpr double kFaultRate = 0.05;
constexpr uint32_t kDefaultSeed = 37000;

enum class Route { ModbusRtu, Zqwl };
enum class Hand { Exact, Slow, Writing, OnePacketBuffer, SilentDrop, StatusCopy };

size_t packet_size(Route route) {
    return route == Route::ModbusRtu ? 128 : 46;
}
size_t file_size(Route route) {
    return route == Route::ModbusRtu ? 20000 : 3000;
}

// Late: past what the link waits for a reply (a packet's 1 s and a read's
// 100 ms on Modbus RTU, where it comes as the answer to a later request; the
// adapter's 2.6 s on ZQWL) and, on ZQWL, also within it (answered late).
std::vector<sim::Fault> reply_faults(Route route) {
    constexpr uint16_t kStatusBlock = 501;
    constexpr uint16_t kPacketRegister = 506;
    auto at = [](sim::FaultKind kind, uint16_t address, std::chrono::milliseconds delay = 0ms) {
        sim::Fault f{kind};
        f.at_address = address;
        f.delay = delay;
        return f;
    };
    std::vector<sim::Fault> faults;
    for (uint16_t address : {kPacketRegister, kStatusBlock}) {
        faults.push_back(at(sim::FaultKind::NoReply, address));
        faults.push_back(at(sim::FaultKind::BadCrc, address));
        if (route == Route::ModbusRtu) {
            faults.push_back(at(sim::FaultKind::LateReply, address, 1500ms));
        } else {
            faults.push_back(at(sim::FaultKind::LateReply, address, 1500ms));
            faults.push_back(at(sim::FaultKind::LateReply, address, 3200ms));
        }
    }
    faults.push_back(at(sim::FaultKind::LostRequest, kPacketRegister));
    return faults;
}

sim::DfuKnobs hand_knobs(Hand hand, bool overflow_check, uint32_t seed) {
    sim::DfuKnobs knobs;
    knobs.overflow_check = overflow_check;
    if (hand == Hand::Slow || hand == Hand::Writing) {
        constexpr std::chrono::milliseconds kShows[] = {1050ms, 1500ms, 2000ms, 3000ms};
        knobs.slow_show = kShows[seed % 4];
        knobs.writing_while_hidden = hand == Hand::Writing;
    }
    knobs.hold_last_packet = hand == Hand::OnePacketBuffer;
    if (hand == Hand::SilentDrop) {
        // One packet acknowledged and lost at once, somewhere in the image.
        knobs.drop_packet = static_cast<int>(2 + seed % 40);
    }
    if (hand == Hand::StatusCopy) {
        // Status read from a copy (old offset, Write OK) through a 4.5 s erase.
        knobs.slow_show = 4500ms;
    }
    return knobs;
}

// One hand with its own slave id, link and image (random bytes: every packet
// is unlike every other, so a packet taken twice is told by its content).
struct Update {
    Update(Runtime& rt, Route route, uint8_t slave, uint32_t seed, sim::DfuKnobs knobs)
        : route(route), slave(slave), hand({slave}), model(hand, slave, knobs) {
        std::mt19937 random(seed);
        const size_t packet = packet_size(route);
        image.resize(file_size(route));
        for (auto& b : image) b = static_cast<uint8_t>(random());
        path = std::filesystem::temp_directory_path() /
               fmt::format("t7-fw-soak-{}-{}.bin", ::getpid(), slave);
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()),
                   static_cast<std::streamsize>(image.size()));
        image.resize((image.size() + packet - 1) / packet * packet, 0);
        if (route == Route::ModbusRtu) {
            pty = std::make_unique<sim::PtyServer>(hand);
            auto opened = DeviceContext::open(rt.executor(), pty->path(), 5'000'000, slave);
            EXPECT_TRUE(opened) << (opened ? "" : opened.error().message());
            if (opened) ctx.emplace(std::move(*opened));
        } else {
            zqwl_sim = std::make_unique<sim::ZqwlSim>(hand);
            EXPECT_TRUE(zqwl::init_canfd(zqwl_sim->path(), 1'000'000, 5'000'000));
            ctx.emplace(*DeviceContext::create(OrvikProtocolType::CanFd, 0));
        }
        hand.set_random_faults(kFaultRate, reply_faults(route), seed);
    }
    ~Update() {
        if (pty) pty->stop();
        if (zqwl_sim) zqwl::close();
        std::error_code ec;
        std::filesystem::remove(path, ec);
    }

    asio::awaitable<void> run() {
        outcome = co_await start_dfu_talu7(*ctx, slave, path.string(), OtaTarget::MainFw, 0,
                                           nullptr, nullptr);
    }

    // Packets the hand took more than once.
    int taken_twice(const sim::DfuModel::Snapshot& s) const {
        const size_t packet = packet_size(route);
        std::map<size_t, int> times;
        for (size_t at = 0; at + packet <= s.image.size(); at += packet) {
            for (size_t k = 0; k < image.size(); k += packet) {
                if (std::equal(image.begin() + k, image.begin() + k + packet,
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

    Route route;
    uint8_t slave;
    sim::SimHand hand;
    sim::DfuModel model;
    std::unique_ptr<sim::PtyServer> pty;
    std::unique_ptr<sim::ZqwlSim> zqwl_sim;
    std::optional<DeviceContext> ctx;
    std::vector<uint8_t> image;  // padded
    std::filesystem::path path;
    Result<void> outcome = fail("not run");
};

using SoakCase = std::tuple<Route, Hand, bool>;

class DfuSoak : public ::testing::TestWithParam<SoakCase> {};

TEST_P(DfuSoak, DISABLED_NoWrongImagePassesAndTruthfulHandsTakeNoPacketTwiceAtFivePercentFaults) {
    const auto [route, hand_model, overflow_check] = GetParam();
    Runtime rt("dfu-soak", 4);
    const uint32_t seed = soak_seed(kDefaultSeed);
    std::vector<std::unique_ptr<Update>> updates;
    const auto start = std::chrono::steady_clock::now();
    if (route == Route::ModbusRtu) {
        for (int i = 0; i < kUpdates; ++i) {
            updates.push_back(
                std::make_unique<Update>(rt, route, static_cast<uint8_t>(i + 1), seed + i,
                                         hand_knobs(hand_model, overflow_check, seed + i)));
        }
        std::vector<JoinHandle<void>> tasks;
        for (auto& u : updates) tasks.push_back(spawn_on(rt, u->run()));
        for (auto& t : tasks) t.wait();
    } else {
        // One adapter: one update after the other, each on a fresh adapter.
        for (int i = 0; i < kUpdates; ++i) {
            updates.push_back(
                std::make_unique<Update>(rt, route, static_cast<uint8_t>(i + 1), seed + i,
                                         hand_knobs(hand_model, overflow_check, seed + i)));
            spawn_on(rt, updates.back()->run()).wait();
            // A hand still busy with a late reply takes the abort afterwards.
            if (!updates.back()->outcome) std::this_thread::sleep_for(3500ms);
            updates.back()->zqwl_sim.reset();  // gone before the next one opens the adapter
            zqwl::close();
        }
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // A hand busy with a late reply takes the requests queued meanwhile (an
    // abort among them) only afterwards.
    std::this_thread::sleep_for(4s);

    int whole = 0, aborted = 0, failed_without_abort = 0, twice = 0, wrong_success = 0;
    int packet_faults = 0, status_faults = 0;
    for (const auto& u : updates) {
        const auto s = u->model.snapshot();
        twice += u->taken_twice(s);
        for (const auto& r : u->hand.requests()) {
            if (!r.fault) continue;
            (r.address == 506 ? packet_faults : status_faults) += 1;
        }
        if (u->outcome) {
            (s.image == u->image ? whole : wrong_success) += 1;
            continue;
        }
        (s.abort_commands > 0 ? aborted : failed_without_abort) += 1;
        std::cout << fmt::format("soak: slave {} failed ({}abort written): {}\n", u->slave,
                                 s.abort_commands > 0 ? "" : "no ", u->outcome.error().message());
    }
    constexpr const char* kRoute[] = {"RS-485", "ZQWL"};
    constexpr const char* kHand[] = {
        "exact",       "slow to show", "reporting Writing", "one-packet buffer",
        "silent drop", "status copy"};
    std::cout << fmt::format(
        "soak {} / {} hand, {} overflow check (seed {}): {} updates of {} packets in {} s, {} "
        "packet and {} status replies faulted; {} whole, {} failed with the abort written, {} "
        "failed without; {} packets taken twice, {} wrong images reported as success\n",
        kRoute[static_cast<int>(route)], kHand[static_cast<int>(hand_model)],
        overflow_check ? "with" : "without", seed, kUpdates,
        updates.front()->image.size() / packet_size(route),
        std::chrono::duration_cast<std::chrono::seconds>(elapsed).count(), packet_faults,
        status_faults, whole, aborted, failed_without_abort, twice, wrong_success);
    EXPECT_EQ(wrong_success, 0);
    EXPECT_EQ(failed_without_abort, 0);
    if (hand_model != Hand::OnePacketBuffer) {
        EXPECT_EQ(twice, 0);
    }
    if (hand_model == Hand::SilentDrop) {
        EXPECT_EQ(whole, 0) << "a hand that lost a packet cannot hold the image";
    }
    EXPECT_GT(packet_faults, 0);
    updates.clear();
    rt.shutdown();
}

std::string soak_case_name(const ::testing::TestParamInfo<SoakCase>& info) {
    constexpr const char* kRoute[] = {"ModbusRtu", "Zqwl"};
    constexpr const char* kHand[] = {"Exact",           "Slow",       "Writing",
                                     "OnePacketBuffer", "SilentDrop", "StatusCopy"};
    return fmt::format("{}_{}_{}", kRoute[static_cast<int>(std::get<0>(info.param))],
                       kHand[static_cast<int>(std::get<1>(info.param))],
                       std::get<2>(info.param) ? "OverflowChecked" : "NoOverflowCheck");
}

INSTANTIATE_TEST_SUITE_P(Hands, DfuSoak,
                         ::testing::Combine(::testing::Values(Route::ModbusRtu, Route::Zqwl),
                                            ::testing::Values(Hand::Exact, Hand::Slow,
                                                              Hand::Writing, Hand::OnePacketBuffer,
                                                              Hand::SilentDrop, Hand::StatusCopy),
                                            ::testing::Bool()),
                         soak_case_name);

}  // namespace
}  // namespace talu7
