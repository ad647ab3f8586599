"""Touch sensing methods of DeviceContext: routing by the cached touch vendor,
the order of the checks, the per-slave caches, the touch snapshot, the matrix
module block, and the synchronous talu7_uses_motor_api."""

import asyncio
import contextlib
import logging
import threading
import time

import pytest
import pytest_asyncio

from dn_talu7_sdk import main_mod as sdk
from simhand import REPO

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


# --- the simulated hand -------------------------------------------------------------------------

V = sdk.TouchVendor
PRESSURE_LENGTHS = [36, 31, 57, 21, 52, 21, 52, 21, 52, 21, 52]
TOUCH_TARGET = "dn_talu7_sdk.orvik.api.talu7_touch"
UNKNOWN, PRESSURE, MATRIX = V.Unknown, V.Pressure, V.Matrix


def pressure_values(module_id):
    return [100 * (module_id + 1) + i for i in range(PRESSURE_LENGTHS[module_id])]


def matrix_values(module_id, count=16):
    return [1000 * (module_id + 1) + i for i in range(count)]


class Hand:
    """A context on the simulated hand's serial link; slave 1 carries both touch
    blocks (the routing is the host's business)."""

    def __init__(self, sim, ctx):
        self.sim = sim
        self.ctx = ctx

    def holding(self, address, *values):
        self.sim.command(f"holding 1 {address} " + " ".join(str(v) for v in values))

    def requests(self):
        return self.sim.requests()

    async def use(self, vendor):
        await self.ctx.talu7_set_touch_vendor(1, vendor)
        self.requests()


@pytest_asyncio.fixture
async def hand(sim):
    sim.command("touch pressure 1")
    sim.command("touch matrix 1")
    ctx = await sdk.modbus_open(sim.port, sdk.Baudrate.Baud5Mbps)
    h = Hand(sim, ctx)
    h.requests()
    yield h
    await ctx.close()


def pressure_block(*traffic):
    """Expected per vendor: Unknown and Pressure use the pressure block."""
    return {UNKNOWN: list(traffic), PRESSURE: list(traffic)}


# (call, expected traffic per vendor: a list of requests, or an error message)
ROUTED = [
    (lambda c: c.talu7_set_all_touch_modules_enabled(1, 0x0005),
     {**pressure_block((16, 1, 4000, [1, 0, 1] + [0] * 8)),
      MATRIX: [(16, 1, 5900, [1, 0, 1] + [0] * 8)]}),
    (lambda c: c.talu7_get_all_touch_modules_enabled(1),
     {**pressure_block((3, 1, 4000, 11)), MATRIX: [(3, 1, 5900, 11)]}),
    (lambda c: c.talu7_set_touch_module_enabled(1, 3, True),
     {**pressure_block((6, 1, 4003, [1])), MATRIX: [(6, 1, 5903, [1])]}),
    (lambda c: c.talu7_get_touch_module_enabled(1, 4),
     {**pressure_block((3, 1, 4004, 1)), MATRIX: [(3, 1, 5904, 1)]}),
    (lambda c: c.talu7_calibrate_touch_zero(1),
     {**pressure_block((6, 1, 4011, [1])), MATRIX: [(6, 1, 5214, [1])]}),
    (lambda c: c.talu7_calibrate_touch_zero_single(1, 2),
     {**pressure_block((6, 1, 4014, [1])), MATRIX: [(6, 1, 5217, [1])]}),
    (lambda c: c.talu7_get_touch_module_data(1, 0),
     {**pressure_block((4, 1, 4200, 36)), MATRIX: [(3, 1, 5191, 11), (3, 1, 5240, 16)]}),
    (lambda c: c.talu7_get_touch_module_data(1, 3),  # the point counts are cached now
     {**pressure_block((4, 1, 4350, 21)), MATRIX: [(3, 1, 5420, 16)]}),
    (lambda c: c.talu7_set_touch_module_value_type(1, sdk.TouchModuleValueType.Force),
     {**pressure_block((6, 1, 4024, [2])), MATRIX: [(6, 1, 5202, [1])]}),
    (lambda c: c.talu7_set_touch_module_value_type(1, sdk.TouchModuleValueType.RawValue),
     {**pressure_block((6, 1, 4024, [1])), MATRIX: [(6, 1, 5202, [0])]}),
    (lambda c: c.talu7_get_touch_module_value_type(1),
     {**pressure_block((3, 1, 4024, 1)), MATRIX: [(3, 1, 5202, 1)]}),
]

EVERY_VENDOR = [
    (lambda c: c.talu7_get_touch_summary(1), [(4, 1, 4100, 42)]),
    (lambda c: c.talu7_set_touch_data_type(1, sdk.TouchDataMode.TactileArray),
     [(6, 1, 4023, [0])]),
    (lambda c: c.talu7_get_touch_data_type(1), [(3, 1, 4023, 1)]),
    (lambda c: c.talu7_get_matrix_touch_module_serial_number(1, 10), [(3, 1, 5163, 16)]),
    (lambda c: c.talu7_get_all_matrix_touch_module_serial_numbers(1),
     [(3, 1, 5003 + 16 * m, 16) for m in range(11)]),
    (lambda c: c.talu7_restart_matrix_touch_modules(1), [(6, 1, 5179, [1])]),
    (lambda c: c.talu7_restart_matrix_touch_module(1, 4), [(6, 1, 5184, [1])]),
    (lambda c: c.talu7_get_matrix_touch_module_point_count(1, 2), [(3, 1, 5193, 1)]),
    (lambda c: c.talu7_get_all_matrix_touch_module_point_counts(1), [(3, 1, 5191, 11)]),
    (lambda c: c.talu7_set_matrix_touch_output_mode(1, sdk.MatrixTouchOutputMode.Force),
     [(6, 1, 5202, [1])]),
    (lambda c: c.talu7_set_matrix_touch_module_output_mode(1, 3, sdk.MatrixTouchOutputMode.Force),
     [(6, 1, 5206, [1])]),
    (lambda c: c.talu7_get_matrix_touch_output_mode(1), [(3, 1, 5202, 1)]),
    (lambda c: c.talu7_get_matrix_touch_module_output_mode(1, 3), [(3, 1, 5206, 1)]),
    (lambda c: c.talu7_set_matrix_touch_tare(1, sdk.MatrixTouchTareCommand.Cancel),
     [(6, 1, 5214, [2])]),
    (lambda c: c.talu7_set_matrix_touch_module_tare(1, 5, sdk.MatrixTouchTareCommand.Tare),
     [(6, 1, 5220, [1])]),
    (lambda c: c.talu7_get_matrix_touch_tare_status(1), [(3, 1, 5226, 1)]),
    (lambda c: c.talu7_get_matrix_touch_module_tare_status(1, 5), [(3, 1, 5232, 1)]),
    (lambda c: c.talu7_get_all_matrix_touch_module_tare_statuses(1), [(3, 1, 5227, 11)]),
]

NEEDS_PRESSURE = "Operation requires Pressure Touch device"
PRESSURE_ONLY = [
    (lambda c: c.talu7_calibrate_pressure_touch_zero(1), [(6, 1, 4011, [1])]),
    (lambda c: c.talu7_calibrate_pressure_touch_module_zero(1, 2), [(6, 1, 4014, [1])]),
    (lambda c: c.talu7_set_pressure_touch_force_tare(
        1, sdk.PressureTouchForceTareCommand.Clear), [(6, 1, 4025, [2])]),
    (lambda c: c.talu7_set_pressure_touch_module_force_tare(
        1, 2, sdk.PressureTouchForceTareCommand.RestoreFactory), [(6, 1, 4028, [3])]),
]


def traffic_table(vendor):
    cases = [(call, expected[vendor]) for call, expected in ROUTED]
    cases += EVERY_VENDOR
    cases += [(call, traffic if vendor is PRESSURE else NEEDS_PRESSURE)
              for call, traffic in PRESSURE_ONLY]
    return cases


@pytest.mark.asyncio
@pytest.mark.parametrize("vendor", [UNKNOWN, PRESSURE, MATRIX], ids=str)
async def test_every_method_sends_the_requests_its_vendor_calls_for(hand, vendor):
    await hand.use(vendor)
    for i, (call, expected) in enumerate(traffic_table(vendor)):
        if isinstance(expected, str):
            with pytest.raises(RuntimeError, match=f"^{expected}$"):
                await call(hand.ctx)
            expected = []
        else:
            await call(hand.ctx)
        assert hand.requests() == expected, f"case {i}"


@pytest.mark.asyncio
async def test_zero_calibrations_reach_the_pressure_modules(sim):
    sim.command("touch pressure 1 0 zero-on-clear")
    ctx = await sdk.modbus_open(sim.port, sdk.Baudrate.Baud5Mbps)
    await ctx.talu7_calibrate_touch_zero_single(1, 2)  # vendor Unknown: the pressure block
    assert await ctx.talu7_get_touch_module_data(1, 2) == [0] * 57
    assert await ctx.talu7_get_touch_module_data(1, 3) == pressure_values(3)
    await ctx.talu7_set_touch_vendor(1, PRESSURE)
    await ctx.talu7_calibrate_pressure_touch_zero(1)
    data = await ctx.talu7_get_all_touch_data(1)
    assert [len(m) for m in data.modules] == PRESSURE_LENGTHS
    assert not any(v for m in data.modules for v in m)
    await ctx.close()


MODULE_12 = "module_id must be 0..10, got 12"
INVALID_TARE = "Invalid Pressure Touch force tare command: 0"
CHECK_ORDER = [
    # The module id comes first, whatever the vendor; then the vendor; then the command.
    (lambda c: c.talu7_set_pressure_touch_module_force_tare(
        1, 12, sdk.PressureTouchForceTareCommand.Clear),
     {UNKNOWN: MODULE_12, PRESSURE: MODULE_12, MATRIX: MODULE_12}),
    (lambda c: c.talu7_calibrate_pressure_touch_module_zero(1, 12),
     {UNKNOWN: MODULE_12, PRESSURE: MODULE_12, MATRIX: MODULE_12}),
    (lambda c: c.talu7_set_pressure_touch_force_tare(1, sdk.PressureTouchForceTareCommand.Invalid),
     {UNKNOWN: NEEDS_PRESSURE, PRESSURE: INVALID_TARE, MATRIX: NEEDS_PRESSURE}),
    (lambda c: c.talu7_set_pressure_touch_module_force_tare(
        1, 10, sdk.PressureTouchForceTareCommand.Invalid),
     {UNKNOWN: NEEDS_PRESSURE, PRESSURE: INVALID_TARE, MATRIX: NEEDS_PRESSURE}),
    (lambda c: c.talu7_get_touch_module_data(1, 12),
     {UNKNOWN: MODULE_12, PRESSURE: MODULE_12, MATRIX: MODULE_12}),
    (lambda c: c.talu7_set_matrix_touch_module_tare(1, 12, sdk.MatrixTouchTareCommand.Tare),
     {UNKNOWN: MODULE_12, PRESSURE: MODULE_12, MATRIX: MODULE_12}),
    (lambda c: c.talu7_get_matrix_touch_module_serial_number(1, 11),
     {v: "module_id must be 0..10, got 11" for v in (UNKNOWN, PRESSURE, MATRIX)}),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("vendor", [UNKNOWN, PRESSURE, MATRIX], ids=str)
async def test_refusals_come_in_their_order_and_send_nothing(model, vendor):
    ctx = sdk.DeviceContext()
    await ctx.talu7_set_touch_vendor(1, vendor)
    for i, (call, messages) in enumerate(CHECK_ORDER):
        with pytest.raises(RuntimeError) as error:
            await call(ctx)
        assert str(error.value) == messages[vendor], f"case {i}"
    assert model.calls == []


TouchMode = sdk.TouchDataMode
ValueType = sdk.TouchModuleValueType
ENTRY_METHODS = [
    lambda c, s: c.talu7_set_all_touch_modules_enabled(s, 1),
    lambda c, s: c.talu7_get_all_touch_modules_enabled(s),
    lambda c, s: c.talu7_set_touch_module_enabled(s, 0, True),
    lambda c, s: c.talu7_get_touch_module_enabled(s, 0),
    lambda c, s: c.talu7_calibrate_touch_zero(s),
    lambda c, s: c.talu7_calibrate_touch_zero_single(s, 0),
    lambda c, s: c.talu7_calibrate_pressure_touch_zero(s),
    lambda c, s: c.talu7_calibrate_pressure_touch_module_zero(s, 0),
    lambda c, s: c.talu7_set_pressure_touch_force_tare(s, sdk.PressureTouchForceTareCommand.Clear),
    lambda c, s: c.talu7_set_pressure_touch_module_force_tare(
        s, 0, sdk.PressureTouchForceTareCommand.Clear),
    lambda c, s: c.talu7_get_touch_module_data(s, 0),
    lambda c, s: c.talu7_get_all_touch_data(s),
    lambda c, s: c.talu7_set_touch_data_type(s, TouchMode.ForceSummary),
    lambda c, s: c.talu7_get_touch_data_type(s),
    lambda c, s: c.talu7_set_touch_module_value_type(s, ValueType.Force),
    lambda c, s: c.talu7_get_touch_module_value_type(s),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("slave_id", [248, 250, 255])
async def test_slaves_without_an_entry_are_refused_before_any_traffic(model, slave_id):
    # The data type methods included: the hand's mode must not change while
    # the caller gets an error.
    ctx = sdk.DeviceContext()
    refusal = f"slave_id must be 0..247, got {slave_id}"
    for i, call in enumerate(ENTRY_METHODS):
        with pytest.raises(RuntimeError) as error:
            await call(ctx, slave_id)
        assert str(error.value) == refusal, f"case {i}"
    with pytest.raises(RuntimeError, match=f"^{refusal}$"):
        ctx.talu7_uses_motor_api(slave_id)
    assert model.calls == []
    assert await ctx.talu7_get_touch_data_type(1) is TouchMode.TactileArray  # still usable


@pytest.mark.asyncio
async def test_the_summary_and_the_matrix_block_pass_any_slave_id_to_the_link(model):
    ctx = sdk.DeviceContext()
    await ctx.talu7_get_touch_summary(250)
    await ctx.talu7_get_matrix_touch_tare_status(250)
    await ctx.talu7_set_matrix_touch_module_tare(251, 3, sdk.MatrixTouchTareCommand.Cancel)
    assert len(await ctx.talu7_get_all_matrix_touch_module_serial_numbers(255)) == 11
    assert model.calls[:3] == [("input", 250, 4100, 42), ("holding", 250, 5226, 1),
                               ("write", 251, 5218, [2])]
    assert {c[1] for c in model.calls[3:]} == {255}


# --- decoding -------------------------------------------------------------------------------------

OutMode, Tare = sdk.MatrixTouchOutputMode, sdk.MatrixTouchTareStatus
DECODED = [
    # (register, value held, read, expected): enums decode by the low byte only.
    (4023, 0x0101, lambda c: c.talu7_get_touch_data_type(1), TouchMode.ForceSummary),
    (4023, 0x0100, lambda c: c.talu7_get_touch_data_type(1), TouchMode.TactileArray),
    (4024, 0x0201, lambda c: c.talu7_get_touch_module_value_type(1), ValueType.RawValue),
    (4024, 0x0102, lambda c: c.talu7_get_touch_module_value_type(1), ValueType.Force),
    (4024, 0x0103, lambda c: c.talu7_get_touch_module_value_type(1), ValueType.AdcValue),
    (5202, 0x0101, lambda c: c.talu7_get_matrix_touch_output_mode(1), OutMode.Force),
    (5202, 0x0100, lambda c: c.talu7_get_matrix_touch_output_mode(1), OutMode.AdcValue),
    (5202, 2, lambda c: c.talu7_get_matrix_touch_output_mode(1), OutMode.AdcValue),
    (5206, 0x0301, lambda c: c.talu7_get_matrix_touch_module_output_mode(1, 3), OutMode.Force),
    (5226, 2, lambda c: c.talu7_get_matrix_touch_tare_status(1), Tare.BusyOrFailed),
    (5226, 3, lambda c: c.talu7_get_matrix_touch_tare_status(1), Tare.NotTared),
    (5226, 0x0100, lambda c: c.talu7_get_matrix_touch_tare_status(1), Tare.NotTared),
    (5226, 0x0201, lambda c: c.talu7_get_matrix_touch_tare_status(1), Tare.Tared),
    (5237, 0x0102, lambda c: c.talu7_get_matrix_touch_module_tare_status(1, 10), Tare.BusyOrFailed),
    (4004, 0x0100, lambda c: c.talu7_get_touch_module_enabled(1, 4), True),
    (4004, 0, lambda c: c.talu7_get_touch_module_enabled(1, 4), False),
]


@pytest.mark.asyncio
async def test_registers_decode_by_their_low_byte(hand):
    for register, value, read, expected in DECODED:
        hand.holding(register, value)
        assert await read(hand.ctx) is expected, (register, value)


@pytest.mark.asyncio
async def test_enable_mask_and_module_lists(hand):
    hand.holding(4000, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 1)
    assert await hand.ctx.talu7_get_all_touch_modules_enabled(1) == 0x402
    assert await hand.ctx.talu7_get_touch_summary(1) == [7000 + i for i in range(42)]
    assert await hand.ctx.talu7_get_touch_module_data(1, 2) == pressure_values(2)
    await hand.use(MATRIX)
    assert await hand.ctx.talu7_get_touch_module_data(1, 10) == matrix_values(10)
    assert await hand.ctx.talu7_get_all_matrix_touch_module_point_counts(1) == [16] * 11
    assert await hand.ctx.talu7_get_matrix_touch_module_point_count(1, 0) == 16


@pytest.mark.asyncio
async def test_matrix_value_type_raw_means_adc_output(hand):
    await hand.use(MATRIX)
    assert await hand.ctx.talu7_set_touch_module_value_type(1, ValueType.RawValue) == ()
    assert await hand.ctx.talu7_get_touch_module_value_type(1) is ValueType.AdcValue
    await hand.ctx.talu7_set_touch_module_value_type(1, ValueType.Force)
    assert await hand.ctx.talu7_get_touch_module_value_type(1) is ValueType.Force
    assert hand.requests() == [(6, 1, 5202, [0]), (3, 1, 5202, 1),
                               (6, 1, 5202, [1]), (3, 1, 5202, 1)]


@pytest.mark.asyncio
async def test_tare_goes_busy_then_tared_and_cancel_clears_it(hand):
    ctx = hand.ctx
    assert await ctx.talu7_get_matrix_touch_tare_status(1) is Tare.NotTared
    # A command built from 0 is Tare, written as 1.
    await ctx.talu7_set_matrix_touch_tare(1, sdk.MatrixTouchTareCommand(0))
    assert hand.requests()[-1] == (6, 1, 5214, [1])
    assert await ctx.talu7_get_matrix_touch_tare_status(1) is Tare.BusyOrFailed
    assert await ctx.talu7_get_matrix_touch_tare_status(1) is Tare.Tared
    await ctx.talu7_set_matrix_touch_module_tare(1, 4, sdk.MatrixTouchTareCommand.Cancel)
    statuses = await ctx.talu7_get_all_matrix_touch_module_tare_statuses(1)
    assert len(statuses) == 11
    assert statuses[3] is Tare.BusyOrFailed and statuses[4] is Tare.NotTared
    statuses = await ctx.talu7_get_all_matrix_touch_module_tare_statuses(1)
    assert statuses[3] is Tare.Tared and statuses[4] is Tare.NotTared


@pytest.mark.asyncio
async def test_matrix_serial_numbers_read_in_module_order(hand):
    ctx = hand.ctx
    assert await ctx.talu7_get_matrix_touch_module_serial_number(1, 10) == "MTX-10"
    hand.holding(5003 + 16 * 2, *([0] * 16))
    serials = await ctx.talu7_get_all_matrix_touch_module_serial_numbers(1)
    assert serials == [f"MTX-{m:02}" if m != 2 else "" for m in range(11)]


@pytest.mark.asyncio
async def test_a_failing_serial_number_read_ends_the_list_with_its_error(model):
    def read_holding(slave, address, count):
        model.calls.append(("holding", slave, address, count))
        if address == 5003 + 16 * 3:
            raise OSError("module 3 is silent")
        return [0x4142] + [0] * (count - 1)

    sdk.set_modbus_read_holding_callback(read_holding)
    ctx = sdk.DeviceContext()
    with pytest.raises(RuntimeError, match="module 3 is silent"):
        await ctx.talu7_get_all_matrix_touch_module_serial_numbers(1)
    assert [c[2] for c in model.calls] == [5003, 5019, 5035, 5051]


@pytest.mark.parametrize("call, parameter", [
    (lambda c: c.talu7_set_matrix_touch_output_mode(1, 1), "mode"),
    (lambda c: c.talu7_set_matrix_touch_module_tare(1, 0, 1), "command"),
    (lambda c: c.talu7_set_pressure_touch_force_tare(1, 2), "command"),
    (lambda c: c.talu7_set_touch_data_type(1, sdk.TouchModuleValueType.Force), "data_type"),
    (lambda c: c.talu7_set_touch_module_enabled(1, 0, 1), "enabled"),
    (lambda c: c.talu7_get_touch_module_data(1, "0"), "module_id"),
])
def test_parameters_of_the_wrong_kind_are_refused_at_the_call(model, call, parameter):
    with pytest.raises(TypeError, match=f"argument '{parameter}'"):
        call(sdk.DeviceContext())
    assert model.calls == []


# --- the per-slave caches -------------------------------------------------------------------------

SIX_MATRIX_READS = [(3, 1, 5240 + 120 * p, 76) for p in range(5)] + [(3, 1, 5840, 16)]


@pytest.mark.asyncio
async def test_a_matrix_snapshot_caches_mask_and_counts_across_vendor_changes(hand):
    ctx = hand.ctx
    await hand.use(MATRIX)
    data = await ctx.talu7_get_all_touch_data(1)
    assert hand.requests() == [(3, 1, 5900, 11), (3, 1, 5191, 11)] + SIX_MATRIX_READS
    assert data.summary == [0] * 42
    assert data.modules == [matrix_values(m) for m in range(11)]
    # A vendor change keeps the caches: back on Matrix, six reads and no more.
    await hand.use(PRESSURE)
    await hand.use(MATRIX)
    assert (await ctx.talu7_get_all_touch_data(1)).modules == data.modules
    assert hand.requests() == SIX_MATRIX_READS


@pytest.mark.asyncio
async def test_the_enable_mask_cache(hand):
    ctx = hand.ctx
    await hand.use(MATRIX)
    # A single-module enable never creates a mask: the snapshot still reads it.
    await ctx.talu7_set_touch_module_enabled(1, 3, False)
    await ctx.talu7_get_touch_module_enabled(1, 3)
    hand.requests()
    await ctx.talu7_get_all_touch_data(1)
    assert hand.requests()[0] == (3, 1, 5900, 11)
    # A mask written whole (bits 11 to 15 included) is the one the snapshot uses ...
    await ctx.talu7_set_all_touch_modules_enabled(1, 0xF801)
    assert hand.requests() == [(16, 1, 5900, 11, )[:3] + ([1] + [0] * 10,)]
    await ctx.talu7_get_all_touch_data(1)
    assert hand.requests() == [(3, 1, 5240, 16)]
    # ... and the single-module methods keep an existing mask up to date.
    await ctx.talu7_set_touch_module_enabled(1, 3, True)
    hand.holding(5900, 0)
    assert await ctx.talu7_get_touch_module_enabled(1, 0) is False
    hand.requests()
    data = await ctx.talu7_get_all_touch_data(1)
    assert hand.requests() == [(3, 1, 5420, 16)]
    assert data.modules[0] == [0] * 16 and data.modules[3] == matrix_values(3)


@pytest.mark.asyncio
async def test_point_counts_are_cached_only_from_a_whole_reply(model):
    ctx = sdk.DeviceContext()
    await ctx.talu7_set_touch_vendor(1, MATRIX)
    counts = [4, 5, 6]
    reply = {"counts": counts}

    def read_holding(slave, address, count):
        model.calls.append(("holding", slave, address, count))
        if address == 5191:
            return reply["counts"]
        return [address - 5240 + i for i in range(count)]

    sdk.set_modbus_read_holding_callback(read_holding)
    assert await ctx.talu7_get_touch_module_data(1, 2) == list(range(120, 126))
    with pytest.raises(RuntimeError,
                       match=r"^Matrix point count reply too short for module 3: got 3 values$"):
        await ctx.talu7_get_touch_module_data(1, 3)
    assert [c[2] for c in model.calls] == [5191, 5360, 5191]  # nothing cached, nothing read
    reply["counts"] = [1] * 11
    model.calls.clear()
    for _ in range(2):
        assert await ctx.talu7_get_touch_module_data(1, 3) == [180]
    assert [c[2] for c in model.calls] == [5191, 5420, 5420]


# --- talu7_get_all_touch_data, path by path ------------------------------------------------------

def warnings_of(caplog):
    return [r.getMessage() for r in caplog.records
            if r.name == TOUCH_TARGET and r.levelno == logging.WARNING]


@pytest.mark.asyncio
async def test_matrix_snapshot_with_a_failing_pair_gives_zeros_a_warning_and_a_pause(hand, caplog):
    caplog.set_level(logging.WARNING, logger="dn_talu7_sdk")
    await hand.use(MATRIX)
    await hand.ctx.talu7_get_all_touch_data(1)  # caches
    hand.requests()
    hand.sim.command("touch fail-module 1 1 times=1")
    started = time.monotonic()
    data = await hand.ctx.talu7_get_all_touch_data(1)
    assert time.monotonic() - started >= 0.010
    assert data.modules[0] == [0] * 16 and data.modules[1] == [0] * 16
    assert data.modules[2:] == [matrix_values(m) for m in range(2, 11)]
    assert len(hand.requests()) == 6
    [warning] = warnings_of(caplog)
    assert warning.startswith("Failed to read Matrix touch merged data for pair 0-1: ")


@pytest.mark.asyncio
async def test_matrix_snapshot_with_empty_and_oversized_modules(sim, caplog):
    caplog.set_level(logging.WARNING, logger="dn_talu7_sdk")
    sim.command("touch matrix 1 counts=0,16,0,0,16,16,16,16,16,61,61")
    ctx = await sdk.modbus_open(sim.port, sdk.Baudrate.Baud5Mbps)
    await ctx.talu7_set_touch_vendor(1, MATRIX)
    sim.requests()
    data = await ctx.talu7_get_all_touch_data(1)
    # No zero-count reads; a count beyond the 60-register slot never sizes a read.
    assert sim.requests() == [(3, 1, 5900, 11), (3, 1, 5191, 11), (3, 1, 5300, 16),
                              (3, 1, 5480, 76), (3, 1, 5600, 76), (3, 1, 5720, 16)]
    assert data.modules[0] == [] and data.modules[2] == [] and data.modules[3] == []
    assert data.modules[1] == matrix_values(1) and data.modules[8] == matrix_values(8)
    assert data.modules[9] == [0] * 60 and data.modules[10] == [0] * 60
    assert sorted(warnings_of(caplog)) == sorted(
        f"Failed to read Matrix touch data for module {m}: point count 61 of module {m} "
        "exceeds its 60-register slot" for m in (9, 10))
    with pytest.raises(RuntimeError, match="point count 61 of module 9"):
        await ctx.talu7_get_touch_module_data(1, 9)
    assert await ctx.talu7_get_touch_module_data(1, 0) == []
    await ctx.close()


@pytest.mark.asyncio
async def test_matrix_snapshot_with_a_short_point_count_reply(model):
    ctx = sdk.DeviceContext()
    await ctx.talu7_set_touch_vendor(1, MATRIX)

    def read_holding(slave, address, count):
        model.calls.append(("holding", slave, address, count))
        if address == 5900:
            return [1] * 11
        if address == 5191:
            return [2, 3]  # modules 2 to 10: not covered, 60 points each
        return [address + i for i in range(count)]

    sdk.set_modbus_read_holding_callback(read_holding)
    for first in (True, False):
        model.calls.clear()
        data = await ctx.talu7_get_all_touch_data(1)
        reads = [c[2:] for c in model.calls]
        # The mask is cached from the first snapshot, the short count reply never.
        expected = ([(5900, 11)] if first else []) + [(5191, 11), (5240, 63)]
        assert reads[:len(expected)] == expected
        assert data.modules[0] == [5240, 5241] and data.modules[1] == [5300, 5301, 5302]
        assert data.modules[10] == [5840 + i for i in range(60)]


@pytest.mark.asyncio
async def test_tactile_snapshot_disguises_a_failed_module_as_zeros(hand, caplog):
    caplog.set_level(logging.WARNING, logger="dn_talu7_sdk")
    await hand.ctx.talu7_set_touch_data_type(1, TouchMode.TactileArray)
    hand.requests()
    hand.sim.command("touch fail-module 1 4 times=1")
    data = await hand.ctx.talu7_get_all_touch_data(1)
    assert hand.requests() == [(4, 1, a, n) for a, n in zip(
        [4200, 4250, 4290, 4350, 4400, 4460, 4500, 4560, 4600, 4660, 4700], PRESSURE_LENGTHS)]
    assert data.summary == [0] * 42
    assert data.modules[4] == [0] * 52
    assert [data.modules[m] for m in (0, 3, 5, 10)] == [pressure_values(m) for m in (0, 3, 5, 10)]
    [warning] = warnings_of(caplog)
    assert warning.startswith("Failed to read touch module data for module 4 (IndexPad): ")
    assert warning.endswith(". Disguised as zero pressure data.")


@pytest.mark.asyncio
async def test_force_summary_snapshot_reads_only_the_summary(hand):
    await hand.ctx.talu7_set_touch_data_type(1, TouchMode.ForceSummary)
    hand.requests()
    data = await hand.ctx.talu7_get_all_touch_data(1)
    assert hand.requests() == [(4, 1, 4100, 42)]  # register 4023 is not read again
    assert data.summary == [7000 + i for i in range(42)]
    assert [len(m) for m in data.modules] == PRESSURE_LENGTHS
    assert all(v == 0 for m in data.modules for v in m)
    hand.sim.command("fault exception times=1")
    with pytest.raises(RuntimeError):
        await hand.ctx.talu7_get_all_touch_data(1)


@pytest.mark.asyncio
async def test_a_snapshot_reads_an_unknown_mode_once(hand):
    # A failed read of the mode serves the summary this time and caches nothing.
    hand.sim.command("fault exception times=2")
    data = await hand.ctx.talu7_get_all_touch_data(1)
    assert hand.requests() == [(3, 1, 4023, 1), (3, 1, 4023, 1), (4, 1, 4100, 42)]
    assert data.summary == [7000 + i for i in range(42)]
    # The next one reads the mode (tactile arrays), caches it, and does not read it again.
    data = await hand.ctx.talu7_get_all_touch_data(1)
    assert hand.requests()[:2] == [(3, 1, 4023, 1), (4, 1, 4200, 36)]
    assert data.modules[0] == pressure_values(0)
    await hand.ctx.talu7_get_all_touch_data(1)
    assert hand.requests()[0] == (4, 1, 4200, 36)


# --- documentation and signatures ------------------------------------------------------------------

PREFER = "Prefer vendor-specific APIs for new code when the target sensor type is known:\n"
TOUCH_DOCS = {
    # name: (parameters after slave_id, whole documentation)
    "talu7_set_all_touch_modules_enabled": ("bits", (
        "Enable or disable all 11 touch modules at once.\n\nArgs:\n"
        "    bits: A 16-bit mask where bits 0~10 map to modules 0~10. 1 = on, 0 = off.")),
    "talu7_get_all_touch_modules_enabled": ("", (
        "Read the enable state of all 11 touch modules.\n\n"
        "Returns a 16-bit mask where bits 0~10 map to modules 0~10. 1 = enabled, 0 = disabled.")),
    "talu7_set_touch_module_enabled": ("module_id, enabled", (
        "Enable or disable a single touch module.\n\nArgs:\n"
        "    module_id: Touch module ID (0~10)\n    enabled: True to enable, False to disable")),
    "talu7_get_touch_module_enabled": ("module_id", (
        "Read the enable state of a single touch module.\n\nArgs:\n"
        "    module_id: Touch module ID (0~10)\n\nReturns: True if enabled, False otherwise")),
    "talu7_calibrate_touch_zero": ("", (
        "Calibrate touch zero for the current touch vendor.\n\nRouting:\n"
        "    Pressure Touch: writes 4011 = 1.\n"
        "    Matrix Touch: sends MatrixTouchTareCommand.Tare to all modules.\n\n" + PREFER +
        "    talu7_calibrate_pressure_touch_zero\n    talu7_set_matrix_touch_tare")),
    "talu7_calibrate_touch_zero_single": ("module_id", (
        "Calibrate one touch module zero for the current touch vendor.\n\nArgs:\n"
        "    module_id: 0~10\n\nRouting:\n"
        "    Pressure Touch: writes 4012 + module_id = 1.\n"
        "    Matrix Touch: sends MatrixTouchTareCommand.Tare to the module.\n\n" + PREFER +
        "    talu7_calibrate_pressure_touch_module_zero\n    talu7_set_matrix_touch_module_tare")),
    "talu7_calibrate_pressure_touch_zero": ("", (
        "Calibrate Pressure touch pressure zero for all modules.\n\nRegister: 4011, write 1")),
    "talu7_calibrate_pressure_touch_module_zero": ("module_id", (
        "Calibrate Pressure touch pressure zero for one module.\n\nArgs:\n"
        "    module_id: 0~10\n\nRegister: 4012 + module_id, write 1")),
    "talu7_set_pressure_touch_force_tare": ("command", (
        "Send a Pressure touch regional force tare command to all modules.\n\nArgs:\n"
        "    command: PressureTouchForceTareCommand (Clear = 2, RestoreFactory = 3)\n\n"
        "Register: 4025")),
    "talu7_set_pressure_touch_module_force_tare": ("module_id, command", (
        "Send a Pressure touch regional force tare command to one module.\n\nArgs:\n"
        "    module_id: 0~10\n"
        "    command: PressureTouchForceTareCommand (Clear = 2, RestoreFactory = 3)\n\n"
        "Register: 4026 + module_id")),
    "talu7_get_touch_summary": ("", (
        "Read Talu7 touch summary data.\n\nReturns 42 u16 values:\n"
        "    [0] palm, [1] thumb tip 1, [2] thumb tip 2...")),
    "talu7_get_touch_module_data": ("module_id", (
        "Read tactile array data for a single Talu7 touch module.")),
    "talu7_get_all_touch_data": ("", (
        "Read all Talu7 touch data (summary + all 11 module arrays).\n\nReturns:\n"
        "    Talu7TouchData struct containing summary (List[int]) and modules (List[List[int]])")),
    "talu7_set_touch_data_type": ("data_type", (
        "Set the data type for Talu7 touch sensor reading.\n\nArgs:\n"
        "    data_type: `TouchDataMode` (TactileArray = 0, ForceSummary = 1)")),
    "talu7_get_touch_data_type": ("", "Read the Talu7 touch data type configuration."),
    "talu7_set_touch_module_value_type": ("data_type", (
        "Set the module data value type for Talu7 touch sensor reading.\n\nArgs:\n"
        "    data_type: `TouchModuleValueType` (AdcValue = 0, RawValue = 1, Force = 2)")),
    "talu7_get_touch_module_value_type": ("", (
        "Read the Talu7 touch module data value type configuration.")),
    "talu7_uses_motor_api": ("", (
        "Check if device uses Talu7 Motor API (Talu7 protocol, MIT control).\n\n"
        "Returns:\n    True if uses Talu7 Motor API.")),
    "talu7_get_matrix_touch_module_serial_number": (
        "module_id", "Read a Matrix touch module serial number."),
    "talu7_get_all_matrix_touch_module_serial_numbers": (
        "", "Read all Matrix touch module serial numbers."),
    "talu7_restart_matrix_touch_modules": ("", "Restart all Matrix touch modules."),
    "talu7_restart_matrix_touch_module": ("module_id", "Restart one Matrix touch module."),
    "talu7_get_matrix_touch_module_point_count": (
        "module_id", "Read one Matrix touch module point count."),
    "talu7_get_all_matrix_touch_module_point_counts": (
        "", "Read all Matrix touch module point counts."),
    "talu7_set_matrix_touch_output_mode": ("mode", "Set all Matrix touch modules output mode."),
    "talu7_set_matrix_touch_module_output_mode": (
        "module_id, mode", "Set one Matrix touch module output mode."),
    "talu7_get_matrix_touch_output_mode": ("", "Read all Matrix touch modules output mode."),
    "talu7_get_matrix_touch_module_output_mode": (
        "module_id", "Read one Matrix touch module output mode."),
    "talu7_set_matrix_touch_tare": ("command", "Send Matrix touch tare command to all modules."),
    "talu7_set_matrix_touch_module_tare": (
        "module_id, command", "Send Matrix touch tare command to one module."),
    "talu7_get_matrix_touch_tare_status": ("", "Read Matrix touch global tare status."),
    "talu7_get_matrix_touch_module_tare_status": (
        "module_id", "Read one Matrix touch module tare status."),
    "talu7_get_all_matrix_touch_module_tare_statuses": (
        "", "Read all Matrix touch module tare statuses."),
}


def test_the_33_touch_methods_are_documented_with_their_signatures():
    assert len(TOUCH_DOCS) == 33
    for name, (params, doc) in TOUCH_DOCS.items():
        method = getattr(sdk.DeviceContext, name)
        assert method.__text_signature__ == f"($self, slave_id{', ' if params else ''}{params})"
        assert method.__doc__ == doc, name


# --- the README's touch table, row by row -------------------------------------------------------

def readme_touch_rows():
    """The README's touch table by its first two cells: the vendor and the data type."""
    lines = (REPO / "README.md").read_text(encoding="utf-8").splitlines()
    header = next((i for i, line in enumerate(lines) if line.startswith("| touch modules")), None)
    assert header is not None, "the README gives what a touch snapshot fills as a table"
    rows = []
    for line in lines[header + 2:]:
        if not line.startswith("|"):
            break
        rows.append(tuple(cell.strip() for cell in line.strip("|").split("|"))[:2])
    return rows


PRESSURE_ROW = "pressure, or not read yet"
TACTILE, SUMMARY = sdk.TouchDataMode.TactileArray, sdk.TouchDataMode.ForceSummary
# Each row: (the simulator's touch line, the data type the program sets or None)
# for every way into it; a vendor reaches the context by a read from the hand,
# by talu7_set_touch_vendor, or not at all.
TOUCH_ROWS = {
    (PRESSURE_ROW, "`TouchDataMode.TactileArray` (the default)"): [("touch pressure 1", None)],
    (PRESSURE_ROW, "`TouchDataMode.ForceSummary`"):
        [("touch pressure 1 1", None), ("touch pressure 1", SUMMARY)],
    ("matrix", "either"):  # module 2 disabled
        [("touch matrix 1 mask=2043", TACTILE), ("touch matrix 1 mask=2043", SUMMARY)],
}
VENDOR_WAYS = {PRESSURE_ROW: ("read", None), "matrix": ("read", "set")}
FAILING_MODULE = 4


def test_every_row_of_the_readme_touch_table_is_run():
    assert sorted(readme_touch_rows()) == sorted(TOUCH_ROWS)


LINK_TARGET = "dn_talu7_sdk.modbus.device_ctx"


def lost_replies(caplog):
    """The link's records of a run other than the injected module failure."""
    return [r for r in caplog.records if r.name == LINK_TARGET
            and not r.getMessage().endswith("failed with exception: ServerDeviceFailure")]


async def touch_case(sim, line, way, vendor, data_type, failing):
    """One way into a row on a fresh context: (snapshot, summary read alone),
    or None when the machine lost a reply besides the injected fault."""
    sim.command(line)
    if failing is not None:
        sim.command(f"touch fail-module 1 {failing} times=1")
    ctx = await sdk.modbus_open(sim.port, sdk.Baudrate.Baud5Mbps)
    try:
        if way == "read":
            # A lost reply leaves the cached Unknown without a word: read again.
            for _ in range(5):
                if await ctx.talu7_get_touch_vendor(1) is vendor:
                    break
            else:
                raise AssertionError(f"the hand never read as {vendor}")
        elif way == "set":
            await ctx.talu7_set_touch_vendor(1, vendor)
        # The property is a copy of its own: neither way changes it.
        assert ctx.touch_vendor is UNKNOWN
        if data_type is not None:
            await ctx.talu7_set_touch_data_type(1, data_type)
        return await ctx.talu7_get_all_touch_data(1), await ctx.talu7_get_touch_summary(1)
    finally:
        await ctx.close()


@pytest.mark.asyncio
@pytest.mark.parametrize("row", TOUCH_ROWS, ids=lambda row: " / ".join(row))
async def test_a_snapshot_fills_what_the_readme_touch_table_says(sim, caplog, row):
    caplog.set_level(logging.WARNING, logger="dn_talu7_sdk")
    vendor_cell, type_cell = row
    vendor = MATRIX if vendor_cell == "matrix" else PRESSURE
    tactile = "TactileArray" in type_cell
    failing = FAILING_MODULE if tactile else None
    for line, data_type in TOUCH_ROWS[row]:
        for way in VENDOR_WAYS[vendor_cell]:
            case = f"{line}, vendor {way}, data type {data_type}"
            # A loaded machine may lose a reply (a Warn record of the link says
            # so): that run measures something else and is run again.
            for _ in range(5):
                caplog.clear()
                try:
                    data, summary = await touch_case(sim, line, way, vendor, data_type, failing)
                except (RuntimeError, AssertionError):
                    if lost_replies(caplog):
                        continue
                    raise
                if not lost_replies(caplog):
                    break
            else:
                pytest.fail(f"the machine lost a reply in every run: {case}")
            if vendor_cell == "matrix":
                assert data.summary == [0] * 42, case
                assert data.modules == [[0] * 16 if m == 2 else matrix_values(m)
                                        for m in range(11)], case
            elif tactile:
                assert data.summary == [0] * 42, case
                assert data.modules == [[0] * PRESSURE_LENGTHS[m] if m == FAILING_MODULE
                                        else pressure_values(m) for m in range(11)], case
                [warning] = warnings_of(caplog)
                assert warning.startswith(f"Failed to read touch module data for module "
                                          f"{FAILING_MODULE} "), case
            else:
                assert data.summary == summary and any(summary), case
                assert data.modules == [[0] * n for n in PRESSURE_LENGTHS], case
