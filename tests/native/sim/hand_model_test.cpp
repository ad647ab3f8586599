/*
 * Checks that the setters of the hand model land in the right input registers, by reading those
 * registers back. The last test goes the other way: it writes command blocks and asks the model
 * what it took from them.
 */
#include "sim/hand_model.hpp"

#include <gtest/gtest.h>

#include "utils/string_utils.hpp"

namespace talu7 {
namespace {

using Regs = std::vector<uint16_t>;

Regs inputs(const sim::SimHand& hand, uint16_t address, uint16_t count) {
    Regs out;
    for (uint16_t i = 0; i < count; ++i) out.push_back(hand.input(1, address + i));
    return out;
}

TEST(HandModel, SystemStatusPacksStateAndErrorIntoTheFirstRegister) {
    sim::SimHand hand({1});
    sim::HandModel model(hand);
    model.set_system_status(1, 1, 3, 1200, 24, 29, 41);
    // The state 1 goes into the high byte and the error 3 into the low byte, giving 0x0103.
    EXPECT_EQ(inputs(hand, 1800, 5), (Regs{0x0103, 1200, 24, 29, 41}));
}

TEST(HandModel, IdentityTextAndMotorWordsLandWhereTheHandKeepsThem) {
    sim::SimHand hand({1});
    sim::HandModel model(hand);
    model.set_motor_sn(1, 3, "MSN-3");
    model.set_serial_number(1, "DNQBR1");
    EXPECT_EQ(registers_to_string(inputs(hand, 3090, 10)), "MSN-3");
    EXPECT_EQ(registers_to_string(inputs(hand, 3050, 10)), "DNQBR1");
    model.set_motor_status_word(1, 2, 0x0005);
    model.set_stalled(1, 2, true);
    // The stall flag is bit 0x0100, added to the status word without disturbing it: 0x0005 becomes
    // 0x0105.
    EXPECT_EQ(hand.input(1, 2122), 0x0105);
    model.set_motor_positions(1, std::vector<float>(25, -1.5f));  // extra entries are ignored
    // Positions are stored in hundredths as two's complement, so -1.5 becomes -150. Register 2080
    // is joint 20, the last one, and 2081 must stay untouched.
    EXPECT_EQ(hand.input(1, 2080), static_cast<uint16_t>(-150));
    EXPECT_EQ(hand.input(1, 2081), 0);
}

TEST(HandModel, MitTargetsIgnoreOutOfRangeJointAndFingerIds) {
    sim::SimHand hand({1});
    sim::HandModel model(hand);
    // Joints run from 0 to 20, so 21 is the first bad id.
    const Regs joint_block{21, 100, 100, 100, 100, 100};
    hand.write_registers(1, 1050, joint_block);
    Regs finger_block(21, 7);
    finger_block[0] = 5;
    hand.write_registers(1, 1520, finger_block);
    for (uint16_t j = 0; j < 21; ++j) EXPECT_FALSE(model.mit_target(1, j)) << j;
    // The finger id is remembered as it was sent, even though no joint got a target from it.
    EXPECT_EQ(model.last_finger_mit_index(1), 5);
}

}  // namespace
}  // namespace talu7
