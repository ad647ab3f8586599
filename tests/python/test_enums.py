"""Enum classes: shared variants, values, text forms, equality, hashing, defaults."""

import os
import subprocess
import sys

import pytest

from dn_talu7_sdk import main_mod as m

# Every exposed enum class: its variants in declaration order and the value
# that construction from an integer naming no variant gives.
ENUMS = {
    "LogLevel": ([("Error", 0), ("Warn", 1), ("Info", 2), ("Debug", 3), ("Trace", 4)], None),
    "OrvikHardwareType": (
        [("Talu7Qoral", 20), ("Talu7QoralTouch", 21), ("Talu7QoralSeerisTouch", 22),
         ("Talu7Krel", 23), ("Talu7KrelTouch", 24), ("Talu7Lumet", 26), ("Talu7LumetTouch", 27)],
        20),
    "OrvikProtocolType": ([("Auto", 0), ("Modbus", 1), ("CanFd", 3), ("EtherCAT", 4)], 0),
    "Baudrate": ([("Baud1Mbps", 1), ("Baud2Mbps", 2), ("Baud3Mbps", 3), ("Baud5Mbps", 5)], 1),
    "BaudrateCAN": ([("Baud1Mbps", 1), ("Baud2Mbps", 2), ("Baud4Mbps", 4), ("Baud5Mbps", 5)], 1),
    "OrvikError": (
        [("Success", 0), ("Unknown", 1), ("InvalidParams", 2), ("InvalidData", 3),
         ("ParseFailed", 4), ("AllocFailed", 5), ("ReadFailed", 6), ("OperationFailed", 7),
         ("SystemIsBusy", 11)],
        0),
    "HandType": ([("Left", 0), ("Right", 1)], 0),
    "SkuType": ([("MediumRight", 1), ("MediumLeft", 2), ("SmallRight", 3), ("SmallLeft", 4)], 1),
    "FingerUnitMode": ([("Normalized", 0), ("Physical", 1)], 0),
    "DfuState": (
        [("Idle", 0), ("Starting", 1), ("Started", 2), ("Transfer", 3), ("Completed", 4),
         ("Aborted", 5)],
        0),
    "TouchVendor": ([("Unknown", 0), ("Pressure", 1), ("Matrix", 2)], 0),
    "ControlMode": (
        [("Position", 0), ("Speed", 1), ("Current", 2), ("Impedance", 4), ("Damping", 5)], 0),
    "OtaTarget": ([("MainFw", 0), ("Image", 1), ("MotorFw", 2)], 0),
    "TouchDataMode": ([("TactileArray", 0), ("ForceSummary", 1)], 0),
    "TouchModuleValueType": ([("AdcValue", 0), ("RawValue", 1), ("Force", 2)], 0),
    "MatrixTouchOutputMode": ([("AdcValue", 0), ("Force", 1)], 0),
    "MatrixTouchTareCommand": ([("Tare", 1), ("Cancel", 2)], 1),
    "PressureTouchForceTareCommand": ([("Invalid", 0), ("Clear", 2), ("RestoreFactory", 3)], 0),
    "MatrixTouchTareStatus": ([("NotTared", 0), ("Tared", 1), ("BusyOrFailed", 2)], 0),
    "CollisionDetectionSource": ([("HardwareOnly", 0), ("SoftwareOnly", 1), ("Hybrid", 2)], 2),
    "CollisionProtectionStrategy": ([("SoftStop", 0), ("ZeroForce", 1), ("HoldActual", 2)], 0),
}
CONSTRUCTIBLE = [name for name, (_, default) in ENUMS.items() if default is not None]
HIDDEN = ["RegAddrTalu7", "DfuExitReason", "DfuCommandType", "EtherCATAddress",
          "EtherCATFoeType", "EtherCATConfigIndex", "EcTalu7TouchSdoSubIdx"]


def unnamed_values(name):
    named = {v for _, v in ENUMS[name][0]}
    return [v for v in range(256) if v not in named]


@pytest.mark.parametrize("name", list(ENUMS))
def test_variants_are_shared_objects_with_their_values_and_text(name):
    cls = getattr(m, name)
    variants, _ = ENUMS[name]
    assert cls.__name__ == name
    assert cls.__module__ == "dn_talu7_sdk.main_mod"
    for variant, value in variants:
        obj = getattr(cls, variant)
        assert type(obj) is cls
        assert obj is getattr(cls, variant)
        assert int(obj) == value and type(int(obj)) is int
        assert repr(obj) == str(obj) == f"{name}.{variant}"
        assert obj == value and value == obj and not (obj != value)
        assert obj != value + 1 and obj != value + 256
        if name != "LogLevel":
            assert obj.int_value == value
    # Variants of one class are all distinct.
    objs = [getattr(cls, v) for v, _ in variants]
    assert all((a == b) == (i == j) for i, a in enumerate(objs) for j, b in enumerate(objs))


@pytest.mark.parametrize("name", CONSTRUCTIBLE)
def test_construction_gives_equal_new_objects_and_the_default_for_unnamed_values(name):
    cls = getattr(m, name)
    variants, default = ENUMS[name]
    for variant, value in variants:
        shared = getattr(cls, variant)
        for given in (value, value + 256, value - 256, value + 2**40):
            made = cls(given)
            assert made == shared and made is not shared
            assert hash(made) == hash(shared)
            assert repr(made) == repr(shared)
    assert cls(value=variants[-1][1]) == getattr(cls, variants[-1][0])
    for value in unnamed_values(name):
        assert int(cls(value)) == default
    assert cls(True) == cls(1)


@pytest.mark.parametrize("name", CONSTRUCTIBLE)
def test_hash_is_consistent_with_equality_and_works_as_a_key(name):
    cls = getattr(m, name)
    variants, _ = ENUMS[name]
    table = {getattr(cls, v): v for v, _ in variants}
    assert len(table) == len(variants)
    for variant, value in variants:
        assert table[cls(value)] == variant
        assert hash(getattr(cls, variant)) != -1


@pytest.mark.skipif(sys.version_info < (3, 11), reason="bytes hash is SipHash-1-3 from 3.11")
def test_hash_is_siphash13_of_the_value_under_the_zero_key():
    # With PYTHONHASHSEED=0 the interpreter hashes bytes with SipHash-1-3 and a zero key.
    cases = [(m.TouchVendor.Unknown, 0), (m.Baudrate.Baud2Mbps, 2), (m.BaudrateCAN.Baud2Mbps, 2),
             (m.OrvikError.SystemIsBusy, 11), (m.OrvikHardwareType.Talu7LumetTouch, 27),
             (m.DfuState.Aborted, 5)]
    values = [v for _, v in cases]
    out = subprocess.run(
        [sys.executable, "-c", f"print([hash(bytes([v])) for v in {values}])"],
        env={**os.environ, "PYTHONHASHSEED": "0"}, capture_output=True, text=True, check=True)
    assert [hash(obj) for obj, _ in cases] == eval(out.stdout)


@pytest.mark.parametrize("name", CONSTRUCTIBLE)
def test_text_signature_and_documentation(name):
    cls = getattr(m, name)
    if sys.version_info >= (3, 10):
        assert cls.__text_signature__ == "(value)"
    assert not cls.__doc__


def test_examples_of_defaults_and_truncation():
    assert m.CollisionDetectionSource(7) is not m.CollisionDetectionSource.Hybrid
    assert m.CollisionDetectionSource(7) == m.CollisionDetectionSource.Hybrid
    assert m.CollisionProtectionStrategy(7) == m.CollisionProtectionStrategy.SoftStop
    assert m.OrvikHardwareType(25) == m.OrvikHardwareType.Talu7Qoral
    assert m.OrvikHardwareType(277) == m.OrvikHardwareType.Talu7QoralTouch
    assert m.TouchVendor(2) == m.TouchVendor.Matrix
    assert m.TouchVendor(256) == m.TouchVendor.Unknown
    assert m.TouchVendor.Unknown != 256
    assert m.TouchVendor(-1) == m.TouchVendor.Unknown  # -1 keeps 255, which names no variant
    assert m.Baudrate(-251) == m.Baudrate.Baud5Mbps  # low byte 5


def test_construction_errors_name_the_parameter():
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'value'"):
        m.TouchVendor()
    with pytest.raises(TypeError, match=r"^argument 'value': "):
        m.TouchVendor(1.0)
    with pytest.raises(TypeError, match=r"^argument 'value': "):
        m.TouchVendor("1")
    with pytest.raises(TypeError, match=r"^argument 'value': "):
        m.TouchVendor(m.TouchVendor.Matrix)
    # Past the 64-bit range the interpreter's own overflow error stands.
    for too_wide in (2**64, -(2**63) - 1):
        with pytest.raises(OverflowError) as info:
            m.TouchVendor(too_wide)
        assert "out of range integral type conversion attempted" not in str(info.value)
    assert m.TouchVendor(2**63 - 1) == m.TouchVendor.Unknown
    with pytest.raises(TypeError):
        m.TouchVendor(1, 2)
    with pytest.raises(TypeError, match="unexpected keyword argument 'val'"):
        m.TouchVendor(val=1)


def test_comparison_with_other_kinds_and_ordering():
    b1 = m.Baudrate.Baud1Mbps
    assert b1 != m.BaudrateCAN.Baud1Mbps and not (b1 == m.BaudrateCAN.Baud1Mbps)
    assert b1 != 1.0 and not (b1 == 1.0)
    assert b1 != "Baud1Mbps" and b1 != None  # noqa: E711
    assert b1 == True  # noqa: E712  (True is the integer 1)
    for op in ("<", "<=", ">", ">="):
        with pytest.raises(TypeError):
            eval(f"b1 {op} m.Baudrate.Baud2Mbps")
        with pytest.raises(TypeError):
            eval(f"b1 {op} 2")


def test_enums_are_immutable_and_not_indexes():
    v = m.Baudrate.Baud2Mbps
    with pytest.raises(AttributeError):
        v.int_value = 3
    with pytest.raises(AttributeError):
        v.other = 3
    with pytest.raises(TypeError):
        [0, 1, 2][v]
    with pytest.raises(TypeError):
        import operator
        operator.index(v)
    assert m.Baudrate.Baud2Mbps.int_value == 2


def test_log_level_has_no_construction_hash_or_int_value():
    with pytest.raises(TypeError, match=r"cannot create '.*LogLevel' instances"):
        m.LogLevel(2)
    with pytest.raises(TypeError):
        hash(m.LogLevel.Info)
    with pytest.raises(TypeError):
        {m.LogLevel.Info}
    assert m.LogLevel.Info == 2
    assert not hasattr(m.LogLevel.Info, "int_value")
    assert not m.LogLevel.__doc__


def test_protocol_type_alias_is_the_same_class():
    if not hasattr(m, "ProtocolType"):
        pytest.skip("alias registered with the module's other entries")
    assert m.ProtocolType is m.OrvikProtocolType
    assert m.ProtocolType.CanFd is m.OrvikProtocolType.CanFd
    assert repr(m.ProtocolType.CanFd) == str(m.ProtocolType.CanFd) == "OrvikProtocolType.CanFd"
    assert m.ProtocolType.__name__ == "OrvikProtocolType"


@pytest.mark.parametrize("name", HIDDEN)
def test_internal_enum_classes_are_not_importable(name):
    assert not hasattr(m, name)
    assert name not in getattr(m, "__all__", [])
    with pytest.raises(ImportError):
        exec(f"from dn_talu7_sdk.main_mod import {name}", {})
