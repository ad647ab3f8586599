"""Constructors and argument binding fed with arbitrary Python values: every
input either builds the record it describes or raises an ordinary argument
error; nothing crashes and nothing else escapes."""

import math
import struct

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from dn_talu7_sdk import main_mod as m

# Bounded: a few hundred inputs per property keeps the suite fast.
FUZZ = settings(max_examples=60, deadline=None, database=None,
                suppress_health_check=[HealthCheck.function_scoped_fixture])

ARGUMENT_ERRORS = (TypeError, OverflowError, ValueError)

ENUM_VALUES = [m.SkuType.SmallLeft, m.HandType.Right, m.OrvikHardwareType.Talu7Krel,
               m.Baudrate.Baud3Mbps, m.CollisionDetectionSource.Hybrid,
               m.CollisionProtectionStrategy.HoldActual, m.LogLevel.Info]

anything = st.recursive(
    st.one_of(
        st.none(), st.booleans(),
        st.integers(min_value=-(2**70), max_value=2**70),
        st.floats(allow_nan=True, allow_infinity=True),
        st.text(max_size=12), st.binary(max_size=12),
        st.sampled_from(ENUM_VALUES), st.builds(object),
    ),
    lambda inner: st.one_of(st.lists(inner, max_size=6), st.tuples(inner, inner)),
    max_leaves=8,
)


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def same_float(stored, given):
    expected = f32(float(given)) if abs(float(given)) < 3.5e38 else math.copysign(
        math.inf, float(given))
    return stored == expected or (math.isnan(stored) and math.isnan(expected))


def build(cls, *args):
    """The object, or None when the arguments were refused as they should be."""
    try:
        return cls(*args)
    except ARGUMENT_ERRORS:
        return None


@FUZZ
@given(slave_id=anything, baudrate=anything)
def test_serial_port_cfg(slave_id, baudrate):
    cfg = build(m.SerialPortCfg, slave_id, baudrate)
    if cfg is not None:
        assert cfg.slave_id == int(slave_id) and 0 <= cfg.slave_id <= 255
        assert cfg.baudrate == baudrate and type(baudrate) is m.Baudrate
        assert cfg.desc() == cfg.description


@FUZZ
@given(values=st.lists(anything, min_size=6, max_size=6))
def test_fingertip_pose(values):
    pose = build(m.FingertipPose, *values)
    if pose is not None:
        for name, given_value in zip(("x", "y", "z", "rx", "ry", "rz"), values):
            assert same_float(getattr(pose, name), given_value)
        assert pose.desc().startswith("FingertipPose { x: ")


@FUZZ
@given(values=st.lists(anything, min_size=6, max_size=6))
def test_device_info(values):
    info = build(m.DeviceInfo, *values)
    if info is not None:
        assert (info.sku_type, info.hand_type, info.hardware_type) == tuple(values[:3])
        assert (info.serial_number, info.firmware_version, info.hardware_version) == \
            tuple(values[3:])
        assert info.desc() == info.description


@FUZZ
@given(values=st.lists(anything, min_size=6, max_size=6))
def test_system_status(values):
    status = build(m.Talu7SystemStatus, *values)
    if status is not None:
        assert [status.system_state, status.error_code, status.current_ma, status.voltage_v,
                status.power_w, status.temperature_c] == [int(v) for v in values]
        assert status.is_normal() == (status.system_state == 0 and status.error_code == 0)
        assert status.desc() == status.description


@FUZZ
@given(values=st.lists(anything, min_size=5, max_size=5))
def test_motor_status_data(values):
    data = build(m.Talu7MotorStatusData, *values)
    if data is not None:
        assert data.statuses == [int(v) for v in values[0]]
        assert data.errors == [int(v) for v in values[4]]
        assert len(data.velocities) == len(values[1])
        assert data.desc().endswith("}")


@FUZZ
@given(values=st.lists(anything, max_size=9), keys=st.lists(
    st.sampled_from(["enable", "source", "max_current", "strategy", "auto_clear_time_ms",
                     "debounce_time_ms", "bogus"]), max_size=3, unique=True), extra=anything)
def test_collision_protection_config_and_its_setters(values, keys, extra):
    kwargs = {key: extra for key in keys}
    try:
        config = m.CollisionProtectionConfig(*values, **kwargs)
    except ARGUMENT_ERRORS:
        return
    for prop in ("enable", "source", "max_position_error", "debounce_time_ms", "strategy"):
        old = getattr(config, prop)
        try:
            setattr(config, prop, extra)
        except ARGUMENT_ERRORS:
            assert getattr(config, prop) == old or (old != old)  # unchanged (NaN aside)


@FUZZ
@given(value=anything)
def test_enum_construction_keeps_the_low_bits_or_refuses(value):
    for cls, width in ((m.TouchVendor, 0xFF), (m.CollisionDetectionSource, 0xFF)):
        made = build(cls, value)
        if made is not None:
            low = int(value) & width
            names = {int(v): v for v in vars(cls).values() if type(v) is cls}
            default = m.TouchVendor.Unknown if cls is m.TouchVendor else cls.Hybrid
            assert made == names.get(low, default)


@FUZZ
@given(args=st.lists(anything, max_size=8),
       kwargs=st.dictionaries(st.sampled_from(list("abcdefgz")), anything, max_size=4))
def test_binding_never_fails_with_anything_but_an_argument_error(internal, args, kwargs):
    try:
        text = internal.probe(*args, **kwargs)
    except ARGUMENT_ERRORS:
        return
    assert text.count("|") == 6
