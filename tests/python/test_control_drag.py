"""Servo drag from Python: start, update, stop and cancel through the transport
callbacks, the bounded waits for a busy context, and the settings that start
stores."""

import asyncio
import logging
import re
import time

import pytest

from dn_talu7_sdk import main_mod as sdk

MIT_JOINT = 1050
JOINT = 3
LONG_IDLE = 600_000  # an unchanged target is not re-sent during a test


@pytest.fixture
def ctx(model):
    return sdk.DeviceContext()


def joint_commands(model, joint=JOINT):
    return [c[3] for c in model.calls if c[0] == "write" and c[2] == MIT_JOINT and c[3][0] == joint]


async def eventually(predicate, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, "condition not met in time"
        await asyncio.sleep(0.01)


def start(ctx, slave=1, joint=JOINT, target=10.0, kp=2.0, kd=0.3, interval_ms=5,
          idle_timeout_ms=LONG_IDLE, filter_mode=0, omega=20.0):
    return ctx.talu7_start_servo_drag(slave, joint, target, kp, kd, 50.0, interval_ms,
                                      idle_timeout_ms, filter_mode, omega)


@pytest.mark.asyncio
async def test_a_drag_streams_the_latest_target_and_stop_holds_it_with_the_streams_gains(
        model, ctx):
    assert await start(ctx) == ()
    await eventually(lambda: [1000] == [c[3] for c in joint_commands(model)][:1])
    assert ctx.talu7_update_servo_drag(1, JOINT, 20.0) is None
    await eventually(lambda: joint_commands(model)[-1][3] == 2000)
    assert joint_commands(model)[-1] == [JOINT, 200, 30, 2000, 0, 0]
    assert await ctx.talu7_stop_servo_drag(1, JOINT, 25.0) == ()
    assert joint_commands(model)[-1] == [JOINT, 200, 30, 2500, 0, 0]
    with pytest.raises(RuntimeError, match="^servo_drag is not active for slave 1 joint 3$"):
        ctx.talu7_update_servo_drag(1, JOINT, 30.0)


@pytest.mark.asyncio
async def test_a_second_start_replaces_the_stream_whole(model, ctx):
    await start(ctx, kp=2.0)
    await eventually(lambda: joint_commands(model))
    await start(ctx, target=12.0, kp=4.0)
    await eventually(lambda: joint_commands(model)[-1][1:4] == [400, 30, 1200])
    await ctx.talu7_cancel_servo_drag(1, JOINT)


@pytest.mark.asyncio
@pytest.mark.parametrize("second", [JOINT + 1, JOINT])
async def test_a_second_start_is_served_by_the_running_worker(model, ctx, second):
    # With an idle timeout of 0 the worker sends every stream's target on every tick, and its
    # ticks start at least the interval apart; a second worker would send each target about
    # twice as often.
    sent = []  # (time, joint) of every joint command

    def write(slave, address, values):
        if address == MIT_JOINT:
            sent.append((time.monotonic(), values[0]))
        model.write(slave, address, values)

    sdk.set_modbus_write_callback(write)
    try:
        await start(ctx, interval_ms=20, idle_timeout_ms=0)
        await eventually(lambda: sent)
        await start(ctx, joint=second, interval_ms=20, idle_timeout_ms=0)
        window = len(sent)
        await asyncio.sleep(0.6)
        times = [t for t, joint in sent[window:] if joint == JOINT]
    finally:
        await ctx.talu7_cancel_servo_drag(1, JOINT)
        await ctx.talu7_cancel_servo_drag(1, second)
    assert len(times) >= 2
    # Three ticks of slack for a command that went out late in its tick.
    assert len(times) <= (times[-1] - times[0]) / 0.020 + 4


@pytest.mark.asyncio
@pytest.mark.parametrize("close", [
    lambda ctx: ctx.close(),
    lambda ctx: sdk.close_device_handler(ctx),
    lambda ctx: sdk.modbus_close(ctx),
], ids=["close", "close_device_handler", "modbus_close"])
async def test_a_close_ends_the_contexts_drag_streams(model, ctx, close):
    # Left running, a stream would go on commanding a closed link every tick.
    await start(ctx, interval_ms=10, idle_timeout_ms=0)
    await start(ctx, joint=JOINT + 1, interval_ms=10, idle_timeout_ms=0)
    await eventually(lambda: joint_commands(model) and joint_commands(model, JOINT + 1))
    await close(ctx)
    sent = len(model.calls)
    await asyncio.sleep(0.2)  # twenty ticks
    assert len(model.calls) == sent
    for joint in (JOINT, JOINT + 1):
        with pytest.raises(RuntimeError, match="^servo_drag is not active"):
            ctx.talu7_update_servo_drag(1, joint, 1.0)


CLOSES = {
    "close": lambda ctx: ctx.close(),
    "close_device_handler": lambda ctx: sdk.close_device_handler(ctx),
    "modbus_close": lambda ctx: sdk.modbus_close(ctx),
}


@pytest.mark.asyncio
@pytest.mark.parametrize("close", CLOSES.values(), ids=CLOSES.keys())
async def test_a_start_on_a_closed_port_is_refused(sim, caplog, close):
    # Started, the stream would fail at every tick, with a Warn record each time.
    ctx = await sdk.modbus_open(sim.port, sdk.Baudrate.Baud5Mbps)
    await close(ctx)
    caplog.set_level(logging.WARNING, logger="dn_talu7_sdk")
    with pytest.raises(RuntimeError,
                       match=f"^start_servo_drag J{JOINT}: the device context's link is closed$"):
        await start(ctx, interval_ms=5, idle_timeout_ms=0)
    await asyncio.sleep(0.1)  # twenty ticks, had it started
    assert caplog.records == []
    with pytest.raises(RuntimeError, match="^servo_drag is not active"):
        ctx.talu7_update_servo_drag(1, JOINT, 1.0)


@pytest.mark.asyncio
@pytest.mark.parametrize("close", CLOSES.values(), ids=CLOSES.keys())
async def test_a_context_of_the_transport_callables_drags_after_a_close(model, ctx, close):
    # It has no port to close: its link is the callables, which stay.
    await close(ctx)
    await start(ctx)
    await eventually(lambda: joint_commands(model))
    await ctx.talu7_cancel_servo_drag(1, JOINT)


@pytest.mark.asyncio
async def test_stop_without_a_stream_holds_with_the_default_gains_at_the_clamped_target(
        model, ctx):
    await ctx.talu7_stop_servo_drag(1, 1, 100.0)
    assert joint_commands(model, 1) == [[1, 100, 10, 8500, 0, 0]]


@pytest.mark.asyncio
async def test_stop_refuses_a_nan_final_target_and_the_stream_goes_on(model, ctx):
    # A NaN would encode as 0 degrees: the joint held at 40 would be driven to 0.
    await start(ctx, target=40.0)
    await eventually(lambda: joint_commands(model))
    sent = len(joint_commands(model))
    with pytest.raises(ValueError, match=f"^Joint {JOINT} final_pos is NaN$"):
        ctx.talu7_stop_servo_drag(1, JOINT, float("nan"))
    assert len(joint_commands(model)) == sent
    assert all(c[3] == 4000 for c in joint_commands(model))
    assert ctx.talu7_update_servo_drag(1, JOINT, 41.0) is None  # the stream is still there
    await eventually(lambda: joint_commands(model)[-1][3] == 4100)
    assert await ctx.talu7_stop_servo_drag(1, JOINT, 42.0) == ()
    assert joint_commands(model)[-1][3] == 4200


@pytest.mark.asyncio
async def test_cancel_ends_the_stream_without_a_command(model, ctx):
    await start(ctx)
    await eventually(lambda: joint_commands(model))
    await ctx.talu7_cancel_servo_drag(1, JOINT)
    sent = len(joint_commands(model))
    with pytest.raises(RuntimeError, match="^servo_drag is not active for slave 1 joint 3$"):
        ctx.talu7_update_servo_drag(1, JOINT, 30.0)
    await asyncio.sleep(0.05)
    assert len(joint_commands(model)) == sent
    assert await ctx.talu7_cancel_servo_drag(1, JOINT) == ()  # no stream is no error


@pytest.mark.asyncio
@pytest.mark.parametrize("call, message", [
    (lambda c: start(c, joint=21), "joint_id must be 0..20"),
    (lambda c: start(c, interval_ms=0), "interval_ms must be positive"),
    (lambda c: start(c, slave=250), "slave_id must be 0..247, got 250"),
])
async def test_start_refuses_bad_arguments_without_waiting_for_the_context(model, ctx, call,
                                                                           message):
    gate = model.hold_next_read()
    busy = ctx.talu7_get_teaching_mode(1)  # holds the context until the gate opens
    assert await asyncio.to_thread(model.entered.wait, 5)
    try:
        with pytest.raises(RuntimeError) as error:
            await asyncio.wait_for(call(ctx), 0.4)  # well before the 500 ms wait would end
        assert str(error.value) == message
    finally:
        gate.set()
        await busy
    assert await ctx.talu7_get_servo_filter_mode() == 0  # nothing stored


@pytest.mark.asyncio
async def test_update_never_waits_while_stop_and_cancel_give_up_after_500_ms(model, ctx):
    await start(ctx)
    gate = model.hold_next_read()
    busy = ctx.talu7_get_teaching_mode(1)
    assert await asyncio.to_thread(model.entered.wait, 5)
    try:
        began = time.monotonic()
        assert ctx.talu7_update_servo_drag(1, JOINT, 15.0) is None
        assert time.monotonic() - began < 0.25
        for method, args in (("talu7_stop_servo_drag", (1, JOINT, 0.0)),
                             ("talu7_cancel_servo_drag", (1, JOINT))):
            with pytest.raises(RuntimeError) as error:
                await getattr(ctx, method)(*args)
            assert str(error.value) == f"{method} timed out waiting for DeviceContext lock after 500ms"
    finally:
        gate.set()
        await busy
    # The stream survived both: the update made while the context was busy goes
    # out (a slow build may not have sent the stream's first command before).
    await eventually(lambda: [c[3] for c in joint_commands(model)][-1:] == [1500])
    await ctx.talu7_cancel_servo_drag(1, JOINT)


@pytest.mark.asyncio
async def test_start_stores_the_filter_settings_unmapped_and_they_stay_after_the_stream(
        model, ctx):
    await start(ctx, filter_mode=3, omega=5000.0)
    assert await ctx.talu7_get_servo_filter_mode() == 3
    assert await ctx.talu7_get_servo_damping_omega() == 1000.0
    await ctx.talu7_cancel_servo_drag(1, JOINT)
    await start(ctx, joint=4, filter_mode=7, omega=0.0)
    assert await ctx.talu7_get_servo_damping_omega() == 9.999999747378752e-05
    await ctx.talu7_cancel_servo_drag(1, 4)
    assert await ctx.talu7_get_servo_filter_mode() == 7


@pytest.mark.asyncio
async def test_a_stored_mode_above_two_filters_the_hand_command_first_order(model, ctx):
    model.set_input(1, 2060 + JOINT, [2000])  # measured at 20 degrees
    await start(ctx, target=20.0, filter_mode=3)  # whatever the worker sends keeps 20
    await ctx.talu7_cancel_servo_drag(1, JOINT)
    await ctx.talu7_set_servo_lpf_alpha(0.5)
    model.calls.clear()
    targets = [0.0] * 21
    targets[JOINT] = 40.0
    await ctx.talu7_servo_hand(1, targets, [0.0] * 21)
    [(_, _, address, values)] = [c for c in model.calls if c[0] == "write"]
    assert address == 1100 and values[5 * JOINT + 2] == 3000


@pytest.mark.asyncio
async def test_start_on_a_collision_active_joint_is_refused_after_storing_the_settings(
        model, ctx, internal):
    internal.mark_collision(ctx, 1, JOINT)
    with pytest.raises(RuntimeError, match=r"^collision protection is active on slave 1 joint 3;"):
        await start(ctx, filter_mode=2, omega=55.5)
    assert (await ctx.talu7_get_servo_filter_mode(), await ctx.talu7_get_servo_damping_omega()) \
        == (2, 55.5)
    with pytest.raises(RuntimeError, match="^servo_drag is not active"):
        ctx.talu7_update_servo_drag(1, JOINT, 1.0)
    # Stop on that joint sends no hold while it stays collision-active.
    assert await ctx.talu7_stop_servo_drag(1, JOINT, 5.0) == ()
    assert joint_commands(model) == []


@pytest.mark.asyncio
async def test_stop_and_cancel_check_the_joint_under_the_lock(model, ctx):
    for call in (ctx.talu7_stop_servo_drag(1, 21, 0.0), ctx.talu7_cancel_servo_drag(1, 21)):
        with pytest.raises(RuntimeError, match="^joint_id must be 0..20$"):
            await call
    with pytest.raises(RuntimeError, match="^joint_id must be 0..20$"):
        ctx.talu7_update_servo_drag(1, 21, 0.0)
    # A stop for a slave without tables fails with its hold's refusal.
    with pytest.raises(RuntimeError, match="^slave_id must be 0..247, got 250$"):
        await ctx.talu7_stop_servo_drag(250, 0, 0.0)
    assert model.calls == []


@pytest.mark.asyncio
async def test_a_wait_of_50_ms_or_more_for_the_context_is_logged(model, ctx, caplog):
    caplog.set_level(logging.WARNING, logger="dn_talu7_sdk")
    gate = model.hold_next_read()
    busy = ctx.talu7_get_teaching_mode(1)
    assert await asyncio.to_thread(model.entered.wait, 5)
    cancel = ctx.talu7_cancel_servo_drag(1, JOINT)
    # Long enough to be logged even when a loaded machine lets the cancel
    # begin its wait late (150 ms past the 50 ms), and far from the 500 ms at
    # which the cancel gives up, however late it lets the read end.
    await asyncio.sleep(0.2)
    gate.set()
    await busy
    assert await cancel == ()
    [message] = [r.getMessage() for r in caplog.records
                 if r.name == "dn_talu7_sdk.python.api.talu7_control"]
    waited = re.fullmatch(r"talu7_cancel_servo_drag waited (\d+)ms for DeviceContext lock", message)
    assert waited and 50 <= int(waited.group(1)) < 500
