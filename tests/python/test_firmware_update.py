"""Firmware update methods: arguments, the engine's refusals, and whole updates
against the simulated hand with their "[DFU]" lines on standard output."""

import asyncio
import contextlib
import logging
import os
import pathlib
import re
import select
import signal
import subprocess
import sys
import tempfile
import time

import pytest

from dn_talu7_sdk import main_mod as sdk
from simhand import CanRelay, SimulatedHand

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
@pytest.mark.parametrize("target", [None, "1", 256])
@pytest.mark.parametrize("wait_secs, error, text", [
    (-1, OverflowError, "^out of range integral type conversion attempted$"),
    ("5", TypeError, "^argument 'wait_secs': "),
])
async def test_the_target_is_converted_after_every_other_parameter(
        model, target, wait_secs, error, text):
    ctx = sdk.DeviceContext()
    with pytest.raises(error, match=text):
        ctx.talu7_start_dfu_with_target(1, "fw.bin", target, wait_secs, None, None)


@pytest.mark.asyncio
@pytest.mark.parametrize("args, error, text", [
    ((1, "fw.bin", -1, None, None), OverflowError,
     "^out of range integral type conversion attempted$"),
    ((1, "fw.bin", 2**64, None, None), OverflowError,
     "^out of range integral type conversion attempted$"),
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


# --- whole updates against the simulated hand ------------------------------------------------

def state_line(slave, name):
    return f"\n[DFU] slave_id={slave} state={name}\n"


def progress_line(slave, percent):
    return f"\r[DFU] slave_id={slave} progress={percent}%      "


async def open_hand(sim, *knobs, slave=1):
    sim.command(f"dfu {slave} ready_after_polls=1 " + " ".join(knobs))
    return await sdk.modbus_open(sim.port, sdk.Baudrate.Baud5Mbps)


@pytest.mark.asyncio
@pytest.mark.parametrize("method", START_METHODS)
async def test_an_update_reports_states_progress_and_lines(sim, firmware, capfd, method):
    ctx = await open_hand(sim)
    rec = Recorder()
    capfd.readouterr()
    # 1000 bytes travel in 8 packets of 128 (the last one padded).
    assert await getattr(ctx, method)(1, firmware(1000), None, rec.on_state, rec.on_progress) == ()
    assert rec.states == [(1, 1), (1, 2), (1, 3), (1, 4)]
    assert rec.progress == [(1, i / 8) for i in range(1, 9)]
    assert all(type(p) is float for _, p in rec.progress)
    out = capfd.readouterr().out
    expected = (state_line(1, "Starting") + state_line(1, "Started") + state_line(1, "Transfer")
                + "".join(progress_line(1, f"{100 * i / 8:.1f}") for i in range(1, 9))
                + state_line(1, "Completed"))
    assert out == expected
    assert out.count("progress=100.0%      ") == 1


@pytest.mark.asyncio
async def test_lines_are_written_without_callbacks_and_failing_callbacks_change_nothing(
        sim, firmware, capfd):
    ctx = await open_hand(sim, slave=2)

    def raising(*args):
        raise ValueError("callback failure")
    capfd.readouterr()
    assert await ctx.talu7_start_dfu(2, firmware(200), 60, raising, "not callable") == ()
    captured = capfd.readouterr()
    assert captured.out.endswith(progress_line(2, "100.0") + state_line(2, "Completed"))
    assert "callback failure" not in captured.out + captured.err
    assert await ctx.talu7_start_dfu(2, firmware(200), None, None, None) == ()


@pytest.mark.asyncio
async def test_an_update_failing_mid_way_ends_aborted(sim, firmware, capfd):
    # The third packet is refused on every one of its three attempts.
    ctx = await open_hand(sim, "fail_packet=3", "fail_packet_times=3")
    rec = Recorder()
    capfd.readouterr()
    with pytest.raises(RuntimeError,
                       match="^Talu7 OTA write failed after 3 retries at offset 256$"):
        await ctx.talu7_start_dfu(1, firmware(1000), None, rec.on_state, rec.on_progress)
    assert rec.states == [(1, 1), (1, 2), (1, 3), (1, 5)]
    assert rec.progress == [(1, 0.125), (1, 0.25)]
    out = capfd.readouterr().out
    assert out.endswith(progress_line(1, "25.0") + state_line(1, "Aborted"))
    # The context stays usable and the next update proceeds.
    assert await ctx.talu7_get_hand_type(1) == 1


@pytest.mark.asyncio
async def test_engine_refusals_report_no_state(sim, tmp_path, capfd):
    ctx = await open_hand(sim)
    rec = Recorder()
    missing = str(tmp_path / "absent.bin")
    empty = tmp_path / "empty.bin"
    empty.write_bytes(b"")
    with pytest.raises(RuntimeError, match=f"^Firmware file not found: {missing}$"):
        await ctx.talu7_start_dfu(1, missing, None, rec.on_state, None)
    with pytest.raises(RuntimeError, match="^Firmware file is empty$"):
        await ctx.talu7_start_dfu(1, str(empty), None, rec.on_state, None)
    assert rec.states == []
    assert "[DFU]" not in capfd.readouterr().out


@pytest.mark.asyncio
async def test_a_fifo_or_a_directory_is_refused_at_once_and_the_context_serves_on(sim, tmp_path):
    ctx = await open_hand(sim)
    fifo = tmp_path / "fw.fifo"
    os.mkfifo(fifo)
    try:
        for path in (str(fifo), str(tmp_path)):
            with pytest.raises(RuntimeError, match="^Firmware file is not a regular file: "
                                                   + re.escape(path) + "$"):
                await asyncio.wait_for(ctx.talu7_start_dfu(1, path, None, None, None), 5)
    finally:
        # A reader stuck in its open lets go once a writer came and went.
        try:
            os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
        except OSError:
            pass
    assert await asyncio.wait_for(ctx.talu7_get_hand_type(1), 5) == 1
    assert sim.writes_to(500) == []


@pytest.mark.asyncio
async def test_a_file_above_64_mib_is_refused_before_any_traffic(sim, tmp_path):
    ctx = await open_hand(sim)
    big = tmp_path / "big.bin"
    with open(big, "wb") as f:
        f.truncate((64 << 20) + 1)  # sparse: no disk space taken
    rec = Recorder()
    sim.requests()
    with pytest.raises(RuntimeError, match=r"^Firmware file is too large: 67108865 bytes "
                                           r"\(at most 67108864 bytes\)$"):
        await asyncio.wait_for(ctx.talu7_start_dfu(1, str(big), None, rec.on_state, None), 10)
    assert rec.states == []
    assert sim.requests() == []


@pytest.mark.asyncio
@pytest.mark.parametrize("target, name", [
    (lambda: 2, "MotorFw"), (lambda: sdk.OtaTarget.MotorFw, "MotorFw"),
    (lambda: sdk.OtaTarget.Image, "Image"), (lambda: True, "Image")])
async def test_update_with_target_passes_the_number(sim, firmware, caplog, target, name):
    caplog.set_level(logging.INFO, logger="dn_talu7_sdk.orvik")
    ctx = await open_hand(sim)
    assert await ctx.talu7_start_dfu_with_target(1, firmware(300), target(), None, None,
                                                 None) == ()
    assert f"[1] OTA Target confirmed: {name}" in [r.getMessage() for r in caplog.records]


@pytest.mark.asyncio
async def test_abort_after_a_completed_update_reports_through_its_callbacks(
        sim, firmware, capfd):
    ctx = await open_hand(sim)
    rec = Recorder()
    await ctx.talu7_start_dfu(1, firmware(100), None, rec.on_state, None)
    capfd.readouterr()
    assert await ctx.talu7_abort_dfu(1) == ()
    assert rec.states[-1] == (1, 5)
    assert capfd.readouterr().out == state_line(1, "Aborted")
    assert await ctx.talu7_abort_dfu(1) == ()  # already Aborted: nothing more
    assert rec.states.count((1, 5)) == 1
    assert capfd.readouterr().out == ""


@pytest.mark.asyncio
async def test_abort_waits_for_the_running_update_of_that_slave(sim, firmware):
    ctx = await open_hand(sim, slave=2)
    rec = Recorder()
    update = ctx.talu7_start_dfu(2, firmware(2000), None, rec.on_state, None)
    for _ in range(2000):
        if rec.states:
            break
        await asyncio.sleep(0.005)
    assert rec.states, "the update did not start"
    # Another context, no context lock: the abort waits for the slave's update
    # lock, so the update completes first and the abort only follows it.
    await asyncio.gather(update, sdk.DeviceContext().talu7_abort_dfu(2))
    assert [s for _, s in rec.states] == [1, 2, 3, 4, 5]


@pytest.mark.asyncio
async def test_a_cancelled_update_is_left_aborted_and_the_next_one_proceeds(sim, firmware):
    ctx = await open_hand(sim)
    rec = Recorder()
    loop = asyncio.get_running_loop()
    in_transfer = asyncio.Event()

    def on_state(slave, state):
        rec.on_state(slave, state)
        if state == 3:
            loop.call_soon_threadsafe(in_transfer.set)
    update = ctx.talu7_start_dfu(1, firmware(50_000), None, on_state, None)
    await asyncio.wait_for(in_transfer.wait(), 10)
    update.cancel()
    with pytest.raises(asyncio.CancelledError):
        await update
    for _ in range(1000):
        if rec.states[-1] == (1, 5):
            break
        await asyncio.sleep(0.005)
    assert rec.states == [(1, 1), (1, 2), (1, 3), (1, 5)]
    # The hand was told to drop the update it was in the middle of.
    assert sim.writes_to(500) == [[1], [4]]
    assert await ctx.talu7_start_dfu(1, firmware(100), None, None, None) == ()


# --- a cancelled update tells the hand, on every route ------------------------------------------

# How the update reaches the simulated hand: the serial link; the ZQWL adapter;
# the host's CAN callables (relaying each frame's Modbus frame to the hand's
# serial port); the serial link with a host write callable, which carries
# every write but the packets.
ROUTES = ["RS-485", "ZQWL", "CAN callables", "Modbus write callable"]
BIG_FIRMWARE = 4 << 20  # never sent whole within these tests


@contextlib.contextmanager
def hand_behind(route, internal, knobs=""):
    hand = SimulatedHand(slaves=(1, 2), zqwl=route == "ZQWL")
    relay = None
    try:
        hand.command(f"dfu 1 ready_after_polls=1 {knobs}")
        if route == "ZQWL":
            sdk.init_zqwl_canfd(hand.port)
        elif route == "CAN callables":
            relay = CanRelay(hand.port)
            sdk.set_can_tx_callback(relay.transmit)
            sdk.set_can_rx_callback(relay.receive)
        elif route == "Modbus write callable":
            sdk.set_modbus_write_callback(lambda slave, address, values: hand.command(
                f"write {slave} {address} " + " ".join(str(v) for v in values)))
        yield hand
    finally:
        sdk.close_zqwl()
        internal.clear_transport_slots()
        if relay is not None:
            relay.close()
        hand.close()


async def context_for(route, hand):
    if route in ("RS-485", "Modbus write callable"):
        return await sdk.modbus_open(hand.port, sdk.Baudrate.Baud5Mbps)
    return sdk.init_device_handler(sdk.OrvikProtocolType.CanFd, 1)


@pytest.mark.asyncio
@pytest.mark.parametrize("give_up", ["cancel", "wait_for"])
@pytest.mark.parametrize("route", ROUTES)
async def test_a_cancel_after_the_start_command_sends_the_abort_before_aborted_is_reported(
        route, give_up, internal, sim_path, firmware):
    with hand_behind(route, internal) as hand:
        ctx = await context_for(route, hand)
        rec = Recorder()
        writes_at_aborted = []

        def on_state(slave, state):
            rec.on_state(slave, state)
            if state == 5:
                writes_at_aborted.append(hand.writes_to(500))
        path = firmware(BIG_FIRMWARE)
        if give_up == "cancel":
            update = ctx.talu7_start_dfu(1, path, None, on_state, rec.on_progress)
            for _ in range(2000):
                if len(rec.progress) >= 3:
                    break
                await asyncio.sleep(0.005)
            update.cancel()
            with pytest.raises(asyncio.CancelledError):
                await update
        else:
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(
                    ctx.talu7_start_dfu(1, path, None, on_state, rec.on_progress), 1.0)
        assert len(rec.progress) >= 3, "the transfer did not get going"
        for _ in range(2000):
            if writes_at_aborted:
                break
            await asyncio.sleep(0.005)
        assert rec.states == [(1, 1), (1, 2), (1, 3), (1, 5)]
        # The hand, left mid-update otherwise, was told before Aborted was reported.
        assert writes_at_aborted == [[[1], [4]]]
        assert await ctx.talu7_start_dfu(1, firmware(100), None, None, None) == ()


# A hand that acknowledges a packet and loses it (a flash write rolled back:
# its offset a packet lower), then loses the reply to the next packet, which
# it takes: its offset then stands at that packet's start, as for a packet
# not taken, and writing it again would leave one packet missing and one
# twice under a matching count. The update fails with the abort written. A
# hand answering status reads from a copy through a 4.5 s erase after a lost
# reply gets each packet once.
@pytest.mark.asyncio
@pytest.mark.parametrize("hand_kind", ["silent drop", "status copy 4.5 s"])
@pytest.mark.parametrize("route", ["RS-485", "ZQWL", "CAN callables"])
async def test_a_hand_that_lost_a_packet_is_never_reported_whole(
        route, hand_kind, internal, sim_path, firmware):
    if hand_kind == "silent drop":
        knobs = "drop_packet=2 faults_from_drop=1 fault_packet_reply=1"
    else:
        knobs = "fault_packet_reply=3 slow_show_ms=4500"
    with hand_behind(route, internal, knobs) as hand:
        ctx = await context_for(route, hand)
        packet = 128 if route == "RS-485" else 46
        path = firmware(6 * packet)
        if hand_kind == "silent drop":
            with pytest.raises(RuntimeError, match="unconfirmed"):
                await ctx.talu7_start_dfu(1, path, None, None, None)
            assert hand.writes_to(500)[-1] == [4], "the abort was written"
            assert len(hand.writes_to(506)) == 3, "no packet was written again"
        else:
            assert await ctx.talu7_start_dfu(1, path, None, None, None) == ()
            assert len(hand.writes_to(506)) == 6, "each packet once"
            assert [4] not in hand.writes_to(500)


# A script that leaves an update running when it ends, in one of the shapes
# an ordinary script has: it awaits the update, or polls its future, under
# asyncio.run; it runs the loop with run_until_complete; it stops waiting
# and returns. Nobody cancels the update's future in any of them but the
# first (asyncio.run cancels its tasks only, run_until_complete nothing on
# Ctrl-C, asyncio.wait never): the exit itself must stop the update.
SCRIPT_ENDS_MID_UPDATE = """
import asyncio, signal, sys
# Python leaves Ctrl-C ignored when it starts with it ignored (a background job
# of a script): asyncio then takes it over as it does in a terminal.
signal.signal(signal.SIGINT, signal.default_int_handler)
sys.path.insert(0, sys.argv[5])
from dn_talu7_sdk import main_mod as sdk
from simhand import CanRelay

route, shape, port, path = sys.argv[1:5]
packets = []

async def main():
    if route == "RS-485":
        ctx = await sdk.modbus_open(port, sdk.Baudrate.Baud5Mbps)
    else:
        if route == "ZQWL":
            sdk.init_zqwl_canfd(port)
        else:
            relay = CanRelay(port)
            sdk.set_can_tx_callback(relay.transmit)
            sdk.set_can_rx_callback(relay.receive)
        ctx = sdk.init_device_handler(sdk.OrvikProtocolType.CanFd, 1)
    update = ctx.talu7_start_dfu(1, path, None, None, lambda slave, fraction: packets.append(1))
    if shape == "polls":
        while not update.done():
            await asyncio.sleep(0.1)
    elif shape == "returns":
        # Gives up after 1 s, once the transfer is under way.
        for _ in range(30):
            await asyncio.wait([update], timeout=1)
            if len(packets) >= 3:
                break
        print("returning", flush=True)
    else:
        await update

if shape == "run_until_complete":
    asyncio.new_event_loop().run_until_complete(main())
else:
    asyncio.run(main())
"""
SCRIPT_SHAPES = {  # shape: what ends it
    "awaits": "Ctrl-C",
    "polls": "Ctrl-C",
    "run_until_complete": "Ctrl-C",
    "returns": "returning",
}
EXIT_BOUND = 5  # seconds: the exit's bound, as the README states it


@pytest.mark.parametrize("shape", SCRIPT_SHAPES)
@pytest.mark.parametrize("route", ["RS-485", "ZQWL", "CAN callables"])
def test_a_script_that_ends_mid_update_sends_the_abort_before_the_process_ends(
        route, shape, sim_path, firmware):
    # The script neither closes its context nor cancels the update: the exit
    # itself must stop it and let the abort go out, within its bound.
    with SimulatedHand(slaves=(1, 2), zqwl=route == "ZQWL") as hand, \
            tempfile.TemporaryFile() as errors:
        hand.command("dfu 1 ready_after_polls=1")
        tests = str(pathlib.Path(__file__).parent)
        child = subprocess.Popen(
            [sys.executable, "-c", SCRIPT_ENDS_MID_UPDATE, route, shape, hand.port,
             firmware(BIG_FIRMWARE), tests], stdout=subprocess.PIPE, stderr=errors)
        end_mark = b"returning" if SCRIPT_SHAPES[shape] == "returning" else b"progress="
        out = b""
        deadline = time.monotonic() + 60
        while out.count(end_mark) < (1 if shape == "returns" else 3) and \
                time.monotonic() < deadline:
            if select.select([child.stdout], [], [], 0.1)[0]:
                chunk = os.read(child.stdout.fileno(), 65536)
                if not chunk:
                    break
                out += chunk
        transferring = out.count(b"progress=") >= 3
        ending = time.monotonic()
        if shape != "returns":
            child.send_signal(signal.SIGINT)
        try:
            rest, _ = child.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            child.kill()
            child.communicate()
            pytest.fail("the script did not end")
        took = time.monotonic() - ending
        errors.seek(0)
        stderr = errors.read()
        assert transferring, (out + rest, stderr)
        if shape != "returns":
            assert b"KeyboardInterrupt" in stderr, stderr
        # Nothing writes to the hand after the script ended; the simulator
        # may still be logging what came before.
        for _ in range(200):
            if len(hand.writes_to(500)) >= 2:
                break
            time.sleep(0.01)
        assert hand.writes_to(500) == [[1], [4]], (out + rest, stderr)
        assert (out + rest).decode().endswith(state_line(1, "Aborted"))
        # The script's own end (a traceback, the loop's close) on a loaded
        # machine, then the exit within its bound.
        assert took < EXIT_BOUND + 3, took


@pytest.mark.asyncio
async def test_a_callback_setting_a_property_of_its_busy_context_fails_instead_of_hanging(
        sim, firmware):
    ctx = await open_hand(sim)
    seen = []

    def on_state(slave, state):
        if state == 1:
            try:
                ctx.slave_id = 2  # the update itself holds the context lock
            except RuntimeError as error:
                seen.append(str(error))
    assert await ctx.talu7_start_dfu(1, firmware(100), None, on_state, None) == ()
    assert seen == ["cannot set slave_id: the device context is still in use after 500ms"]
    assert ctx.slave_id == 1


# --- documentation ---------------------------------------------------------------------------

OBSERVERS = ("    on_dfu_state: None, or called as on_dfu_state(slave_id, state) at each state\n"
             "        change, state an int numbered as DfuState\n"
             "    on_dfu_progress: None, or called as on_dfu_progress(slave_id, fraction) at each\n"
             "        progress step, fraction the share sent (0.0 to 1.0)\n\n"
             "Every argument is required (wait_secs and the observers may be None). Each state\n"
             "change and progress step is also written to standard output as a \"[DFU]\" line.\n\n")
START_DOC = ("Start Talu7 firmware upgrade over Modbus RTU or CANFD.\n"
             "Note: Modbus OTA is only supported on Talu7 firmware >= 0.0.4.\n\n"
             "Cancelled once the start command went out, or still running at interpreter "
             "exit, it sends the hand the abort command, then reports Aborted; the exit waits "
             "up to 5 s for that.\n\n"
             "Args:\n    slave_id: Device slave ID\n"
             "    file_path: Firmware file path (read whole before the update starts; "
             "at most 64 MiB)\n"
             "    wait_secs: Reserved wait seconds parameter for compatibility\n" + OBSERVERS +
             "Returns:\n    None when the transfer completes successfully")
WITH_TARGET_DOC = (
    "Start Talu7 firmware or resource upgrade with target type (V1.1+).\n\n"
    "Cancelled once the start command went out, or still running at interpreter exit, "
    "it sends the hand the abort command, then reports Aborted; the exit waits up to 5 s "
    "for that.\n\n"
    "Args:\n    slave_id: Device slave ID\n"
    "    file_path: Firmware or resource file path (read whole before the update starts; "
    "at most 64 MiB)\n"
    "    target: OtaTarget enum or integer (0=MainFw, 1=Image, 2=MotorFw)\n"
    "    wait_secs: Reserved wait seconds parameter for compatibility\n" + OBSERVERS +
    "Returns:\n    None when the transfer completes successfully")
UPDATE_DOCS = {
    "talu7_start_dfu": START_DOC,
    "start_dfu": "Compatibility alias for older examples.",
    "talu7_start_mcu_dfu": "Start Talu7 Main Board MCU firmware upgrade (V1.1+).",
    "talu7_start_image_dfu": "Start Talu7 Image resource pack upgrade (V1.1+).",
    "talu7_start_motor_dfu": "Start Talu7 Motor board firmware upgrade (V1.1+).",
    "talu7_start_dfu_with_target": WITH_TARGET_DOC,
    "talu7_abort_dfu": "Abort the current Talu7 DFU transfer.",
}


@pytest.mark.parametrize("name", sorted(UPDATE_DOCS))
def test_method_documentation_and_signature(name):
    method = getattr(sdk.DeviceContext, name)
    assert method.__doc__ == UPDATE_DOCS[name]
    params = {"talu7_abort_dfu": "slave_id",
              "talu7_start_dfu_with_target": "slave_id, file_path, target, wait_secs, "
                                             "on_dfu_state, on_dfu_progress"}.get(
        name, "slave_id, file_path, wait_secs, on_dfu_state, on_dfu_progress")
    assert method.__text_signature__ == f"($self, {params})"


# --- the README's recipe on the simulated hand ---------------------------------------------------

def readme_update_recipe():
    """The README's firmware-update program (the block after "... as the image:")."""
    lines = (pathlib.Path(__file__).resolve().parents[2] / "README.md").read_text(
        encoding="utf-8").splitlines()
    start = next(i for i, line in enumerate(lines) if line.endswith("as the image:")) + 2
    end = next(i for i in range(start, len(lines))
               if lines[i] and not lines[i].startswith("    "))
    return "\n".join(line[4:] for line in lines[start:end])


@pytest.mark.parametrize("fault", [None, "fault no-reply times=1"])
def test_the_readme_update_recipe_updates_the_simulated_hand_and_keeps_the_dfu_lines_out(
        sim, firmware, tmp_path, fault):
    # The control line exactly as the README gives it; a lost reply on the way
    # changes nothing the program prints.
    sim.command("dfu 1")
    if fault:
        sim.command(fault)
    script = tmp_path / "update.py"
    script.write_text(readme_update_recipe(), encoding="utf-8")
    run = subprocess.run([sys.executable, str(script), sim.port, firmware(1000)], cwd=tmp_path,
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    # 1000 bytes travel in 8 packets of 128; nothing of the [DFU] lines shows.
    assert run.stdout.splitlines() == (
        ["state DfuState.Starting", "state DfuState.Started", "state DfuState.Transfer"]
        + [f"sent {i / 8:.0%}" for i in range(1, 9)] + ["state DfuState.Completed"])
    assert "[DFU]" not in run.stdout + run.stderr
