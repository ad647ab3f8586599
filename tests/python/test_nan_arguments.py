"""NaN in a float argument of a DeviceContext method: encoded for a register it
would go out as 0 (a joint driven to 0 degrees, a gain of 0 that leaves it
limp), so every such call is refused at the call with a ValueError that names
the joint and the argument, and nothing reaches the hand."""

import ast
import math
import pathlib
import re

import pytest

from dn_talu7_sdk import main_mod as sdk

NAN = math.nan
STUBS = pathlib.Path(__file__).resolve().parents[2] / "dn_talu7_sdk" / "main_mod.pyi"


@pytest.fixture
def ctx(model):
    return sdk.DeviceContext()


def float_taking_methods():
    """(method, [(parameter, annotation)]) of every DeviceContext method with a
    float among its parameters, as the type stubs give them."""
    tree = ast.parse(STUBS.read_text())
    [cls] = [n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "DeviceContext"]
    methods = []
    for fn in cls.body:
        if not isinstance(fn, ast.FunctionDef):
            continue
        params = [(a.arg, ast.unparse(a.annotation)) for a in fn.args.args[1:]]
        if any("float" in annotation for _, annotation in params):
            methods.append((fn.name, params))
    return methods


def value_of(annotation, nan):
    """A value for a parameter: 1 for an integer, 0.5 for a float, a short list
    for a list; with `nan` the float, or the last entry of the list, is NaN."""
    if annotation == "builtins.int":
        return 1
    if annotation == "builtins.float":
        return NAN if nan else 0.5
    if annotation == "typing.Sequence[builtins.float]":
        return [0.5, 0.5, NAN if nan else 0.5]
    if annotation == "typing.Sequence[typing.Sequence[builtins.float]]":
        return [[0.5] * 3, [0.5, 0.5, NAN if nan else 0.5]]
    raise AssertionError(f"no value for {annotation}")


def every_nan_argument():
    for method, params in float_taking_methods():
        for name, annotation in params:
            if "float" not in annotation:
                continue
            args = [value_of(a, nan=(n == name)) for n, a in params]
            yield pytest.param(method, name, args, id=f"{method}-{name}")


def test_the_sweep_covers_the_float_taking_methods():
    names = {method for method, _ in float_taking_methods()}
    # The stubs list them all; a handful named here guard the parsing itself.
    assert {"talu7_servo_joint", "talu7_servo_hand_with_gains", "talu7_start_servo_drag",
            "talu7_set_servo_lpf_alpha", "talu7_set_servo_damping_omega",
            "talu7_set_all_mit_params", "talu7_finger_mit_control", "talu7_replay_hand",
            "talu7_move_hand_with_gains", "talu7_set_motor_mit"} <= names
    assert len(names) >= 70


@pytest.mark.parametrize("method, name, args", every_nan_argument())
def test_every_float_argument_refuses_nan_at_the_call(model, ctx, method, name, args):
    # Raised by the call itself: no awaitable, no task, no traffic.
    with pytest.raises(ValueError) as refused:
        getattr(ctx, method)(*args)
    # Joint 1 is the call's joint_id or motor_id; a list's NaN is its entry 2,
    # a trajectory's that of its second sample.
    assert re.fullmatch(rf"(Joint \d+ )?{name}(\[2\]|\[1\]\[2\])? is NaN", str(refused.value))
    assert model.calls == []


# (call, message): the joint that the refusal names, by the layout of the argument.
NAMED = [
    (lambda c: c.talu7_servo_joint(1, 3, NAN, 0.0), "Joint 3 target_pos is NaN"),
    (lambda c: c.talu7_servo_joint_with_gains(1, 3, 1.0, 0.0, 1.0, NAN), "Joint 3 kd is NaN"),
    (lambda c: c.talu7_servo_hand(1, [0.0] * 20 + [NAN], [0.0] * 21),
     "Joint 20 target_positions[20] is NaN"),
    (lambda c: c.talu7_servo_hand_with_gains(1, [0.0] * 21, [0.0] * 21, NAN, 0.1), "kp is NaN"),
    # finger 1 (index) is joints 12..15, finger 4 (pinky) 0..3, the thumb 16..20
    (lambda c: c.talu7_servo_finger(1, 1, [0.0, NAN, 0.0, 0.0], [0.0] * 4),
     "Joint 13 target_positions[1] is NaN"),
    (lambda c: c.talu7_servo_finger_with_gains(1, 4, [0.0] * 4, [0.0] * 4, [1.0] * 4,
                                               [0.1, 0.1, 0.1, NAN]), "Joint 3 kd[3] is NaN"),
    (lambda c: c.talu7_servo_thumb(1, [0.0] * 5, [0.0, NAN, 0.0, 0.0, 0.0]),
     "Joint 17 target_velocities[1] is NaN"),
    (lambda c: c.talu7_servo_thumb_with_gains(1, [0.0] * 5, [0.0] * 5, [1.0] * 4 + [NAN],
                                              [0.1] * 5), "Joint 20 kp[4] is NaN"),
    (lambda c: c.talu7_start_servo_drag(1, 3, 10.0, NAN, 0.1, 50.0, 10, 100, 0, 20.0),
     "Joint 3 kp is NaN"),
    (lambda c: c.talu7_start_servo_drag(1, 3, 10.0, 1.0, 0.1, 50.0, 10, 100, 2, NAN),
     "Joint 3 omega is NaN"),
    (lambda c: c.talu7_update_servo_drag(1, 3, NAN), "Joint 3 target_pos is NaN"),
    (lambda c: c.talu7_stop_servo_drag(1, 3, NAN), "Joint 3 final_pos is NaN"),
    (lambda c: c.talu7_set_joint_mit_params(1, 6, 1.0, NAN, 0.0, 0.0, 0.0), "Joint 6 kd is NaN"),
    (lambda c: c.talu7_joint_mit_control(1, 6, 1.0, 0.1, 0.0, 0.0, NAN),
     "Joint 6 torque_ff is NaN"),
    (lambda c: c.talu7_hand_mit_control(1, [1.0] * 21, [0.1] * 21, [0.0] * 7 + [NAN] + [0.0] * 13,
                                        [0.0] * 21, [0.0] * 21), "Joint 7 positions[7] is NaN"),
    (lambda c: c.talu7_set_all_mit_kp(1, [1.0] * 9 + [NAN]), "Joint 9 kp_values[9] is NaN"),
    # the flat MIT lists: five values (kp, kd, position, velocity, torque) per joint
    (lambda c: c.talu7_finger_mit_control(1, 3, [0.0] * 7 + [NAN] + [0.0] * 12),
     "Joint 5 params[7] is NaN"),
    (lambda c: c.talu7_thumb_mit_control(1, [0.0] * 24 + [NAN]), "Joint 20 params[24] is NaN"),
    (lambda c: c.talu7_finger_control(1, 2, 0, [0.0, 0.0, 0.0, NAN]), "Joint 11 params[3] is NaN"),
    (lambda c: c.talu7_set_motor_mit(1, 8, 0.0, 0.0, 0.0, NAN, 0.1), "Joint 8 kp is NaN"),
    (lambda c: c.talu7_move_hand_with_gains(1, [0.0] * 21, 1.0, 0.01, 1.0, NAN), "kd is NaN"),
    (lambda c: c.talu7_replay_hand(1, [[0.0] * 21, [0.0] * 4 + [NAN] + [0.0] * 16], 0.01, 1.0,
                                   0.1), "Joint 4 trajectory[1][4] is NaN"),
    (lambda c: c.talu7_replay_joint(1, 2, [0.0, NAN], 0.01, 1.0, 0.1),
     "Joint 2 positions[1] is NaN"),
    (lambda c: c.talu7_set_servo_lpf_alpha(NAN), "alpha is NaN"),
    (lambda c: c.talu7_set_servo_damping_omega(NAN), "omega is NaN"),
    # a list of the wrong length still names the NaN first; an unknown finger names no joint
    (lambda c: c.talu7_servo_finger(1, 9, [NAN], [0.0]), "target_positions[0] is NaN"),
]


@pytest.mark.parametrize("call, message", NAMED)
def test_the_refusal_names_the_joint_and_the_argument(model, ctx, call, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        call(ctx)
    assert model.calls == []


@pytest.mark.parametrize("value, shown", [(NAN, "NaN"), (math.inf, "inf"), (-math.inf, "-inf")])
@pytest.mark.parametrize("field", ["max_position_error", "max_current"])
def test_a_non_finite_collision_threshold_is_refused_and_the_config_kept(model, ctx, field, value,
                                                                         shown):
    # A NaN or infinite threshold is never exceeded: protection would be off without a word;
    # one of minus infinity is always exceeded: every joint would collide.
    ctx.talu7_set_collision_protection_config(1, sdk.CollisionProtectionConfig(enable=True))
    with pytest.raises(ValueError, match=f"^config.{field} is {re.escape(shown)}$"):
        ctx.talu7_set_collision_protection_config(
            1, sdk.CollisionProtectionConfig(enable=False, **{field: value}))
    kept = ctx.talu7_get_collision_protection_config(1)
    assert kept.enable and (kept.max_position_error, kept.max_current) == (15.0, 800.0)


@pytest.mark.asyncio
async def test_infinite_and_large_values_still_saturate(model, ctx):
    # Only NaN is refused: the wire conversion keeps saturating the rest.
    await ctx.talu7_joint_mit_control(1, 4, math.inf, -math.inf, 400.0, -math.inf, 1e9)
    assert model.calls[-1] == ("write", 1, 1050, [4, 65535, 0, 32767, 32768, 32767])
