"""Touch sensing methods of DeviceContext: routing by the cached touch vendor,
the order of the checks, the per-slave caches, the touch snapshot, the matrix
module block, and the synchronous talu7_uses_motor_api."""

import asyncio
import contextlib
import threading

import pytest

from dn_talu7_sdk import main_mod as sdk

RUNTIME_THREAD_REFUSAL = (
    "talu7_uses_motor_api cannot wait for the device context on a task runtime thread")


@contextlib.contextmanager
def busy_context(ctx, model):
    """Keeps `ctx` locked by a long command (a read the model holds back),
    running on a thread of its own, until the block ends."""
    async def long_command():
        await ctx.talu7_get_hand_type(1)

    gate = model.hold_next_read()
    holder = threading.Thread(target=asyncio.run, args=(long_command(),))
    holder.start()
    assert model.entered.wait(5)
    try:
        yield
    finally:
        gate.set()
        holder.join(5)
        assert not holder.is_alive()


# --- talu7_uses_motor_api: a synchronous wait for the context ----------------------------------

def test_uses_motor_api_answers_true_without_traffic(model):
    ctx = sdk.DeviceContext()
    assert ctx.talu7_uses_motor_api(5) is True
    assert ctx.talu7_uses_motor_api(slave_id=247) is True
    assert model.calls == []


@pytest.mark.parametrize("slave_id", [248, 250, 255])
def test_uses_motor_api_refuses_slaves_without_an_entry_before_waiting(model, slave_id):
    ctx = sdk.DeviceContext()
    with busy_context(ctx, model):
        with pytest.raises(RuntimeError, match=rf"^slave_id must be 0\.\.247, got {slave_id}$"):
            ctx.talu7_uses_motor_api(slave_id)


def test_uses_motor_api_waits_for_a_busy_context_while_python_runs_on(model):
    # The holder's read callable needs the interpreter lock to return: a
    # waiter that kept it would never see the context free.
    ctx = sdk.DeviceContext()
    answers = []
    with busy_context(ctx, model):
        waiter = threading.Thread(target=lambda: answers.append(ctx.talu7_uses_motor_api(1)))
        waiter.start()
        waiter.join(0.2)
        assert waiter.is_alive() and answers == []  # still waiting, and this thread runs
    waiter.join(5)
    assert answers == [True]


@pytest.mark.asyncio
async def test_uses_motor_api_refuses_to_wait_inside_a_transport_callable(model):
    # The callable runs inside a method body that holds the context: waiting
    # there would never end.
    ctx = sdk.DeviceContext()
    seen = []

    def read_holding(slave, address, count):
        try:
            seen.append(ctx.talu7_uses_motor_api(slave))
        except RuntimeError as error:
            seen.append(str(error))
        return [0] * count

    sdk.set_modbus_read_holding_callback(read_holding)
    await ctx.talu7_get_hand_type(1)
    assert seen == [RUNTIME_THREAD_REFUSAL]
    assert ctx.talu7_uses_motor_api(1) is True  # the context is usable afterwards
