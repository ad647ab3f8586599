"""Servo commands and the host-side servo filter settings, through the transport
callbacks (a register model that also reports the measured joint positions)."""

import math

import pytest

from dn_talu7_sdk import main_mod as sdk

MIT_JOINT, HAND_BLOCK, FINGER_BLOCK, THUMB_BLOCK = 1050, 1100, 1520, 1550
POSITIONS = 2060  # measured positions, degrees x 100
TINY = 9.999999747378752e-05  # 0.0001 in single precision


@pytest.fixture
def ctx(model):
    return sdk.DeviceContext()


def writes(model):
    return [c[2:] for c in model.calls if c[0] == "write"]


def centi(value):
    return round(value * 100) & 0xFFFF


# --- servo commands -----------------------------------------------------------------------------

@pytest.mark.asyncio
async def test_a_joint_command_is_clamped_to_the_cached_limits_with_the_default_gains(model, ctx):
    assert await ctx.talu7_servo_joint(1, 1, 100.0, 0.0) == ()
    await ctx.talu7_servo_joint_with_gains(1, 2, 10.0, 400.0, 2.0, 0.3)
    assert writes(model) == [(MIT_JOINT, [1, 100, 10, 8500, 0, 0]),
                             (MIT_JOINT, [2, 200, 30, 1000, 32767, 0])]


@pytest.mark.asyncio
async def test_finger_and_thumb_blocks_carry_their_joints_in_device_order(model, ctx):
    await ctx.talu7_servo_finger(1, 1, [1.0, 2.0, 3.0, 4.0], [0.0] * 4)
    await ctx.talu7_servo_finger_with_gains(1, 4, [1.0, 2.0, 3.0, 4.0], [5.0] * 4, [2.0] * 4,
                                            [0.5] * 4)
    await ctx.talu7_servo_thumb(1, [10.0, 11.0, 12.0, 13.0, 14.0], [0.0] * 5)
    index, pinky, thumb = writes(model)
    group = lambda kp, kd, pos, vel: [kp, kd, centi(pos), centi(vel), 0]
    assert index == (FINGER_BLOCK, [1] + sum((group(100, 10, p, 0) for p in (1, 2, 3, 4)), []))
    assert pinky == (FINGER_BLOCK, [4] + sum((group(200, 50, p, 5) for p in (1, 2, 3, 4)), []))
    assert thumb == (THUMB_BLOCK, sum((group(100, 10, p, 0) for p in (14, 13, 10, 11, 12)), []))


@pytest.mark.asyncio
async def test_the_hand_command_sends_one_block_of_all_joints(model, ctx):
    await ctx.talu7_servo_hand_with_gains(1, [5.0] * 21, [1.0] * 21, 3.0, 0.2)
    [(address, values)] = writes(model)
    assert address == HAND_BLOCK and values == [300, 20, 500, 100, 0] * 21


@pytest.mark.asyncio
@pytest.mark.parametrize("call, error, message", [
    (lambda c: c.talu7_servo_thumb(1, [0.0] * 4, [0.0] * 5), ValueError,
     "target_positions must have 5 elements"),
    (lambda c: c.talu7_servo_thumb_with_gains(1, [0.0] * 5, [0.0] * 5, [1.0] * 5, [0.1] * 6),
     ValueError, "kd must have 5 elements"),
    (lambda c: c.talu7_servo_finger_with_gains(1, 1, [0.0] * 4, [0.0] * 4, [1.0] * 3, [0.1] * 2),
     ValueError, "kp must have 4 elements"),
    # the method's lengths come before the step's finger index
    (lambda c: c.talu7_servo_finger(1, 5, [0.0] * 3, [0.0] * 4), ValueError,
     "target_positions must have 4 elements"),
    (lambda c: c.talu7_servo_finger(1, 5, [0.0] * 4, [0.0] * 4), RuntimeError,
     "finger_index must be 1..4"),
    (lambda c: c.talu7_servo_hand(1, [0.0] * 20, [0.0] * 21), RuntimeError,
     "target_positions must have 21 elements"),
    (lambda c: c.talu7_servo_hand(1, [0.0] * 21, [0.0] * 22), RuntimeError,
     "target_velocities must have 21 elements"),
    (lambda c: c.talu7_servo_joint(1, 21, 0.0, 0.0), RuntimeError, "joint_id must be 0..20"),
    (lambda c: c.talu7_servo_joint(250, 0, 0.0, 0.0), RuntimeError,
     "slave_id must be 0..247, got 250"),
    (lambda c: c.talu7_servo_hand(255, [], []), RuntimeError, "slave_id must be 0..247, got 255"),
])
async def test_refused_servo_commands_send_nothing(model, ctx, call, error, message):
    with pytest.raises(error) as raised:
        await call(ctx)
    assert type(raised.value) is error and str(raised.value) == message
    assert model.calls == []


@pytest.mark.asyncio
async def test_first_order_filter_starts_from_the_measured_position(model, ctx):
    model.set_input(1, POSITIONS + 3, [2000])  # joint 3 measured at 20 degrees
    await ctx.talu7_set_servo_filter_mode(1)
    await ctx.talu7_set_servo_lpf_alpha(0.5)
    await ctx.talu7_servo_joint(1, 3, 40.0, 0.0)
    await ctx.talu7_servo_joint(1, 3, 40.0, 0.0)
    assert [w[1][3] for w in writes(model)] == [3000, 3500]
    assert len(model.reads_of("input", 2030)) == 1  # one status read creates the state


@pytest.mark.asyncio
async def test_mode_zero_filters_first_order_while_alpha_is_below_one(model, ctx):
    await ctx.talu7_set_servo_lpf_alpha(0.5)
    await ctx.talu7_servo_joint(1, 3, 40.0, 0.0)  # measured 0: sends 20
    await ctx.talu7_set_servo_lpf_alpha(1.0)
    await ctx.talu7_servo_joint(1, 3, 40.0, 0.0)
    assert [w[1][3] for w in writes(model)] == [2000, 4000]


@pytest.mark.asyncio
async def test_second_order_first_step_uses_five_milliseconds(model, ctx):
    await ctx.talu7_set_servo_filter_mode(2)
    await ctx.talu7_servo_joint(1, 3, 50.0, 0.0)  # omega 20: v = 100, x = 0.5
    assert writes(model)[0][1][3] == 50


# --- filter settings ------------------------------------------------------------------------------

@pytest.mark.asyncio
async def test_a_new_context_starts_unfiltered(model, ctx):
    assert (await ctx.talu7_get_servo_lpf_alpha(), await ctx.talu7_get_servo_damping_omega(),
            await ctx.talu7_get_servo_filter_mode()) == (1.0, 20.0, 0)


@pytest.mark.asyncio
@pytest.mark.parametrize("setter, getter, given, stored", [
    ("talu7_set_servo_lpf_alpha", "talu7_get_servo_lpf_alpha", 0.5, 0.5),
    ("talu7_set_servo_lpf_alpha", "talu7_get_servo_lpf_alpha", 0.1, 0.10000000149011612),
    ("talu7_set_servo_lpf_alpha", "talu7_get_servo_lpf_alpha", 0, TINY),
    ("talu7_set_servo_lpf_alpha", "talu7_get_servo_lpf_alpha", -1, TINY),
    ("talu7_set_servo_lpf_alpha", "talu7_get_servo_lpf_alpha", 2.5, 1.0),
    ("talu7_set_servo_lpf_alpha", "talu7_get_servo_lpf_alpha", math.inf, 1.0),
    ("talu7_set_servo_lpf_alpha", "talu7_get_servo_lpf_alpha", -math.inf, TINY),
    ("talu7_set_servo_damping_omega", "talu7_get_servo_damping_omega", 5000, 1000.0),
    ("talu7_set_servo_damping_omega", "talu7_get_servo_damping_omega", 0, TINY),
    ("talu7_set_servo_damping_omega", "talu7_get_servo_damping_omega", 55.5, 55.5),
    ("talu7_set_servo_filter_mode", "talu7_get_servo_filter_mode", 2, 2),
    ("talu7_set_servo_filter_mode", "talu7_get_servo_filter_mode", 1, 1),
    ("talu7_set_servo_filter_mode", "talu7_get_servo_filter_mode", 3, 0),
    ("talu7_set_servo_filter_mode", "talu7_get_servo_filter_mode", 255, 0),
])
async def test_settings_are_clamped_or_mapped_and_stored_without_traffic(
        model, ctx, setter, getter, given, stored):
    assert await getattr(ctx, setter)(given) == ()
    result = await getattr(ctx, getter)()
    assert type(result) is type(stored)
    assert result == stored
    assert model.calls == []


@pytest.mark.asyncio
async def test_a_nan_setting_is_refused_and_the_stored_one_kept(model, ctx):
    await ctx.talu7_set_servo_lpf_alpha(0.5)
    await ctx.talu7_set_servo_damping_omega(55.5)
    for setter, name in (("talu7_set_servo_lpf_alpha", "alpha"),
                         ("talu7_set_servo_damping_omega", "omega")):
        with pytest.raises(ValueError, match=f"^{name} is NaN$"):
            getattr(ctx, setter)(math.nan)
    assert (await ctx.talu7_get_servo_lpf_alpha(), await ctx.talu7_get_servo_damping_omega()) \
        == (0.5, 55.5)
    assert model.calls == []


@pytest.mark.asyncio
async def test_each_context_keeps_its_own_settings(model):
    first, second = sdk.DeviceContext(), sdk.DeviceContext()
    await first.talu7_set_servo_lpf_alpha(0.25)
    assert await second.talu7_get_servo_lpf_alpha() == 1.0


# --- collision guards, end to end ----------------------------------------------------------------

@pytest.mark.asyncio
async def test_zero_force_commands_pass_a_guard_that_the_others_meet(model, ctx):
    # Without protection configured, nothing is guarded: every form is written.
    await ctx.talu7_joint_mit_control(1, 0, 0.0, 0.0, 5.0, 1.0, 0.0)
    await ctx.talu7_set_all_mit_kp(1, [0.0] * 21)
    await ctx.talu7_servo_joint_with_gains(1, 0, 1.0, 0.0, 0.0, 0.0)
    assert len(writes(model)) == 3
