"""Identity methods over the transport callbacks (a register model) and over a
serial link to the simulated hand."""

import pytest

from dn_talu7_sdk import main_mod as sdk
from simhand import text_registers

SN, FW, HW = 3050, 3030, 3040
HAND_TYPE, TOUCH_VENDOR = 101, 135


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
    with pytest.raises(RuntimeError, match="^slave_id 250 is out of range 0..247$"):
        await ctx.talu7_get_device_sn(250)
    assert model.calls == [("input", 250, SN, 10)]
    # The context stays usable; ids without an entry read like any other.
    assert await ctx.talu7_get_device_fw_version(250) == ""
    assert await ctx.talu7_get_hand_type(255) == 2
