#include "orvik/device_ota.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "callback/callback_rs.hpp"
#include "can/zqwl.hpp"
#include "modbus/rtu_client.hpp"
#include "sim/callback_front.hpp"
#include "sim/canfd_front.hpp"
#include "sim/dfu_model.hpp"
#include "sim/fake_clock.hpp"
#include "sim/log_capture.hpp"
#include "sim/pty_server.hpp"
#include "sim/sim_hand.hpp"
#include "sim/zqwl_sim.hpp"
#include "utils/runtime.hpp"

using namespace std::chrono_literals;

namespace talu7 {
namespace {

constexpr uint8_t kSlave = 1;

// A firmware image on disk for one test.
class FirmwareFile {
  public:
    explicit FirmwareFile(size_t size) {
        static std::atomic<int> counter{0};
        path_ = std::filesystem::temp_directory_path() /
                fmt::format("t7-fw-{}-{}.bin", ::getpid(), counter++);
        for (size_t i = 0; i < size; ++i) bytes_.push_back(static_cast<uint8_t>(i * 7 + 3));
        std::ofstream(path_, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes_.data()),
                   static_cast<std::streamsize>(bytes_.size()));
    }
    ~FirmwareFile() {
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }
    std::string path() const { return path_.string(); }
    // The image as the hand should end up holding it: zero padded to whole packets.
    std::vector<uint8_t> padded(size_t packet_size) const {
        auto out = bytes_;
        out.resize((out.size() + packet_size - 1) / packet_size * packet_size, 0);
        return out;
    }

  private:
    std::filesystem::path path_;
    std::vector<uint8_t> bytes_;
};

// What the observers saw; shared so that observers left installed after a
// test never point into a finished test.
struct Observed {
    std::mutex m;
    std::vector<uint8_t> states;
    std::vector<uint8_t> flags;  // ZQWL_EXTENDED_RX_WAIT when each state was reported
    std::vector<float> progress;
};

DfuTiming fast_timing() {
    DfuTiming t;
    t.min_ready_deadline = 2000ms;
    t.ready_poll = 1ms;
    t.packet_write_deadline = 200ms;
    t.write_retry_pause = 1ms;
    t.status_check_interval = 1h;
    t.backpressure_poll = 1ms;
    t.backpressure_error_pause = 1ms;
    t.backpressure_stall_limit = 100ms;
    t.confirm_poll = 1ms;
    t.confirm_quiet = 50ms;
    t.confirm_limit = 3s;
    t.verify_window = 100ms;
    t.verify_poll = 1ms;
    t.verify_error_pause = 1ms;
    return t;
}

uint8_t current_state(Runtime& rt, uint8_t slave) {
    auto handle = block_on(rt, lock_global_device(slave));
    std::lock_guard lock(handle->control->mutex);
    return handle->control->state;
}

std::vector<uint8_t> states(std::initializer_list<DfuState> list) {
    std::vector<uint8_t> out;
    for (auto s : list) out.push_back(static_cast<uint8_t>(s));
    return out;
}

// CanFdAdapter: the simulator's CAN FD handlers in the adapter slots; Zqwl:
// the ZQWL adapter's driver on the simulated adapter.
enum class Link { CanFdAdapter, CanFdHostCallbacks, ModbusRtu, Zqwl };

std::string link_name(Link link) {
    switch (link) {
        case Link::CanFdAdapter:
            return "CanFdAdapter";
        case Link::CanFdHostCallbacks:
            return "CanFdHostCallbacks";
        case Link::ModbusRtu:
            return "ModbusRtu";
        case Link::Zqwl:
            return "Zqwl";
    }
    return "?";
}

// A simulated hand with the update model behind one of the links, and the
// context to update it through.
class DfuLink {
  public:
    DfuLink(Link link, sim::DfuKnobs knobs = {}) : link_(link), model_(hand_, kSlave, knobs) {
        switch (link) {
            case Link::CanFdAdapter:
                adapter_ = std::make_unique<sim::CanFdFrontInstaller>(can_);
                ctx_.emplace(*DeviceContext::create(OrvikProtocolType::CanFd, 0));
                break;
            case Link::CanFdHostCallbacks:
                callbacks_ = std::make_unique<sim::CallbackFrontInstaller>(front_);
                ctx_.emplace(*DeviceContext::create(OrvikProtocolType::CanFd, 0));
                break;
            case Link::ModbusRtu: {
                pty_ = std::make_unique<sim::PtyServer>(hand_);
                auto opened = DeviceContext::open(rt_.executor(), pty_->path(), 5'000'000, kSlave);
                EXPECT_TRUE(opened) << (opened ? "" : opened.error().message());
                ctx_.emplace(std::move(*opened));
                break;
            }
            case Link::Zqwl:
                zqwl_ = std::make_unique<sim::ZqwlSim>(hand_);
                EXPECT_TRUE(zqwl::init_canfd(zqwl_->path(), 1'000'000, 5'000'000));
                ctx_.emplace(*DeviceContext::create(OrvikProtocolType::CanFd, 0));
                break;
        }
        set_zqwl_close_hook([closes = closes_] { ++*closes; });
    }
    ~DfuLink() {
        set_zqwl_close_hook(nullptr);
        if (pty_) pty_->stop();
        if (zqwl_) zqwl::close_link();  // its handlers too: nothing left for the next test
    }

    Result<void> update(const FirmwareFile& file, OtaTarget target = OtaTarget::MainFw,
                        uint64_t wait_secs = 0, DfuTiming timing = fast_timing(),
                        uint8_t slave = kSlave) {
        return block_on(rt_, start(file.path(), target, wait_secs, timing, slave));
    }
    asio::awaitable<Result<void>> start(std::string path, OtaTarget target, uint64_t wait_secs,
                                        DfuTiming timing, uint8_t slave = kSlave) {
        auto seen = observed_;
        return start_dfu_talu7(
            *ctx_, slave, std::move(path), target, wait_secs,
            [seen](uint8_t s) {
                std::lock_guard lock(seen->m);
                seen->states.push_back(s);
                seen->flags.push_back(ZQWL_EXTENDED_RX_WAIT.load());
            },
            [seen](float p) {
                std::lock_guard lock(seen->m);
                seen->progress.push_back(p);
            },
            timing);
    }

    uint16_t packet_size() const { return link_ == Link::ModbusRtu ? 128 : 46; }
    std::vector<uint8_t> observed_states() {
        std::lock_guard lock(observed_->m);
        return observed_->states;
    }
    std::vector<uint8_t> observed_flags() {
        std::lock_guard lock(observed_->m);
        return observed_->flags;
    }
    std::vector<float> observed_progress() {
        std::lock_guard lock(observed_->m);
        return observed_->progress;
    }
    // Writes to `address` answered with an exception while set (0: none).
    void refuse_writes_at(uint16_t address) {
        if (!refusing_) {
            refusing_ = std::make_shared<std::atomic<uint16_t>>(0);
            hand_.add_write_hook(
                [r = refusing_](sim::SimHand&, uint8_t, uint16_t a,
                                std::span<const uint16_t>) -> std::optional<uint8_t> {
                    return a == r->load() ? std::optional<uint8_t>(4) : std::nullopt;
                });
        }
        refusing_->store(address);
    }

    Runtime rt_{"dfu-test", 2};
    Link link_;
    sim::SimHand hand_{{kSlave}};
    sim::DfuModel model_;
    sim::CanFdFront can_{hand_};
    sim::CallbackFront front_{hand_};
    std::unique_ptr<sim::CanFdFrontInstaller> adapter_;
    std::unique_ptr<sim::CallbackFrontInstaller> callbacks_;
    std::unique_ptr<sim::PtyServer> pty_;
    std::unique_ptr<sim::ZqwlSim> zqwl_;
    std::optional<DeviceContext> ctx_;
    std::shared_ptr<Observed> observed_ = std::make_shared<Observed>();
    std::shared_ptr<std::atomic<int>> closes_ = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<uint16_t>> refusing_;
    sim::LogCapture logs_;
};

std::string describe(const sim::RequestRecord& r) {
    if (r.function == 3 || r.function == 4) return fmt::format("R {} x{}", r.address, r.count);
    return fmt::format("W {} {}", r.address, r.values);
}

class DfuEndToEnd : public ::testing::TestWithParam<Link> {};

TEST_P(DfuEndToEnd, SendsThePaddedImageInFixedPacketsAndReportsEveryStep) {
    for (size_t size : {size_t{100}, size_t{128}, size_t{10000}}) {
        SCOPED_TRACE(fmt::format("{} bytes", size));
        DfuLink dfu(GetParam());
        FirmwareFile file(size);
        const uint16_t packet = dfu.packet_size();
        const auto image = file.padded(packet);
        const auto padded = static_cast<uint32_t>(image.size());

        ASSERT_TRUE(dfu.update(file));
        const auto s = dfu.model_.snapshot();
        EXPECT_EQ(s.image, image);
        EXPECT_EQ(s.total, padded);
        EXPECT_EQ(s.packet_sizes, std::vector<uint16_t>(padded / packet, packet));
        EXPECT_EQ(s.finish_commands, 1);
        EXPECT_EQ(s.abort_commands, 0);
        EXPECT_EQ(dfu.observed_states(), states({DfuState::Starting, DfuState::Started,
                                                 DfuState::Transfer, DfuState::Completed}));
        EXPECT_EQ(dfu.observed_flags(), (std::vector<uint8_t>{1, 1, 1, 0}));
        EXPECT_EQ(dfu.closes_->load(), 1) << "Completed closes the ZQWL adapter";

        const auto progress = dfu.observed_progress();
        ASSERT_EQ(progress.size(), padded / packet);
        for (size_t i = 0; i < progress.size(); ++i) {
            EXPECT_EQ(progress[i],
                      static_cast<float>((i + 1) * packet) / static_cast<float>(padded));
        }
        EXPECT_EQ(progress.back(), 1.0f);

        // The announcement, in order, before the ready polls.
        auto requests = dfu.hand_.requests();
        ASSERT_GE(requests.size(), 5u);
        std::vector<std::string> head;
        for (size_t i = 0; i < 5; ++i) head.push_back(describe(requests[i]));
        EXPECT_EQ(head, (std::vector<std::string>{
                            "W 117 [1]", "W 508 [0]",
                            fmt::format("W 502 [{}, {}]", padded >> 16, padded & 0xFFFF),
                            "W 500 [1]", "R 501 x1"}));
        for (const auto& r : requests) {
            if (r.address != 506) continue;
            ASSERT_EQ(r.values.size(), 4u + packet / 2);
            EXPECT_EQ(r.values[0], packet);
            EXPECT_EQ(r.values[1] | r.values[2] | r.values[3], 0);
        }
        if (GetParam() == Link::CanFdAdapter) {
            size_t packets = 0;
            for (const auto& frame : dfu.can_.sent()) {
                if (frame.payload.size() < 4 || frame.payload[1] != 16 ||
                    frame.payload[2] != 0x01 || frame.payload[3] != 0xFA) {
                    continue;
                }
                ++packets;
                EXPECT_EQ(frame.can_id & 0xFF, 63u) << "27 registers fill one frame";
                EXPECT_EQ(frame.payload.size(), 64u);
            }
            EXPECT_EQ(packets, padded / packet);
        }
        EXPECT_EQ(dfu.logs_.count(log::Level::Info, kDeviceOtaTarget,
                                  fmt::format("[1] start_dfu_talu7: file={}, size={} bytes",
                                              file.path(), size)),
                  1u);
        EXPECT_EQ(dfu.logs_.count(log::Level::Info, kDeviceOtaTarget,
                                  "[1] Talu7 OTA finish command sent and confirmed"),
                  1u);
    }
}

TEST_P(DfuEndToEnd, APacketTakenWhoseReplyWasLostOrDamagedIsNotWrittenAgain) {
    FirmwareFile file(1000);
    const size_t packet = GetParam() == Link::ModbusRtu ? 128 : 46;
    const auto image = file.padded(packet);
    const int packets = static_cast<int>(image.size() / packet);
    std::vector<sim::Fault> faults{{sim::FaultKind::NoReply}, {sim::FaultKind::BadCrc}};
    if (GetParam() == Link::ModbusRtu) {
        // Later than the packet's deadline (late CAN FD replies are that
        // link's own matter).
        faults.push_back({.kind = sim::FaultKind::LateReply, .delay = 300ms});
    }
    for (const sim::Fault& fault : faults) {
        for (int which : {1, packets / 2, packets}) {
            SCOPED_TRACE(fmt::format("packet {} of {}, fault {}", which, packets, int(fault.kind)));
            sim::DfuKnobs knobs;
            knobs.fault_packet_reply = which;
            knobs.packet_reply_fault = fault;
            DfuLink dfu(GetParam(), knobs);
            auto r = dfu.update(file);
            EXPECT_TRUE(r) << (r ? "" : r.error().message());
            const auto s = dfu.model_.snapshot();
            EXPECT_EQ(s.image, image);
            EXPECT_EQ(s.packet_sizes.size(), static_cast<size_t>(packets)) << "each taken once";
            EXPECT_EQ(s.packet_attempts, packets);
            EXPECT_EQ(s.abort_commands, 0);
            EXPECT_EQ(dfu.observed_states().back(), static_cast<uint8_t>(DfuState::Completed));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Links, DfuEndToEnd,
                         ::testing::Values(Link::CanFdAdapter, Link::CanFdHostCallbacks,
                                           Link::ModbusRtu),
                         [](const auto& info) { return link_name(info.param); });

// What the hand took, against the padded image: every packet in order and
// none twice, the whole image on success, the abort command on failure.
void expect_taken_once_or_aborted(const Result<void>& r, const sim::DfuModel::Snapshot& s,
                                  const std::vector<uint8_t>& image) {
    ASSERT_LE(s.image.size(), image.size()) << "the hand took more than the image";
    EXPECT_TRUE(std::equal(s.image.begin(), s.image.end(), image.begin()))
        << "a packet was taken twice (or out of order)";
    if (r) {
        EXPECT_EQ(s.image, image);
        EXPECT_EQ(s.abort_commands, 0);
    } else {
        EXPECT_GE(s.abort_commands, 1) << r.error().message();
    }
}

// A packet write that fails with the packet taken, then the status reads that
// are to tell whether it was: the first one lost, damaged, late, or showing
// an offset that trails (the packet not flashed yet) and then catches up.
enum class PacketFault { ReplyLost, ReplyLate };
enum class StatusFault { Lost, Damaged, Late, Trailing };

using ConfirmCase = std::tuple<Link, PacketFault, StatusFault>;

class DfuPacketConfirmation : public ::testing::TestWithParam<ConfirmCase> {};

// Each cell runs for seconds: "late" is later than the link waits for a
// reply (a packet's 1 s deadline on Modbus RTU; the ZQWL driver's 2.6 s of
// receive attempts during an update), and every ZQWL reply lost costs those
// 2.6 s. The cells are separate tests, so that they run in parallel.
TEST_P(DfuPacketConfirmation, EachPacketIsTakenOnceOrTheUpdateFailsWithTheAbortWritten) {
    const auto [link, packet_fault, status_fault] = GetParam();
    const auto late = link == Link::Zqwl ? 3200ms : 1500ms;
    sim::DfuKnobs knobs;
    knobs.fault_packet_reply = 3;
    knobs.packet_reply_fault = packet_fault == PacketFault::ReplyLost
                                   ? sim::Fault{sim::FaultKind::NoReply}
                                   : sim::Fault{.kind = sim::FaultKind::LateReply, .delay = late};
    switch (status_fault) {
        case StatusFault::Lost:
            knobs.status_read_fault = sim::Fault{sim::FaultKind::NoReply};
            break;
        case StatusFault::Damaged:
            knobs.status_read_fault = sim::Fault{sim::FaultKind::BadCrc};
            break;
        case StatusFault::Late:
            // Answered while the next status read is out.
            knobs.status_read_fault = sim::Fault{
                .kind = sim::FaultKind::LateReply, .delay = late, .release_on_next_request = true};
            break;
        case StatusFault::Trailing:
            knobs.trail_after_fault = 60ms;
            break;
    }
    DfuLink dfu(link, knobs);
    FirmwareFile file(1000);
    auto timing = fast_timing();
    timing.packet_write_deadline = 1000ms;
    // Counted from the packet's send: past the failed write's own wait and the
    // late reply (the hand answers nothing before it), then well past the
    // 60 ms the offset trails.
    timing.confirm_quiet = late + 800ms;
    timing.confirm_limit = 10s;
    auto r = dfu.update(file, OtaTarget::MainFw, 0, timing);
    const auto s = dfu.model_.snapshot();
    expect_taken_once_or_aborted(r, s, file.padded(dfu.packet_size()));
    EXPECT_TRUE(r) << "every cell can be settled: " << r.error().message();
}

std::string confirm_case_name(const ::testing::TestParamInfo<ConfirmCase>& info) {
    constexpr const char* kPacket[] = {"PacketReplyLost", "PacketReplyLate"};
    constexpr const char* kStatus[] = {"StatusLost", "StatusDamaged", "StatusLate",
                                       "OffsetTrailing"};
    return fmt::format("{}_{}_{}", link_name(std::get<0>(info.param)),
                       kPacket[static_cast<int>(std::get<1>(info.param))],
                       kStatus[static_cast<int>(std::get<2>(info.param))]);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DfuPacketConfirmation,
    ::testing::Combine(::testing::Values(Link::ModbusRtu, Link::Zqwl),
                       ::testing::Values(PacketFault::ReplyLost, PacketFault::ReplyLate),
                       ::testing::Values(StatusFault::Lost, StatusFault::Damaged, StatusFault::Late,
                                         StatusFault::Trailing)),
    confirm_case_name);

// Hands as real bootloaders may be, after the reply to a packet they took
// (the third) was lost: slow to show it in their offset (a flash erase at a
// sector boundary, from the packet on), saying Writing meanwhile or not, showing it quickly
// while a status reply comes 1.5 s late (as the answer to a later read on
// Modbus RTU, which has no transaction id; within the adapter's wait on
// ZQWL), or holding the last packet in a one-packet write buffer until the
// next one comes. With and without the hand's own check against a packet
// past the announced size.
enum class SlowHand {
    Shown1050ms,
    Shown3s,
    Writing1050ms,
    Writing3s,
    LateSecondStatus,
    OnePacketBuffer
};
using SlowHandCase = std::tuple<Link, SlowHand, bool>;

class DfuSlowHand : public ::testing::TestWithParam<SlowHandCase> {};

// The hands whose status and offset tell the truth within 3 s get the whole
// image, each packet once; the others may fail, with the abort written. No
// update succeeds with an image other than the padded file.
TEST_P(DfuSlowHand, NoWrongImageIsReportedAsSuccessAndTruthfulHandsGetTheWholeImage) {
    const auto [link, hand, overflow_check] = GetParam();
    sim::DfuKnobs knobs;
    knobs.overflow_check = overflow_check;
    knobs.fault_packet_reply = 3;
    knobs.packet_reply_fault = sim::Fault{sim::FaultKind::NoReply};
    switch (hand) {
        case SlowHand::Shown1050ms:
        case SlowHand::Writing1050ms:
            knobs.slow_show = 1050ms;
            break;
        case SlowHand::Shown3s:
        case SlowHand::Writing3s:
            knobs.slow_show = 3s;
            break;
        case SlowHand::LateSecondStatus:
            knobs.trail_after_fault = 400ms;
            knobs.status_read_fault =
                sim::Fault{.kind = sim::FaultKind::LateReply, .delay = 1500ms};
            knobs.status_read_fault_at = 2;
            break;
        case SlowHand::OnePacketBuffer:
            knobs.hold_last_packet = true;
            break;
    }
    knobs.writing_while_hidden = hand == SlowHand::Writing1050ms || hand == SlowHand::Writing3s;
    DfuLink dfu(link, knobs);
    FirmwareFile file(5 * dfu.packet_size() - 10);  // five packets, the last one padded
    auto timing = fast_timing();
    const DfuTiming protocol;
    timing.packet_write_deadline = protocol.packet_write_deadline;
    timing.confirm_poll = protocol.confirm_poll;
    timing.confirm_quiet = protocol.confirm_quiet;
    timing.confirm_late_answer = protocol.confirm_late_answer;
    timing.confirm_limit = protocol.confirm_limit;
    timing.verify_window = protocol.verify_window;
    auto r = dfu.update(file, OtaTarget::MainFw, 0, timing);
    const auto s = dfu.model_.snapshot();
    const auto image = file.padded(dfu.packet_size());
    if (r) {
        EXPECT_EQ(s.image, image) << "success reported with a wrong image";
    }
    expect_taken_once_or_aborted(r, s, image);
    if (hand != SlowHand::OnePacketBuffer) {
        EXPECT_TRUE(r) << r.error().message();
    }
}

std::string slow_hand_case_name(const ::testing::TestParamInfo<SlowHandCase>& info) {
    constexpr const char* kHand[] = {"Shown1050ms", "Shown3s",          "Writing1050ms",
                                     "Writing3s",   "LateSecondStatus", "OnePacketBuffer"};
    return fmt::format("{}_{}_{}", link_name(std::get<0>(info.param)),
                       kHand[static_cast<int>(std::get<1>(info.param))],
                       std::get<2>(info.param) ? "OverflowChecked" : "NoOverflowCheck");
}

INSTANTIATE_TEST_SUITE_P(
    Hands, DfuSlowHand,
    ::testing::Combine(::testing::Values(Link::ModbusRtu, Link::Zqwl),
                       ::testing::Values(SlowHand::Shown1050ms, SlowHand::Shown3s,
                                         SlowHand::Writing1050ms, SlowHand::Writing3s,
                                         SlowHand::LateSecondStatus, SlowHand::OnePacketBuffer),
                       ::testing::Bool()),
    slow_hand_case_name);

// The protocol's own waits for an unconfirmed packet and the verification,
// the others shortened.
DfuTiming protocol_confirm_timing() {
    auto timing = fast_timing();
    const DfuTiming protocol;
    timing.packet_write_deadline = protocol.packet_write_deadline;
    timing.backpressure_stall_limit = protocol.backpressure_stall_limit;
    timing.confirm_poll = protocol.confirm_poll;
    timing.confirm_quiet = protocol.confirm_quiet;
    timing.confirm_late_answer = protocol.confirm_late_answer;
    timing.confirm_limit = protocol.confirm_limit;
    timing.verify_window = protocol.verify_window;
    timing.verify_limit = protocol.verify_limit;
    return timing;
}

// Hands whose count and image may part ways, then a packet reply lost (the
// hand took the packet) and, later, a packet request lost (it did not):
// - a packet acknowledged and lost at once (a flash write rolled back: the
//   hand goes back by a packet, Write OK), the lost reply on the next packet;
// - the same with a status check after every packet (one packet short is
//   inside the lag tolerance);
// - a packet shown, then lost 1.5 to 3.5 s later while packets flow, the
//   lost reply on the second packet after;
// - a hand answering status reads from a copy (old offset, Write OK) through
//   a 4.5 s or 6 s erase after the packet whose reply is lost, with and
//   without its own check against a packet past the announced size (a
//   packet taken twice goes in unseen without it).
// No update succeeds with an image other than the padded file: the hands
// that lost data, and the 6 s erase (past the 4 s an erase is given), fail
// with the abort written; the 4.5 s erase gets the whole image, each packet
// once.
enum class LossHand {
    SilentDrop,
    SilentDropSeenByCheck,
    DropAfterShown,
    StatusCopy4500ms,
    StatusCopy6s,
    StatusCopy4500msNoOverflowCheck,
    StatusCopy6sNoOverflowCheck
};
enum class LostThen { Reply, ReplyThenRequest };
using LossCase = std::tuple<Link, LossHand, LostThen>;

class DfuLossHand : public ::testing::TestWithParam<LossCase> {};

TEST_P(DfuLossHand, NoSuccessWithAnImageOtherThanThePaddedFile) {
    const auto [link, hand, then] = GetParam();
    const bool overflow_check = hand != LossHand::StatusCopy4500msNoOverflowCheck &&
                                hand != LossHand::StatusCopy6sNoOverflowCheck;
    const bool survives =
        hand == LossHand::StatusCopy4500ms || hand == LossHand::StatusCopy4500msNoOverflowCheck;
    const bool drops = hand == LossHand::SilentDrop || hand == LossHand::SilentDropSeenByCheck ||
                       hand == LossHand::DropAfterShown;
    sim::DfuKnobs knobs;
    knobs.overflow_check = overflow_check;
    knobs.packet_reply_fault = sim::Fault{sim::FaultKind::NoReply};
    auto timing = protocol_confirm_timing();
    size_t packets = 8;
    int lost_reply = 3, lost_request = 6;
    switch (hand) {
        case LossHand::SilentDropSeenByCheck:
            timing.status_check_interval = 0ms;
            [[fallthrough]];
        case LossHand::SilentDrop:
            knobs.drop_packet = 2;
            knobs.faults_from_drop = true;
            lost_reply = 1;
            lost_request = 3;
            break;
        case LossHand::DropAfterShown:
            // 1.5 s, 2.5 s, 3.5 s by link; the transfer still going then.
            knobs.drop_packet = 3;
            knobs.drop_after = link == Link::ModbusRtu ? 1500ms
                               : link == Link::Zqwl    ? 2500ms
                                                       : 3500ms;
            knobs.packet_time = 20ms;
            knobs.faults_from_drop = true;
            packets = 260;
            lost_reply = 2;
            lost_request = 4;
            break;
        case LossHand::StatusCopy4500ms:
        case LossHand::StatusCopy4500msNoOverflowCheck:
            knobs.slow_show = 4500ms;
            break;
        case LossHand::StatusCopy6s:
        case LossHand::StatusCopy6sNoOverflowCheck:
            knobs.slow_show = 6s;
            break;
    }
    knobs.fault_packet_reply = lost_reply;
    if (then == LostThen::ReplyThenRequest) knobs.lose_packet = lost_request;
    DfuLink dfu(link, knobs);
    FirmwareFile file(packets * dfu.packet_size() - 10);
    auto r = dfu.update(file, OtaTarget::MainFw, 0, timing);
    const auto s = dfu.model_.snapshot();
    const auto image = file.padded(dfu.packet_size());
    if (r) {
        EXPECT_EQ(s.image, image) << "success reported with a wrong image";
    }
    if (survives) {
        EXPECT_TRUE(r) << r.error().message();
        EXPECT_EQ(s.packet_sizes.size(), packets) << "each packet taken once";
        EXPECT_EQ(s.abort_commands, 0);
    } else {
        EXPECT_FALSE(r);
        EXPECT_GE(s.abort_commands, 1) << (r ? "" : r.error().message());
    }
    if (drops) {
        EXPECT_EQ(s.drops, 1) << "the hand lost a packet during the update";
    }
}

std::string loss_case_name(const ::testing::TestParamInfo<LossCase>& info) {
    constexpr const char* kHand[] = {"SilentDrop",
                                     "SilentDropSeenByCheck",
                                     "DropAfterShown",
                                     "StatusCopy4500ms",
                                     "StatusCopy6s",
                                     "StatusCopy4500msNoOverflowCheck",
                                     "StatusCopy6sNoOverflowCheck"};
    constexpr const char* kThen[] = {"LostReply", "LostReplyThenLostRequest"};
    return fmt::format("{}_{}_{}", link_name(std::get<0>(info.param)),
                       kHand[static_cast<int>(std::get<1>(info.param))],
                       kThen[static_cast<int>(std::get<2>(info.param))]);
}

INSTANTIATE_TEST_SUITE_P(
    Hands, DfuLossHand,
    ::testing::Combine(::testing::Values(Link::ModbusRtu, Link::Zqwl, Link::CanFdHostCallbacks),
                       ::testing::Values(LossHand::SilentDrop, LossHand::SilentDropSeenByCheck,
                                         LossHand::DropAfterShown, LossHand::StatusCopy4500ms,
                                         LossHand::StatusCopy6s,
                                         LossHand::StatusCopy4500msNoOverflowCheck,
                                         LossHand::StatusCopy6sNoOverflowCheck),
                       ::testing::Values(LostThen::Reply, LostThen::ReplyThenRequest)),
    loss_case_name);

// The quiet that says "not taken" and what must not end it early or count
// toward it. Status reads every 100 ms, a 1.5 s quiet.
DfuTiming short_quiet_timing() {
    auto timing = fast_timing();
    timing.confirm_poll = 100ms;
    timing.confirm_quiet = 1500ms;
    timing.confirm_late_answer = 500ms;
    timing.confirm_limit = 10s;
    return timing;
}

// A status read near the quiet's end gets no answer in time; its answer
// (the old offset) comes as the answer to the next read, sent past the
// quiet, and the hand shows the packet from then on. That stale answer is
// not taken for "not taken": the packet is not written again.
TEST(DfuEngine, AStaleStatusAnswerAtTheEndOfTheQuietIsNotTakenForNotTaken) {
    const auto timing = short_quiet_timing();
    sim::DfuKnobs knobs;
    knobs.fault_packet_reply = 3;
    knobs.packet_reply_fault = sim::Fault{sim::FaultKind::NoReply};
    knobs.status_read_fault =
        sim::Fault{.kind = sim::FaultKind::LateReply, .delay = 5s, .release_on_next_request = true};
    // Asked from half a poll before the quiet's end: the next read goes out past it.
    knobs.status_read_fault_after = timing.confirm_quiet - timing.confirm_poll / 2;
    knobs.show_after_held_read = true;
    DfuLink dfu(Link::ModbusRtu, knobs);
    FirmwareFile file(6 * 128);
    auto r = dfu.update(file, OtaTarget::MainFw, 0, timing);
    ASSERT_TRUE(r) << r.error().message();
    const auto s = dfu.model_.snapshot();
    EXPECT_EQ(s.image, file.padded(128));
    EXPECT_EQ(s.packet_sizes.size(), 6u) << "each packet taken once";
}

// After the packet whose reply is lost the hand says Writing for longer than
// the quiet, then answers from a status copy (old offset, Write OK) for less
// than a quiet before it shows the packet: the quiet starts again when
// Writing ends, and the packet is not written again.
TEST(DfuEngine, StatusWritingLongerThanTheQuietStartsItAgain) {
    for (Link link : {Link::ModbusRtu, Link::CanFdHostCallbacks}) {
        SCOPED_TRACE(link_name(link));
        const auto timing = short_quiet_timing();
        sim::DfuKnobs knobs;
        knobs.fault_packet_reply = 3;
        knobs.packet_reply_fault = sim::Fault{sim::FaultKind::NoReply};
        knobs.slow_show = 2800ms;
        knobs.writing_while_hidden = true;
        knobs.writing_for = 2000ms;  // then 0.8 s of copy, well inside 1.5 s
        DfuLink dfu(link, knobs);
        FirmwareFile file(6 * dfu.packet_size());
        auto r = dfu.update(file, OtaTarget::MainFw, 0, timing);
        ASSERT_TRUE(r) << r.error().message();
        const auto s = dfu.model_.snapshot();
        EXPECT_EQ(s.image, file.padded(dfu.packet_size()));
        EXPECT_EQ(s.packet_sizes.size(), 6u) << "each packet taken once";
    }
}

// The last packet shows 3.5 s after the hand took it, Writing meanwhile: the
// verification waits it out, as the wait for an unconfirmed packet does; a
// hand that says Writing for ever is given up at the verification's bound.
TEST(DfuEngine, FinalVerificationWaitsOutStatusWritingWithinItsBound) {
    for (auto [show, whole] : {std::pair{3500ms, true}, std::pair{60000ms, false}}) {
        SCOPED_TRACE(fmt::format("last packet shown after {} ms", show.count()));
        sim::DfuKnobs knobs;
        knobs.show_late_packet = -1;
        knobs.show_late_by = show;
        knobs.writing_while_hidden = true;
        DfuLink dfu(Link::ModbusRtu, knobs);
        FirmwareFile file(5 * 128);
        const auto timing = protocol_confirm_timing();
        const auto start = std::chrono::steady_clock::now();
        auto r = dfu.update(file, OtaTarget::MainFw, 0, timing);
        const auto took = std::chrono::steady_clock::now() - start;
        const auto s = dfu.model_.snapshot();
        if (whole) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(s.image, file.padded(128));
            EXPECT_EQ(s.abort_commands, 0);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(),
                      "OTA final verification failed: device offset mismatch (expected offset "
                      "640)");
            EXPECT_EQ(s.abort_commands, 1);
            EXPECT_GE(took, timing.verify_limit);
            EXPECT_LT(took, timing.verify_limit + 3s);
        }
    }
}

// A hand slow to show its first packet (an erase at offset 0, the status
// read from a copy for 4.5 s) is not taken for one that holds packets back
// for the whole update: a packet request lost later is written again.
TEST(DfuEngine, AHandSlowToShowItsFirstPacketStillGetsALostPacketWrittenAgain) {
    sim::DfuKnobs knobs;
    knobs.show_late_packet = 1;
    knobs.show_late_by = 4500ms;
    knobs.packet_time = 40ms;
    knobs.lose_packet = 150;  // some 6 s into the transfer
    DfuLink dfu(Link::ModbusRtu, knobs);
    FirmwareFile file(170 * 128);
    auto timing = fast_timing();
    timing.backpressure_stall_limit = 10s;
    timing.packet_write_deadline = 1000ms;
    timing.confirm_poll = 100ms;
    timing.confirm_quiet = 1000ms;
    timing.confirm_limit = 10s;
    auto r = dfu.update(file, OtaTarget::MainFw, 0, timing);
    ASSERT_TRUE(r) << r.error().message();
    const auto s = dfu.model_.snapshot();
    EXPECT_EQ(s.image, file.padded(128));
    EXPECT_EQ(s.packet_sizes.size(), 170u);
    EXPECT_EQ(s.packet_attempts, 171);
}

// After a lost packet reply the hand answers no status read any more (on
// ZQWL each such read waits 2.6 s for its reply): the wait for its offset
// ends at its limit, not a whole read later, and says at Debug what each
// read showed.
TEST(DfuEngine, TheWaitForAnUnconfirmedPacketEndsWithinItsLimitAndLogsEachStep) {
    for (Link link : {Link::ModbusRtu, Link::Zqwl}) {
        SCOPED_TRACE(link_name(link));
        sim::DfuKnobs knobs;
        knobs.fault_packet_reply = 2;
        knobs.packet_reply_fault = sim::Fault{sim::FaultKind::NoReply};
        knobs.status_read_fault = sim::Fault{.kind = sim::FaultKind::NoReply, .times = -1};
        DfuLink dfu(link, knobs);
        struct Times {
            std::mutex m;
            std::optional<std::chrono::steady_clock::time_point> first_read, abort;
            int packets = 0;
        };
        auto times = std::make_shared<Times>();
        dfu.hand_.add_write_hook([times](sim::SimHand&, uint8_t, uint16_t address,
                                         std::span<const uint16_t> v) -> std::optional<uint8_t> {
            std::lock_guard lock(times->m);
            if (address == 506) ++times->packets;
            if (address == 500 && v.size() == 1 && v[0] == 4) {
                times->abort = std::chrono::steady_clock::now();
            }
            return std::nullopt;
        });
        dfu.hand_.add_read_hook(
            [times](sim::SimHand&, uint8_t, bool, uint16_t address, uint16_t count) {
                std::lock_guard lock(times->m);
                if (address == 501 && count == 5 && times->packets >= 2 && !times->first_read) {
                    times->first_read = std::chrono::steady_clock::now();
                }
            });
        auto timing = fast_timing();
        timing.packet_write_deadline = 1000ms;
        timing.confirm_quiet = 3s;
        timing.confirm_limit = 3500ms;
        auto r = dfu.update(FirmwareFile(4 * dfu.packet_size()), OtaTarget::MainFw, 0, timing);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(),
                  fmt::format("Talu7 OTA write at offset {0} unconfirmed: device offset {0} did "
                              "not reach {1} or stand still within 3s",
                              dfu.packet_size(), 2 * dfu.packet_size()));
        EXPECT_EQ(dfu.model_.snapshot().abort_commands, 1);
        std::lock_guard lock(times->m);
        ASSERT_TRUE(times->first_read && times->abort);
        // The abort itself may wait out the late reply of the read cut at
        // the limit (300 ms); a read past the limit would take 2.6 s on ZQWL.
        EXPECT_LT(*times->abort - *times->first_read, timing.confirm_limit + 1s);
        size_t steps = 0;
        const std::string prefix =
            fmt::format("[1] OTA write confirmation at offset {}: ", dfu.packet_size());
        for (const auto& rec : dfu.logs_.records()) {
            if (rec.level == log::Level::Debug && rec.message.starts_with(prefix)) ++steps;
        }
        EXPECT_GE(steps, 2u) << "each read of the wait is logged";
    }
}

// A hand whose bootloader takes a packet past the announced size: a packet
// written twice would leave it a longer, shifted image with an offset past
// the padded size, which the final verification accepts (a hand may round its
// count). So no update may succeed with any image but the padded file.
TEST(DfuEngine, AHandWithoutTheOverflowCheckNeverEndsASuccessWithAnotherImage) {
    struct Case {
        int packet;  // whose reply is lost, the hand having taken it
        std::optional<sim::Fault> status_fault;
        std::chrono::milliseconds trail{0};
    };
    const Case cases[] = {{3, sim::Fault{sim::FaultKind::NoReply}},
                          {8, sim::Fault{sim::FaultKind::BadCrc}},
                          {1, std::nullopt, 30ms}};
    for (Link link : {Link::ModbusRtu, Link::CanFdAdapter}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(fmt::format("{}, packet {}", link_name(link), c.packet));
            sim::DfuKnobs knobs;
            knobs.overflow_check = false;
            knobs.fault_packet_reply = c.packet;
            knobs.status_read_fault = c.status_fault;
            knobs.trail_after_fault = c.trail;
            DfuLink dfu(link, knobs);
            FirmwareFile file(1024);  // 8 packets on Modbus RTU
            auto timing = fast_timing();
            timing.confirm_quiet = 200ms;  // well past the 30 ms the offset trails
            auto r = dfu.update(file, OtaTarget::MainFw, 0, timing);
            const auto s = dfu.model_.snapshot();
            if (r) {
                EXPECT_EQ(s.image, file.padded(dfu.packet_size())) << "success, wrong image";
            }
            expect_taken_once_or_aborted(r, s, file.padded(dfu.packet_size()));
        }
    }
}

// The last packet's reply is lost while the hand answers from a status copy
// for longer than the quiet (3 s against 2 s), so it is written again; that
// reply is lost too, and the second copy erases for 1.6 s: once the first
// shows, the offset is the padded size exactly while the hand holds a packet
// more. The offset must stand at the count for a whole quiet from the
// second write's send before the verification: the surplus shows within it,
// and the update fails with the abort instead of a success.
TEST(DfuEngine, APacketWrittenAgainMustStandInTheOffsetForAQuietBeforeTheVerification) {
    sim::DfuKnobs knobs;
    knobs.overflow_check = false;
    knobs.fault_packet_reply = 8;
    knobs.fault_packet_replies = 2;
    knobs.packet_reply_fault = sim::Fault{sim::FaultKind::NoReply};
    knobs.slow_show = 3000ms;
    knobs.slow_show_later = 1600ms;
    DfuLink dfu(Link::ModbusRtu, knobs);
    FirmwareFile file(8 * 128);
    auto timing = fast_timing();
    timing.confirm_poll = 100ms;
    timing.confirm_quiet = 2000ms;
    timing.confirm_limit = 10s;
    auto r = dfu.update(file, OtaTarget::MainFw, 0, timing);
    const auto s = dfu.model_.snapshot();
    ASSERT_FALSE(r) << "success with " << s.image.size() << " bytes for 1024";
    EXPECT_EQ(r.error().message(),
              "OTA transfer failed: device offset 1152 is past the 1024 bytes sent, so a packet "
              "was taken twice");
    EXPECT_EQ(s.abort_commands, 1);
    EXPECT_EQ(s.finish_commands, 0);
}

// More than was sent means a packet went in twice or a count that cannot be
// trusted: the update fails at the first status read that shows it, and the
// hand is told to drop it.
TEST(DfuEngine, AnOffsetPastTheBytesSentFailsTheUpdateWithTheAbortWritten) {
    struct Case {
        Link link;
        uint32_t round;  // the hand counts in units of this
        const char* error;
    };
    const Case cases[] = {
        {Link::ModbusRtu, 384,
         "OTA transfer failed: device offset 384 is past the 128 bytes sent, so a packet was taken "
         "twice"},
        {Link::CanFdAdapter, 64,
         "OTA transfer failed: device offset 64 is past the 46 bytes sent, so a packet was taken "
         "twice"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(link_name(c.link));
        sim::DfuKnobs knobs;
        knobs.offset_round = c.round;
        DfuLink dfu(c.link, knobs);
        FirmwareFile file(1000);
        auto r = dfu.update(file);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
        const auto s = dfu.model_.snapshot();
        EXPECT_EQ(s.abort_commands, 1);
        EXPECT_EQ(s.finish_commands, 0);
        EXPECT_EQ(dfu.observed_states().back(), static_cast<uint8_t>(DfuState::Aborted));
    }
}

TEST(DfuEngine, AHundredByteImageOverCanFdIsThreePacketsTheLastZeroPadded) {
    DfuLink dfu(Link::CanFdAdapter);
    FirmwareFile file(100);
    ASSERT_TRUE(dfu.update(file));
    auto requests = dfu.hand_.requests();
    std::vector<std::vector<uint16_t>> packets;
    for (const auto& r : requests) {
        if (r.address == 506) packets.push_back(r.values);
    }
    ASSERT_EQ(packets.size(), 3u);
    const auto& last = packets[2];
    ASSERT_EQ(last.size(), 27u);
    // Bytes 92..99 of the file, then zeros.
    EXPECT_EQ(last[4], static_cast<uint16_t>(uint8_t(92 * 7 + 3) << 8 | uint8_t(93 * 7 + 3)));
    EXPECT_EQ(last[7], static_cast<uint16_t>(uint8_t(98 * 7 + 3) << 8 | uint8_t(99 * 7 + 3)));
    for (size_t i = 8; i < last.size(); ++i) EXPECT_EQ(last[i], 0) << i;
    EXPECT_EQ(dfu.observed_progress(), (std::vector<float>{46.0f / 138.0f, 92.0f / 138.0f, 1.0f}));
}

TEST(DfuEngine, TargetsOtherThanMainFirmwareAreReadBackBeforeTheTransfer) {
    {
        DfuLink dfu(Link::CanFdAdapter);
        FirmwareFile file(64);
        ASSERT_TRUE(dfu.update(file, OtaTarget::Image));
        EXPECT_EQ(dfu.model_.snapshot().target, 1);
        EXPECT_EQ(describe(dfu.hand_.requests()[2]), "R 508 x1");
        EXPECT_EQ(
            dfu.logs_.count(log::Level::Info, kDeviceOtaTarget, "[1] OTA Target confirmed: Image"),
            1u);
    }
    // Firmware without targets reads back 0; a value that matches only in its
    // low byte does not confirm the target either.
    struct Case {
        OtaTarget target;
        uint16_t readback;
        const char* name;
    };
    for (const Case c :
         {Case{OtaTarget::MotorFw, 0, "MotorFw"}, Case{OtaTarget::Image, 0x0101, "Image"}}) {
        SCOPED_TRACE(c.name);
        sim::DfuKnobs knobs;
        knobs.target_readback = c.readback;
        DfuLink dfu(Link::CanFdAdapter, knobs);
        FirmwareFile file(64);
        auto r = dfu.update(file, c.target);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(),
                  fmt::format("Failed to confirm OTA target {}. Device may not support "
                              "target-based OTA (V1.1+ required).",
                              c.name));
        EXPECT_EQ(dfu.observed_states(), states({DfuState::Starting, DfuState::Aborted}));
        EXPECT_EQ(ZQWL_EXTENDED_RX_WAIT.load(), 0);
        EXPECT_EQ(dfu.model_.snapshot().start_commands, 0);

        ASSERT_TRUE(dfu.update(file, OtaTarget::MainFw)) << "the next update is not refused";
    }
}

TEST(DfuEngine, FailuresWhileAnnouncingTheUpdateLeaveItAbortedNotStuck) {
    DfuLink dfu(Link::CanFdAdapter);
    FirmwareFile file(64);
    for (uint16_t address : {508, 502, 500}) {
        SCOPED_TRACE(address);
        dfu.refuse_writes_at(address);
        auto r = dfu.update(file);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "Invalid function code");
        EXPECT_EQ(current_state(dfu.rt_, kSlave), static_cast<uint8_t>(DfuState::Aborted));
        EXPECT_EQ(ZQWL_EXTENDED_RX_WAIT.load(), 0);
        EXPECT_EQ(DORNALO_EXTENDED_RX_WAIT.load(), 0);
        EXPECT_EQ(dfu.observed_states().back(), static_cast<uint8_t>(DfuState::Aborted));
    }
    dfu.refuse_writes_at(0);
    EXPECT_TRUE(dfu.update(file));
}

TEST(DfuEngine, PacketWritesAreRetriedAndAbortedAfterThreeFailures) {
    {
        sim::DfuKnobs knobs;
        knobs.fail_packet = 2;
        knobs.fail_packet_times = 2;
        DfuLink dfu(Link::ModbusRtu, knobs);
        FirmwareFile file(300);
        ASSERT_TRUE(dfu.update(file));
        const std::string label =
            "slave[1] write_multiple_registers_with_timeout(address: 506, len: 68)";
        EXPECT_EQ(dfu.logs_.count(log::Level::Warn, kDeviceCtxTarget,
                                  label + " failed with exception: ServerDeviceFailure"),
                  2u);
        for (int attempt : {1, 2}) {
            EXPECT_EQ(dfu.logs_.count(
                          log::Level::Warn, kDeviceOtaTarget,
                          fmt::format("[1] OTA write failed at offset 128, attempt {}/3: {} failed "
                                      "with exception: ServerDeviceFailure",
                                      attempt, label)),
                      1u);
        }
        EXPECT_EQ(dfu.model_.snapshot().image, file.padded(128));
    }
    {
        // Lost on its way: the offset, standing at the packet's start, says
        // it was not taken, the status read before the write having shown
        // the hand holding nothing back.
        sim::DfuKnobs knobs;
        knobs.lose_packet = 2;
        DfuLink dfu(Link::ModbusRtu, knobs);
        FirmwareFile file(256);
        ASSERT_TRUE(dfu.update(file));
        EXPECT_EQ(dfu.logs_.count(log::Level::Warn, kDeviceCtxTarget,
                                  "slave[1] write_multiple_registers_with_timeout(address: 506, "
                                  "len: 68) timeout (0s)"),
                  1u);
        EXPECT_EQ(dfu.model_.snapshot().image, file.padded(128));
    }
    {
        // The first packet lost: nothing has told yet whether the hand
        // holds a packet back, for which an offset of 0 would mean taken.
        sim::DfuKnobs knobs;
        knobs.lose_packet = 1;
        DfuLink dfu(Link::ModbusRtu, knobs);
        FirmwareFile file(256);
        auto r = dfu.update(file);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(),
                  "Talu7 OTA write at offset 0 unconfirmed: device offset 0 stands at the "
                  "packet's start, which a device that holds its last packet back shows after "
                  "taking it, and no earlier packet showed whether this one does, so it does not "
                  "tell whether the device took the packet; the update stops rather than risk "
                  "writing it twice");
        EXPECT_TRUE(dfu.model_.snapshot().image.empty());
        EXPECT_EQ(dfu.model_.snapshot().abort_commands, 1);
    }
    {
        sim::DfuKnobs knobs;
        knobs.fail_packet = 2;
        knobs.fail_packet_times = 3;
        DfuLink dfu(Link::CanFdAdapter, knobs);
        FirmwareFile file(200);
        auto r = dfu.update(file);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "Talu7 OTA write failed after 3 retries at offset 46");
        EXPECT_EQ(dfu.model_.snapshot().abort_commands, 1);
        EXPECT_EQ(dfu.observed_states(), states({DfuState::Starting, DfuState::Started,
                                                 DfuState::Transfer, DfuState::Aborted}));
        EXPECT_EQ(dfu.observed_flags().back(), 0);
    }
}

TEST(DfuEngine, APacketRetryWaitsOutTheLostReplyOfTheAttemptBefore) {
    // The hand may still answer the lost attempt until the window past its
    // deadline: the retry goes out only then, as every request to it does.
    sim::DfuKnobs knobs;
    knobs.lose_packet = 2;
    DfuLink dfu(Link::ModbusRtu, knobs);
    struct Arrivals {
        std::mutex m;
        std::vector<std::chrono::steady_clock::time_point> at;
    };
    auto packets = std::make_shared<Arrivals>();
    dfu.hand_.add_write_hook([packets](sim::SimHand&, uint8_t, uint16_t address,
                                       std::span<const uint16_t>) -> std::optional<uint8_t> {
        if (address == 506) {
            std::lock_guard lock(packets->m);
            packets->at.push_back(std::chrono::steady_clock::now());
        }
        return std::nullopt;
    });
    ASSERT_TRUE(dfu.update(FirmwareFile(256)));
    std::lock_guard lock(packets->m);
    ASSERT_EQ(packets->at.size(), 3u);
    // Measured where the hand sees them, each a little after its send: a
    // retry sent at once would come after the packet deadline alone.
    EXPECT_GE(packets->at[2] - packets->at[1],
              fast_timing().packet_write_deadline + kRtuLateReplyWindow - 50ms);
}

TEST(DfuEngine, DeviceStatusDuringTheTransferIsCheckedAndErrorsAbort) {
    struct Case {
        uint16_t status;
        const char* error;  // nullptr: the update completes
    };
    const Case cases[] = {
        {7, nullptr},
        // The whole register is the status: a set high byte is no "Write OK".
        {0x0103,
         "Device reset or error during OTA transfer at offset 46: status=259 (Unknown), current "
         "chunk size: 46, max allowed size: 46, total: 138"},
        {0,
         "Device reset or error during OTA transfer at offset 46: status=0 (Idle), current chunk "
         "size: 46, max allowed size: 46, total: 138"},
        {13,
         "Device reset or error during OTA transfer at offset 46: status=13 (ERR_TIMEOUT (flash "
         "write timeout)), current chunk size: 46, max allowed size: 46, total: 138"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.status));
        sim::DfuKnobs knobs;
        knobs.error_after_packets = 1;
        knobs.error_status = c.status;
        DfuLink dfu(Link::CanFdAdapter, knobs);
        FirmwareFile file(100);
        auto timing = fast_timing();
        timing.status_check_interval = 0ms;
        auto r = dfu.update(file, OtaTarget::MainFw, 0, timing);
        if (c.error == nullptr) {
            EXPECT_TRUE(r);
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
        EXPECT_EQ(dfu.model_.snapshot().abort_commands, 1);
        EXPECT_EQ(dfu.observed_states().back(), static_cast<uint8_t>(DfuState::Aborted));
    }
}

TEST(DfuEngine, AHandThatFallsTooFarBehindIsAbortedAsLagging) {
    sim::DfuKnobs knobs;
    knobs.offset_lag = 1000;
    DfuLink dfu(Link::CanFdAdapter, knobs);
    FirmwareFile file(1000);
    auto timing = fast_timing();
    timing.status_check_interval = 0ms;
    auto r = dfu.update(file, OtaTarget::MainFw, 0, timing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "OTA transfer offset lag detected: expected near 414, device reported 0");
    EXPECT_EQ(dfu.model_.snapshot().abort_commands, 1);
}

TEST(DfuEngine, TheBackpressureWaitGivesUpWhenTheHandOffsetStopsMoving) {
    sim::DfuKnobs knobs;
    knobs.freeze_offset_at = 460;
    DfuLink dfu(Link::CanFdAdapter, knobs);
    FirmwareFile file(46 * 100);
    auto r = dfu.update(file);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "OTA transfer stalled: device offset 460 did not advance for 0s while waiting for "
              "flow control (sent 2530 of 4600 bytes)");
    EXPECT_EQ(dfu.model_.snapshot().abort_commands, 1);
    EXPECT_EQ(dfu.observed_states().back(), static_cast<uint8_t>(DfuState::Aborted));
    EXPECT_EQ(ZQWL_EXTENDED_RX_WAIT.load(), 0);
    auto handle = block_on(dfu.rt_, lock_global_device(kSlave));
    EXPECT_TRUE(handle->update_lock.try_lock().has_value()) << "the update lock is released";
}

TEST(DfuEngine, TheReadyWaitLastsTheLongerOfFifteenSecondsAndTheCallersWait) {
    struct Case {
        uint64_t wait_secs;
        const char* error;
    };
    const Case cases[] = {
        {5, "Timeout waiting for Talu7 OTA ready status (waited 15s)"},
        {30, "Timeout waiting for Talu7 OTA ready status (waited 30s)"},
    };
    for (const Case& c : cases) {
        sim::DfuKnobs knobs;
        knobs.ready_after_polls = 1'000'000;
        DfuLink dfu(Link::CanFdAdapter, knobs);
        sim::FakeClock clock;
        // Each ready poll takes a simulated second.
        dfu.hand_.add_read_hook(
            [&clock](sim::SimHand&, uint8_t, bool, uint16_t address, uint16_t count) {
                if (address == 501 && count == 1) clock.advance(1s);
            });
        FirmwareFile file(10);
        auto timing = fast_timing();
        timing.min_ready_deadline = 15s;
        auto r = dfu.update(file, OtaTarget::MainFw, c.wait_secs, timing);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
        EXPECT_EQ(dfu.model_.snapshot().abort_commands, 0) << "no abort command for the ready wait";
        EXPECT_EQ(dfu.observed_states().back(), static_cast<uint8_t>(DfuState::Aborted));
    }

    struct InitCase {
        uint16_t status;
        const char* error;
    };
    const InitCase init_cases[] = {
        {10, "Device error during OTA init: status=10 (ERR_SIZE (firmware size is 0))"},
        {0x0101, "Device error during OTA init: status=257 (Unknown)"},  // not Ready
    };
    for (const InitCase& c : init_cases) {
        sim::DfuKnobs knobs;
        knobs.init_status = c.status;
        DfuLink dfu(Link::CanFdAdapter, knobs);
        FirmwareFile file(10);
        auto r = dfu.update(file);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
        EXPECT_EQ(dfu.model_.snapshot().abort_commands, 0);
        EXPECT_TRUE(dfu.model_.snapshot().packet_sizes.empty());
    }
}

TEST(DfuEngine, FinalVerificationWantsTheWholeImageAcceptedWithoutDeviceErrors) {
    {
        sim::DfuKnobs knobs;
        knobs.freeze_offset_at = 92;
        DfuLink dfu(Link::CanFdAdapter, knobs);
        FirmwareFile file(100);
        auto r = dfu.update(file);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(),
                  "OTA final verification failed: device offset mismatch (expected offset 138)");
        EXPECT_EQ(dfu.model_.snapshot().abort_commands, 1);
    }
    sim::DfuKnobs knobs;
    knobs.error_after_packets = 3;
    knobs.error_status = 14;
    DfuLink dfu(Link::CanFdAdapter, knobs);
    FirmwareFile file(100);
    auto r = dfu.update(file);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "Device reset or error during final OTA verification: status=14 (ERR_WRITE (flash "
              "write failed)), last chunk size: 46, max allowed size: 46, total: 138");
    EXPECT_EQ(dfu.model_.snapshot().abort_commands, 0);
    EXPECT_EQ(dfu.observed_states().back(), static_cast<uint8_t>(DfuState::Aborted));
}

TEST(DfuEngine, AFinishLeftUnansweredPassesForTheMainFirmwareOnlyAndARefusalNever) {
    struct Case {
        sim::FaultKind fault;
        const char* error;  // what the finish write failed with on CAN FD
    };
    const Case cases[] = {{sim::FaultKind::NoReply, "No response from slave"},
                          {sim::FaultKind::BadCrc, nullptr},
                          {sim::FaultKind::Exception, "Invalid function code"}};
    for (Link link : {Link::CanFdAdapter, Link::ModbusRtu}) {
        for (const Case& c : cases) {
            for (OtaTarget target : {OtaTarget::MainFw, OtaTarget::Image}) {
                SCOPED_TRACE(fmt::format("{}, fault {}, target {}", link_name(link), int(c.fault),
                                         int(target)));
                sim::DfuKnobs knobs;
                knobs.finish_fault = c.fault;
                DfuLink dfu(link, knobs);
                auto r = dfu.update(FirmwareFile(100), target);
                EXPECT_EQ(dfu.model_.snapshot().finish_commands, 1);
                const bool passes =
                    target == OtaTarget::MainFw && c.fault != sim::FaultKind::Exception;
                if (passes) {
                    EXPECT_TRUE(r) << r.error().message();
                    EXPECT_EQ(dfu.observed_states().back(),
                              static_cast<uint8_t>(DfuState::Completed));
                    EXPECT_EQ(dfu.closes_->load(), 1) << "Completed closes the ZQWL adapter";
                    continue;
                }
                ASSERT_FALSE(r);
                EXPECT_TRUE(r.error().message().starts_with("Talu7 OTA finish command failed: "))
                    << r.error().message();
                if (link == Link::CanFdAdapter && c.error != nullptr) {
                    EXPECT_EQ(r.error().message(),
                              fmt::format("Talu7 OTA finish command failed: {}", c.error));
                }
                EXPECT_EQ(dfu.observed_states().back(), static_cast<uint8_t>(DfuState::Aborted));
                EXPECT_EQ(ZQWL_EXTENDED_RX_WAIT.load(), 0);
                EXPECT_EQ(dfu.closes_->load(), 0);
            }
        }
    }
    // The reboot's silence is logged as expected.
    sim::DfuKnobs knobs;
    knobs.finish_fault = sim::FaultKind::NoReply;
    DfuLink dfu(Link::CanFdAdapter, knobs);
    ASSERT_TRUE(dfu.update(FirmwareFile(100)));
    EXPECT_EQ(dfu.logs_.count(log::Level::Info, kDeviceOtaTarget,
                              "[1] Talu7 OTA finish response timeout or reboot (expected for "
                              "MainFw): No response from slave"),
              1u);
}

TEST(DfuEngine, ASizeAnnouncementWithoutItsReplyFailsTheUpdateAtThatStep) {
    // Over Modbus RTU only: a CAN FD write never takes a lost reply for success.
    const std::string error =
        "slave[1] write_multiple_registers(address: 502, data: [0, 128]) failed";
    for (const sim::Fault& fault :
         {sim::Fault{sim::FaultKind::NoReply},
          sim::Fault{.kind = sim::FaultKind::LateReply, .delay = 300ms}}) {
        SCOPED_TRACE(int(fault.kind));
        DfuLink dfu(Link::ModbusRtu);
        sim::Fault at_size = fault;
        at_size.at_address = 502;
        dfu.hand_.inject(at_size);
        auto r = dfu.update(FirmwareFile(100));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), error);
        EXPECT_EQ(dfu.model_.snapshot().start_commands, 0);
        EXPECT_EQ(dfu.observed_states().back(), static_cast<uint8_t>(DfuState::Aborted));
    }
}

TEST(DfuEngine, RefusesBadRequestsBeforeTouchingTheStateOrTheLink) {
    DfuLink dfu(Link::CanFdAdapter);
    FirmwareFile empty(0);
    const uint8_t before = current_state(dfu.rt_, kSlave);
    const auto dir = std::filesystem::temp_directory_path().string();

    struct Case {
        std::string path;
        std::string error;
    };
    const Case cases[] = {
        {"/nonexistent/t7/fw.bin", "Firmware file not found: /nonexistent/t7/fw.bin"},
        {"", "Firmware file not found: "},
        {empty.path(), "Firmware file is empty"},
        {dir, "Firmware file is not a regular file: " + dir},
        {empty.path() + std::string(1, '\0') + "x", "Firmware file path contains a NUL character"},
    };
    for (const Case& c : cases) {
        auto r = block_on(dfu.rt_, dfu.start(c.path, OtaTarget::MainFw, 0, fast_timing()));
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error().message(), c.error);
    }

    auto callbacks_only = DeviceContext::new_empty();
    auto r =
        block_on(dfu.rt_, start_dfu_talu7(callbacks_only, kSlave, "/nonexistent", OtaTarget::MainFw,
                                          0, nullptr, nullptr, fast_timing()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Talu7 OTA requires Modbus RTU or CANFD connection");

    EXPECT_TRUE(dfu.hand_.requests().empty());
    EXPECT_TRUE(dfu.observed_states().empty());
    EXPECT_EQ(current_state(dfu.rt_, kSlave), before);
}

TEST(DfuEngine, ARunningOrStuckUpdateRefusesANewOneAndKeepsItsObservers) {
    DfuLink dfu(Link::CanFdAdapter);
    const uint8_t slave = 3;
    auto handle = block_on(dfu.rt_, lock_global_device(slave));
    auto first = std::make_shared<std::vector<uint8_t>>();
    {
        std::lock_guard lock(handle->control->mutex);
        set_dfu_state_callback(*handle->control, [first](uint8_t s) { first->push_back(s); });
        set_dfu_state(*handle->control, static_cast<uint8_t>(DfuState::Transfer));
    }
    FirmwareFile file(10);
    auto r = dfu.update(file, OtaTarget::MainFw, 0, fast_timing(), slave);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "DFU not available, current state: Transfer");
    EXPECT_TRUE(dfu.hand_.requests().empty());

    block_on(dfu.rt_, abort_dfu(slave));
    EXPECT_EQ(*first, (std::vector<uint8_t>{3, 5})) << "the refused start installed nothing";
    EXPECT_TRUE(dfu.observed_states().empty());
}

TEST(DfuEngine, ACancelledUpdateTellsTheHandReportsAbortedAndReleasesItsLocks) {
    for (Link link : {Link::CanFdAdapter, Link::ModbusRtu, Link::Zqwl}) {
        SCOPED_TRACE(link_name(link));
        sim::DfuKnobs knobs;
        knobs.ready_after_polls = 1'000'000;
        DfuLink dfu(link, knobs);
        // The adapters' long receive waits are over when the abort goes out:
        // a silent hand would otherwise hold the link for seconds after the
        // caller was told the update ended. Aborted is not reported yet: a
        // process that ends on it must not leave the hand mid-update.
        auto long_waits_at_abort = std::make_shared<std::atomic<int>>(-1);
        auto reported_at_abort = std::make_shared<std::vector<uint8_t>>();
        dfu.hand_.add_write_hook([long_waits_at_abort, reported_at_abort, seen = dfu.observed_](
                                     sim::SimHand&, uint8_t, uint16_t address,
                                     std::span<const uint16_t> values) -> std::optional<uint8_t> {
            if (address == 500 && values.size() == 1 && values[0] == 4) {
                *long_waits_at_abort =
                    ZQWL_EXTENDED_RX_WAIT.load() | DORNALO_EXTENDED_RX_WAIT.load();
                std::lock_guard lock(seen->m);
                *reported_at_abort = seen->states;
            }
            return std::nullopt;
        });
        FirmwareFile file(100);
        auto timing = fast_timing();
        timing.min_ready_deadline = 60s;
        auto task = spawn_on(dfu.rt_, dfu.start(file.path(), OtaTarget::MainFw, 0, timing));
        for (int i = 0; i < 5000 && dfu.model_.snapshot().start_commands == 0; ++i) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_EQ(dfu.model_.snapshot().start_commands, 1);
        EXPECT_EQ(ZQWL_EXTENDED_RX_WAIT.load(), 1) << "slow receive while the update runs";

        task.cancel();
        EXPECT_THROW((void)task.wait(), std::exception);
        EXPECT_EQ(dfu.model_.snapshot().abort_commands, 1) << "the hand is not left mid-update";
        EXPECT_EQ(long_waits_at_abort->load(), 0);
        EXPECT_EQ(*reported_at_abort, states({DfuState::Starting}));
        EXPECT_EQ(dfu.observed_states(), states({DfuState::Starting, DfuState::Aborted}));
        EXPECT_EQ(ZQWL_EXTENDED_RX_WAIT.load(), 0);
        EXPECT_EQ(DORNALO_EXTENDED_RX_WAIT.load(), 0);

        sim::DfuKnobs fine;
        DfuLink next(Link::CanFdAdapter, fine);
        EXPECT_TRUE(next.update(file)) << "the slave's update lock was released";
    }
}

TEST(DfuEngine, AFifoIsRefusedAtOnceAndTheContextServesTheNextCall) {
    DfuLink dfu(Link::ModbusRtu);
    const auto fifo =
        std::filesystem::temp_directory_path() / fmt::format("t7-fw-fifo-{}", ::getpid());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto task = spawn_on(dfu.rt_, dfu.start(fifo.string(), OtaTarget::MainFw, 0, fast_timing()));
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (!task.is_finished() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
    }
    const bool at_once = task.is_finished();
    if (!at_once) {
        // A reader stuck in its open: a writer that comes and goes lets it go.
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
    }
    auto r = task.wait();
    std::filesystem::remove(fifo);
    EXPECT_TRUE(at_once) << "the update waited for a writer";
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Firmware file is not a regular file: " + fifo.string());
    EXPECT_TRUE(dfu.hand_.requests().empty());
    EXPECT_TRUE(dfu.update(FirmwareFile(100)));
}

// A file of `size` bytes that takes no disk space.
class SparseFile {
  public:
    explicit SparseFile(uint64_t size)
        : path_(std::filesystem::temp_directory_path() /
                fmt::format("t7-fw-sparse-{}.bin", ::getpid())) {
        std::ofstream(path_, std::ios::binary).flush();
        std::filesystem::resize_file(path_, size);
    }
    ~SparseFile() {
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }
    std::string path() const { return path_.string(); }

  private:
    std::filesystem::path path_;
};

TEST(DfuEngine, AFileAboveTheBoundIsRefusedBeforeAnyTraffic) {
    DfuLink dfu(Link::CanFdAdapter);
    SparseFile big(kMaxFirmwareFileSize + 1);
    auto r = block_on(dfu.rt_, dfu.start(big.path(), OtaTarget::MainFw, 0, fast_timing()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "Firmware file is too large: 67108865 bytes (at most 67108864 bytes)");
    EXPECT_TRUE(dfu.hand_.requests().empty());
    EXPECT_TRUE(dfu.observed_states().empty());
}

// The reading is held after its first piece until the update was cancelled:
// it must not go on to the end of the file.
TEST(DfuEngine, ACancelledUpdateStopsReadingItsFile) {
    struct Reading {
        std::mutex m;
        std::condition_variable cv;
        uint64_t first = 0;
        uint64_t last = 0;
        bool go_on = false;
    };
    auto reading = std::make_shared<Reading>();
    set_firmware_read_hook([reading](uint64_t so_far) {
        std::unique_lock lock(reading->m);
        reading->last = so_far;
        if (reading->first != 0) return;
        reading->first = so_far;
        reading->cv.notify_all();
        reading->cv.wait(lock, [&] { return reading->go_on; });
    });
    DfuLink dfu(Link::CanFdAdapter);
    const uint64_t size = 48u << 20;
    SparseFile file(size);
    auto task = spawn_on(dfu.rt_, dfu.start(file.path(), OtaTarget::MainFw, 0, fast_timing()));
    {
        std::unique_lock lock(reading->m);
        ASSERT_TRUE(reading->cv.wait_for(lock, 30s, [&] { return reading->first != 0; }));
    }
    task.cancel();
    {
        std::lock_guard lock(reading->m);
        reading->go_on = true;
        reading->cv.notify_all();
    }
    EXPECT_THROW((void)task.wait(), std::exception);
    set_firmware_read_hook(nullptr);
    std::lock_guard lock(reading->m);
    EXPECT_LT(reading->last, size / 2) << "read on after the cancel";
    EXPECT_TRUE(dfu.hand_.requests().empty());
    EXPECT_TRUE(dfu.observed_states().empty());
}

}  // namespace
}  // namespace talu7
