"""Teach by hand guiding, replay and the reserved admittance methods, against the
simulated hand on a pseudo-terminal (the callback transport where a read must
hold the context)."""

import asyncio
import math
import re

import pytest
import pytest_asyncio

from dn_talu7_sdk import main_mod as sdk
from simhand import f32

JOINT_MIT, HAND_MIT, STATUS = 1050, 1100, 2030


def centi(value):
    return int(f32(f32(value) * 100.0)) & 0xFFFF  # the product in single precision


@pytest_asyncio.fixture
async def ctx(sim):
    ctx = await sdk.modbus_open(sim.port, sdk.Baudrate.Baud5Mbps)
    yield ctx
    await ctx.close()


def status_reads(sim):
    return [r for r in sim.requests(clear=False) if r[0] == 4 and r[2] == STATUS]


@pytest.mark.asyncio
async def test_teach_joint_records_what_the_guided_joint_reported_then_holds_it(sim, ctx):
    sim.guide(1, 5, [(0, 0.0), (400, 40.0)])
    recording = await ctx.talu7_teach_joint(1, 5, 0.05, 0.2)
    assert len(recording) == 4
    assert recording == sim.served(1, 5)
    assert recording == sorted(recording) and recording[-1] > 0
    sent = sim.writes_to(JOINT_MIT)
    assert sent[:5] == [[5, 0, 0, 0, 0, 0]] * 5  # limp, then one per sample
    assert sent[5:] == [[5, 100, 20, centi(recording[-1]), 0, 0]]  # the hold: kp 1.0, kd 0.2


@pytest.mark.asyncio
@pytest.mark.parametrize("dt, duration, samples", [(0.3, 1.0, 4), (0.1, 1.0, 10), (0.5, 0.2, 1)])
async def test_teach_records_the_ceiling_of_duration_over_dt(sim, ctx, dt, duration, samples):
    assert len(await ctx.talu7_teach_joint(1, 0, dt, duration)) == samples
    assert len(status_reads(sim)) == samples


@pytest.mark.asyncio
async def test_a_late_teach_skips_no_sample(sim, ctx):
    sim.command("fault late-reply times=-1 delay_ms=10")  # every step overruns its 5 ms
    # What is checked is the count of a teach that completes. Why a teach may
    # not complete: its status read is a single attempt under a 100 ms
    # deadline, and the simulator sends a late reply only within 50 ms of its
    # due time (a later one is lost, so that it never stands for a hand slower
    # than the fault asked). On a loaded machine running the sanitized module,
    # the simulator's thread or the module's reactor is now and then starved
    # for longer than that; the read then fails as it would on a bus that lost
    # the reply. Such a teach proves nothing about the count, so another runs.
    for _ in range(3):
        sim.requests(clear=True)
        try:
            recording = await ctx.talu7_teach_joint(1, 3, 0.005, 0.05)
            break
        except RuntimeError as error:
            assert str(error) == "CommError: Failed to perform bulk read for motor status"
    else:
        pytest.fail("three teaches in a row lost a status read")
    assert len(recording) == 10
    assert len(status_reads(sim)) == 10


@pytest.mark.asyncio
@pytest.mark.parametrize("joint, dt, duration, message", [
    (21, 0.1, 1.0, "joint_id must be 0..20"),
    (0, 0.0, 0.0, "Duration must be positive"),
    (0, -math.inf, 1.0, "dt must be positive"),
    (0, 1e30, 1e-30, "Teach would record no samples (duration 1e-30 s, dt 1e+30 s)"),
    (0, 1e-3, 1e30, "Cannot reserve 18446744073709551615 samples for the recording "
                    "(at most 67108864)"),
])
async def test_teach_refusals_send_nothing(sim, ctx, joint, dt, duration, message):
    with pytest.raises(RuntimeError, match=f"^{re.escape(message)}$"):
        await ctx.talu7_teach_joint(1, joint, dt, duration)
    if joint == 0:
        with pytest.raises(RuntimeError):
            await ctx.talu7_teach_hand(1, dt, duration)
    assert sim.requests(clear=False) == []


@pytest.mark.asyncio
async def test_teach_hand_records_all_joints_and_holds_them(sim, ctx, caplog):
    sim.guide(1, 20, [(0, 50.0)])
    frames = await ctx.talu7_teach_hand(1, 0.01, 0.02)
    assert len(frames) == 2 and all(len(frame) == 21 for frame in frames)
    assert [frame[20] for frame in frames] == [50.0, 50.0]
    sent = sim.writes_to(HAND_MIT)
    # A loaded machine may keep the simulator from answering a write in time:
    # the write is sent again, and it logs that it does.
    again = sum(", retry " in r.getMessage() for r in caplog.records)
    assert len(sent) == 4 + again and sent[0] == [0] * 105
    assert sent[-1][100:] == [100, 20, 5000, 0, 0]


@pytest.mark.asyncio
async def test_replay_joint_sends_the_velocity_to_the_next_sample_then_holds(sim, ctx):
    assert await ctx.talu7_replay_joint(1, 30, [0, 6], 1.0, 2.0, 0.5) == ()
    # 6 degrees in 1 s is 1 rpm; the last sample and the hold carry 0. Joint 30 is not refused.
    assert sim.writes_to(JOINT_MIT) == [
        [30, 200, 50, 0, 100, 0], [30, 200, 50, 600, 0, 0], [30, 200, 50, 600, 0, 0]]


@pytest.mark.asyncio
async def test_replay_hand_fails_at_a_bad_frame_after_sending_the_frames_before(sim, ctx):
    good, short = [1.0] * 21, [1.0] * 20
    with pytest.raises(RuntimeError, match=r"^Frame 2 has 20 joints, expected 21$"):
        await ctx.talu7_replay_hand(1, [good, good, short], 0.01, 1.0, 0.1)
    assert len(sim.writes_to(HAND_MIT)) == 1
    with pytest.raises(RuntimeError, match=r"^trajectory must not be empty$"):
        await ctx.talu7_replay_hand(1, [], 0.01, 1.0, 0.1)
    with pytest.raises(RuntimeError, match=r"^positions must not be empty$"):
        await ctx.talu7_replay_joint(1, 0, [], 0.01, 1.0, 0.1)


@pytest.mark.parametrize("trajectory, inner", [
    ("abc", "Can't extract `str` to `Vec`"),
    (["abc"], "Can't extract `str` to `Vec`"),
    ([[1.0, "x"]], "must be real number, not str"),
    (5, "'int' object is not an instance of 'Sequence'"),
])
def test_the_trajectory_argument_is_a_sequence_of_sequences_of_floats(trajectory, inner):
    ctx = sdk.DeviceContext()
    with pytest.raises(TypeError, match=f"^argument 'trajectory': {inner}$"):
        ctx.talu7_replay_hand(1, trajectory, 0.01, 1.0, 0.1)


@pytest.mark.asyncio
async def test_cancelling_a_teach_at_a_wait_releases_the_context_without_a_hold(model):
    ctx = sdk.DeviceContext()
    teach = asyncio.ensure_future(ctx.talu7_teach_joint(1, 2, 0.05, 5.0))
    await asyncio.sleep(0.3)
    teach.cancel()
    # The context is free again at once, not after the recording's 5 s.
    await asyncio.wait_for(ctx.talu7_get_device_sn(1), 2.0)
    sent = [c[3] for c in model.calls if c[0] == "write"]
    assert len(sent) >= 3 and all(values[:3] == [2, 0, 0] for values in sent)


@pytest.mark.asyncio
@pytest.mark.parametrize("call", [
    lambda ctx: ctx.talu7_admittance_joint(1, 2, 10.0, 1.0, 1.0, 1.0, 0.01, 1.0),
    lambda ctx: ctx.talu7_admittance_hand(1, [], [], [], [], -1.0, -math.inf),
])
async def test_admittance_fails_once_it_has_the_context(model, call):
    ctx = sdk.DeviceContext()
    gate = model.hold_next_read()
    busy = asyncio.ensure_future(ctx.talu7_get_device_sn(1))
    await asyncio.get_running_loop().run_in_executor(None, model.entered.wait, 5)
    admittance = asyncio.ensure_future(call(ctx))
    await asyncio.sleep(0.1)
    assert not admittance.done()  # still waiting for the context
    gate.set()
    await busy
    with pytest.raises(RuntimeError, match=r"^Admittance control requires tactile sensor "
                                           r"integration \(not yet implemented\)$"):
        await admittance
    assert [c for c in model.calls if c[0] == "write"] == []


@pytest.mark.asyncio
async def test_hand_replay_and_the_teach_hold_meet_the_collision_guard(model, internal):
    ctx = sdk.DeviceContext()
    internal.mark_collision(ctx, 1, 9)
    frames = [[3.0] * 21] * 2
    guard = ("collision protection is active on slave 1 joint 9; reset collision state before "
             "sending regular control commands")
    with pytest.raises(RuntimeError) as refused:
        await ctx.talu7_replay_hand(1, frames, 0.005, 1.0, 0.1)
    assert str(refused.value) == guard and model.calls == []
    # Zero gains pass the guard; so does every limp command of a teach, but not its hold.
    assert await ctx.talu7_replay_hand(1, frames, 0.005, 0.0, 0.0) == ()
    model.calls.clear()
    with pytest.raises(RuntimeError) as held:
        await ctx.talu7_teach_hand(1, 0.005, 0.01)
    assert str(held.value) == guard
    assert len([c for c in model.calls if c[0] == "write"]) == 3  # limp, two samples, no hold
    # The single-joint block has no guard: teach and replay of joint 9 go out.
    assert len(await ctx.talu7_teach_joint(1, 9, 0.005, 0.01)) == 2
    assert await ctx.talu7_replay_joint(1, 9, [1.0], 0.005, 1.0, 0.1) == ()
