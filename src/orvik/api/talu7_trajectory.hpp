// Motion control on the device context, one header per area: planning of
// quintic moves and the clamps of their targets, the background moves, and
// collision and stall protection with the collision-active state. Code of the
// device API includes the narrow header it needs.
#pragma once

#include "orvik/api/talu7_trajectory_collision.hpp"
#include "orvik/api/talu7_trajectory_moves.hpp"
#include "orvik/api/talu7_trajectory_planning.hpp"
