"""The collision guard of the control methods: which commands a collision-active
joint refuses, which zero-force commands still pass, in which order the guard
and the other checks run, and a move into an obstacle on the simulated hand that
makes a joint collision-active until its state is reset."""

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
    (lambda c: c.talu7_joint_mit_control(1, ACTIVE, math.inf, 0.0, 0.0, 0.0, 0.0), collision()),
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


# --- end to end: a move into an obstacle on the simulated hand ---------------------------------

BLOCKED = 9
MOVE_TARGET = 60.0


@pytest.mark.asyncio
async def test_a_free_move_on_the_simulated_hand_shows_in_status_and_trips_no_protection(sim):
    ctx = await sdk.modbus_open(sim.port, sdk.Baudrate.Baud5Mbps)
    try:
        ctx.talu7_set_collision_protection_config(1, sdk.CollisionProtectionConfig(
            enable=True, source=sdk.CollisionDetectionSource.Hybrid, debounce_time_ms=0,
            auto_clear_time_ms=0))
        assert await ctx.talu7_move_joint_wait(1, BLOCKED, MOVE_TARGET, 0.5, 0.01) == ()
        assert ctx.talu7_get_all_collision_active(1) == [False] * 21
        positions = await ctx.talu7_get_all_motor_positions(1)
        assert positions[BLOCKED] == pytest.approx(MOVE_TARGET)
        assert positions[:BLOCKED] == [0.0] * BLOCKED
    finally:
        await ctx.close()


@pytest.mark.asyncio
@pytest.mark.parametrize("fixture_line, source, stopped_at", [
    # A wall at 20 degrees on the way to 60: the plan runs more than 15 degrees ahead of the joint.
    (f"obstacle 1 {BLOCKED} 20", sdk.CollisionDetectionSource.SoftwareOnly, 20.0),
    # The motor reports a stall before the joint has moved.
    (f"stall 1 {BLOCKED} 1", sdk.CollisionDetectionSource.HardwareOnly, 0.0),
])
async def test_a_move_into_an_obstacle_makes_the_joint_refuse_commands_until_a_reset(
        sim, fixture_line, source, stopped_at):
    ctx = await sdk.modbus_open(sim.port, sdk.Baudrate.Baud5Mbps)
    try:
        ctx.talu7_set_collision_protection_config(1, sdk.CollisionProtectionConfig(
            enable=True, source=source, debounce_time_ms=0, auto_clear_time_ms=0))
        sim.command(fixture_line)
        sim.requests()
        # Two seconds: the plan is 15 degrees past the wall a little after halfway, which leaves a
        # busy machine most of a second for a tick that sees it.
        assert await ctx.talu7_move_joint_wait(1, BLOCKED, MOVE_TARGET, 2.0, 0.01) == ()

        # The move ended with one protective command to the whole hand: a soft hold (kp 1.0,
        # kd 0.2) where the joints are, and nothing after it, not even the move's own hold.
        commands = [r for r in sim.requests() if r[0] == 16 and r[2] in (1050, 1100)]
        assert [r[2] for r in commands].count(1100) == 1
        protective = commands[-1][3]
        assert commands[-1][2] == 1100
        assert protective[0::5] == [100] * 21 and protective[1::5] == [20] * 21
        assert protective[5 * BLOCKED + 2] == round(stopped_at * 100)
        assert ctx.talu7_is_collision_active(1, BLOCKED) is True

        with pytest.raises(RuntimeError) as refused:
            await ctx.talu7_single_joint_control(1, BLOCKED, 0, 30.0)
        assert str(refused.value) == collision(BLOCKED)
        with pytest.raises(RuntimeError, match=f"^Cannot execute trajectory: joint {BLOCKED} is "
                                               "collision active$"):
            await ctx.talu7_move_joint_wait(1, BLOCKED, MOVE_TARGET, 1.0, 0.01)
        assert [r for r in sim.requests() if r[0] in (6, 16)] == []

        ctx.talu7_reset_collision_state(1)
        assert ctx.talu7_is_collision_active(1, BLOCKED) is False
        assert await ctx.talu7_single_joint_control(1, BLOCKED, 0, 30.0) == ()
        assert sim.requests() == [(16, 1, 1000, [BLOCKED, 0, 3000])]
    finally:
        await ctx.close()
