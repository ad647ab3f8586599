#include "modbus/rtu_client.hpp"

#include <fmt/format.h>

#include <optional>

#include "serial/termios_linux.hpp"

namespace talu7 {

namespace {

// Bytes asked of the port per read: any reply frame fits (at most 5 + 255).
constexpr size_t kReadChunk = 260;

// Counts outside the protocol limits would overflow the reply's byte count;
// such a request is never sent.
std::optional<std::string> refusal(const ModbusRequest& request) {
    auto check = [](size_t count, uint16_t max, const char* what) -> std::optional<std::string> {
        if (count >= 1 && count <= max) return std::nullopt;
        return fmt::format("{} count {} outside 1..{}", what, count, max);
    };
    if (const auto* r = std::get_if<ReadHoldingRegisters>(&request)) {
        return check(r->count, kMaxReadCount, "read");
    }
    if (const auto* r = std::get_if<ReadInputRegisters>(&request)) {
        return check(r->count, kMaxReadCount, "read");
    }
    if (const auto* r = std::get_if<WriteMultipleRegisters>(&request)) {
        return check(r->values.size(), kMaxWriteCount, "write");
    }
    return std::nullopt;
}

}  // namespace

RtuClient::RtuClient(asio::posix::stream_descriptor stream, uint8_t slave_id, uint32_t baud_rate)
    : stream_(std::move(stream)), slave_(slave_id), baud_rate_(baud_rate) {}

RtuClient::~RtuClient() = default;

asio::awaitable<RtuResult<std::vector<uint16_t>>> RtuClient::read_holding_registers(
    uint16_t address, uint16_t count) {
    return request(ReadHoldingRegisters{address, count});
}

asio::awaitable<RtuResult<std::vector<uint16_t>>> RtuClient::read_input_registers(uint16_t address,
                                                                                  uint16_t count) {
    return request(ReadInputRegisters{address, count});
}

asio::awaitable<RtuResult<std::vector<uint16_t>>> RtuClient::write_single_register(uint16_t address,
                                                                                   uint16_t value) {
    return request(WriteSingleRegister{address, value});
}

asio::awaitable<RtuResult<std::vector<uint16_t>>> RtuClient::write_multiple_registers(
    uint16_t address, std::span<const uint16_t> values) {
    return request(WriteMultipleRegisters{address, {values.begin(), values.end()}});
}

asio::awaitable<Result<void>> RtuClient::disconnect() {
    if (!stream_.is_open()) co_return fail("serial port is already closed");
    asio::error_code ec;
    stream_.close(ec);
    if (ec) co_return fail(fmt::format("closing the serial port failed: {}", ec.message()));
    co_return ok();
}

void RtuClient::discard_stale_input() {
    // A reply that came after its request was abandoned must not be read as
    // the answer to this one. The flush empties the driver's whole input queue,
    // so no read is needed first.
    detail::flush_input(stream_.native_handle());
    rx_.clear();
}

asio::awaitable<RtuResult<std::vector<uint16_t>>> RtuClient::request(ModbusRequest request) {
    using enum RtuError::Kind;
    if (auto reason = refusal(request)) co_return rtu_failure(NotSent, std::move(*reason));
    if (!stream_.is_open()) co_return rtu_failure(NotSent, "serial port is closed");
    auto frame = encode_rtu_request(request, slave_);
    if (!frame) co_return rtu_failure(NotSent, frame.error().message());

    discard_stale_input();
    asio::error_code ec;
    co_await asio::async_write(stream_, asio::buffer(*frame),
                               asio::redirect_error(asio::use_awaitable, ec));
    // A cancelled request ends as cancelled (the deadline's or the task's),
    // never as a link failure.
    if (ec == asio::error::operation_aborted) throw asio::system_error(ec);
    // A frame cut short is no request the hand acts on.
    if (ec) co_return rtu_failure(NotSent, fmt::format("serial write failed: {}", ec.message()));

    for (;;) {
        const size_t needed = rtu_reply_length(request, rx_);
        if (needed != 0 && rx_.size() >= needed) {
            // Bytes past the frame are noise; the next request drains them.
            co_return parse_rtu_reply(request, slave_, std::span(rx_).first(needed));
        }
        // Straight into the reply buffer, which keeps its capacity between requests.
        const size_t have = rx_.size();
        rx_.resize(have + kReadChunk);
        const size_t n =
            co_await stream_.async_read_some(asio::buffer(rx_.data() + have, kReadChunk),
                                             asio::redirect_error(asio::use_awaitable, ec));
        rx_.resize(have + n);
        if (ec == asio::error::operation_aborted) throw asio::system_error(ec);
        if (ec) co_return rtu_failure(Client, fmt::format("serial read failed: {}", ec.message()));
    }
}

}  // namespace talu7
