"""Trajectory moves from Python: the 14 detached methods and their 14 waiting
twins against the simulated hand on a pseudo-terminal (the callback transport
where the test must hold the context)."""

import asyncio
import logging
import math
import threading
import time

import pytest
import pytest_asyncio

from dn_talu7_sdk import main_mod as sdk

JOINT_MIT, HAND_MIT, FINGER_MIT, THUMB_MIT = 1050, 1100, 1520, 1550
TARGET = "dn_talu7_sdk.orvik.api.talu7_trajectory"
Z4, Z5, Z21 = [0.0] * 4, [0.0] * 5, [0.0] * 21


@pytest_asyncio.fixture
async def hand(sim):
    ctx = await sdk.modbus_open(sim.port, sdk.Baudrate.Baud5Mbps)
    sim.requests()
    sim.ctx = ctx
    yield sim
    # Ends any move still running, and is over itself before the link closes:
    # a move that the close cuts short logs its failure at Warn, and on a
    # loaded machine that record would land in the next test's log.
    try:
        await asyncio.wait_for(ctx.talu7_move_joint_wait(1, 0, 0.0, 0.01, 0.01), 10.0)
    except RuntimeError:
        pass  # the test left the hand refusing moves: there is nothing to end then
    await ctx.close()


def mit_writes(sim, address):
    return [r[3] for r in sim.requests(clear=False) if r[0] == 16 and r[2] == address]


async def until(condition, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "timed out"
        await asyncio.sleep(0.02)


# --- checks made at the call ------------------------------------------------------------------

# (method, arguments, the message raised at the call); every _wait twin raises the same.
CALL_CHECKS = [
    ("talu7_move_finger", (1, 1, [0.0] * 3, 1.0, 0.01), "target_positions must have exactly 4 elements"),
    ("talu7_move_finger_with_gains", (1, 1, [0.0] * 5, 1.0, 0.01, 1.0, 0.1),
     "target_positions must have exactly 4 elements"),
    ("talu7_move_finger_with_joint_gains", (1, 1, Z4, 1.0, 0.01, [1.0] * 3, [0.1] * 3),
     "kp must have exactly 4 elements"),  # kp before kd
    ("talu7_move_finger_with_joint_gains", (1, 1, Z4, 1.0, 0.01, [1.0] * 4, []),
     "kd must have exactly 4 elements"),
    ("talu7_move_thumb", (1, Z4, 1.0, 0.01), "target_positions must have exactly 5 elements"),
    ("talu7_move_thumb_with_gains", (1, Z21, 1.0, 0.01, 1.0, 0.1),
     "target_positions must have exactly 5 elements"),
    ("talu7_move_thumb_with_joint_gains", (1, Z5, 1.0, 0.01, [1.0] * 4, [0.1] * 3),
     "kp must have exactly 5 elements"),
    ("talu7_move_thumb_with_joint_gains", (1, Z5, 1.0, 0.01, [1.0] * 5, [0.1] * 6),
     "kd must have exactly 5 elements"),
]


@pytest.mark.parametrize("method, args, message", CALL_CHECKS)
def test_list_lengths_are_refused_at_the_call_by_both_forms(method, args, message):
    ctx = sdk.DeviceContext()
    for name in (method, method + "_wait"):  # no event loop needed to refuse
        with pytest.raises(RuntimeError, match=f"^{message}$"):
            getattr(ctx, name)(*args)


@pytest.mark.asyncio
@pytest.mark.parametrize("speed", [0.0, -1.0, -math.inf])
async def test_a_bad_hand_speed_is_refused_at_the_call_or_when_awaited(model, speed):
    ctx = sdk.DeviceContext()
    with pytest.raises(RuntimeError, match="^Speed must be positive$"):
        ctx.talu7_move_hand_with_speed(1, Z21, speed, 0.01)
    with pytest.raises(RuntimeError, match="^Speed must be positive$"):
        ctx.talu7_move_hand_with_speed_and_gains(1, Z21, speed, 0.01, 1.0, 0.1)
    pending = ctx.talu7_move_hand_with_speed_wait(1, Z21, speed, 0.01)
    with pytest.raises(RuntimeError, match="^Speed must be positive$"):
        await pending
    with pytest.raises(RuntimeError, match="^Speed must be positive$"):
        await ctx.talu7_move_hand_with_speed_and_gains_wait(1, Z21, speed, 0.01, 1.0, 0.1)
    assert model.calls == []


# --- what the moves report ----------------------------------------------------------------------

# (method, arguments, the move's error)
MOVE_ERRORS = [
    ("talu7_move_joint", (1, 21, 0.0, 1.0, 0.01), "Invalid joint_id 21: must be 0..20"),
    ("talu7_move_joint", (1, 3, 10.0, 0.01, 0.02), "dt must be in (0, duration]"),
    ("talu7_move_joint_with_gains", (1, 3, 10.0, 0.0, 0.0, 1.0, 0.1), "Duration must be positive"),
    ("talu7_move_joint", (1, 0, 30.0, 1.0, 0.01), "Joint 0 target 30.00° out of range [-15.0°, 15.0°]"),
    ("talu7_move_joint_with_speed", (1, 3, 10.0, -1.0, 0.01), "Speed must be positive"),
    ("talu7_move_joint_with_speed_and_gains", (1, 3, 10.0, 0.0, 0.01, 1.0, 0.1),
     "Speed must be positive"),
    ("talu7_move_hand", (1, [0.0] * 20, 1.0, 0.01), "target_positions must have 21 elements, got 20"),
    ("talu7_move_hand_with_gains", (1, [0.0] * 22, 1.0, 0.01, 1.0, 0.1),
     "target_positions must have 21 elements, got 22"),
    ("talu7_move_hand_with_speed", (1, [0.0] * 3, 10.0, 0.01),
     "target_positions must have 21 elements, got 3"),
    ("talu7_move_hand_with_speed_and_gains", (1, [], 10.0, 0.01, 1.0, 0.1),
     "target_positions must have 21 elements, got 0"),
    ("talu7_move_hand_with_gains", (1, Z21, 1.0, 2.0, 1.0, 0.1), "dt must be in (0, duration]"),
    ("talu7_move_finger", (1, 5, Z4, 1.0, 0.01), "finger_index must be 1..4"),
    ("talu7_move_finger_with_joint_gains", (1, 0, Z4, 1.0, 0.01, Z4, Z4), "finger_index must be 1..4"),
    ("talu7_move_thumb", (1, Z5, 0.0, 0.01), "Duration must be positive"),
    ("talu7_move_thumb_with_joint_gains", (250, Z5, 1.0, 0.01, Z5, Z5),
     "slave_id must be 0..247, got 250"),
    ("talu7_move_joint", (250, 3, 0.0, 1.0, 0.01), "slave_id must be 0..247, got 250"),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("method, args, message", MOVE_ERRORS)
async def test_a_refused_move_raises_when_awaited_and_logs_one_warning_when_detached(
        hand, caplog, method, args, message):
    with pytest.raises(RuntimeError) as raised:
        await getattr(hand.ctx, method + "_wait")(*args)
    assert str(raised.value) == message
    caplog.set_level(logging.WARNING, logger=TARGET)
    assert getattr(hand.ctx, method)(*args) is None
    await until(lambda: any(r.name == TARGET for r in caplog.records))
    await asyncio.sleep(0.05)
    warnings = [r.getMessage() for r in caplog.records if r.name == TARGET]
    assert len(warnings) == 1 and warnings[0].endswith(f"background move ended with error: {message}")
    assert [r for r in hand.requests() if r[0] == 16] == []  # nothing was commanded


@pytest.mark.asyncio
@pytest.mark.parametrize("method, args", [
    ("talu7_move_hand", ([0.0] * 20, 1.0, 0.01)),
    ("talu7_move_hand_with_speed", ([0.0] * 20, 10.0, 0.01)),
])
async def test_a_hand_move_of_the_wrong_length_returns_yet_ends_a_running_move(hand, method, args):
    # The hand forms take their list unchecked at the call: the move they start counts
    # as the newest, so it ends an older one, and then refuses its list.
    older = asyncio.ensure_future(hand.ctx.talu7_move_joint_wait(1, 3, 30.0, 10.0, 0.01))
    await until(lambda: len(mit_writes(hand, JOINT_MIT)) >= 3)
    assert getattr(hand.ctx, method)(1, *args) is None
    assert await asyncio.wait_for(older, 3.0) == ()
    assert [3, 100, 10, 3000, 0, 0] not in mit_writes(hand, JOINT_MIT)  # ended early, no hold
    assert mit_writes(hand, HAND_MIT) == []


@pytest.mark.asyncio
async def test_a_waiting_move_ends_after_its_duration_with_the_hold_at_its_target(hand):
    started = time.monotonic()
    assert await hand.ctx.talu7_move_joint_wait(1, 3, 30.0, 0.5, 0.01) == ()
    assert time.monotonic() - started >= 0.45
    sent = mit_writes(hand, JOINT_MIT)
    assert 3 <= len(sent) <= 52  # at most one command per 10 ms tick (late ticks skip), the hold
    assert all(values[:3] == [3, 100, 10] for values in sent)  # default gains 1.0 and 0.1
    assert sent[-1] == [3, 100, 10, 3000, 0, 0]


@pytest.mark.asyncio
async def test_a_newer_move_ends_an_older_waiting_move_early(hand):
    older = asyncio.ensure_future(hand.ctx.talu7_move_joint_wait(1, 3, 30.0, 5.0, 0.01))
    await until(lambda: len(mit_writes(hand, JOINT_MIT)) >= 3)
    hand.ctx.talu7_move_finger(1, 2, [1.0, 2.0, 3.0, 4.0], 0.1, 0.01)
    assert await asyncio.wait_for(older, 3.0) == ()
    assert [3, 100, 10, 3000, 0, 0] not in mit_writes(hand, JOINT_MIT)  # no hold for joint 3
    # The newer move holds its own targets at its end.
    await until(lambda: any(v[0] == 2 and v[3::5] == [100, 200, 300, 400] and v[4::5] == [0] * 4
                            for v in mit_writes(hand, FINGER_MIT)[-1:]))


@pytest.mark.asyncio
async def test_a_cancelled_or_unawaited_waiting_move_runs_to_its_target(hand):
    targets = [float(j % 4) for j in range(21)]
    moving = asyncio.ensure_future(hand.ctx.talu7_move_hand_wait(1, targets, 0.3, 0.01))
    await asyncio.sleep(0.05)
    moving.cancel()
    await until(lambda: any(v[2::5] == [int(t * 100) for t in targets] and v[3::5] == [0] * 21
                            for v in mit_writes(hand, HAND_MIT)[-1:]))
    hand.requests()
    never_awaited = hand.ctx.talu7_move_thumb_wait(1, [1.0, 2.0, 3.0, 4.0, 5.0], 0.1, 0.01)
    await until(lambda: len(mit_writes(hand, THUMB_MIT)) >= 3)
    del never_awaited


@pytest.mark.asyncio
async def test_a_waiting_move_whose_awaitable_was_cancelled_logs_a_later_error(hand, caplog):
    caplog.set_level(logging.WARNING, logger=TARGET)
    moving = asyncio.ensure_future(hand.ctx.talu7_move_joint_wait(1, 5, 20.0, 2.0, 0.02))
    await until(lambda: len(mit_writes(hand, JOINT_MIT)) >= 2)
    moving.cancel()
    with pytest.raises(asyncio.CancelledError):
        await moving
    hand.command("fault exception code=4 times=1")  # the move's next command fails
    await until(lambda: any(r.name == TARGET for r in caplog.records))
    await asyncio.sleep(0.05)
    warnings = [r.getMessage() for r in caplog.records if r.name == TARGET]
    assert len(warnings) == 1
    assert warnings[0].startswith("spawn_move_joint: background move ended with error: ")


@pytest.mark.asyncio
async def test_a_detached_start_returns_at_once_while_the_context_is_busy(model):
    ctx = sdk.DeviceContext()
    gate = model.hold_next_read()
    busy = asyncio.ensure_future(ctx.talu7_get_all_motor_positions(1))
    await asyncio.get_running_loop().run_in_executor(None, model.entered.wait, 5)
    started = time.monotonic()
    assert ctx.talu7_move_joint(1, 3, 5.0, 0.1, 0.01) is None
    assert ctx.talu7_move_hand_with_speed(1, Z21, 10.0, 0.01) is None
    assert time.monotonic() - started < 0.5  # a start never waits for the context
    assert not any(c[0] == "write" for c in model.calls)
    gate.set()
    await busy
    await until(lambda: any(c[0] == "write" for c in model.calls))


# Every detached start, with arguments that pass the call's checks.
DETACHED_STARTS = [
    ("talu7_move_joint", (250, 3, 5.0, 0.1, 0.01)),
    ("talu7_move_joint_with_gains", (250, 3, 5.0, 0.1, 0.01, 1.0, 0.1)),
    ("talu7_move_joint_with_speed", (250, 3, 5.0, 10.0, 0.01)),
    ("talu7_move_joint_with_speed_and_gains", (250, 3, 5.0, 10.0, 0.01, 1.0, 0.1)),
    ("talu7_move_hand", (250, Z21, 0.1, 0.01)),
    ("talu7_move_hand_with_gains", (250, Z21, 0.1, 0.01, 1.0, 0.1)),
    ("talu7_move_hand_with_speed", (250, Z21, 10.0, 0.01)),
    ("talu7_move_hand_with_speed_and_gains", (250, Z21, 10.0, 0.01, 1.0, 0.1)),
    ("talu7_move_finger", (250, 1, Z4, 0.1, 0.01)),
    ("talu7_move_finger_with_gains", (250, 1, Z4, 0.1, 0.01, 1.0, 0.1)),
    ("talu7_move_finger_with_joint_gains", (250, 1, Z4, 0.1, 0.01, [1.0] * 4, [0.1] * 4)),
    ("talu7_move_thumb", (250, Z5, 0.1, 0.01)),
    ("talu7_move_thumb_with_gains", (250, Z5, 0.1, 0.01, 1.0, 0.1)),
    ("talu7_move_thumb_with_joint_gains", (250, Z5, 0.1, 0.01, [1.0] * 5, [0.1] * 5)),
]


def test_calls_that_never_wait_keep_the_interpreter_lock(internal):
    # Giving the lock up lets a busy Python thread keep it for a whole switch
    # interval before such a call can return; these calls never wait for anything.
    ctx = sdk.DeviceContext()
    quick = [(name, args) for name, args in DETACHED_STARTS] + [
        ("talu7_is_collision_active", (1, 3)),
        ("talu7_get_all_collision_active", (1,)),
    ]
    before = internal.sync_lock_releases()
    for name, args in quick:
        getattr(ctx, name)(*args)
        assert internal.sync_lock_releases() == before, name
    with pytest.raises(RuntimeError, match="servo_drag is not active"):
        ctx.talu7_update_servo_drag(1, 3, 5.0)
    assert internal.sync_lock_releases() == before
    # A call that waits for the context lock gives it up (the count sees it).
    ctx.talu7_reset_collision_state(1)
    assert internal.sync_lock_releases() == before + 1
    time.sleep(0.2)  # the refused moves log their warnings now, not in a later test


def test_a_detached_move_starts_from_a_thread_without_an_event_loop(sim):
    async def open_link():
        return await sdk.modbus_open(sim.port, sdk.Baudrate.Baud5Mbps)
    ctx = asyncio.run(open_link())
    sim.requests()
    results = []
    worker = threading.Thread(target=lambda: results.append(
        ctx.talu7_move_joint_with_gains(1, 5, 20.0, 0.1, 0.01, 2.0, 0.5)))
    worker.start()
    worker.join(5)
    assert results == [None]
    deadline = time.monotonic() + 5
    while [5, 200, 50, 2000, 0, 0] not in mit_writes(sim, JOINT_MIT):
        assert time.monotonic() < deadline
        time.sleep(0.02)


@pytest.mark.asyncio
async def test_a_move_refuses_joints_that_collision_protection_holds(hand, internal):
    internal.mark_collision(hand.ctx, 1, 3)
    internal.mark_collision(hand.ctx, 1, 13)
    with pytest.raises(RuntimeError, match="^Cannot execute trajectory: joint 3 is collision "
                                           "active$"):
        await hand.ctx.talu7_move_joint_wait(1, 3, 10.0, 0.1, 0.01)
    with pytest.raises(RuntimeError, match=r"^Cannot execute trajectory: joints \[13\] are "
                                           r"collision active$"):
        await hand.ctx.talu7_move_finger_wait(1, 1, Z4, 0.1, 0.01)
    assert [r for r in hand.requests() if r[0] == 16] == []
    assert await hand.ctx.talu7_move_joint_wait(1, 4, 10.0, 0.05, 0.01) == ()  # a free joint moves
