"""Firmware update methods: arguments, the engine's refusals, and whole updates
against the simulated hand with their "[DFU]" lines on standard output."""

import pytest

from dn_talu7_sdk import main_mod as sdk

START_METHODS = ["talu7_start_dfu", "start_dfu", "talu7_start_mcu_dfu", "talu7_start_image_dfu",
                 "talu7_start_motor_dfu"]


@pytest.fixture
def firmware(tmp_path):
    def make(size, name="fw.bin"):
        path = tmp_path / name
        path.write_bytes(bytes((i * 7 + 3) % 256 for i in range(size)))
        return str(path)
    return make


class Recorder:
    def __init__(self):
        self.states = []
        self.progress = []

    def on_state(self, slave_id, state):
        self.states.append((slave_id, state))

    def on_progress(self, slave_id, fraction):
        self.progress.append((slave_id, fraction))


@pytest.mark.asyncio
@pytest.mark.parametrize("method", START_METHODS)
async def test_a_context_without_serial_link_or_can_fd_is_refused_without_a_state(
        model, firmware, capfd, method):
    ctx = sdk.DeviceContext()
    rec = Recorder()
    with pytest.raises(RuntimeError,
                       match="^Talu7 OTA requires Modbus RTU or CANFD connection$"):
        await getattr(ctx, method)(1, firmware(10), None, rec.on_state, rec.on_progress)
    assert rec.states == [] and rec.progress == []
    assert model.calls == []
    assert "[DFU]" not in capfd.readouterr().out


@pytest.mark.asyncio
@pytest.mark.parametrize("target", [-1, 256, "1", None, 1.5])
async def test_a_target_that_is_no_integer_and_no_enum_is_a_value_error(model, target):
    ctx = sdk.DeviceContext()
    with pytest.raises(ValueError, match="^Invalid target type, must be OtaTarget or integer$"):
        ctx.talu7_start_dfu_with_target(1, "fw.bin", target, None, None, None)


@pytest.mark.asyncio
@pytest.mark.parametrize("args, error, text", [
    ((1, "fw.bin", -1, None, None), OverflowError, ""),
    ((1, b"fw.bin", None, None, None), TypeError, "^argument 'file_path': "),
    ((300, "fw.bin", None, None, None), OverflowError, ""),
    ((1, "fw.bin", None, None), TypeError, "missing 1 required positional argument: "
                                           "'on_dfu_progress'"),
])
async def test_start_arguments_are_checked_at_the_call(model, args, error, text):
    ctx = sdk.DeviceContext()
    with pytest.raises(error, match=text):
        ctx.talu7_start_dfu(*args)
    assert model.calls == []


@pytest.mark.asyncio
async def test_abort_of_a_slave_that_never_updated_prints_nothing(capfd):
    ctx = sdk.DeviceContext()
    assert await ctx.talu7_abort_dfu(203) == ()
    assert await ctx.talu7_abort_dfu(slave_id=203) == ()
    assert capfd.readouterr().out == ""
