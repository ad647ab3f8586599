"""Facts a user meets in the first hour that the code, not a document,
decides, checked where they can drift: what a retrying read says when both
its replies are lost (which reads retry is held against the README's own
list in test_read_retries.py), how long the CAN FD id scan takes on the
ZQWL adapter, what a hand move with the wrong number of targets sends, and the
simulator's list of control lines."""

import subprocess
import time

import pytest

from dn_talu7_sdk import main_mod as sdk
from simhand import SimulatedHand

# The hand's register numbers the reads below start at.
REG = {"MotorZeroOffsetBase": 60, "BuzzerSwitch": 105, "TeachingMode": 118}
MOTOR_STATUS = (4, 1, 2030, 111)  # the one read of every motor's status


def holding(name):
    return REG[name]


# --- a retrying read that loses both replies --------------------------------------------------

def label(address, count):
    return f"slave[1] read_holding_registers(address: {address}, count: {count})"


async def settle(ctx):
    """Waits out whatever an earlier lost reply left: a read that gets its reply."""
    for _ in range(20):
        try:
            return await ctx.talu7_get_all_motor_positions(1)
        except RuntimeError:
            pass  # the machine is that loaded
    raise AssertionError("the simulated hand never answered")


async def lose_replies(sim, ctx, method, lost):
    """Calls `method` with its first `lost` replies lost: (outcome, the
    requests that reached the hand)."""
    await settle(ctx)
    sim.command("clear-requests")
    sim.command(f"fault no-reply times={lost}")
    try:
        await getattr(ctx, method)(1)
        outcome = "ok"
    except RuntimeError as error:
        outcome = str(error)
    return outcome, await sim.requests_served(ctx)


@pytest.mark.asyncio
@pytest.mark.parametrize("method, reg, count, text", [
    # The one-register reads put "Failed, " before the link's message.
    ("talu7_get_buzzer_switch", "BuzzerSwitch", 1, "Failed, {} failed after 2 attempts"),
    ("talu7_get_teaching_mode", "TeachingMode", 1, "Failed, {} failed after 2 attempts"),
    ("talu7_get_zero_position", "MotorZeroOffsetBase", 21, "{} failed after 2 attempts"),
])
async def test_a_retrying_read_that_loses_both_replies_says_so(sim, method, reg, count, text):
    ctx = await sdk.modbus_open(sim.port, sdk.Baudrate.Baud5Mbps)
    try:
        outcome, sent = await lose_replies(sim, ctx, method, 2)
        assert outcome == text.format(label(holding(reg), count))
        assert sent == [(3, 1, holding(reg), count)] * 2
    finally:
        await sdk.modbus_close(ctx)


# --- the CAN FD id scan on the ZQWL adapter ---------------------------------------------------

@pytest.fixture
def silent_adapter(sim_path, internal):
    """A ZQWL adapter whose bus holds only hand 1: the scan's default ids
    (0x7E, 0x7F) get no answer."""
    hand = SimulatedHand(slaves=(1,), zqwl=True)
    yield hand
    sdk.close_zqwl()
    internal.clear_transport_slots()
    hand.close()


@pytest.mark.asyncio
async def test_the_zqwl_scan_waits_its_own_receive_time_per_id_whatever_timeout_ms_says(
        silent_adapter):
    sdk.init_zqwl_canfd(silent_adapter.port)
    ctx = sdk.init_device_handler(sdk.OrvikProtocolType.CanFd, 1)
    assert await sdk.scan_canfd_devices(ctx, [1]) == 1  # the adapter works
    took = {}
    for timeout_ms in (100, 500, 1000):
        start = time.monotonic()
        assert await sdk.scan_canfd_devices(ctx, None, timeout_ms) is None
        took[timeout_ms] = time.monotonic() - start
    # About 250 ms per silent id (the adapter's 20 receive attempts), so
    # about 0.5 s for two: not cut to 2 x 100 ms, not stretched to 2 x 1 s.
    for timeout_ms, seconds in took.items():
        assert 0.4 <= seconds < 1.5, (timeout_ms, took)
    assert took[100] >= 0.4 and took[1000] < 1.5


@pytest.mark.asyncio
async def test_timeout_ms_does_not_cut_a_slow_can_receive_callable_short(internal):
    # Without an adapter the frames go to the Python callables: the exchange
    # blocks its thread until the receive callable returns, whatever the deadline.
    sent = []
    sdk.set_can_tx_callback(lambda slave, can_id, data: sent.append(slave))

    def slow_receive(slave, can_id, flag):
        time.sleep(0.6)
        return (0, b"")

    sdk.set_can_rx_callback(slow_receive)
    try:
        ctx = sdk.init_device_handler(sdk.OrvikProtocolType.CanFd, 1)
        start = time.monotonic()
        assert await sdk.scan_canfd_devices(ctx, [5], 100) is None
        took = time.monotonic() - start
    finally:
        internal.clear_transport_slots()
    assert sent == [5]
    assert took >= 0.55, took


@pytest.mark.asyncio
async def test_timeout_ms_cuts_a_candidate_short_on_an_rs485_link(sim):
    # On a Modbus RTU context the read can be cut: a candidate takes at most
    # timeout_ms, and never more than the link's own attempt (100 ms) plus
    # what a loaded machine adds.
    ctx = await sdk.modbus_open(sim.port, sdk.Baudrate.Baud5Mbps)
    try:
        took = {}
        for timeout_ms in (1, 2000):
            await settle(ctx)
            start = time.monotonic()
            assert await sdk.scan_canfd_devices(ctx, [5], timeout_ms) is None
            took[timeout_ms] = time.monotonic() - start
        assert took[1] < 0.06 and 0.09 <= took[2000] < 1.0, took
        assert await sdk.scan_canfd_devices(ctx, [1], 1000) == 1
    finally:
        await sdk.modbus_close(ctx)


# --- a hand move with other than 21 targets ---------------------------------------------------

@pytest.mark.asyncio
@pytest.mark.parametrize("count", [0, 20, 22])
@pytest.mark.parametrize("move, extra", [
    ("talu7_move_hand_wait", (1.0, 0.01)),
    ("talu7_move_hand_with_gains_wait", (1.0, 0.01, 2.0, 0.1)),
    ("talu7_move_hand_with_speed_wait", (50.0, 0.01)),
    ("talu7_move_hand_with_speed_and_gains_wait", (50.0, 0.01, 2.0, 0.1)),
])
async def test_a_hand_move_with_the_wrong_target_count_reads_the_motors_once_and_refuses(
        sim, move, extra, count):
    ctx = await sdk.modbus_open(sim.port, sdk.Baudrate.Baud5Mbps)
    try:
        await settle(ctx)
        sim.command("clear-requests")
        with pytest.raises(RuntimeError) as refused:
            await getattr(ctx, move)(1, [10.0] * count, *extra)
        assert str(refused.value) == f"target_positions must have 21 elements, got {count}"
        # The motor status read that gives the move its start, and nothing else.
        assert await sim.requests_served(ctx) == [MOTOR_STATUS]
    finally:
        await sdk.modbus_close(ctx)


# --- the simulator's help -----------------------------------------------------------------------

def test_the_simulator_help_lists_the_control_lines_a_user_needs(sim_path):
    run = subprocess.run([sim_path, "--help"], capture_output=True, text=True, timeout=30)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    for form in ("dfu SLAVE [KNOB=VALUE...]", "line-rate BPS [garbage]", "requests",
                 "clear-requests", "clear-faults"):
        assert f"  {form}" in lines, form
    assert any(line.startswith("  fault KIND [times=N]") for line in lines)
    assert any(line.startswith("fault KIND: ") and "no-reply" in line for line in lines)
    # Each form is followed by one line on what it does.
    for i, line in enumerate(lines):
        if line.startswith("  ") and not line.startswith("   "):
            assert lines[i + 1].startswith("      ") and lines[i + 1].strip(), line
