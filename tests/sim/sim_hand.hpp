// The simulated hand: a register-map model of one or more hands on a bus that
// answers Modbus RTU request frames, with fault injection. Fronts (a
// pseudo-terminal server, CAN FD handlers, host callbacks) feed it frames or
// register calls; device models (identity, firmware update, touch, ...) hook
// into its writes and reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <vector>

namespace talu7::sim {

enum class FaultKind {
    NoReply,          // swallow the request
    LateReply,        // answer after `delay` (see Fault::release_on_next_request)
    BadCrc,           // flip the CRC
    ShortFrame,       // drop the last `truncate` bytes (0: the second half); they never come
    WrongSlave,       // answer with another slave id
    WrongFunction,    // answer with another function code
    Exception,        // answer with exception `exception_code`
    SplitReply,       // answer in two pieces, `delay` apart
    JunkBeforeReply,  // the first `junk` bytes of the reply, then the whole reply
    DuplicateReply,   // the reply twice, the copy `delay` after the first (0: back to back)
    ShortRead,        // answer a read with `truncate` registers fewer (a well-formed reply)
    StrayAfterReply,  // the reply, then one stray byte (0x00, or `prefix`) in the same write
    Babble,           // swallow the request; noise on the line for `delay`
    LostRequest,      // the request never reaches the hand: not acted on, no reply
};

struct Fault {
    FaultKind kind;
    uint8_t exception_code = 4;
    std::chrono::milliseconds delay{0};
    size_t truncate = 1;
    // Requests it applies to; -1 for every request. A random fault (see
    // set_random_faults) of more than one applies to the requests after it
    // too: a busy spell of a hand that queues what it receives meanwhile.
    int times = 1;
    // Only requests whose start address is this one (any request when unset);
    // others pass it by.
    std::optional<uint16_t> at_address = std::nullopt;
    size_t junk = 1;
    // JunkBeforeReply: these bytes instead of a false start (say, a frame
    // for another slave) come before the reply.
    std::vector<uint8_t> prefix{};
    // LateReply: the held reply goes out as soon as the next request begins to
    // arrive, if that is before `delay`: a client that sends its next request
    // without waiting gets this reply while that request is out.
    bool release_on_next_request = false;
    // LateReply: noise on the line for this long after the reply.
    std::chrono::milliseconds noise_after{0};
    // LateReply, on the pseudo-terminal front: instead of `delay`, the reply
    // waits for PtyServer::release(), and any noise after it lasts until the
    // next release: a test puts it exactly between two steps of the client.
    bool held = false;
    // Any kind: the reply's slave id then turned into this one, its CRC left
    // as it was (a bit error on the line).
    std::optional<uint8_t> damaged_id = std::nullopt;
};

// A reply as a front should deliver it.
struct SimReply {
    std::vector<uint8_t> bytes;  // empty: no reply at all
    std::chrono::milliseconds delay{0};
    size_t split_at = 0;  // >0: deliver bytes[0..split_at) first, rest after delay
    bool release_on_next_request = false;
    // Noise the line carries for this long instead of the reply (none if 0).
    std::chrono::milliseconds babble{0};
    // The same after the reply.
    std::chrono::milliseconds noise_after{0};
    bool held = false;  // see Fault::held
    // DuplicateReply: `bytes` holds the reply twice; a front that carries
    // one frame per message sends each copy as a frame of its own.
    bool twice = false;
    // Frames that follow the reply (the other hands' answers to a
    // broadcast), each `gap` after the one before it.
    struct Later {
        std::chrono::milliseconds gap;
        std::vector<uint8_t> bytes;
    };
    std::vector<Later> later{};
};

// How the hands answer a request addressed to 0 when no hand has that address:
// not at all, with their own address in the reply, or with 0. Two or more
// hands answering at once garble the reply (its CRC fails).
enum class BroadcastPolicy { Silent, OwnId, Zero };

struct RequestRecord {
    uint8_t slave;
    uint8_t function;  // as sent on the bus; a host write: 6 for one value, else 16
    uint16_t address;
    uint16_t count;                    // count for reads, number of values for writes
    std::vector<uint16_t> values;      // written values
    std::optional<FaultKind> fault{};  // the fault applied to the reply, if any
    // When the hand took it in.
    std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now();
};

class SimHand {
  public:
    explicit SimHand(std::set<uint8_t> slaves = {1});

    // --- register model ------------------------------------------------------------
    uint16_t holding(uint8_t slave, uint16_t address) const;
    uint16_t input(uint8_t slave, uint16_t address) const;
    void set_holding(uint8_t slave, uint16_t address, std::span<const uint16_t> values);
    void set_input(uint8_t slave, uint16_t address, std::span<const uint16_t> values);
    void set_holding(uint8_t slave, uint16_t address, uint16_t value) {
        set_holding(slave, address, std::span<const uint16_t>(&value, 1));
    }
    void set_input(uint8_t slave, uint16_t address, uint16_t value) {
        set_input(slave, address, std::span<const uint16_t>(&value, 1));
    }
    void set_slaves(std::set<uint8_t> slaves);
    bool answers(uint8_t slave) const;
    void set_broadcast_policy(BroadcastPolicy policy);
    // The hands answer a broadcast each in turn, in this order, each that
    // long after the request (a fault on the request delays them all
    // alike), instead of garbling it; empty: all at once.
    struct BroadcastAnswer {
        uint8_t slave;
        std::chrono::milliseconds after;
    };
    void set_broadcast_answers(std::vector<BroadcastAnswer> answers);
    // The same for the first two hands now on the bus, the second `gap`
    // after the first (0: at once).
    void set_broadcast_stagger(std::chrono::milliseconds gap);

    // --- device models ------------------------------------------------------------------
    // Called after a write has been stored (model may update other registers).
    // A hook that returns an exception code makes the write fail with it.
    using WriteHook = std::function<std::optional<uint8_t>(
        SimHand&, uint8_t slave, uint16_t address, std::span<const uint16_t> values)>;
    // Called before a read is answered (model may refresh registers).
    using ReadHook = std::function<void(SimHand&, uint8_t slave, bool holding, uint16_t address,
                                        uint16_t count)>;
    void add_write_hook(WriteHook hook);
    void add_read_hook(ReadHook hook);
    // Asked before a read is answered; an exception code makes the read fail with it.
    using ReadGuard = std::function<std::optional<uint8_t>(uint8_t slave, bool holding,
                                                           uint16_t address, uint16_t count)>;
    void add_read_guard(ReadGuard guard);

    // --- faults ----------------------------------------------------------------------------
    void inject(Fault fault);
    void clear_faults();
    // From now on each reply gets, with probability `rate`, one of `kinds`
    // (after the injected faults are used up); the request log names it. A
    // kind with `at_address` hits only requests there; a request that no kind
    // hits draws nothing.
    void set_random_faults(double rate, std::vector<Fault> kinds, uint32_t seed);

    // The fault drawn for the request that is acting now (for device models'
    // hooks: a reply that will not arrive as sent), if any.
    std::optional<FaultKind> acting_fault() const;

    // --- the request log -------------------------------------------------------------------
    std::vector<RequestRecord> requests() const;
    void clear_requests();

    // --- entry points for the fronts ---------------------------------------------------------
    // A complete RTU request frame in, the reply to deliver out. Frames with a bad
    // CRC or for a slave that is not simulated get no reply, as on a real bus.
    SimReply handle_frame(std::span<const uint8_t> frame);

    // Register-level calls (host callback front): values or an exception code.
    struct ReadOutcome {
        std::vector<uint16_t> values;
        std::optional<uint8_t> exception;
    };
    ReadOutcome read_registers(uint8_t slave, bool holding, uint16_t address, uint16_t count);
    std::optional<uint8_t> write_registers(uint8_t slave, uint16_t address,
                                           std::span<const uint16_t> values);

  private:
    struct Slave {
        std::vector<uint16_t> holding = std::vector<uint16_t>(65536, 0);
        std::vector<uint16_t> input = std::vector<uint16_t>(65536, 0);
    };
    // The next fault for a request at `address`: an injected one, else (with
    // `random`) one drawn at the random rate.
    std::optional<Fault> take_fault(uint16_t address, bool random = true);
    ReadOutcome read_locked(uint8_t slave, bool holding, uint16_t address, uint16_t count,
                            std::unique_lock<std::recursive_mutex>& lock);
    std::optional<uint8_t> write_locked(uint8_t slave, uint8_t function, uint16_t address,
                                        std::span<const uint16_t> values,
                                        std::unique_lock<std::recursive_mutex>& lock);

    mutable std::recursive_mutex m_;
    std::set<uint8_t> slaves_;
    BroadcastPolicy broadcast_ = BroadcastPolicy::Silent;
    std::vector<BroadcastAnswer> broadcast_answers_;
    std::map<uint8_t, Slave> regs_;
    std::vector<WriteHook> write_hooks_;
    std::vector<ReadHook> read_hooks_;
    std::vector<ReadGuard> read_guards_;
    std::deque<Fault> faults_;
    double random_rate_ = 0.0;
    std::vector<Fault> random_kinds_;
    std::mt19937 random_;
    std::vector<RequestRecord> log_;
    std::optional<FaultKind> acting_fault_;
};

}  // namespace talu7::sim
