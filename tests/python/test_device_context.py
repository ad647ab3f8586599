"""The DeviceContext class: construction, properties, close, and the frame that
every asynchronous method shares (arguments, awaitable, lock, errors,
cancellation)."""

import asyncio
import os
import threading
import time

import pytest

from dn_talu7_sdk import main_mod as sdk
from simhand import text_registers


def test_constructor_takes_no_arguments():
    ctx = sdk.DeviceContext()
    assert isinstance(ctx, sdk.DeviceContext)
    with pytest.raises(TypeError):
        sdk.DeviceContext(1)
    with pytest.raises(TypeError):
        sdk.DeviceContext(port="x")


def test_class_documentation_and_signature():
    assert sdk.DeviceContext.__text_signature__ == "()"
    doc = sdk.DeviceContext.__doc__
    assert doc.startswith("Device context for Python API.")
    assert "All methods are async and should be awaited." in doc
    assert sdk.DeviceContext.close.__doc__.startswith(
        "Close the device connection and release resources.")


def test_fresh_context_properties():
    ctx = sdk.DeviceContext()
    assert ctx.is_mock is False
    assert ctx.slave_id == 0
    with pytest.raises(AttributeError):
        ctx.is_mock = True


@pytest.mark.parametrize("name", ["slave_id", "touch_vendor"])
def test_properties_have_no_deleter(name):
    ctx = sdk.DeviceContext()
    with pytest.raises(AttributeError, match="^property has no deleter$"):
        delattr(ctx, name)


def test_touch_vendor_property_keeps_the_shared_variant_objects():
    ctx = sdk.DeviceContext()
    assert ctx.touch_vendor is sdk.TouchVendor.Unknown
    ctx.touch_vendor = sdk.TouchVendor.Matrix
    assert ctx.touch_vendor is sdk.TouchVendor.Matrix
    ctx.touch_vendor = sdk.TouchVendor.Pressure
    assert ctx.touch_vendor is sdk.TouchVendor.Pressure
    for wrong in (2, None, sdk.OrvikHardwareType.Talu7Qoral):
        with pytest.raises(TypeError, match="^argument 'vendor': "):
            ctx.touch_vendor = wrong
    assert ctx.touch_vendor is sdk.TouchVendor.Pressure
    assert type(ctx).touch_vendor.__doc__.startswith(
        "Get Talu7 tactile register vendor type of the active slave.")


@pytest.mark.asyncio
async def test_touch_vendor_property_writes_the_current_slaves_entry(model):
    ctx = sdk.DeviceContext()
    await ctx.set_hardware_type(0, sdk.OrvikHardwareType.Talu7QoralTouch)
    ctx.touch_vendor = sdk.TouchVendor.Pressure
    # A known vendor keeps the touch edition of slave 0 through the identity read.
    info = await ctx.talu7_get_device_info(0)
    assert info.hardware_type is sdk.OrvikHardwareType.Talu7QoralTouch


def test_slave_id_setter_without_a_serial_link():
    ctx = sdk.DeviceContext()
    ctx.slave_id = 0  # the current id: nothing to change
    with pytest.raises(RuntimeError, match="^Modbus RTU context is not initialized$"):
        ctx.slave_id = 5
    assert ctx.slave_id == 0


@pytest.mark.parametrize("value, error, text", [
    (256, OverflowError, "out of range integral type conversion attempted"),
    (-1, OverflowError, "out of range integral type conversion attempted"),
    (2**64, OverflowError, "^out of range integral type conversion attempted$"),
    ("1", TypeError, "argument 'slave_id': "),
    (1.0, TypeError, "argument 'slave_id': "),
])
def test_slave_id_setter_refuses_bad_values(value, error, text):
    ctx = sdk.DeviceContext()
    with pytest.raises(error, match=text):
        ctx.slave_id = value
    assert ctx.slave_id == 0


@pytest.mark.asyncio
async def test_close_without_a_link_completes_with_empty_tuple():
    ctx = sdk.DeviceContext()
    assert await ctx.close() == ()
    assert await ctx.close() == ()


# --- the method frame ------------------------------------------------------------------------

@pytest.mark.asyncio
@pytest.mark.parametrize("args, kwargs, error, text", [
    ((300,), {}, OverflowError, "^out of range integral type conversion attempted$"),
    ((2**70,), {}, OverflowError, "^out of range integral type conversion attempted$"),
    ((-2**70,), {}, OverflowError, "^out of range integral type conversion attempted$"),
    (("1",), {}, TypeError, "^argument 'slave_id': "),
    ((None,), {}, TypeError, "^argument 'slave_id': "),
    ((), {}, TypeError, "missing 1 required positional argument: 'slave_id'"),
    ((1, 2), {}, TypeError, "takes 1 positional arguments but 2 were given"),
    ((), {"slave": 1}, TypeError, "unexpected keyword argument 'slave'"),
    ((1,), {"slave_id": 1}, TypeError, "multiple values for argument 'slave_id'"),
])
async def test_argument_errors_are_raised_by_the_call(model, args, kwargs, error, text):
    ctx = sdk.DeviceContext()
    with pytest.raises(error, match=text):
        ctx.talu7_get_device_fw_version(*args, **kwargs)
    assert model.calls == []  # nothing was started


def test_calling_without_a_running_loop_raises_and_starts_nothing(model):
    ctx = sdk.DeviceContext()
    with pytest.raises(RuntimeError, match="no running event loop"):
        ctx.talu7_get_device_fw_version(1)
    assert model.calls == []


@pytest.mark.asyncio
async def test_parameters_by_keyword(model):
    model.set_input(3, 3030, text_registers("FW-9"))
    ctx = sdk.DeviceContext()
    assert await ctx.talu7_get_device_fw_version(slave_id=3) == "FW-9"


@pytest.mark.asyncio
async def test_device_errors_become_runtime_error_with_the_message():
    ctx = sdk.DeviceContext()  # no link and no callbacks
    with pytest.raises(RuntimeError) as info:
        await ctx.talu7_get_device_fw_version(1)
    assert type(info.value) is RuntimeError
    assert str(info.value) == "Modbus RTU context is not initialized"


@pytest.mark.asyncio
async def test_operation_starts_at_the_call_even_if_never_awaited(model):
    ctx = sdk.DeviceContext()
    future = ctx.talu7_get_device_fw_version(1)
    del future
    for _ in range(200):
        if model.calls:
            break
        await asyncio.sleep(0.005)
    assert model.calls == [("input", 1, 3030, 10)]


@pytest.mark.asyncio
async def test_bodies_on_one_context_run_one_after_another_holding_the_lock(model):
    ctx = sdk.DeviceContext()
    gate = model.hold_next_read()
    first = ctx.talu7_get_device_fw_version(1)
    assert await asyncio.to_thread(model.entered.wait, 5)
    second = ctx.talu7_get_hand_type(1)
    await asyncio.sleep(0.05)
    assert model.reads_of("holding", 101) == []  # waits for the lock
    gate.set()
    assert await first == ""
    assert await second == 2
    assert [c[2] for c in model.calls] == [3030, 101]


@pytest.mark.asyncio
async def test_cancelling_a_body_waiting_for_the_lock_sends_nothing(model):
    ctx = sdk.DeviceContext()
    gate = model.hold_next_read()
    holder = ctx.talu7_get_device_fw_version(1)
    assert await asyncio.to_thread(model.entered.wait, 5)
    waiting = ctx.talu7_get_hand_type(1)
    await asyncio.sleep(0.02)
    waiting.cancel()
    with pytest.raises(asyncio.CancelledError):
        await waiting
    await asyncio.sleep(0)  # the loop runs the future's callbacks: the body is told
    gate.set()
    await holder
    # The lock went free again and was not taken for the cancelled body.
    assert await ctx.talu7_get_device_fw_version(2) == ""
    assert model.reads_of("holding", 101) == []


@pytest.mark.asyncio
async def test_the_object_may_go_while_its_body_runs(model):
    model.set_input(1, 3030, text_registers("FW-1"))
    future = sdk.DeviceContext().talu7_get_device_fw_version(1)
    assert await future == "FW-1"


# --- the setters wait briefly for a busy context ---------------------------------------------

@pytest.mark.asyncio
async def test_setter_applies_once_a_short_body_releases_the_lock(model):
    ctx = sdk.DeviceContext()
    gate = model.hold_next_read()
    busy = ctx.talu7_get_device_fw_version(1)
    assert await asyncio.to_thread(model.entered.wait, 5)
    threading.Timer(0.1, gate.set).start()
    # Waits (without the interpreter lock, so the body can finish) and applies.
    with pytest.raises(RuntimeError, match="^Modbus RTU context is not initialized$"):
        ctx.slave_id = 4
    ctx.slave_id = 0
    await busy


@pytest.mark.asyncio
async def test_setter_fails_when_the_context_stays_busy(model):
    ctx = sdk.DeviceContext()
    gate = model.hold_next_read()
    busy = ctx.talu7_get_device_fw_version(1)
    assert await asyncio.to_thread(model.entered.wait, 5)
    try:
        with pytest.raises(RuntimeError, match="^cannot set slave_id: the device context is "
                                               "still in use after 500ms$"):
            ctx.slave_id = 0
        assert ctx.slave_id == 0  # the getter never waits
    finally:
        gate.set()
    await busy


# --- a serial link: the current slave follows the traffic ------------------------------------

@pytest.mark.asyncio
async def test_slave_id_follows_the_addressed_slave_and_the_setter(sim):
    ctx = await sdk.modbus_open(sim.port, sdk.Baudrate.Baud5Mbps)
    assert ctx.slave_id == 1
    await ctx.talu7_get_hand_type(2)
    assert ctx.slave_id == 2
    ctx.slave_id = 1
    assert ctx.slave_id == 1
    ctx.slave_id = 255  # any id may be addressed
    assert ctx.slave_id == 255
    await ctx.close()


@pytest.mark.asyncio
async def test_slave_id_reads_the_true_id_while_a_long_body_holds_the_lock(sim, tmp_path):
    sim.command("dfu 2 ready_after_polls=100000")  # the update waits for readiness
    firmware = tmp_path / "fw.bin"
    firmware.write_bytes(b"x" * 100)
    ctx = await sdk.modbus_open(sim.port, sdk.Baudrate.Baud5Mbps)
    await ctx.talu7_get_hand_type(2)
    started = asyncio.Event()
    loop = asyncio.get_running_loop()
    update = ctx.talu7_start_dfu(2, str(firmware), None,
                                 lambda slave, state: loop.call_soon_threadsafe(started.set),
                                 None)
    await asyncio.wait_for(started.wait(), 10)
    assert ctx.slave_id == 2  # not 0: the getter reads the lock-free view
    with pytest.raises(RuntimeError, match="^cannot set slave_id: the device context is still "
                                           "in use after 500ms$"):
        ctx.slave_id = 1
    with pytest.raises(RuntimeError, match="^cannot set touch_vendor: "):
        ctx.touch_vendor = sdk.TouchVendor.Matrix
    assert ctx.touch_vendor is sdk.TouchVendor.Unknown  # nothing changed
    update.cancel()
    with pytest.raises(asyncio.CancelledError):
        await update
    await asyncio.sleep(0)  # the loop runs the future's callbacks: the body is told
    ctx.slave_id = 1
    assert ctx.slave_id == 1


# --- dropping the object closes the link as close does ---------------------------------------

MIT_JOINT = 1050


def holds_port(port):
    """Whether this process has `port` open."""
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{fd}") == port:
                return True
        except OSError:
            pass  # closed meanwhile
    return False


async def until(predicate, limit, what):
    """Seconds until `predicate()` holds, at most `limit`."""
    started = time.monotonic()
    while not predicate():
        assert time.monotonic() - started < limit, what
        await asyncio.sleep(0.01)
    return time.monotonic() - started


@pytest.mark.asyncio
@pytest.mark.parametrize("interval_ms, commands", [(5, 3), (5000, 1)])
async def test_a_dropped_context_ends_its_drag_and_gives_the_port_back(sim, interval_ms,
                                                                      commands):
    ctx = await sdk.modbus_open(sim.port, sdk.Baudrate.Baud5Mbps)
    # An idle timeout of 0 commands the joint at every tick; the worker of a
    # long interval sleeps between its ticks.
    await ctx.talu7_start_servo_drag(1, 3, 10.0, 2.0, 0.3, 50.0, interval_ms, 0, 0, 20.0)
    await until(lambda: len(sim.writes_to(MIT_JOINT)) >= commands, 5.0,
                "the drag never commanded")
    del ctx  # the drag worker still holds the native context
    await until(lambda: not holds_port(sim.port), 1.0, "the port stayed open")
    sim.requests()  # from here on
    await asyncio.sleep(0.3)
    assert sim.writes_to(MIT_JOINT) == []


@pytest.mark.asyncio
@pytest.mark.parametrize("sampling", [False, True], ids=["never_started", "sampling"])
async def test_a_dropped_contexts_drag_ends_while_a_collector_on_it_keeps_the_link(sim, sampling):
    # The collector needs the link, not the drag: nobody could stop the drag
    # once the DeviceContext object is gone.
    ctx = await sdk.modbus_open(sim.port, sdk.Baudrate.Baud5Mbps)
    buffer = sdk.Talu7MotorStatusBuffer(10)
    collector = sdk.DataCollector.new_talu7_basic(ctx, buffer, motor_frequency=50)
    if sampling:
        assert collector.start()
    await ctx.talu7_start_servo_drag(1, 3, 10.0, 2.0, 0.3, 50.0, 5, 0, 0, 20.0)
    await until(lambda: len(sim.writes_to(MIT_JOINT)) >= 3, 5.0, "the drag never commanded")
    del ctx
    # The end of the drag queues behind what holds the context: a command
    # may still go out before it; then the joint hears nothing for good.
    started = time.monotonic()
    while True:
        sim.requests()  # from here on
        sampled = buffer.sequence()
        await asyncio.sleep(0.3)
        if not sim.writes_to(MIT_JOINT):
            break
        assert time.monotonic() - started < 5.0, "the drag went on"
    assert holds_port(sim.port)
    if sampling:
        assert buffer.sequence() > sampled  # the collector samples on
        collector.stop()
        await asyncio.get_running_loop().run_in_executor(None, collector.wait)
    del collector
    await until(lambda: not holds_port(sim.port), 1.0, "the port stayed open")
