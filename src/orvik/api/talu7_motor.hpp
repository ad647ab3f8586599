// Motor operations of the hand, one header per area: register value
// conversions and settings codes, the bulk status read, the MIT parameter
// blocks, motor identity and joint limits, the collision guards of commands
// (with the guarded hand MIT commands), the servo steps and the servo drag
// worker. Code of the device API includes the narrow header it needs.
//
// Device operations take the device context (its lock held by the caller for
// the whole call) and a slave id. List arguments are taken by value so that a
// spawned operation never refers to its caller's storage.
#pragma once

#include "orvik/api/talu7_motor_conversions.hpp"
#include "orvik/api/talu7_motor_drag.hpp"
#include "orvik/api/talu7_motor_guards.hpp"
#include "orvik/api/talu7_motor_limits.hpp"
#include "orvik/api/talu7_motor_mit.hpp"
#include "orvik/api/talu7_motor_servo.hpp"
#include "orvik/api/talu7_motor_status.hpp"
