#include "modbus/canfd_ctx.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bitset>
#include <chrono>

#include "callback/callback_rs.hpp"
#include "modbus/can_bus.hpp"
#include "modbus/canfd_line.hpp"
#include "modbus/device_ctx.hpp"
#include "utils/clock.hpp"
#include "utils/logging.hpp"
#include "utils/sensitive_payload.hpp"

namespace talu7 {

namespace {

// A transport call at least this slow is worth a warning: it eats most of a
// control tick.
constexpr int64_t kSlowCallbackMs = 120;

using Clock = std::chrono::steady_clock;

int64_t elapsed_ms(Instant since, Instant until = monotonic_now()) {
    return std::chrono::duration_cast<Millis>(until - since).count();
}

// Splitting must not wrap past register 65535 into register 0: the later
// chunks would silently address the wrong registers.
Result<void> check_chunked_range(uint16_t address, size_t count, size_t chunk) {
    if (count <= chunk || address + count <= 65536) return ok();
    return fail(
        fmt::format("Register range 0x{:04X}+{} exceeds the 16-bit address space", address, count));
}

// The hand a frame came from: the slave bits of its CAN id.
uint8_t sender(const CanFrame& frame) {
    return static_cast<uint8_t>(frame.first >> 16);
}

// Byte offset of the reply's CRC, or the error of the first check it fails,
// its CRC last.
Result<size_t> check_reply(int request_fc, std::span<const uint8_t> data) {
    const size_t n = data.size();
    if (n < 5) {
        return fail(fmt::format("Invalid data length, expected at least 5 bytes, got {}", n));
    }
    if (data[1] != request_fc) {
        // An exception reply is the hand saying no, not noise: the message
        // stays, the refusal is kept for callers that must tell the two apart.
        if (data[1] == (request_fc | 0x80)) return fail(Error::refusal("Invalid function code"));
        return fail("Invalid function code");
    }
    size_t pos = 6;  // after a write's address and value or quantity
    if (request_fc == 3 || request_fc == 4) {
        const size_t byte_count = data[2];
        if (byte_count % 2 != 0) {
            return fail(
                fmt::format("Invalid byte count, expected even number, got {}", byte_count));
        }
        if (n < byte_count + 5) {
            return fail(
                fmt::format("Invalid response: byte_count={} requires {} bytes, but data.len={}",
                            byte_count, byte_count + 5, n));
        }
        pos = byte_count + 3;
    } else if (n <= 7) {
        return fail(
            fmt::format("Invalid write response length, expected at least 8 bytes, got {}", n));
    }
    const uint16_t carried = static_cast<uint16_t>(data[pos] | data[pos + 1] << 8);
    const uint16_t calculated = crc16_modbus(data.first(pos));
    if (carried != calculated) {
        return fail(fmt::format("crc check failed, expected: 0x{:02X}, calculated: 0x{:02X}",
                                carried, calculated));
    }
    return pos;
}

// Whether a frame of the request's hand (as the route matches) is a frame of
// another shape than the reply: one that passes every check of a reply, CRC
// included, but answers another request (a copy of an earlier reply, or of
// an earlier write's echo). It is passed over as RS-485 skips it; a frame
// that fails a check is taken, and fails the exchange with that check's error.
bool of_another_shape(const ReplyShape& shape, const std::vector<uint8_t>& data) {
    // The usual case costs the first test only.
    return !reply_fits(shape, data) && check_reply(shape.function_code, data).ok();
}

// What became of a frame that transfer() sent.
struct Sent {
    bool unanswered = false;  // it went out and nothing came back
    uint8_t answered_by = 0;  // else the hand whose frame answered it
    // A probe of slave 0 through a route that takes only an answer under
    // id 0: the hands seen answering it under their own id.
    std::bitset<256> answered_under{};
};

// canfd_transfer through `route`. With `line`, frames that are no reply
// still tell the line's late-reply ledger what they settle.
Result<std::vector<uint16_t>> transfer(const CanRoute& route, CanfdLine* line, uint8_t master_id,
                                       uint8_t slave_id, std::span<const uint8_t> frame, Sent& sent,
                                       Clock::time_point until = Clock::time_point::max()) {
    const size_t length = frame.size();
    if (length == 0) {
        return fail(fmt::format("Invalid can_dlc length, expected 0~64 bytes, got {}", length));
    }
    if (length > 64) return fail("Data length exceeds 64 bytes");

    const uint32_t can_id =
        uint32_t{slave_id} << 16 | uint32_t{master_id} << 8 | static_cast<uint32_t>(length);
    const size_t padded_length = canfd_padded_length(length);
    T7_DEBUG(kCanfdTarget, "canfd send, can_id: 0x{:X}, data: {}, len: {}, dlc: {}", can_id,
             payload_dump(frame), length, padded_length);

    std::vector<uint8_t> payload(frame.begin(), frame.end());
    payload.resize(padded_length, 0);
    // A one-byte frame has no function code; no reply can then match it.
    const int request_fc = length > 1 ? frame[1] : -1;
    const std::optional<ReplyShape> shape = reply_shape(frame);

    const Instant tx_start = monotonic_now();
    if (auto out = can_transmit(route, slave_id, can_id, payload); !out) {
        return fail(std::move(out).error());
    }
    // The receive starts as the transmit ends: one clock read for both.
    const Instant rx_start = monotonic_now();
    if (const auto ms = elapsed_ms(tx_start, rx_start); ms >= kSlowCallbackMs) {
        T7_WARN(kCanfdTarget, "CANFD tx callback took {}ms: slave_id=0x{:02X}, can_id=0x{:08X}", ms,
                slave_id, can_id);
    }

    sent.unanswered = true;
    if (!route.bus) return fail("CAN FD read callback not set");
    // Frames that are not this request's reply are passed over while it may
    // still come: another hand's (its late reply, say), or one of another
    // shape. A bus of such frames holds the request no longer than a reply
    // may take.
    auto received = receive_on(
        *route.bus, {slave_id, can_id, until, false}, [&](const CanFrame& f, bool matched) {
            if (!matched) {
                if (slave_id == 0 && f.second.size() >= 2 && (f.second[1] & 0x7F) == request_fc) {
                    sent.answered_under.set(sender(f));
                } else if (line != nullptr) {
                    // Seen where it is no reply: it may settle what its
                    // hand owes a probe.
                    line->unanswered.probe_answered(sender(f), f.second);
                }
                T7_DEBUG(kCanfdTarget, "slave_id: 0x{:X}, passed over a frame of slave 0x{:X}",
                         slave_id, sender(f));
                return false;
            }
            if (shape && of_another_shape(*shape, f.second)) {
                T7_DEBUG(kCanfdTarget, "slave_id: 0x{:X}, passed over a reply of another shape: {}",
                         slave_id, payload_dump(f.second));
                return false;
            }
            return true;
        });
    if (!received) return fail(std::move(received).error());
    if (const auto ms = elapsed_ms(rx_start); ms >= kSlowCallbackMs) {
        T7_WARN(kCanfdTarget,
                "CANFD rx callback took {}ms: slave_id=0x{:02X}, expected_can_id=0x{:08X}", ms,
                slave_id, can_id);
    }
    if (!*received) return fail("No response from slave");

    const auto& [reply_id, data] = **received;
    sent.unanswered = false;
    sent.answered_by = sender(**received);
    T7_DEBUG(kCanfdTarget, "slave_id: 0x{:X}, resp_can_id: 0x{:X}, master_id: {}, device_id: {}",
             slave_id, reply_id, (reply_id >> 8) & 0xFF, (reply_id >> 16) & 0xFF);

    auto crc_pos = check_reply(request_fc, data);
    if (!crc_pos) return fail(std::move(crc_pos).error());
    const size_t pos = *crc_pos;
    const auto covered = std::span(data).first(pos);
    T7_TRACE(kCanfdTarget, "Received values: {}, end: {}", payload_dump(data), pos);

    if (request_fc != 3 && request_fc != 4) return std::vector<uint16_t>{};
    return registers_from_be_bytes(covered.subspan(3));
}

// Before a request to `slave_id`: waits until each reply that an earlier
// exchange went without, and that may come while this one is out (the
// line's ledger says which, and what each frame read meanwhile settles), has
// come or can no longer come. Frames of other hands are passed over, and
// settle what they answer. Neither a failed nor an empty receive ends the
// wait: neither tells whether a late reply is still coming. Under the line's
// exchange lock.
void await_late_replies(const CanRoute& route, uint8_t master_id, uint8_t slave_id) {
    CanfdLine& line = *route.line;
    if (line.unanswered.empty()) return;  // the usual case costs this test only
    const auto now = Clock::now();
    auto wait = line.unanswered.take_awaited(slave_id);
    if (wait.done() || !route.bus) return;
    const uint32_t can_id = uint32_t{slave_id} << 16 | uint32_t{master_id} << 8;
    size_t dropped = 0;
    // A hand's answer pushes the windows of the later replies it owes: the
    // receive goes on to the new end.
    for (auto until = wait.until(); !wait.done() && Clock::now() < until; until = wait.until()) {
        (void)receive_on(*route.bus, {slave_id, can_id, until, true},
                         [&](const CanFrame& late, bool) {
                             ++dropped;
                             const uint8_t by = sender(late);
                             if (wait.settled_by(by, late.second) == nullptr) {
                                 line.unanswered.probe_answered(by, late.second);
                             }
                             // Over once nothing awaited may still come.
                             return wait.done() || wait.until() != until;
                         });
    }
    // What did not come may still come, unless its window is over.
    wait.finish();
    T7_DEBUG(kCanfdTarget, "slave[{}] waited {} ms for {} late replies, dropped {}", slave_id,
             elapsed_ms(now), wait.size(), dropped);
}

// One request as one exchange, on the route of the moment from its first
// step to its last: its line, its late-reply wait, its transmit and receive.
// The reply is awaited no later than `until` (after one attempt), and a
// request still held back by late replies then does not go out.
Result<std::vector<uint16_t>> exchange(uint8_t master_id, uint8_t slave_id,
                                       const ModbusRequest& request,
                                       Clock::time_point until = Clock::time_point::max()) {
    auto frame = encode_rtu_request(request, slave_id);
    if (!frame) return fail(std::move(frame).error());
    const auto route = can_route();
    CanfdLine& line = *route->line;
    Sent sent;
    const std::lock_guard lock(line.exchange);
    await_late_replies(*route, master_id, slave_id);
    if (until != Clock::time_point::max() && Clock::now() >= until) {
        return fail("No response from slave");
    }
    const auto sent_at = Clock::now();
    auto result = transfer(*route, &line, master_id, slave_id, *frame, sent, until);
    // An answered probe of slave 0 still owes the other hands' answers.
    if (sent.unanswered || slave_id == 0) {
        auto& u = line.unanswered.record({request, slave_id, late_reply_until(sent_at)});
        if (!sent.unanswered) u.answered_under(sent.answered_by);
        for (size_t by = 1; by < sent.answered_under.size(); ++by) {
            if (sent.answered_under[by]) u.answered_under(static_cast<uint8_t>(by));
        }
        // A block that failed for want of its reply: its refusal, should it
        // come late, is named in a record (never one whose values are secret).
        u.refusal_unheard = sent.unanswered &&
                            std::holds_alternative<WriteMultipleRegisters>(request) &&
                            !payload_is_sensitive();
    }
    return result;
}

}  // namespace

size_t canfd_padded_length(size_t length) {
    if (length <= 8) return length;
    constexpr size_t kDataLengths[] = {12, 16, 20, 24, 32, 48, 64};
    for (size_t dl : kDataLengths) {
        if (length <= dl) return dl;
    }
    return length;  // over 64: not a CAN FD frame; the caller refuses it
}

std::string hex_byte_list(std::span<const uint8_t> bytes) {
    return fmt::format("[{:02X}]", fmt::join(bytes, ", "));
}

std::string payload_dump(std::span<const uint8_t> bytes) {
    return payload_is_sensitive() ? std::string(kRedactedPayload) : hex_byte_list(bytes);
}

std::vector<uint16_t> registers_from_be_bytes(std::span<const uint8_t> bytes) {
    std::vector<uint16_t> out;
    out.reserve(bytes.size() / 2);
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        out.push_back(static_cast<uint16_t>(bytes[i] << 8 | bytes[i + 1]));
    }
    return out;
}

Result<std::vector<uint16_t>> canfd_transfer(uint8_t master_id, uint8_t slave_id,
                                             std::span<const uint8_t> frame) {
    Sent sent;
    return transfer(*can_route(), nullptr, master_id, slave_id, frame, sent);
}

Result<std::vector<uint16_t>> canfd_request(const DeviceContext& ctx, uint8_t slave_id,
                                            const ModbusRequest& request) {
    return exchange(ctx.master_id, slave_id, request);
}

Result<std::vector<uint16_t>> canfd_read_registers(uint8_t master_id, uint8_t slave_id,
                                                   bool holding, uint16_t address, uint16_t count,
                                                   std::optional<Clock::time_point> until) {
    const Clock::time_point limit = until.value_or(Clock::time_point::max());
    if (auto range = check_chunked_range(address, count, kCanfdMaxReadChunk); !range) {
        return fail(std::move(range).error());
    }
    const bool chunked = count > kCanfdMaxReadChunk;
    std::vector<uint16_t> values;
    values.reserve(count);
    size_t done = 0;
    do {
        const auto chunk_address = static_cast<uint16_t>(address + done);
        const auto chunk_count =
            static_cast<uint16_t>(std::min<size_t>(kCanfdMaxReadChunk, count - done));
        const ModbusRequest request =
            holding ? ModbusRequest{ReadHoldingRegisters{chunk_address, chunk_count}}
                    : ModbusRequest{ReadInputRegisters{chunk_address, chunk_count}};
        auto chunk = exchange(master_id, slave_id, request, limit);
        if (!chunk) return fail(std::move(chunk).error());
        // With several chunks, a short or long answer would shift every later
        // value onto the wrong register.
        if (chunked && chunk->size() != chunk_count) {
            return fail(fmt::format("Invalid response: expected {} registers at 0x{:04X}, got {}",
                                    chunk_count, chunk_address, chunk->size()));
        }
        values.insert(values.end(), chunk->begin(), chunk->end());
        done += chunk_count;
    } while (done < count);
    return values;
}

Result<void> canfd_write_registers(uint8_t master_id, uint8_t slave_id, uint16_t address,
                                   std::span<const uint16_t> values) {
    if (auto range = check_chunked_range(address, values.size(), kCanfdMaxWriteChunk); !range) {
        return range;
    }
    size_t done = 0;
    do {
        const size_t n = std::min<size_t>(kCanfdMaxWriteChunk, values.size() - done);
        const auto chunk = values.subspan(done, n);
        const ModbusRequest request =
            WriteMultipleRegisters{static_cast<uint16_t>(address + done),
                                   std::vector<uint16_t>(chunk.begin(), chunk.end())};
        if (auto sent = exchange(master_id, slave_id, request); !sent) {
            return fail(std::move(sent).error());
        }
        done += n;
    } while (done < values.size());
    return ok();
}

Result<std::vector<uint16_t>> read_holding_registers_canfd(const DeviceContext& ctx,
                                                           uint8_t slave_id, uint16_t address,
                                                           uint16_t count) {
    return canfd_read_registers(ctx.master_id, slave_id, true, address, count);
}

Result<std::vector<uint16_t>> read_input_registers_canfd(const DeviceContext& ctx, uint8_t slave_id,
                                                         uint16_t address, uint16_t count) {
    return canfd_read_registers(ctx.master_id, slave_id, false, address, count);
}

Result<void> write_multiple_registers_canfd(const DeviceContext& ctx, uint8_t slave_id,
                                            uint16_t address, std::span<const uint16_t> values) {
    return canfd_write_registers(ctx.master_id, slave_id, address, values);
}

}  // namespace talu7
