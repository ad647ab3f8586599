/*
 * Drives the simulated update and touch models through register writes and reads on a SimHand,
 * then checks the registers and the snapshot they leave. The order of calls matters: an update
 * sets the size at 502, starts through 500, may poll 501 and then sends packets to 506. Reads are
 * not passive, as polling a status register can move it on to its next value.
 */
#include <gtest/gtest.h>

#include <vector>

#include "sim/dfu_model.hpp"
#include "sim/sim_hand.hpp"
#include "sim/touch_model.hpp"

namespace talu7::sim {
namespace {

std::vector<uint16_t> read_holding(SimHand& hand, uint16_t address, uint16_t count) {
    auto out = hand.read_registers(1, true, address, count);
    EXPECT_FALSE(out.exception.has_value());
    return out.values;
}

TEST(SimDfuModel, APacketAt506IsOneCommandAndLeavesTheTargetRegisterAlone) {
    SimHand hand;
    DfuKnobs knobs;
    knobs.ready_after_polls = 1;
    DfuModel model(hand, 1, knobs);
    hand.write_registers(1, 508, std::vector<uint16_t>{2});
    hand.write_registers(1, 502, std::vector<uint16_t>{0, 8});
    hand.write_registers(1, 500, std::vector<uint16_t>{1});
    EXPECT_EQ(read_holding(hand, 501, 1)[0], 0) << "not ready on the first poll";
    EXPECT_EQ(read_holding(hand, 501, 1)[0], 1);

    // The eight registers run from 506 to 513 and so pass over 508, where 2 was written earlier.
    // The block is taken as one packet, with the length 8 first and the data from the fifth word
    // on, high byte first. That is why 508 still reads 2.
    EXPECT_FALSE(hand.write_registers(
        1, 506, std::vector<uint16_t>{8, 0, 0, 0, 0x0102, 0x0304, 0x0506, 0x0708}));
    EXPECT_EQ(read_holding(hand, 508, 1)[0], 2);
    EXPECT_EQ(read_holding(hand, 501, 5), (std::vector<uint16_t>{3, 0, 8, 0, 8}));
    const auto s = model.snapshot();
    EXPECT_EQ(s.image, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(s.packet_sizes, std::vector<uint16_t>{8});
}

TEST(SimDfuModel, FaultKnobsRefuseAPacketAndFreezeTheOffset) {
    SimHand hand;
    DfuKnobs knobs;
    knobs.ready_after_polls = 0;
    knobs.fail_packet = 2;
    knobs.freeze_offset_at = 4;
    DfuModel model(hand, 1, knobs);
    hand.write_registers(1, 502, std::vector<uint16_t>{0, 12});
    hand.write_registers(1, 500, std::vector<uint16_t>{1});
    const std::vector<uint16_t> packet{4, 0, 0, 0, 0xAAAA, 0xBBBB};
    EXPECT_FALSE(hand.write_registers(1, 506, packet));
    EXPECT_EQ(hand.write_registers(1, 506, packet), uint8_t{4});
    EXPECT_FALSE(hand.write_registers(1, 506, packet));
    // Packets are counted from 1, so the second is refused with exception 4 but still adds to the
    // attempts. The third is stored, giving 4 + 4 = 8 image bytes, while the offset stays frozen
    // at 4.
    EXPECT_EQ(model.snapshot().offset, 4u);
    EXPECT_EQ(model.snapshot().image.size(), 8u);
    EXPECT_EQ(model.snapshot().packet_attempts, 3);
}

TEST(SimTouchModel, MatrixTareGoesBusyThenTaredAndCancelClearsIt) {
    SimHand hand;
    load_matrix_touch(hand, 1);
    hand.write_registers(1, 5214, std::vector<uint16_t>{1});
    EXPECT_EQ(read_holding(hand, 5226, 1)[0], 2);
    EXPECT_EQ(read_holding(hand, 5226, 1)[0], 1);
    // A command at 5214 + n is reported at 5226 + n; here n is 4.
    hand.write_registers(1, 5215 + 3, std::vector<uint16_t>{2});
    EXPECT_EQ(read_holding(hand, 5227 + 3, 1)[0], 0);
}

}  // namespace
}  // namespace talu7::sim
