// The simulated hand's serial front: a pseudo-terminal whose slave side
// (/dev/pts/N) a client opens like an RS-485 adapter. A thread reads request
// frames from the master side, hands each to SimHand::handle_frame and writes
// the reply, late or in two pieces when a fault asks for it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/line_rate.hpp"
#include "sim/sim_hand.hpp"

namespace talu7::sim {

class PtyServer {
  public:
    // Opens the pseudo-terminal and starts serving. Throws std::system_error
    // when the system has no pseudo-terminal to give.
    explicit PtyServer(SimHand& hand);
    ~PtyServer();
    PtyServer(const PtyServer&) = delete;
    PtyServer& operator=(const PtyServer&) = delete;

    // The path a client opens, e.g. "/dev/pts/3".
    const std::string& path() const { return path_; }

    // Stops serving and joins the thread; idempotent.
    void stop();

    // The hands answer only frames sent at this rate (0: any rate).
    void set_line_rate(uint32_t bits_per_second, OffRate off = OffRate::Silent) {
        rate_gate_.set(bits_per_second, off);
    }

    // Frames handed to the hand, and replies written out in full.
    uint64_t frames_handled() const { return frames_handled_.load(); }
    uint64_t replies_sent() const { return replies_sent_.load(); }
    // Waits until at least `count` replies have been written out in full.
    bool wait_for_replies(uint64_t count, std::chrono::milliseconds timeout);

    // Ends one held wait (see Fault::held): a held reply goes out, or the
    // noise after it ends. A release before the wait begins is kept for it.
    void release();

  private:
    void serve();
    // Takes every complete frame off the front of `rx_`, answering each.
    void drain_frames();
    void deliver(const SimReply& reply);
    // Noise on the line for `duration`, or until a release when `held`;
    // requests wait meanwhile.
    void babble(std::chrono::milliseconds duration, bool held = false);
    // Waits for a release unless stopped first; false when stopped.
    bool await_release();
    // Takes a release that came, if any.
    bool take_release();
    // Sleeps `d` unless stopped first; false when stopped. With
    // `until_input`, also ends as soon as the client sends a byte.
    bool pause(std::chrono::milliseconds d, bool until_input = false);
    bool write_all(const uint8_t* data, size_t size);

    SimHand& hand_;
    LineRateGate rate_gate_;
    int master_ = -1;
    int stop_fd_ = -1;
    int release_fd_ = -1;  // a count of releases
    std::string path_;
    std::vector<uint8_t> rx_;
    std::atomic<bool> stopping_{false};
    std::atomic<uint64_t> frames_handled_{0};
    std::atomic<uint64_t> replies_sent_{0};
    std::mutex m_;
    std::condition_variable cv_;
    std::thread thread_;
};

// Expected length of a request frame from its first bytes, or 0 while unknown.
size_t rtu_request_length(const std::vector<uint8_t>& received);

}  // namespace talu7::sim
