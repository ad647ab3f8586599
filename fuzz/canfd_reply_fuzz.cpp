// Feeds arbitrary replies through every reply check of a CAN FD exchange.
// Input: [request selector][count][reply CAN id, 4 bytes big-endian][reply data...]
//   selector bits 0-1: read holding, read input, write single, write multiple
//   selector bit 2: go through the chunked read/write (every chunk gets the same reply)
// The receive answers each request once and then says nothing, as a hand
// does: a reply passed over (another hand's, another shape) leaves the
// exchange with nothing more to take, at once. The late-reply ledger is
// emptied before each input, so that no input pays for the one before it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "callback/callback_rs.hpp"
#include "modbus/canfd_ctx.hpp"
#include "utils/logging.hpp"

namespace {

using namespace talu7;

// Accepts every record, so the log lines are formatted from fuzzed bytes too.
class NullLogger : public log::Logger {
  public:
    bool enabled(log::Level, std::string_view) const override { return true; }
    void log(const log::Record& record) override { sink_ += record.message.size(); }

  private:
    size_t sink_ = 0;
};

CanFrame g_reply;
bool g_answer_due = false;  // a request went out and its answer is not taken yet

void install() {
    set_host_can_tx([](uint8_t, uint32_t, std::span<const uint8_t>) {
        g_answer_due = true;
        return ok();
    });
    set_host_can_rx([](uint8_t, uint32_t, uint32_t) {
        if (!g_answer_due) return Result<CanFrame>(CanFrame{});
        g_answer_due = false;
        return Result<CanFrame>(g_reply);
    });
}

void prepare_input() {
    static const bool logging = [] {
        (void)log::set_logger(std::make_unique<NullLogger>());
        log::set_max_level(log::LevelFilter::Trace);
        return true;
    }();
    (void)logging;
    clear_all_transport_slots();  // also forgets the late replies awaited
    install();
    g_answer_due = false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 6) return 0;
    prepare_input();
    const uint8_t selector = data[0];
    const uint8_t count = data[1];
    g_reply.first =
        uint32_t{data[2]} << 24 | uint32_t{data[3]} << 16 | uint32_t{data[4]} << 8 | data[5];
    g_reply.second.assign(data + 6, data + size);

    constexpr uint8_t kMaster = 0x05, kSlave = 0x01;
    const bool chunked = (selector & 0x04) != 0;
    const std::vector<uint16_t> values(count % 64, 0x1234);
    switch (selector & 0x03) {
        case 0:
        case 1: {
            const bool holding = (selector & 0x03) == 0;
            if (chunked) {
                auto r = canfd_read_registers(kMaster, kSlave, holding, 0xFF00, count);
                if (r.ok() && count > kCanfdMaxReadChunk && r->size() != count) __builtin_trap();
                break;
            }
            const ModbusRequest request = holding ? ModbusRequest{ReadHoldingRegisters{0, count}}
                                                  : ModbusRequest{ReadInputRegisters{0, count}};
            auto frame = encode_rtu_request(request, kSlave);
            auto r = canfd_transfer(kMaster, kSlave, *frame);
            // A passing reply carries exactly the registers asked for.
            if (r.ok() && r->size() != count) __builtin_trap();
            break;
        }
        case 2: {
            auto frame = encode_rtu_request(WriteSingleRegister{117, count}, kSlave);
            auto r = canfd_transfer(kMaster, kSlave, *frame);
            if (r.ok() && !r->empty()) __builtin_trap();
            break;
        }
        default: {
            if (chunked) {
                (void)canfd_write_registers(kMaster, kSlave, 0xFF00, values);
                break;
            }
            auto frame = encode_rtu_request(WriteMultipleRegisters{1000, values}, kSlave);
            (void)canfd_transfer(kMaster, kSlave, *frame);
            break;
        }
    }
    return 0;
}
