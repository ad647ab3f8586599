"""The synchronous waits for the device context lock: the methods that wait for
it without a time limit and the property setters that wait up to 500 ms. A
signal (Ctrl-C) ends every one of them on the main thread, whoever holds the
context."""

import asyncio
import gc
import signal
import threading
import time

import pytest

from dn_talu7_sdk import main_mod as sdk

SYNC_WAITS = {
    "talu7_get_collision_protection_config":
        lambda ctx: ctx.talu7_get_collision_protection_config(1),
    "talu7_set_collision_protection_config":
        lambda ctx: ctx.talu7_set_collision_protection_config(
            1, sdk.CollisionProtectionConfig(enable=True)),
    "talu7_reset_collision_state": lambda ctx: ctx.talu7_reset_collision_state(1),
    "talu7_uses_motor_api": lambda ctx: ctx.talu7_uses_motor_api(1),
    "the slave_id setter": lambda ctx: setattr(ctx, "slave_id", 2),
    "the touch_vendor setter": lambda ctx: setattr(ctx, "touch_vendor", sdk.TouchVendor.Matrix),
}


@pytest.fixture
def ctrl_c():
    """Ctrl-C raises KeyboardInterrupt here, whatever handler the runner left."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


@pytest.mark.asyncio
@pytest.mark.parametrize("wait", SYNC_WAITS.values(), ids=SYNC_WAITS.keys())
async def test_ctrl_c_ends_a_wait_for_a_busy_context_at_once(internal, model, ctrl_c, wait):
    ctx = sdk.DeviceContext()
    gate = model.hold_next_read()  # a hung callable: the context stays held until the gate opens
    busy = asyncio.ensure_future(ctx.talu7_get_all_motor_positions(1))
    await asyncio.get_running_loop().run_in_executor(None, model.entered.wait, 5)
    main = threading.get_ident()
    sent = []
    caught = threading.Event()

    def ctrl_c_once_waiting():
        # Once the call on the main thread waits for the context; the hold ends
        # only well after, so that a wait that ignores the signal shows.
        deadline = time.monotonic() + 5
        while internal.context_waiters(ctx) == 0 and time.monotonic() < deadline:
            time.sleep(0.001)
        sent.append(time.monotonic())
        signal.pthread_kill(main, signal.SIGINT)
        caught.wait(3)
        gate.set()

    sender = threading.Thread(target=ctrl_c_once_waiting)
    sender.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            try:
                wait(ctx)
            finally:
                came = time.monotonic()
        # Measured from the signal's delivery: the wait sees it within its
        # 20 ms turn; one that ignored it would end with the hold, 3 s on. The
        # bound leaves a loaded machine most of half a second to run the thread
        # and still fails a turn 25 times too long.
        assert came - sent[0] < 0.5, came - sent[0]
        assert not gate.is_set()  # not because the hold ended
    finally:
        caught.set()
        sender.join()
    await busy
    # The wait left the queue: the context is free, and nothing was changed.
    assert internal.context_waiters(ctx) == 0
    assert ctx.talu7_get_collision_protection_config(1).enable is False
    assert (ctx.slave_id, ctx.touch_vendor) == (0, sdk.TouchVendor.Unknown)


class Hung(Exception):
    """Raised by a second signal's handler to end a wait that never ends."""


def finalizer_run_by_a_collection(ctx, refusals, name):
    """An object left in a cycle, whose finalizer calls a wait of the context;
    the collection that the handler sets off runs it."""
    class Resets:
        def __init__(self):
            self.cycle = self

        def __del__(self):
            try:
                ctx.talu7_reset_collision_state(1)
                refusals[name] = "no error"
            except RuntimeError as error:
                refusals[name] = str(error)
    Resets()
    gc.collect()


NESTED = dict(SYNC_WAITS, **{
    "a finalizer run by a collection": None,
})
REFUSAL = "{} cannot wait for the device context while this thread already waits for or holds it"
NAMES = {
    "the slave_id setter": "the slave_id setter",
    "the touch_vendor setter": "the touch_vendor setter",
    "a finalizer run by a collection": "talu7_reset_collision_state",
}
OUTER = {name: SYNC_WAITS[name] for name in list(SYNC_WAITS)[:4]}


@pytest.mark.asyncio
@pytest.mark.parametrize("outer", OUTER.values(), ids=OUTER.keys())
async def test_a_signal_handler_waiting_for_the_context_its_thread_waits_for_is_refused_at_once(
        internal, model, outer):
    ctx = sdk.DeviceContext()
    gate = model.hold_next_read()  # a hung callable: the context stays held until the gate opens
    busy = asyncio.ensure_future(ctx.talu7_get_all_motor_positions(1))
    await asyncio.get_running_loop().run_in_executor(None, model.entered.wait, 5)
    main = threading.get_ident()
    refusals = {}
    handled = threading.Event()

    def handler(signum, frame):
        # Every wait of the package for this context, from inside the main
        # thread's own wait for it (a SIGTERM handler that puts the hand in a
        # safe state, say).
        for name, call in NESTED.items():
            if call is None:
                finalizer_run_by_a_collection(ctx, refusals, name)
                continue
            try:
                call(ctx)
                refusals[name] = "no error"
            except RuntimeError as error:
                refusals[name] = str(error)
        handled.set()

    def signal_once_waiting():
        deadline = time.monotonic() + 5
        while internal.context_waiters(ctx) == 0 and time.monotonic() < deadline:
            time.sleep(0.001)
        signal.pthread_kill(main, signal.SIGUSR1)
        # A nested wait that waits would queue behind the outer one for ever:
        # a second signal ends it, so that the test fails instead of hanging.
        if not handled.wait(5):
            signal.pthread_kill(main, signal.SIGUSR2)
        gate.set()

    def hung(signum, frame):
        raise Hung("a nested wait did not end")

    previous = (signal.signal(signal.SIGUSR1, handler), signal.signal(signal.SIGUSR2, hung))
    sender = threading.Thread(target=signal_once_waiting)
    sender.start()
    try:
        outer(ctx)  # completes normally once the context is free
    finally:
        sender.join()
        signal.signal(signal.SIGUSR1, previous[0])
        signal.signal(signal.SIGUSR2, previous[1])
    await busy
    assert handled.is_set()
    assert refusals == {name: REFUSAL.format(NAMES.get(name, name)) for name in NESTED}
    # Nothing the handler asked for was done.
    assert (ctx.slave_id, ctx.touch_vendor) == (0, sdk.TouchVendor.Unknown)
    assert internal.context_waiters(ctx) == 0
