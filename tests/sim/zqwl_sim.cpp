/*
 * Plays the master side of a pseudo-terminal as a CAN FD adapter, with one thread doing all
 * reading and writing of the line. That thread collects client bytes, cuts them into configuration
 * frames and CAN records, and passes the Modbus frame inside a record to the simulated hand, whose
 * answer goes back wrapped as records again. A record gets a reply only after the client has set
 * the line rate, configured rates that match the bus and started the channel. Test code changes
 * the knobs and reads the counters from its own thread, so that shared state is guarded by one
 * mutex, while an eventfd cuts waits short for shutdown and hang-up. The last part swaps in a
 * fixed port list for port enumeration.
 */
#include "sim/zqwl_sim.hpp"

#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "modbus/canfd_ctx.hpp"
#include "sim/pty_server.hpp"  // rtu_request_length

namespace talu7::sim {

namespace {

using namespace std::chrono_literals;

// Input that arrives while the line has another rate is read and thrown away, and heartbeats are
// held back.
constexpr uint32_t kAdapterRate = 6'000'000;
constexpr auto kHeartbeatPeriod = 15ms;

// The adapter's rate codes, decoded independently of the driver's tables.
std::optional<uint8_t> code_of(uint32_t arb, uint32_t data) {
    const std::pair<uint32_t, uint8_t> arbs[] = {{1'000'000, 0x00}, {800'000, 0x10},
                                                 {500'000, 0x20},   {250'000, 0x40},
                                                 {125'000, 0x60},   {100'000, 0x70}};
    const std::pair<uint32_t, uint8_t> datas[] = {
        {5'000'000, 0}, {4'000'000, 1}, {2'000'000, 2}, {1'000'000, 3}, {500'000, 5}};
    std::optional<uint8_t> a, d;
    for (auto [r, c] : arbs) {
        if (r == arb) a = c;
    }
    for (auto [r, c] : datas) {
        if (r == data) d = c;
    }
    if (!a || !d) return std::nullopt;
    return static_cast<uint8_t>(*a | *d);
}

class FixedEnumerator : public PortEnumerator {
  public:
    FixedEnumerator(std::vector<PortInfo> ports, std::optional<std::string> error)
        : ports_(std::move(ports)), error_(std::move(error)) {}
    Result<std::vector<PortInfo>> enumerate() override {
        // A given error wins over the ports, even when both were passed in.
        if (error_) return fail(*error_);
        return ports_;
    }

  private:
    std::vector<PortInfo> ports_;
    std::optional<std::string> error_;
};

}  // namespace

ZqwlSim::ZqwlSim(SimHand& hand) : hand_(hand) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master_ < 0) throw std::system_error(errno, std::generic_category(), "posix_openpt");
    std::array<char, 64> name{};
    if (grantpt(master_) != 0 || unlockpt(master_) != 0 ||
        ptsname_r(master_, name.data(), name.size()) != 0) {
        // close may overwrite errno, so it is saved first. The descriptor is closed by hand
        // because the destructor does not run when a constructor throws.
        const int err = errno;
        ::close(master_);
        throw std::system_error(err, std::generic_category(), "pseudo-terminal setup");
    }
    path_ = name.data();
    stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Started last, since serve uses both descriptors from its first pass on.
    thread_ = std::thread([this] { serve(); });
}

ZqwlSim::~ZqwlSim() {
    // The flag is set before the eventfd is written, so a thread woken by the write already sees
    // it. The descriptors are closed only after the join, because the thread polls them until it
    // ends; master_ is already -1 if hang_up ran before.
    stopping_ = true;
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    ::close(stop_fd_);
    if (master_ >= 0) ::close(master_);
}

// The match is evaluated anew for each record, so a change here takes effect in the middle of a
// session, without the client configuring again.
void ZqwlSim::set_bus_rates(uint32_t arbitration, uint32_t data) {
    std::lock_guard lock(m_);
    bus_arb_ = arbitration;
    bus_data_ = data;
}
void ZqwlSim::set_config_answer(ConfigAnswer answer) {
    std::lock_guard lock(m_);
    config_answer_ = answer;
}
void ZqwlSim::set_heartbeats(bool on) {
    std::lock_guard lock(m_);
    heartbeats_ = on;
}
void ZqwlSim::set_reply_master(ReplyMaster master) {
    std::lock_guard lock(m_);
    reply_master_ = master;
}
void ZqwlSim::set_reply_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(m_);
    reply_delay_ = delay;
}
void ZqwlSim::set_silent(bool silent) {
    std::lock_guard lock(m_);
    silent_ = silent;
}
void ZqwlSim::hang_up() {
    // Only the serving thread closes master_, so the descriptor cannot vanish under one of its own
    // calls. The wait below ends after 1000 rounds of 1 ms at the latest, even if the thread is
    // still busy.
    hang_up_ = true;
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
    // Wait until the thread closed the master side.
    for (int i = 0; i < 1000; ++i) {
        {
            std::lock_guard lock(m_);
            if (master_ < 0) return;
        }
        std::this_thread::sleep_for(1ms);
    }
}

std::vector<std::array<uint8_t, 22>> ZqwlSim::config_frames() const {
    std::lock_guard lock(m_);
    return configs_;
}
size_t ZqwlSim::can_records() const {
    std::lock_guard lock(m_);
    return records_;
}
uint32_t ZqwlSim::line_rate() const {
    std::lock_guard lock(m_);
    return line_rate_;
}
bool ZqwlSim::channel_started() const {
    std::lock_guard lock(m_);
    return started_;
}

// Sleeps on the eventfd instead of the clock, so shutdown ends the wait at once and gives false. A
// hang-up also cuts it short but still gives true. The event is not consumed here, which leaves it
// for serve's own poll to see.
bool ZqwlSim::pause(std::chrono::milliseconds d) {
    if (d.count() <= 0) return !stopping_;
    pollfd p{stop_fd_, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(d.count()));
    return !stopping_;
}

// The master is non-blocking, so a full buffer gives EAGAIN; the loop then waits up to 5 ms for
// room and tries again. True means every byte went out, false a write error or shutdown.
bool ZqwlSim::write_all(const uint8_t* data, size_t size) {
    while (size > 0 && !stopping_) {
        const ssize_t n = ::write(master_, data, size);
        if (n > 0) {
            data += n;
            size -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        pollfd p{master_, POLLOUT, 0};
        ::poll(&p, 1, 5);
    }
    return size == 0;
}

void ZqwlSim::send_heartbeat() {
    std::vector<uint8_t> packet;
    {
        std::lock_guard lock(m_);
        // A linear congruential step from a fixed seed, so the sequence of packet sizes and cuts
        // is the same in each run. Bit 8 picks the size, 32 or 17, and the second byte follows
        // from it.
        random_ = random_ * 1103515245u + 12345u;
        packet.assign((random_ >> 8) % 2 == 0 ? 32 : 17, 0x33);
        packet[0] = 0x5A;
        packet[1] = packet.size() == 32 ? 0xFE : 0xFF;
    }
    // Cut at a random point so the client sees the packet over two reads.
    const size_t cut = 1 + (random_ >> 16) % (packet.size() - 1);
    if (!write_all(packet.data(), cut)) return;
    pause(1ms);
    write_all(packet.data() + cut, packet.size() - cut);
}

void ZqwlSim::answer_config(const std::array<uint8_t, 22>& frame) {
    ConfigAnswer answer;
    {
        std::lock_guard lock(m_);
        configs_.push_back(frame);
        // The write takes effect whatever answer is chosen below, so with Missing or a damaged
        // echo the adapter is still configured. A later 0x44 write without 0x01 in both bytes
        // stops the channel again.
        if (frame[3] == 'W' && frame[2] == 0x42) configured_code_ = frame[6];
        if (frame[3] == 'W' && frame[2] == 0x44) started_ = frame[4] == 0x01 && frame[6] == 0x01;
        answer = config_answer_;
    }
    std::array<uint8_t, 22> reply = frame;
    switch (answer) {
        case ConfigAnswer::Missing:
            return;
        case ConfigAnswer::Late:
            pause(30ms);
            break;
        case ConfigAnswer::BadFooter:
            reply[21] = 0x00;
            break;
        case ConfigAnswer::BadFunction:
            reply[2] = 0x45;
            break;
        case ConfigAnswer::Echo:
            break;
    }
    write_all(reply.data(), reply.size());
}

void ZqwlSim::answer_record(uint32_t can_id, std::vector<uint8_t> data) {
    std::chrono::milliseconds delay;
    ReplyMaster master_kind;
    {
        std::lock_guard lock(m_);
        // Counted before the checks, so records that get no reply show up in can_records too.
        ++records_;
        // configured_code_ is tested first because two empty optionals compare equal: without the
        // test, unsupported bus rates would match an adapter that was never configured.
        const bool rates_match =
            configured_code_ && code_of(bus_arb_, bus_data_) == configured_code_;
        if (silent_ || !started_ || !rates_match) return;
        delay = reply_delay_;
        master_kind = reply_master_;
    }
    // The Modbus frame inside; padding after its CRC is ignored.
    const size_t length = rtu_request_length(data);
    if (length == 0 || length > data.size()) return;
    data.resize(length);
    SimReply reply = hand_.handle_frame(data);
    if (reply.bytes.empty()) return;
    // Added before reply is moved from in the next line. The hand's own delay comes on top of the
    // one set by the knob.
    delay += reply.delay;
    const auto replied = reply_frames(std::move(reply));
    if (!pause(delay)) return;

    const uint8_t request_master = (can_id >> 8) & 0xFF;
    uint8_t master = request_master;
    switch (master_kind) {
        case ReplyMaster::One:
            master = 1;
            break;
        case ReplyMaster::Slave:
            master = replied.from;
            break;
        case ReplyMaster::Other:
            // Wraps within eight bits, so it differs from the request's id for every value: 0x01
            // gives 0x11, 0xF8 gives 0x08.
            master = static_cast<uint8_t>(request_master + 0x10);
            break;
        case ReplyMaster::Request:
            break;
    }
    // One Modbus frame as a CAN record from `from`.
    const auto record = [master](uint8_t from, std::vector<uint8_t> payload) {
        // The id is built before the padding, so it carries the Modbus length, while the record's
        // second byte carries the padded one. A 7-byte reply from slave 1 to master 2 has the id
        // 0x00010207, sent as 80 01 02 07 with the top bit set.
        const uint32_t reply_id = uint32_t{from} << 16 | uint32_t{master} << 8 |
                                  static_cast<uint32_t>(std::min<size_t>(payload.size(), 0xFF));
        payload.resize(std::max(payload.size(), canfd_padded_length(payload.size())), 0);
        std::vector<uint8_t> out;
        out.reserve(payload.size() + 8);
        for (uint8_t b :
             {uint8_t{0x5A}, static_cast<uint8_t>(payload.size()), uint8_t{0x05},
              static_cast<uint8_t>(reply_id >> 24 | 0x80), static_cast<uint8_t>(reply_id >> 16),
              static_cast<uint8_t>(reply_id >> 8), static_cast<uint8_t>(reply_id)}) {
            out.push_back(b);
        }
        for (uint8_t b : payload) out.push_back(b);
        out.push_back(0xA5);
        return out;
    };
    // The frames of each kind together: those queued before the reply, the
    // reply with its copy, the other hands' answers.
    using Kind = CanReplyFrame::Kind;
    const auto records_of = [&](auto&& of_kind) {
        std::vector<uint8_t> out;
        for (const auto& f : replied.frames) {
            if (!of_kind(f.kind)) continue;
            const auto r = record(f.from, f.bytes);
            out.insert(out.end(), r.begin(), r.end());
        }
        return out;
    };
    // Frames on a bus arrive one after the other: the client reads these
    // (longer than one of its 10 ms reads) before the reply is there.
    const auto before = records_of([](Kind k) { return k == Kind::Before; });
    if (!before.empty() && (!write_all(before.data(), before.size()) || !pause(25ms))) return;
    const auto answer = records_of([](Kind k) { return k == Kind::Reply || k == Kind::Copy; });
    if (!write_all(answer.data(), answer.size())) return;
    for (const auto& f : replied.frames) {
        if (f.kind != Kind::Later) continue;
        // The gaps are waited out on the serving thread, so a request that comes in meanwhile is
        // handled only after the last of these frames.
        if (!pause(f.gap)) return;
        const auto later = record(f.from, f.bytes);
        if (!write_all(later.data(), later.size())) return;
    }
}

void ZqwlSim::take_input() {
    for (;;) {
        // Taken anew for each frame and released before answering: answer_config and answer_record
        // lock the same non-recursive mutex, and their pauses would otherwise block the knobs.
        std::unique_lock lock(m_);
        if (rx_.empty()) return;
        if (rx_.size() >= 2 && rx_[0] == 0x49 && rx_[1] == 0x3B) {
            if (rx_.size() < 22) return;
            std::array<uint8_t, 22> frame;
            std::copy_n(rx_.begin(), 22, frame.begin());
            rx_.erase(rx_.begin(), rx_.begin() + 22);
            lock.unlock();
            if (frame[20] == 0x45 && frame[21] == 0x2E) answer_config(frame);
            continue;
        }
        if (rx_[0] != 0x5A) {
            rx_.erase(rx_.begin());
            continue;
        }
        if (rx_.size() < 2) return;
        // Start byte, length, one more byte, four id bytes and the end byte make 8 around the
        // payload, so 8 data bytes need 16 in all. An incomplete record stays in rx_ until more
        // input arrives.
        const size_t total = size_t{rx_[1] & 0x7Fu} + 8;
        if (rx_.size() < total) return;
        if (rx_[total - 1] != 0xA5) {
            // Only the start byte is dropped, not the supposed record, so a real record that
            // begins inside these bytes is still found.
            rx_.erase(rx_.begin());
            continue;
        }
        const uint32_t can_id = uint32_t{static_cast<uint8_t>(rx_[3] & 0x7F)} << 24 |
                                uint32_t{rx_[4]} << 16 | uint32_t{rx_[5]} << 8 | rx_[6];
        std::vector<uint8_t> data(rx_.begin() + 7, rx_.begin() + static_cast<ptrdiff_t>(total - 1));
        rx_.erase(rx_.begin(), rx_.begin() + static_cast<ptrdiff_t>(total));
        lock.unlock();
        answer_record(can_id, std::move(data));
    }
}

void ZqwlSim::serve() {
    std::array<uint8_t, 1024> buf;
    auto next_heartbeat = std::chrono::steady_clock::now() + kHeartbeatPeriod;
    while (!stopping_) {
        if (hang_up_) {
            std::lock_guard lock(m_);
            ::close(master_);
            master_ = -1;
            return;
        }
        std::array<pollfd, 2> p{{{master_, POLLIN, 0}, {stop_fd_, POLLIN, 0}}};
        // The 5 ms limit keeps the loop turning without input, so the line rate is refreshed and
        // heartbeats fall due on a quiet line.
        const int ready = ::poll(p.data(), p.size(), 5);
        if (ready < 0 && errno != EINTR) return;
        if (p[1].revents != 0) {
            uint64_t v;
            // Reading resets the eventfd, otherwise each later poll and pause would return at
            // once. The loop then starts over to look at both flags.
            [[maybe_unused]] auto n = ::read(stop_fd_, &v, sizeof v);
            continue;
        }
        // The rate the client set on its side of the line.
        struct termios2 tio {};
        uint32_t rate = 0;
        if (::ioctl(master_, TCGETS2, &tio) == 0) rate = tio.c_ospeed;
        {
            std::lock_guard lock(m_);
            line_rate_ = rate;
        }
        if (p[0].revents & POLLIN) {
            const ssize_t n = ::read(master_, buf.data(), buf.size());
            if (n > 0 && rate == kAdapterRate) {
                {
                    std::lock_guard lock(m_);
                    rx_.insert(rx_.end(), buf.begin(), buf.begin() + n);
                }
                take_input();
            }
        } else if (p[0].revents & (POLLHUP | POLLERR)) {
            {
                std::lock_guard lock(m_);
                rx_.clear();  // no client
                // Once the hang-up is seen here, the next client has to send its rates and start
                // the channel anew.
                configured_code_.reset();
                started_ = false;
            }
            // With the client side closed, poll reports the hang-up immediately each time, so this
            // pause keeps the loop from spinning.
            pause(5ms);
        }
        bool beat;
        {
            std::lock_guard lock(m_);
            beat = heartbeats_ && rate == kAdapterRate;
        }
        if (beat && std::chrono::steady_clock::now() >= next_heartbeat) {
            send_heartbeat();
            // Counted from the end of the sending, so beats missed during a long reply are not
            // made up in a burst.
            next_heartbeat = std::chrono::steady_clock::now() + kHeartbeatPeriod;
        }
    }
}

FixedPortList::FixedPortList(std::vector<PortInfo> ports, std::optional<std::string> error) {
    set_port_enumerator(std::make_shared<FixedEnumerator>(std::move(ports), std::move(error)));
}

FixedPortList::~FixedPortList() {
    // Passes null instead of the enumerator that was set before, so lists do not nest: the end of
    // an inner one does not bring an outer one back.
    set_port_enumerator(nullptr);
}

// Vendor id and serial number are the same for each entry; only the name and pid tell two of them
// apart.
PortInfo zqwl_port(std::string name, uint16_t pid) {
    PortInfo port;
    port.name = std::move(name);
    port.kind = PortInfo::Kind::Usb;
    port.vid = 0x3562;
    port.pid = pid;
    port.serial_number = "ZQ0001";
    return port;
}

}  // namespace talu7::sim
