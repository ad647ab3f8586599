"""Data classes: constructors, fields, text forms, argument errors and documentation."""

import inspect
import struct
import sys

import pytest

from dn_talu7_sdk import main_mod as m


def f32(x):
    """The value after narrowing to single precision, as the records store floats."""
    return struct.unpack("f", struct.pack("f", x))[0]


def device_info(hw=None, **kw):
    args = dict(sku_type=m.SkuType.MediumRight, hand_type=m.HandType.Left,
                hardware_type=hw or m.OrvikHardwareType.Talu7QoralTouch,
                serial_number="T7QT-0001", firmware_version="V1.2.3", hardware_version="HW-2")
    args.update(kw)
    return m.DeviceInfo(**args)


# --- DeviceInfo -------------------------------------------------------------------------------

def test_device_info_fields_text_and_methods():
    info = m.DeviceInfo(m.SkuType.SmallLeft, m.HandType.Right, m.OrvikHardwareType.Talu7Krel,
                        "SN", "fw", "hw")
    assert info.sku_type is m.SkuType.SmallLeft
    assert info.hand_type is m.HandType.Right
    assert info.hardware_type is m.OrvikHardwareType.Talu7Krel
    assert info.get_hardware_type() is m.OrvikHardwareType.Talu7Krel
    assert (info.serial_number, info.firmware_version, info.hardware_version) == ("SN", "fw", "hw")
    assert info.talu7_uses_motor_api() is True
    text = ("DeviceInfo { sku_type: SmallLeft, hand_type: Right, hardware_type: Talu7Krel, "
            "serial_number: SN, firmware_version: fw, hardware_version: hw }")
    assert info.desc() == info.description == text
    # Built from constructed (not shared) enum objects, the fields still give the shared ones.
    assert device_info(hw=m.OrvikHardwareType(22)).hardware_type is \
        m.OrvikHardwareType.Talu7QoralSeerisTouch
    assert device_info(serial_number="Grüße ✓").serial_number == "Grüße ✓"


@pytest.mark.parametrize("hw,touch", [(20, False), (21, True), (22, True), (23, False),
                                      (24, True), (26, False), (27, True)])
def test_device_info_is_touch_for_the_touch_editions(hw, touch):
    assert device_info(hw=m.OrvikHardwareType(hw)).is_touch() is touch


def test_device_info_new_builds_another_and_leaves_the_receiver_alone():
    info = device_info()
    other = info.new(m.SkuType.MediumLeft, m.HandType.Right, m.OrvikHardwareType.Talu7Lumet,
                     "B", "C", "D")
    assert type(other) is m.DeviceInfo and other is not info
    assert other.serial_number == "B" and other.hardware_type is m.OrvikHardwareType.Talu7Lumet
    assert info.serial_number == "T7QT-0001" and info.hand_type is m.HandType.Left
    with pytest.raises(TypeError, match="^argument 'hand_type': "):
        info.new(m.SkuType.MediumLeft, 1, m.OrvikHardwareType.Talu7Lumet, "B", "C", "D")


# --- construction errors (table) --------------------------------------------------------------

ARG_ERRORS = [
    # (constructor call, exception, message pattern)
    (lambda: device_info(sku_type=1), TypeError, "^argument 'sku_type': "),
    (lambda: device_info(hand_type=m.SkuType.MediumRight), TypeError, "^argument 'hand_type': "),
    (lambda: device_info(hardware_type=None), TypeError, "^argument 'hardware_type': "),
    (lambda: device_info(serial_number=5), TypeError, "^argument 'serial_number': "),
    (lambda: device_info(hardware_version=b"x"), TypeError, "^argument 'hardware_version': "),
    (lambda: m.DeviceInfo(), TypeError, r"missing 6 required positional arguments"),
    (lambda: m.SerialPortCfg(300, m.Baudrate.Baud1Mbps), OverflowError, None),
    (lambda: m.SerialPortCfg(-1, m.Baudrate.Baud1Mbps), OverflowError, None),
    (lambda: m.SerialPortCfg("1", m.Baudrate.Baud1Mbps), TypeError, "^argument 'slave_id': "),
    (lambda: m.SerialPortCfg(1.0, m.Baudrate.Baud1Mbps), TypeError, "^argument 'slave_id': "),
    (lambda: m.SerialPortCfg(1, 1), TypeError, "^argument 'baudrate': "),
    (lambda: m.SerialPortCfg(1, m.BaudrateCAN.Baud1Mbps), TypeError, "^argument 'baudrate': "),
    (lambda: m.FingertipPose(1, 2, 3, 4, 5, "6"), TypeError, "^argument 'rz': "),
    (lambda: m.FingertipPose(1, 2, 3, 4, 5), TypeError, r"missing 1 required positional "
                                                        r"argument: 'rz'"),
    (lambda: m.CollisionProtectionConfig(1), TypeError, "^argument 'enable': "),
    (lambda: m.CollisionProtectionConfig(source=2), TypeError, "^argument 'source': "),
    (lambda: m.CollisionProtectionConfig(strategy=m.CollisionDetectionSource.Hybrid), TypeError,
     "^argument 'strategy': "),
    (lambda: m.CollisionProtectionConfig(max_current="1"), TypeError, "^argument 'max_current': "),
    (lambda: m.CollisionProtectionConfig(debounce_time_ms=-1), OverflowError, None),
    (lambda: m.CollisionProtectionConfig(auto_clear_time_ms=2**32), OverflowError, None),
    (lambda: m.CollisionProtectionConfig(foo=1), TypeError, "unexpected keyword argument 'foo'"),
    (lambda: m.Talu7SystemStatus(256, 0, 0, 0, 0, 0), OverflowError, None),
    (lambda: m.Talu7SystemStatus(0, 256, 0, 0, 0, 0), OverflowError, None),
    (lambda: m.Talu7SystemStatus(0, 0, 65536, 0, 0, 0), OverflowError, None),
    (lambda: m.Talu7SystemStatus(0, 0, 0, 0, 0, -1), OverflowError, None),
    (lambda: m.Talu7SystemStatus(0, 0, 0, 0, 0, 1.5), TypeError, "^argument 'temperature_c': "),
    (lambda: m.Talu7MotorStatusData("123", [], [], [], []), TypeError,
     "^argument 'statuses': Can't extract `str` to `Vec`$"),
    (lambda: m.Talu7MotorStatusData([], [], [], "1.0", []), TypeError,
     "^argument 'currents': Can't extract `str` to `Vec`$"),
    (lambda: m.Talu7MotorStatusData([], [], [], [], 5), TypeError, "^argument 'errors': "),
    (lambda: m.Talu7MotorStatusData([65536], [], [], [], []), OverflowError, None),
    (lambda: m.Talu7MotorStatusData([], ["x"], [], [], []), TypeError, "^argument 'velocities': "),
]


@pytest.mark.parametrize("call,exc,pattern", ARG_ERRORS)
def test_bad_constructor_arguments_are_refused_clearly(call, exc, pattern):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    if pattern:
        assert info.match(pattern)


def test_overflow_errors_do_not_name_the_parameter():
    with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
        m.SerialPortCfg(300, m.Baudrate.Baud1Mbps)


# --- SerialPortCfg, FingertipPose -------------------------------------------------------------

def test_serial_port_cfg_fields_and_text():
    cfg = m.SerialPortCfg(126, m.Baudrate.Baud1Mbps)
    assert cfg.slave_id == 126 and cfg.baudrate is m.Baudrate.Baud1Mbps
    assert cfg.desc() == cfg.description == "SerialPortCfg { slave_id: 126, baudrate: Baud1Mbps }"
    assert m.SerialPortCfg(slave_id=True, baudrate=m.Baudrate(5)).desc() == \
        "SerialPortCfg { slave_id: 1, baudrate: Baud5Mbps }"


def test_fingertip_pose_stores_single_precision_and_prints_two_decimals():
    pose = m.FingertipPose(1, 2, 3, 0.5, 0, -1)
    assert pose.desc() == pose.description == \
        "FingertipPose { x: 1.00, y: 2.00, z: 3.00, rx: 0.50, ry: 0.00, rz: -1.00 }"
    pose = m.FingertipPose(x=0.1, y=1e40, z=-2.675, rx=True, ry=2**70, rz=float("nan"))
    assert pose.x == f32(0.1) and pose.x != 0.1
    assert pose.y == float("inf")
    assert pose.rx == 1.0 and pose.ry == f32(2.0**70)
    assert pose.rz != pose.rz
    assert "z: -2.67," in pose.desc()


# --- CollisionProtectionConfig -----------------------------------------------------------------

DEFAULTS = dict(enable=False, source=m.CollisionDetectionSource.HardwareOnly,
                max_position_error=15.0, max_current=800.0, debounce_time_ms=100,
                max_cached_status_age_ms=50, strategy=m.CollisionProtectionStrategy.SoftStop,
                auto_clear_time_ms=1000)


def config_fields(cfg):
    return {k: getattr(cfg, k) for k in DEFAULTS}


def test_collision_config_defaults_and_positional_order():
    assert config_fields(m.CollisionProtectionConfig()) == DEFAULTS
    assert m.CollisionProtectionConfig().source is m.CollisionDetectionSource.HardwareOnly
    assert config_fields(m.CollisionProtectionConfig(True)) == {**DEFAULTS, "enable": True}
    cfg = m.CollisionProtectionConfig(True, m.CollisionDetectionSource.Hybrid, 1.5, 2, 3, 4,
                                      m.CollisionProtectionStrategy.HoldActual, 0)
    assert config_fields(cfg) == dict(
        enable=True, source=m.CollisionDetectionSource.Hybrid, max_position_error=1.5,
        max_current=2.0, debounce_time_ms=3, max_cached_status_age_ms=4,
        strategy=m.CollisionProtectionStrategy.HoldActual, auto_clear_time_ms=0)
    assert cfg.strategy is m.CollisionProtectionStrategy.HoldActual
    # An omitted enum takes its default; None is not an enum object.
    with pytest.raises(TypeError, match="^argument 'source': "):
        m.CollisionProtectionConfig(source=None)


SETTERS = [
    # (property, good value, stored value, bad value, exception)
    ("enable", True, True, 1, TypeError),
    ("source", m.CollisionDetectionSource.SoftwareOnly, m.CollisionDetectionSource.SoftwareOnly,
     1, TypeError),
    ("max_position_error", 0.1, f32(0.1), "x", TypeError),
    ("max_current", 5, 5.0, None, TypeError),
    ("debounce_time_ms", 0, 0, -1, OverflowError),
    ("max_cached_status_age_ms", 2**32 - 1, 2**32 - 1, 2**32, OverflowError),
    ("strategy", m.CollisionProtectionStrategy.ZeroForce, m.CollisionProtectionStrategy.ZeroForce,
     m.CollisionDetectionSource.Hybrid, TypeError),
    ("auto_clear_time_ms", 0, 0, 1.0, TypeError),
]


@pytest.mark.parametrize("prop,good,stored,bad,exc", SETTERS)
def test_collision_config_setters_convert_and_keep_the_old_value_on_error(prop, good, stored, bad,
                                                                         exc):
    cfg = m.CollisionProtectionConfig()
    other = m.CollisionProtectionConfig()
    setattr(cfg, prop, good)
    assert getattr(cfg, prop) == stored
    assert getattr(other, prop) == DEFAULTS[prop]
    with pytest.raises(exc) as info:
        setattr(cfg, prop, bad)
    if exc is TypeError:
        assert info.match(f"^argument '{prop}': ")
    assert getattr(cfg, prop) == stored
    with pytest.raises(AttributeError, match="property has no deleter"):
        delattr(cfg, prop)
    assert getattr(cfg, prop) == stored


@pytest.mark.skipif(sys.version_info < (3, 10), reason="class signatures need 3.10 with abi3")
def test_collision_config_signature():
    sig = inspect.signature(m.CollisionProtectionConfig)
    assert list(sig.parameters) == list(DEFAULTS)
    defaults = {k: p.default for k, p in sig.parameters.items()}
    assert defaults == dict(enable=False, source=..., max_position_error=15.0, max_current=800.0,
                            debounce_time_ms=100, max_cached_status_age_ms=50, strategy=...,
                            auto_clear_time_ms=1000)


# --- Talu7SystemStatus -------------------------------------------------------------------------

@pytest.mark.parametrize("state,error,normal,text", [
    (0, 0, True, "state: 0(Normal), error: 0(None)"),
    (0, 2, False, "state: 0(Normal), error: 2(NoCalibration)"),
    (1, 0, False, "state: 1(Fault), error: 0(None)"),
    (1, 1, False, "state: 1(Fault), error: 1(CommError)"),
    (0, 3, False, "state: 0(Normal), error: 3(TempAbnormal)"),
    (7, 9, False, "state: 7(Unknown), error: 9(Unknown)"),
    (255, 255, False, "state: 255(Unknown), error: 255(Unknown)"),
])
def test_system_status_fields_is_normal_and_text(state, error, normal, text):
    s = m.Talu7SystemStatus(state, error, 1200, 24, 29, 65535)
    assert (s.system_state, s.error_code, s.current_ma, s.voltage_v, s.power_w,
            s.temperature_c) == (state, error, 1200, 24, 29, 65535)
    assert s.is_normal() is normal
    assert s.desc() == s.description == \
        f"Talu7SystemStatus {{ {text}, current: 1200mA, voltage: 24V, power: 29W, temp: 65535°C }}"


# --- Talu7MotorStatusData ----------------------------------------------------------------------

def test_motor_status_fields_and_text():
    d = m.Talu7MotorStatusData([0, 0, 0, 0x0101], (1.5, -2, 0, 0), [3, -0.5, 0, 0.1],
                               [100, 0, 0, 0], [0, 0, 0, 257])
    assert d.statuses == [0, 0, 0, 257] and d.errors == [0, 0, 0, 257]
    assert d.velocities == [1.5, -2.0, 0.0, 0.0]
    assert d.positions == [3.0, -0.5, 0.0, f32(0.1)]
    assert type(d.statuses) is list and type(d.positions[0]) is float
    assert d.desc() == d.description == (
        "Talu7MotorStatusData {\n"
        "  statuses: 0, 0, 0, 257,\n"
        "  positions: [3.00, -0.50, 0.00, 0.10],\n"
        "  velocities: [1.50, -2.00, 0.00, 0.00],\n"
        "  currents: [100.00, 0.00, 0.00, 0.00],\n"
        "  errors: 0, 0, 0, 257\n"
        "1 fault(s): M3: FAULT[OC(OverCurrent)+Stall](state=0x0000)\n"
        "}")
    # The returned lists are copies.
    d.statuses.append(1)
    assert len(d.statuses) == 4


@pytest.mark.parametrize("statuses,summary", [
    ([0] * 21, "All 21 motors OK"),
    ([], "All 0 motors OK"),
    ([0x20], "All 1 motors OK"),
    ([0x21], "1 fault(s): M0: FAULT[OC(OverCurrent)](state=0x0020)"),
    ([0, 0x0100, 0, 0x0008], "2 fault(s): M1: FAULT[Stall](state=0x0000), "
                             "M3: FAULT[OT(OverTemp)](state=0x0000)"),
])
def test_motor_status_fault_summary(statuses, summary):
    d = m.Talu7MotorStatusData(statuses, [], [], [], [])
    assert d.desc().endswith("\n" + summary + "\n}")


def test_motor_status_accepts_any_sequences_and_lengths():
    class Seq:
        def __len__(self):
            return 2

        def __getitem__(self, i):
            if i >= 2:
                raise IndexError
            return i + 1

    d = m.Talu7MotorStatusData(Seq(), range(3), [], (), [True])
    assert d.statuses == [1, 2] and d.velocities == [0.0, 1.0, 2.0] and d.errors == [1]


# --- classes without constructors, read-only fields, documentation ---------------------------

@pytest.mark.parametrize("name", ["Talu7TouchData", "DetectedDevice", "ZqwlDeviceInfo"])
def test_classes_without_constructor_refuse_instantiation(name):
    cls = getattr(m, name)
    with pytest.raises(TypeError, match=rf"^cannot create 'dn_talu7_sdk\.main_mod\.{name}' "
                                        r"instances$"):
        cls()
    assert cls.__module__ == "dn_talu7_sdk.main_mod"
    assert getattr(cls, "__text_signature__", None) is None


READ_ONLY = [
    (lambda: device_info(), "serial_number", "x"),
    (lambda: m.SerialPortCfg(1, m.Baudrate.Baud1Mbps), "slave_id", 2),
    (lambda: m.FingertipPose(1, 2, 3, 4, 5, 6), "x", 2.0),
    (lambda: m.Talu7SystemStatus(0, 0, 0, 0, 0, 0), "error_code", 1),
    (lambda: m.Talu7MotorStatusData([], [], [], [], []), "statuses", [1]),
]


@pytest.mark.parametrize("make,prop,value", READ_ONLY)
def test_fields_are_read_only_and_records_compare_by_identity(make, prop, value):
    a, b = make(), make()
    with pytest.raises(AttributeError):
        setattr(a, prop, value)
    with pytest.raises(AttributeError):
        a.extra = 1
    assert a == a and a != b and hash(a) != hash(b)


# The records print as plain objects: their documentation says where the
# readable text is.
READABLE = ("print() shows the default object text; desc() and the property description "
            "give the readable text.")
CLASS_DOCS = [
    ("DeviceInfo", "(sku_type, hand_type, hardware_type, serial_number, firmware_version, "
                   "hardware_version)", READABLE),
    ("FingertipPose", "(x, y, z, rx, ry, rz)", "Fingertip 6-DoF pose in cartesian space\n\n" + READABLE),
    ("SerialPortCfg", "(slave_id, baudrate)", READABLE),
    ("Talu7SystemStatus", "(system_state, error_code, current_ma, voltage_v, power_w, "
                          "temperature_c)",
     "Talu7 system status data from registers 1800\u20131804.\n\n"
     "Internal sampling rate: 5Hz. Host should poll at \u22645Hz.\n\n" + READABLE),
    ("Talu7MotorStatusData", "(statuses, velocities, positions, currents, errors)",
     "Talu7 motor status data for all 21 motors\n\n" + READABLE),
    ("Talu7TouchData", None, "Talu7 touch data for all 11 modules\n\n" + READABLE),
    ("DetectedDevice", None,
     "Detected device information\n\nContains information about a detected Orvik device "
     "including protocol,\nport, slave ID, and optional device details."),
    ("ZqwlDeviceInfo", None, "ZQWL Device Information"),
    ("CollisionProtectionConfig",
     "(enable=False, source=..., max_position_error=15.0, max_current=800.0, "
     "debounce_time_ms=100, max_cached_status_age_ms=50, strategy=..., auto_clear_time_ms=1000)",
     None),
    ("DeviceContext", "()",
     "Device context for Python API.\n\n"
     "This class wraps the internal device context and provides async methods\n"
     "for communicating with Orvik devices. Create instances using:\n"
     "- `modbus_open()` for Modbus/RS485 connections\n"
     "- `init_device_handler()` for CAN/CANFD connections\n"
     "- `init_from_detected()` after auto-detection\n\n"
     "All methods are async and should be awaited."),
]


@pytest.mark.parametrize("name,signature,doc", CLASS_DOCS)
def test_class_documentation_and_signature(name, signature, doc):
    cls = getattr(m, name)
    if doc is None:
        assert not cls.__doc__
    else:
        assert cls.__doc__ == doc
    if sys.version_info >= (3, 10):
        assert cls.__text_signature__ == signature


PROPERTY_DOCS = [
    ("DeviceInfo", "sku_type", "Hand SKU (Deprecated, use hand_type instead)"),
    ("DeviceInfo", "hand_type", "Hand type (Left/Right)"),
    ("DeviceInfo", "hardware_version", "Hardware version."),
    ("DeviceInfo", "description", None),
    ("SerialPortCfg", "slave_id", "Slave ID for the Talu7 transport.\nFor Modbus/CANFD, range "
                                  "is 1~247 and common defaults are 126/127."),
    ("SerialPortCfg", "baudrate", "Baud rate for the serial communication"),
    ("FingertipPose", "rz", None),
    ("CollisionProtectionConfig", "strategy", "Protection command sent once after collision is "
                                              "confirmed."),
    ("CollisionProtectionConfig", "auto_clear_time_ms",
     "Duration to keep collision_active visible and guarded after protection triggers.\n\n"
     "Set to 0 to keep the state active until talu7_reset_collision_state is called."),
    ("Talu7SystemStatus", "error_code", "System error code: 0=Normal, 1=CommError, "
                                        "2=NoCalibration, 3=TempAbnormal (low 8-bit of register "
                                        "1800)"),
    ("Talu7SystemStatus", "temperature_c", "System temperature (°C)"),
    ("Talu7MotorStatusData", "velocities", "Motor velocities in float (21 values)"),
    ("Talu7TouchData", "summary", "Summary force values (42 values exactly mapping to 4100~4141)"),
    ("DetectedDevice", "baudrate", "Baudrate (for Modbus/serial protocols, or CAN arbitration "
                                   "baudrate)"),
    ("ZqwlDeviceInfo", "supports_canfd", "Whether CANFD is supported"),
]


@pytest.mark.parametrize("cls,prop,doc", PROPERTY_DOCS)
def test_property_documentation(cls, prop, doc):
    assert getattr(getattr(m, cls), prop).__doc__ == doc


def test_method_documentation_and_signatures():
    assert m.DeviceInfo.is_touch.__doc__ == "Check if device has any touch sensor."
    assert m.Talu7SystemStatus.is_normal.__doc__ == "Check if system is in normal state"
    assert m.DeviceInfo.new.__text_signature__ == \
        "($self, sku_type, hand_type, hardware_type, serial_number, firmware_version, " \
        "hardware_version)"
    assert m.DeviceInfo.desc.__text_signature__ == "($self)"
    assert m.Talu7SystemStatus.is_normal.__text_signature__ == "($self)"


# --- records built only by native code (through the private test hooks) ----------------------

def detected(internal, **kw):
    args = dict(protocol_type=m.OrvikProtocolType.Modbus, port_name="/dev/ttyUSB0", slave_id=126,
                baudrate=m.Baudrate.Baud5Mbps, data_baudrate=0)
    args.update(kw)
    return internal.make_detected_device(**args)


def test_detected_device_fields_are_shared_variants_or_none(internal):
    d = detected(internal)
    assert type(d) is m.DetectedDevice
    assert d.protocol_type is m.OrvikProtocolType.Modbus
    assert d.protocol_type is m.ProtocolType.Modbus
    assert (d.port_name, d.slave_id, d.data_baudrate) == ("/dev/ttyUSB0", 126, 0)
    assert d.baudrate is m.Baudrate.Baud5Mbps
    assert (d.hardware_type, d.touch_vendor, d.sku_type) == (None, None, None)
    assert (d.serial_number, d.firmware_version, d.hardware_version) == (None, None, None)
    assert repr(d) == str(d) == ("DetectedDevice(protocol=Modbus, port='/dev/ttyUSB0', "
                                 "slave_id=0x7E, baudrate=Baud5Mbps, touch_vendor=None, sn=None, "
                                 "hw_ver=None)")

    d = detected(internal, protocol_type=m.OrvikProtocolType.CanFd, slave_id=1,
                 baudrate=m.Baudrate.Baud1Mbps, data_baudrate=5_000_000,
                 hardware_type=m.OrvikHardwareType.Talu7QoralTouch,
                 touch_vendor=m.TouchVendor.Matrix, sku_type=m.SkuType.MediumRight,
                 serial_number='S"1', firmware_version="fw", hardware_version="HW1")
    assert d.touch_vendor is m.TouchVendor.Matrix
    assert d.hardware_type is m.OrvikHardwareType.Talu7QoralTouch
    assert d.sku_type is m.SkuType.MediumRight
    assert (d.data_baudrate, d.serial_number, d.firmware_version) == (5_000_000, 'S"1', "fw")
    assert repr(d) == ("DetectedDevice(protocol=CanFd, port='/dev/ttyUSB0', slave_id=0x01, "
                       "baudrate=Baud1Mbps, touch_vendor=Some(Matrix), sn=Some(\"S\\\"1\"), "
                       "hw_ver=Some(\"HW1\"))")
    with pytest.raises(AttributeError):
        d.slave_id = 2


def test_zqwl_device_info_fields(internal):
    z = internal.make_zqwl_device_info("/dev/ttyACM0", 0x3562, 0x0105, True, 4,
                                       "ZQWL-UCANFD-400 (4通道 CANFD)")
    assert type(z) is m.ZqwlDeviceInfo
    assert (z.port_name, z.vid, z.pid, z.supports_canfd, z.channel_count, z.description) == (
        "/dev/ttyACM0", 0x3562, 0x0105, True, 4, "ZQWL-UCANFD-400 (4通道 CANFD)")
    with pytest.raises(AttributeError):
        z.vid = 1


def test_touch_data_fields_and_text(internal):
    t = internal.make_touch_data([1, 2, 3], [[10, 20], []])
    assert type(t) is m.Talu7TouchData
    assert t.summary == [1, 2, 3] and t.modules == [[10, 20], []]
    assert t.desc() == t.description == \
        "Talu7TouchData {\n  summary: [1, 2, 3]\n  Palm[2]: [10, 20]\n  ThumbTip[0]: []\n}"
    t = internal.make_touch_data([0] * 42, [[7]] * 12)
    assert t.desc().endswith("  PinkyPad[1]: [7]\n  Unknown[1]: [7]\n}")


def test_records_a_body_returns_are_new_objects_each_time(internal):
    a, b = detected(internal), detected(internal)
    assert a is not b and a != b


@pytest.mark.parametrize("name,value,text,default", [
    ("RegAddrTalu7", 4700, "RegAddrTalu7.TouchPinkyPadArray", 60),
    ("RegAddrTalu7", 60, "RegAddrTalu7.MotorZeroOffsetBase", 60),
    ("DfuExitReason", 4, "DfuExitReason.Unknown", 1),
    ("DfuCommandType", 0xF4, "DfuCommandType.ExitUpgrade", 0xF0),
    ("EtherCATAddress", 0x8000, "EtherCATAddress.Config", 0x6000),
    ("EtherCATFoeType", 2, "EtherCATFoeType.Control", 1),
    ("EtherCATConfigIndex", 23, "EtherCATConfigIndex.HardwareVersion", 1),
    ("EcTalu7TouchSdoSubIdx", 21, "EcTalu7TouchSdoSubIdx.FwVersionBase", 7),
])
def test_internal_enum_classes_behave_like_the_exposed_ones(internal, name, value, text, default):
    obj = internal.enum_variant(name, value)
    cls = type(obj)
    assert cls.__name__ == name and not hasattr(m, name)
    assert obj is getattr(cls, text.split(".")[1])
    assert obj is internal.enum_variant(name, value)
    assert repr(obj) == str(obj) == text
    assert int(obj) == obj.int_value == value and obj == value
    width = 65536 if name in ("RegAddrTalu7", "EtherCATAddress") else 256
    assert cls(value + width) == obj and cls(value + width) is not obj
    assert hash(cls(value)) == hash(obj)
    assert obj != value + width  # beyond the storage width in comparison
    assert int(cls(width - 1)) == default  # names no variant
    if sys.version_info >= (3, 10):
        assert cls.__text_signature__ == "(value)"


def test_register_map_variant_keeps_sixteen_bits(internal):
    pinky = internal.enum_variant("RegAddrTalu7", 4700)
    assert type(pinky)(4700 + 65536) is not pinky and type(pinky)(4700 + 65536) == pinky
    assert int(type(pinky)(65596)) == 60
    assert len([v for v in vars(type(pinky)) if not v.startswith("_") and v != "int_value"]) == 121
