// Motion control on the device context: the collision-active test that every
// guard and move consults, and the reset of a slave's collision state.
#pragma once

#include <cstdint>

namespace talu7 {

class DeviceContext;

inline constexpr const char* kTalu7TrajectoryTarget = "dn_talu7_sdk::orvik::api::talu7_trajectory";

// True while the joint is marked collision-active. A mark whose auto-clear
// time has passed is cleared here (in the context and in the shared
// snapshot) and reads false. Ignores whether protection is enabled; the
// guards check that. Slave ids above 247 and joints above 20 are never active.
bool is_joint_collision_active(DeviceContext& ctx, uint8_t slave_id, uint16_t joint);

// Clears the slave's whole collision working state and its snapshot row. The
// configuration (auto-clear time included) stays. Ids above 247: nothing.
void reset_collision_state(DeviceContext& ctx, uint8_t slave_id);

}  // namespace talu7
