"""The collision guard of the control methods: which commands a collision-active
joint refuses, which zero-force commands still pass, and in which order the
guard and the other checks run."""

import math

import pytest

from dn_talu7_sdk import main_mod as sdk

ACTIVE = 5
Z21 = [0.0] * 21


def collision(joint=ACTIVE, slave=1):
    return (f"collision protection is active on slave {slave} joint {joint}; reset collision "
            "state before sending regular control commands")


@pytest.fixture
def ctx(model, internal):
    ctx = sdk.DeviceContext()
    internal.mark_collision(ctx, 1, ACTIVE)
    internal.mark_collision(ctx, 1, ACTIVE + 4)
    return ctx


def one_hot(value, joint=0):
    values = [0.0] * 21
    values[joint] = value
    return values


# (call, the error, or None when the command is written)
GUARDED = [
    (lambda c: c.talu7_single_joint_control(1, ACTIVE, 0, 1.0), collision()),
    (lambda c: c.talu7_single_joint_control(1, ACTIVE + 1, 0, 1.0), None),
    (lambda c: c.talu7_single_joint_control(1, 21, 0, 1.0), None),  # no such joint: no guard
    (lambda c: c.talu7_single_joint_control(250, ACTIVE, 0, 1.0), None),  # no table: no guard
    # the whole-hand guard comes before the length test
    (lambda c: c.talu7_multi_joint_control(1, 0, [0.0] * 20), collision()),
    # zero force (kp, kd, torque within 2^-23 of zero) passes whatever the position
    (lambda c: c.talu7_joint_mit_control(1, ACTIVE, 0.0, 0.0, 30.0, 5.0, 0.0), None),
    (lambda c: c.talu7_joint_mit_control(1, ACTIVE, 0.0, 0.0, 30.0, 5.0, 1e-7), None),
    (lambda c: c.talu7_joint_mit_control(1, ACTIVE, 0.0, 0.0, 30.0, 5.0, 1e-6), collision()),
    (lambda c: c.talu7_joint_mit_control(1, ACTIVE, math.nan, 0.0, 0.0, 0.0, 0.0), collision()),
    # the joint check comes before the guard
    (lambda c: c.talu7_set_joint_mit_params(1, 21, 1.0, 1.0, 0.0, 0.0, 0.0),
     "joint_id must be 0..20"),
    (lambda c: c.talu7_set_joint_mit_params(1, ACTIVE, 0.0, 0.0, 10.0, 1.0, 0.0), None),
    (lambda c: c.talu7_set_joint_mit_params(1, ACTIVE, 1.0, 0.0, 10.0, 1.0, 0.0), collision()),
    # five lists: the lengths come first, then the guard unless every gain and torque is zero
    (lambda c: c.talu7_hand_mit_control(1, [1.0] * 20, Z21, Z21, Z21, [0.0] * 20),
     "kp must have 21 elements"),
    (lambda c: c.talu7_hand_mit_control(1, Z21, Z21, [10.0] * 21, Z21, Z21), None),
    (lambda c: c.talu7_hand_mit_control(1, Z21, one_hot(0.01, 20), Z21, Z21, Z21), collision()),
    (lambda c: c.talu7_hand_mit_control_without_retry(1, Z21, Z21, Z21, Z21, one_hot(1.0)),
     collision()),
    (lambda c: c.talu7_set_all_mit_params(1, Z21, Z21, Z21, Z21, [0.0] * 22),
     "torques must have 21 elements"),
    (lambda c: c.talu7_set_all_mit_params_without_retry(1, Z21, Z21, [5.0] * 21, Z21, Z21), None),
    (lambda c: c.talu7_set_all_mit_params(1, one_hot(1.0), Z21, Z21, Z21, Z21), collision()),
    # one quantity: the guard first (skipped for all-zero gains and torques), then the length
    (lambda c: c.talu7_set_all_mit_kp(1, Z21), None),
    (lambda c: c.talu7_set_all_mit_kp(1, [0.0] * 5), "kp must have 21 elements"),
    (lambda c: c.talu7_set_all_mit_kp(1, [1.0] * 5), collision()),
    (lambda c: c.talu7_set_all_mit_torques(1, one_hot(2.0)), collision()),
    (lambda c: c.talu7_set_all_mit_kd(1, Z21), None),
    (lambda c: c.talu7_set_all_mit_positions(1, Z21), collision()),
    (lambda c: c.talu7_set_all_mit_velocities(1, Z21), collision()),
    # servo steps: zero gains pass; the first active joint of the command is named
    (lambda c: c.talu7_servo_joint_with_gains(1, ACTIVE, 1.0, 0.0, 0.0, 0.0), None),
    (lambda c: c.talu7_servo_joint_with_gains(1, ACTIVE, 1.0, 0.0, 1e-6, 0.0), collision()),
    (lambda c: c.talu7_servo_finger(1, 2, [0.0] * 4, [0.0] * 4), collision(ACTIVE + 4)),
    (lambda c: c.talu7_servo_finger(1, 1, [0.0] * 4, [0.0] * 4), None),
    (lambda c: c.talu7_servo_hand(1, Z21, Z21), collision()),
    # commands without a guard
    (lambda c: c.talu7_set_zero_position(1, [1.0]), None),
    (lambda c: c.talu7_set_joint_position_limits(1, ACTIVE, 0.0, 1.0), None),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("call, error", GUARDED)
async def test_collision_active_joints_refuse_all_but_zero_force_commands(model, ctx, call,
                                                                          error):
    if error is None:
        assert await call(ctx) == ()
        assert any(c[0] == "write" for c in model.calls)
    else:
        with pytest.raises(RuntimeError) as raised:
            await call(ctx)
        assert str(raised.value) == error
        assert not any(c[0] == "write" for c in model.calls)


@pytest.mark.asyncio
async def test_a_slave_without_protection_is_never_guarded(model, internal):
    ctx = sdk.DeviceContext()
    internal.mark_collision(ctx, 2, ACTIVE)
    await ctx.talu7_single_joint_control(1, ACTIVE, 0, 1.0)  # slave 1: protection off
    await ctx.talu7_servo_hand(1, Z21, Z21)
    assert len(model.calls) == 2
