#include "sim/canfd_front.hpp"

#include <algorithm>
#include <thread>

#include "modbus/canfd_ctx.hpp"

namespace talu7::sim {

namespace {
constexpr uint32_t kAddressBits = 0x00FFFF00;  // slave id and master id
}

CanTxHandler CanFdFront::tx_handler() {
    return [this](uint8_t slave_id, uint32_t can_id, std::span<const uint8_t> data) {
        return transmit(slave_id, can_id, data);
    };
}

CanRxHandler CanFdFront::rx_handler() {
    return [this](uint8_t slave_id, uint32_t expected_can_id, uint32_t) {
        return receive(slave_id, expected_can_id);
    };
}

void CanFdFront::set_rx_window(std::chrono::milliseconds window) {
    std::lock_guard lock(m_);
    rx_window_ = window;
}

void CanFdFront::set_tx_error(std::string message) {
    std::lock_guard lock(m_);
    tx_error_ = std::move(message);
}

void CanFdFront::set_reply_override(
    std::function<std::vector<uint8_t>(std::vector<uint8_t>)> edit) {
    std::lock_guard lock(m_);
    reply_override_ = std::move(edit);
}

std::vector<CanTxRecord> CanFdFront::sent() const {
    std::lock_guard lock(m_);
    return sent_;
}

void CanFdFront::clear_sent() {
    std::lock_guard lock(m_);
    sent_.clear();
}

Result<void> CanFdFront::transmit(uint8_t slave_id, uint32_t can_id,
                                  std::span<const uint8_t> data) {
    std::unique_lock lock(m_);
    sent_.push_back({slave_id, can_id, std::vector<uint8_t>(data.begin(), data.end())});
    if (!tx_error_.empty()) return fail(tx_error_);
    pending_.reset();
    const size_t length = std::min<size_t>(can_id & 0xFF, data.size());
    auto reply = hand_.handle_frame(data.first(length));
    if (reply_override_) reply.bytes = std::exchange(reply_override_, nullptr)(reply.bytes);
    if (reply.bytes.empty() || reply.delay > rx_window_) return ok();  // nothing on the bus in time

    // A real hand answers with its own id; the reply length goes in the low byte.
    const uint32_t reply_id = uint32_t{reply.bytes[0]} << 16 | (can_id & 0xFF00) |
                              static_cast<uint32_t>(std::min<size_t>(reply.bytes.size(), 0xFF));
    reply.bytes.resize(std::max(reply.bytes.size(), canfd_padded_length(reply.bytes.size())), 0);
    pending_ = CanFrame{reply_id, std::move(reply.bytes)};
    pending_delay_ = reply.delay;
    return ok();
}

Result<CanFrame> CanFdFront::receive(uint8_t, uint32_t expected_can_id) {
    std::unique_lock lock(m_);
    auto frame = std::exchange(pending_, std::nullopt);
    const auto delay = std::exchange(pending_delay_, std::chrono::milliseconds{0});
    lock.unlock();
    std::this_thread::sleep_for(delay);  // a late reply, still inside the window
    // Frames of other slaves or masters are passed over, as an adapter does.
    if (!frame || (frame->first & kAddressBits) != (expected_can_id & kAddressBits)) {
        return CanFrame{0, {}};
    }
    return *std::move(frame);
}

CanFdFrontInstaller::CanFdFrontInstaller(CanFdFront& front) {
    // From an empty record: the handlers installed alone would otherwise keep
    // what an earlier adapter left in it, such as a closed ZQWL adapter's
    // `adapter_open`, and this link would be closed from the start.
    set_can_route({});
    set_can_tx_handler(front.tx_handler());
    set_can_rx_handler(front.rx_handler());
}

CanFdFrontInstaller::~CanFdFrontInstaller() {
    clear_all_transport_slots();
}

}  // namespace talu7::sim
