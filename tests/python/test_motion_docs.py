"""Signatures and documentation of the motion, motor and finger methods: which
return awaitables, and the texts that differ from the usual shape."""

import inspect

import pytest

from dn_talu7_sdk import main_mod as sdk

JOINT = "slave_id, joint_id, target_pos"
HAND = "slave_id, target_positions"
FINGER = "slave_id, finger_id, target_positions"
MOVES = {
    "talu7_move_joint": f"{JOINT}, duration, dt",
    "talu7_move_joint_with_gains": f"{JOINT}, duration, dt, kp, kd",
    "talu7_move_joint_with_speed": f"{JOINT}, speed, dt",
    "talu7_move_joint_with_speed_and_gains": f"{JOINT}, speed, dt, kp, kd",
    "talu7_move_hand": f"{HAND}, duration, dt",
    "talu7_move_hand_with_gains": f"{HAND}, duration, dt, kp, kd",
    "talu7_move_hand_with_speed": f"{HAND}, speed, dt",
    "talu7_move_hand_with_speed_and_gains": f"{HAND}, speed, dt, kp, kd",
    "talu7_move_finger": f"{FINGER}, duration, dt",
    "talu7_move_finger_with_gains": f"{FINGER}, duration, dt, kp, kd",
    "talu7_move_finger_with_joint_gains": f"{FINGER}, duration, dt, kp, kd",
    "talu7_move_thumb": f"{HAND}, duration, dt",
    "talu7_move_thumb_with_gains": f"{HAND}, duration, dt, kp, kd",
    "talu7_move_thumb_with_joint_gains": f"{HAND}, duration, dt, kp, kd",
}
OTHERS = {
    "talu7_teach_joint": "slave_id, joint_id, dt, duration",
    "talu7_teach_hand": "slave_id, dt, duration",
    "talu7_replay_joint": "slave_id, joint_id, positions, dt, kp, kd",
    "talu7_replay_hand": "slave_id, trajectory, dt, kp, kd",
    "talu7_admittance_joint":
        "slave_id, joint_id, equilibrium_pos, mass, damping, stiffness, dt, duration",
    "talu7_admittance_hand":
        "slave_id, equilibrium_positions, mass, damping, stiffness, dt, duration",
    "talu7_set_collision_protection_config": "slave_id, config",
    "talu7_get_collision_protection_config": "slave_id",
    "talu7_is_collision_active": "slave_id, joint_id",
    "talu7_get_all_collision_active": "slave_id",
    "talu7_reset_collision_state": "slave_id",
    "talu7_finger_control": "slave_id, finger_index, mode, params",
    "talu7_thumb_control": "slave_id, mode, params",
    "talu7_finger_mit_control": "slave_id, finger_index, params",
    "talu7_thumb_mit_control": "slave_id, params",
    "talu7_get_motor_sn": "slave_id, motor_id",
    "talu7_get_all_motor_sns": "slave_id",
    "talu7_get_motor_fw_versions": "slave_id",
    "talu7_get_motor_temperature": "slave_id, joint_id",
    "talu7_get_all_motor_temperatures": "slave_id",
    "talu7_set_motor_position": "slave_id, motor_id, position_deg",
    "talu7_set_motor_velocity": "slave_id, motor_id, velocity",
    "talu7_set_motor_current": "slave_id, motor_id, current",
    "talu7_set_motor_mit": "slave_id, motor_id, position_deg, velocity, current, kp, kd",
    "talu7_set_all_motor_positions": "slave_id, positions",
    "talu7_set_all_motor_velocities": "slave_id, velocities",
    "talu7_set_all_motor_currents": "slave_id, currents",
    "talu7_set_calibration_current": "slave_id, current",
    "talu7_set_max_continuous_current": "slave_id, current",
    "talu7_clear_motor_errors": "slave_id",
    "talu7_get_all_motor_positions": "slave_id",
    "talu7_get_all_motor_velocities": "slave_id",
    "talu7_get_all_motor_currents": "slave_id",
    "talu7_get_all_motor_status": "slave_id",
    "talu7_get_all_motor_errors": "slave_id",
    "talu7_get_motor_status_data": "slave_id",
}
SIGNATURES = {**MOVES, **{name + "_wait": params for name, params in MOVES.items()}, **OTHERS}


def test_the_family_has_its_64_methods():
    assert len(SIGNATURES) == 64


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_every_parameter_is_required_and_named_as_documented(name):
    method = getattr(sdk.DeviceContext, name)
    assert method.__text_signature__ == f"($self, {SIGNATURES[name]})"
    signature = inspect.signature(getattr(sdk.DeviceContext(), name))
    assert all(p.default is inspect.Parameter.empty for p in signature.parameters.values())


@pytest.mark.parametrize("name, doc", [
    ("talu7_move_joint_wait", "Move a single joint and wait until completed (Blocking)."),
    ("talu7_move_thumb_with_joint_gains_wait",
     "Move thumb with joint-specific Kp/Kd gains (5 joints) and wait for completion (Blocking / "
     "Await).\n\nArgs:\n    slave_id: Slave device ID\n    target_positions: List of 5 target "
     "positions in degrees\n    duration: Total motion time in seconds\n    dt: Control period "
     "in seconds\n    kp: List of 5 position gains\n    kd: List of 5 velocity damping gains"),
    ("talu7_move_hand",
     "Move all joints using quintic polynomial trajectories.\n\nArgs:\n    slave_id: Slave "
     "device ID\n    target_positions: List of target positions in degrees (length = joint "
     "count)\n        (21: another length is refused after the move's one motor status read)\n"
     "    duration: Total motion time in seconds\n    dt: Control period in seconds\n"
     "Move all joints using quintic polynomial trajectories (Non-blocking).\n\nArgs:\n    "
     "slave_id: Slave device ID\n    target_positions: List of target positions in degrees "
     "(length = joint count)\n        (21: another length is refused after the move's one motor "
     "status read)\n    duration: Total motion time in seconds\n    dt: Control "
     "period in seconds"),
    ("talu7_get_motor_sn", " Read a motor's serial number string.\n\nArgs:\n    motor_id: 0~20"),
    ("talu7_thumb_control",
     " Thumb control.\n\nArgs:\n    mode: ControlMode (0=Position, 1=Speed, 2=Current)\n    "
     "params: [CMC_rotation, MCP, IP, CMC_abd, CMC_flex] — 5 float values (degrees/rpm/mA)"),
    ("talu7_set_motor_mit",
     "Full MIT mode control for a single Talu7 motor.\nτ = Kp * (P_des - P_actual) + Kd * "
     "(V_des - V_actual) + T_ff\n\nArgs:\n    slave_id: Slave device ID\n    motor_id: Motor "
     "index (0~22)\n    position_deg: Target position (degrees)\n    velocity: Target "
     "velocity\n    current: Feedforward current (mA)\n    kp: Position stiffness (0~10)\n    "
     "kd: Velocity damping (0~10)"),
    ("talu7_get_all_collision_active",
     "Get the collision/stall active state for all 21 joints in a single call.\nReturns a list "
     "of 21 booleans.\n\nThis is a synchronous read from the shared collision snapshot."),
    ("talu7_set_all_motor_velocities",
     "Set all Talu7 motor velocities at once (RPM).\n\nArgs:\n    slave_id: Slave device ID\n    "
     "velocities: List of 21 float velocities in RPM\n\nThe first n values (n up to 21) command "
     "motors 0 to n-1 and leave the\nothers' registers as they are: three values command motors "
     "0-2, an empty\nlist writes only the mode. Values past the 21st are not sent (a NaN among\n"
     "them is still refused)."),
    ("talu7_admittance_hand",
     "[RESERVED] Full hand admittance control.\n\nRequires tactile sensor integration (not yet "
     "implemented)."),
])
def test_documentation_reads_as_given(name, doc):
    assert getattr(sdk.DeviceContext, name).__doc__ == doc
