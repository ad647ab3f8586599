"""Identity methods over the transport callbacks (a register model) and over a
serial link to the simulated hand."""

import logging

import pytest
import pytest_asyncio

from dn_talu7_sdk import main_mod as sdk
from simhand import SimulatedHand, text_registers

SN, FW, HW = 3050, 3030, 3040
HAND_TYPE, TOUCH_VENDOR = 101, 135
USE_BROADCAST_ID = 120


@pytest.fixture
def ctx(model):
    return sdk.DeviceContext()


@pytest.mark.asyncio
async def test_text_reads_strip_padding_and_control_characters(model, ctx):
    model.set_input(1, SN, text_registers("DNQBR0001"))
    model.set_input(1, FW, text_registers("\x01FW 1.2 \x7f"))
    assert await ctx.talu7_get_device_sn(1) == "DNQBR0001"
    assert await ctx.talu7_get_device_fw_version(1) == "FW 1.2 "
    assert model.calls == [("input", 1, SN, 10), ("input", 1, FW, 10)]


@pytest.mark.asyncio
@pytest.mark.parametrize("register, expected", [(1, 1), (0, 2), (2, 2), (0x0101, 2)])
async def test_hand_type_is_1_for_right_and_2_otherwise(model, ctx, register, expected):
    model.holding[(4, HAND_TYPE)] = register
    assert await ctx.talu7_get_hand_type(4) == expected


@pytest.mark.asyncio
@pytest.mark.parametrize("method", [
    "talu7_get_device_sn", "talu7_get_device_fw_version", "talu7_get_hand_type"])
async def test_failed_reads_fail_with_the_reads_message(model, ctx, method):
    model.failing = True
    with pytest.raises(RuntimeError, match="^OSError: register model is unplugged$"):
        await getattr(ctx, method)(1)


@pytest.mark.asyncio
async def test_serial_number_of_a_slave_without_an_entry_fails_after_the_read(model, ctx):
    model.set_input(250, SN, text_registers("DNQTR0001"))
    with pytest.raises(RuntimeError, match="^slave_id must be 0..247, got 250$"):
        await ctx.talu7_get_device_sn(250)
    assert model.calls == [("input", 250, SN, 10)]
    # The context stays usable; ids without an entry read like any other.
    assert await ctx.talu7_get_device_fw_version(250) == ""
    assert await ctx.talu7_get_hand_type(255) == 2


# --- the same reads on both transports ---------------------------------------------------------

class Link:
    """A context on one transport and a way to set the hand's registers."""

    def __init__(self, ctx, set_input, set_holding):
        self.ctx = ctx
        self.set_input = set_input
        self.set_holding = set_holding

    def set_text(self, slave, address, text):
        self.set_input(slave, address, text_registers(text))


@pytest_asyncio.fixture(params=["serial", "callbacks"])
async def link(request):
    if request.param == "serial":
        sim = request.getfixturevalue("sim")
        ctx = await sdk.modbus_open(sim.port, sdk.Baudrate.Baud5Mbps)

        def set_registers(kind):
            return lambda slave, address, values: sim.command(
                f"{kind} {slave} {address} " + " ".join(str(v) for v in values))
        yield Link(ctx, set_registers("input"), set_registers("holding"))
        await ctx.close()
    else:
        regs = request.getfixturevalue("model")

        def set_holding(slave, address, values):
            for i, value in enumerate(values):
                regs.holding[(slave, address + i)] = value
        yield Link(sdk.DeviceContext(), regs.set_input, set_holding)


@pytest.mark.asyncio
async def test_device_info_reads_the_identity_and_derives_the_hardware_type(link):
    link.set_text(1, SN, "DNKTL0042")
    link.set_text(1, FW, "FW-2.0.1")
    link.set_text(1, HW, "HW-B")
    link.set_holding(1, HAND_TYPE, [1])
    link.set_holding(1, TOUCH_VENDOR, [2])
    info = await link.ctx.talu7_get_device_info(1)
    assert isinstance(info, sdk.DeviceInfo)
    assert (info.serial_number, info.firmware_version, info.hardware_version) == (
        "DNKTL0042", "FW-2.0.1", "HW-B")
    assert info.hardware_type is sdk.OrvikHardwareType.Talu7KrelTouch
    assert info.sku_type is sdk.SkuType.MediumRight
    assert info.hand_type is sdk.HandType.Right
    assert await link.ctx.get_touch_vendor(1) is sdk.TouchVendor.Matrix
    # The property keeps the object's own copy.
    assert link.ctx.touch_vendor is sdk.TouchVendor.Unknown


@pytest.mark.asyncio
async def test_without_a_touch_vendor_the_touch_edition_falls_back(link):
    link.set_text(1, SN, "DNQTR0001")
    link.set_holding(1, TOUCH_VENDOR, [0])
    link.set_holding(1, HAND_TYPE, [2])
    info = await link.ctx.talu7_get_device_info(1)
    assert info.hardware_type is sdk.OrvikHardwareType.Talu7Qoral
    assert (info.sku_type, info.hand_type) == (sdk.SkuType.MediumLeft, sdk.HandType.Left)
    link.set_text(1, SN, "DNQSR0001")  # the Seeris edition is told by its type alone
    assert (await link.ctx.talu7_get_device_info(1)).hardware_type is \
        sdk.OrvikHardwareType.Talu7QoralSeerisTouch


@pytest.mark.asyncio
async def test_serial_number_read_sets_the_type_even_when_empty(link, caplog):
    await link.ctx.set_hardware_type(1, sdk.OrvikHardwareType.Talu7LumetTouch)
    await link.ctx.talu7_set_touch_vendor(1, sdk.TouchVendor.Pressure)
    link.set_text(1, SN, "")
    # The full identity keeps the stored type when the number reads empty ...
    info = await link.ctx.talu7_get_device_info(1)
    assert info.serial_number == ""
    assert info.hardware_type is sdk.OrvikHardwareType.Talu7LumetTouch
    # ... the serial number read alone resets it, with a warning.
    caplog.set_level(logging.WARNING, logger="dn_talu7_sdk")
    assert await link.ctx.talu7_get_device_sn(1) == ""
    assert "Unknown SN format: " in [r.getMessage() for r in caplog.records]
    assert (await link.ctx.talu7_get_device_info(1)).hardware_type is \
        sdk.OrvikHardwareType.Talu7Qoral


@pytest.mark.asyncio
@pytest.mark.parametrize("stored_type, stored_vendor, register, vendor, resulting_type", [
    ("Talu7KrelTouch", "Unknown", 0, "Unknown", "Talu7Krel"),
    ("Talu7QoralSeerisTouch", "Unknown", 0, "Unknown", "Talu7QoralSeerisTouch"),
    ("Talu7KrelTouch", "Matrix", 0, "Matrix", "Talu7KrelTouch"),
    ("Talu7KrelTouch", "Matrix", 1, "Pressure", "Talu7KrelTouch"),
    ("Talu7LumetTouch", "Unknown", 0x0102, "Matrix", "Talu7LumetTouch"),  # low byte decides
])
async def test_touch_vendor_read_falls_back_to_the_stored_vendor(
        link, stored_type, stored_vendor, register, vendor, resulting_type):
    ctx = link.ctx
    await ctx.set_hardware_type(1, getattr(sdk.OrvikHardwareType, stored_type))
    await ctx.talu7_set_touch_vendor(1, getattr(sdk.TouchVendor, stored_vendor))
    link.set_holding(1, TOUCH_VENDOR, [register])
    for method in (ctx.get_touch_vendor, ctx.talu7_get_touch_vendor):
        assert await method(1) is getattr(sdk.TouchVendor, vendor)
    # An empty serial number keeps the stored type, so the identity shows it.
    link.set_text(1, SN, "")
    link.set_holding(1, TOUCH_VENDOR, [0])
    info = await ctx.talu7_get_device_info(1)
    assert info.hardware_type is getattr(sdk.OrvikHardwareType, resulting_type)


@pytest.mark.asyncio
async def test_setters_store_log_and_send_nothing(model, caplog):
    caplog.set_level(logging.INFO, logger="dn_talu7_sdk")
    ctx = sdk.DeviceContext()
    assert await ctx.set_hardware_type(1, sdk.OrvikHardwareType.Talu7KrelTouch) == ()
    assert await ctx.talu7_set_touch_vendor(slave_id=1, vendor=sdk.TouchVendor.Matrix) == ()
    assert [(r.name, r.getMessage()) for r in caplog.records] == [
        ("dn_talu7_sdk.python.py_device", "Set hardware type for slave 1: Talu7KrelTouch"),
        ("dn_talu7_sdk.python.py_device", "Set touch vendor for slave 1: Matrix")]
    assert model.calls == []
    assert ctx.touch_vendor is sdk.TouchVendor.Unknown  # the property's copy is separate


@pytest.mark.asyncio
async def test_identity_of_the_fresh_context_when_every_read_fails(model):
    model.failing = True
    info = await sdk.DeviceContext().talu7_get_device_info(1)
    assert (info.serial_number, info.firmware_version, info.hardware_version) == ("", "", "")
    assert info.hardware_type is sdk.OrvikHardwareType.Talu7Qoral
    assert (info.sku_type, info.hand_type) == (sdk.SkuType.MediumLeft, sdk.HandType.Left)
    assert await sdk.DeviceContext().get_touch_vendor(1) is sdk.TouchVendor.Unknown


@pytest.mark.asyncio
@pytest.mark.parametrize("call", [
    lambda ctx: ctx.set_hardware_type(250, sdk.OrvikHardwareType.Talu7Krel),
    lambda ctx: ctx.talu7_set_touch_vendor(248, sdk.TouchVendor.Matrix),
    lambda ctx: ctx.get_touch_vendor(255),
    lambda ctx: ctx.talu7_get_touch_vendor(249),
    lambda ctx: ctx.talu7_get_device_info(250),
])
async def test_slaves_without_an_entry_fail_and_store_nothing(model, call):
    ctx = sdk.DeviceContext()
    with pytest.raises(RuntimeError, match=r"^slave_id must be 0..247, got 2\d\d$"):
        await call(ctx)
    model.holding[(1, TOUCH_VENDOR)] = 1
    info = await ctx.talu7_get_device_info(1)
    assert info.hardware_type is sdk.OrvikHardwareType.Talu7Qoral


@pytest.mark.asyncio
@pytest.mark.parametrize("args, name", [
    ((1, 24), "hw_type"), ((1, sdk.TouchVendor.Matrix), "hw_type"), (("1", None), "slave_id")])
async def test_hardware_type_setter_takes_only_the_enum(model, args, name):
    with pytest.raises(TypeError, match=f"^argument '{name}': "):
        sdk.DeviceContext().set_hardware_type(*args)


@pytest.mark.asyncio
async def test_touch_vendor_setter_takes_only_the_enum(model):
    with pytest.raises(TypeError, match="^argument 'vendor': 'int' object is not an instance of "
                                        "'TouchVendor'$"):
        sdk.DeviceContext().talu7_set_touch_vendor(1, 2)


# --- documentation ---------------------------------------------------------------------------

ARGS = "Args:\n    slave_id: The slave ID of the device\n\n"
VENDOR = ("Get Talu7 tactile register vendor type.\n\n"
          "SeerisTouch is identified by hardware type "
          "(`OrvikHardwareType.Talu7QoralSeerisTouch`),\nnot by TouchVendor.\n\n")
VENDOR_RETURNS = "Returns:\n    TouchVendor enum (Unknown = 0, Pressure = 1, Matrix = 2)"
DOCS = {
    "talu7_get_device_info": (
        "Get device information (serial number, firmware version, hardware type)\n\n"
        "IMPORTANT: This method should be called after connecting to the device.\n"
        "It automatically sets the hardware type (hw_type) internally based on the\n"
        "device's serial number. This is required for touch-related APIs to work\n"
        "correctly, especially for CAN/CANFD protocols.\n\n"
        "NOTE: If the SN is not recognized, manually set a Talu7 hardware type with\n"
        "`set_hardware_type()`.\n"
        "Use `set_hardware_type()` to manually override if needed.\n\n" + ARGS +
        "Returns:\n    DeviceInfo object containing serial_number, firmware_version, "
        "hardware_type"),
    "get_touch_vendor": VENDOR + VENDOR_RETURNS,
    "talu7_get_touch_vendor": VENDOR + ARGS + VENDOR_RETURNS,
    "talu7_get_device_sn": "Get device serial number.\n\n" + ARGS +
                           "Returns:\n    str: Device serial number",
    "talu7_get_device_fw_version": "Get device firmware version.\n\n" + ARGS +
                                   "Returns:\n    str: Firmware version string",
    "talu7_get_hand_type": "Get device hand type (Left/Right).\n\n" + ARGS +
                           "Returns:\n    int: Hand type mapped to SkuType (1: Right, 2: Left)",
    "set_hardware_type": (
        "Set hardware type for a specific slave.\n\n"
        "Use this to manually override the hardware type when SN-based auto-detection\n"
        "in `talu7_get_device_info()` fails or returns an incorrect result.\n\n"
        "Call this after `talu7_get_device_info()` if the detected `hardware_type` is wrong.\n"
        "This is also needed for CAN protocol where hardware type may not be auto-detected.\n\n"
        "Args:\n    slave_id: The slave ID\n    hw_type: OrvikHardwareType enum value\n\n"
        "Example:\n"
        "    # Override hardware type after get_device_info\n"
        "    info = await ctx.talu7_get_device_info(slave_id)\n"
        "    if info.hardware_type != expected_type:\n"
        "        await ctx.set_hardware_type(slave_id, OrvikHardwareType.Talu7Qoral)"),
    "talu7_set_touch_vendor": (
        "Set tactile register vendor for a specific slave manually.\n\n"
        "Use this to manually override the Pressure or Matrix tactile register mapping\n"
        "when auto-detection fails or returns an incorrect result. SeerisTouch is\n"
        "identified by hardware type, not by TouchVendor.\n\n"
        "Args:\n    slave_id: The slave ID\n    vendor: TouchVendor enum value\n\n"
        "It sets the vendor the touch methods use for that slave; the `touch_vendor`\n"
        "property keeps a copy of its own and does not change."),
}


@pytest.mark.parametrize("name", sorted(DOCS))
def test_method_documentation_and_signature(name):
    method = getattr(sdk.DeviceContext, name)
    assert method.__doc__ == DOCS[name]
    params = "slave_id, hw_type" if name == "set_hardware_type" else \
        "slave_id, vendor" if name == "talu7_set_touch_vendor" else "slave_id"
    assert method.__text_signature__ == f"($self, {params})"


@pytest.mark.asyncio
@pytest.mark.parametrize("turns", ["1:0 3:3 2:40", "1:120 2:160"],
                         ids=["three hands, hand 2 last", "two hands, both late"])
async def test_a_hands_answer_to_the_broadcast_probe_never_answers_its_next_read(sim_path, turns):
    # The hands answer a probe of slave 0 each in turn under their own id:
    # hand 2 last, or hands 1 and 2 both after the probe's deadline. Hand 2's
    # answer (its use-broadcast switch, 1) has the shape of its hand type
    # read, and would read as a right hand.
    hand = SimulatedHand(slaves=(1, 2, 3))
    try:
        hand.command(f"broadcast own {turns}")
        for slave in (1, 2, 3):
            hand.command(f"holding {slave} {USE_BROADCAST_ID} 1")
            hand.command(f"holding {slave} {HAND_TYPE} 0")  # a left hand
        ctx = await sdk.modbus_open(hand.port, sdk.Baudrate.Baud5Mbps)
        try:
            try:
                await ctx.talu7_get_use_broadcast_id(0)
            except RuntimeError:
                pass  # every answer came late
            assert await ctx.talu7_get_hand_type(2) == 2
            assert await ctx.talu7_get_hand_type(3) == 2
        finally:
            await ctx.close()
    finally:
        hand.close()
