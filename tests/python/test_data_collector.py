"""DataCollector against the register model (Python transport callables, every
read logged in order) and against the simulated hand on a pseudo-terminal.
Rates are checked by counting reads, never by timing them."""

import asyncio
import logging
import math
import os
import pathlib
import re
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from dn_talu7_sdk import main_mod as sdk

COLLECTOR_LOGGER = "dn_talu7_sdk.python.py_collector"
LOOP_LOGGER = "dn_talu7_sdk.orvik.data_collector"
MOTOR_BLOCK, TOUCH_MODE, TOUCH_SUMMARY = 2030, 4023, 4100
STARTED_60_5 = "data collector started: slave_id=1, motor_frequency=60Hz, touch_frequency=5Hz"
MOTOR_FAILURE = ("Talu7 motor collection error: CommError: Failed to perform bulk read for "
                 "motor status")


def wait_until(condition, what, timeout=30.0):
    """Polls `condition` (a generous limit: only a hang should reach it)."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.005)


def counters(internal, collector):
    names = ("motor_ok", "motor_errors", "touch_ok", "touch_errors", "ticks", "late")
    return dict(zip(names, internal.collector_counters(collector)))


@pytest.fixture
def records(caplog):
    caplog.set_level(logging.DEBUG, logger="dn_talu7_sdk")
    return caplog


def messages(caplog, logger, level=None):
    return [r.getMessage() for r in caplog.records
            if r.name == logger and (level is None or r.levelno == level)]


@pytest.fixture
def hand(model):
    """The register model as a force-summary touch hand: one read per touch sample."""
    model.holding[(1, TOUCH_MODE)] = 1
    return model


def trace(model):
    """The collector's reads in order: M motor status, T touch summary."""
    kinds = {("input", MOTOR_BLOCK): "M", ("input", TOUCH_SUMMARY): "T"}
    return "".join(kinds.get((c[0], c[2]), "") for c in list(model.calls))


@pytest.fixture
def make(hand):
    """Builds collectors on a callback-backed context; stops and waits for each at the end."""
    made = []

    def build(full=True, ctx=None, **options):
        ctx = ctx if ctx is not None else sdk.DeviceContext()
        motor = sdk.Talu7MotorStatusBuffer(1000)
        touch = sdk.Talu7TouchDataBuffer(1000)
        if full:
            collector = sdk.DataCollector.new_talu7_full(ctx, motor, touch, **options)
        else:
            collector = sdk.DataCollector.new_talu7_basic(ctx, motor, **options)
        made.append(collector)
        return collector, motor, touch

    yield build
    for collector in made:
        collector.stop()
        collector.wait()


# --- construction --------------------------------------------------------------------------

def test_the_class_cannot_be_instantiated():
    with pytest.raises(TypeError, match=r"^cannot create 'dn_talu7_sdk\.main_mod\.DataCollector' "
                                        r"instances$"):
        sdk.DataCollector()


def test_construction_reads_nothing_and_logs_nothing(make, hand, records):
    full, _, _ = make()
    basic, _, _ = make(full=False, slave_id=3, motor_frequency=100, enable_stats=False)
    assert (full.get_motor_frequency(), full.get_touch_frequency()) == (60, 5)
    assert (basic.get_motor_frequency(), basic.get_touch_frequency()) == (100, 0)
    assert not full.is_running() and not basic.is_running()
    assert hand.calls == []
    assert [r for r in records.records if r.name.startswith("dn_talu7_sdk")] == []


@pytest.mark.parametrize("args, exc, text", [
    ((1, "m", "t"), TypeError, "^argument 'ctx': 'int' object is not an instance of "
                               "'DeviceContext'$"),
    (("ctx", "t", "t"), TypeError, "^argument 'motor_buffer': 'Talu7TouchDataBuffer' object is "
                                   "not an instance of 'Talu7MotorStatusBuffer'$"),
    (("ctx", "m", None), TypeError, "^argument 'touch_buffer': 'None' is not an instance of "
                                    "'Talu7TouchDataBuffer'$"),
    (("ctx", "m", "t", 256), OverflowError, None),
    (("ctx", "m", "t", 1, -1), OverflowError, None),
    (("ctx", "m", "t", 1, 60, "5"), TypeError, "^argument 'touch_frequency': "),
    (("ctx", "m", "t", 1, 60, 5, 1), TypeError, "^argument 'enable_stats': "),
])
def test_argument_errors(args, exc, text):
    values = {"ctx": sdk.DeviceContext(), "m": sdk.Talu7MotorStatusBuffer(1),
              "t": sdk.Talu7TouchDataBuffer(1)}
    args = [values.get(a, a) if isinstance(a, str) and a in values else a for a in args]
    with pytest.raises(exc, match=text):
        sdk.DataCollector.new_talu7_full(*args)


def test_keywords_bind_and_frequency_updates_log_only_changes(records):
    c = sdk.DataCollector.new_talu7_basic(ctx=sdk.DeviceContext(),
                                          motor_buffer=sdk.Talu7MotorStatusBuffer(1),
                                          motor_frequency=60)
    c.update_motor_frequency(60)
    c.update_motor_frequency(freq=120)
    c.update_touch_frequency(0)
    c.update_touch_frequency(100)
    c.update_motor_frequency(0)
    assert (c.get_motor_frequency(), c.get_touch_frequency()) == (0, 100)
    assert messages(records, COLLECTOR_LOGGER, logging.INFO) == [
        "Motor frequency updated: 60Hz -> 120Hz",
        "Touch frequency updated: 0Hz -> 100Hz",
        "Motor frequency updated: 120Hz -> 0Hz",
    ]
    with pytest.raises(OverflowError):
        c.update_motor_frequency(2**32)


# --- what is sampled ----------------------------------------------------------------------

@pytest.mark.asyncio
async def test_samples_equal_what_the_device_operations_read(make, hand):
    hand.set_input(1, MOTOR_BLOCK, [100 * j for j in range(21)])          # speeds
    hand.set_input(1, MOTOR_BLOCK + 30, [(-250 * j) & 0xFFFF for j in range(21)])  # positions
    hand.set_input(1, MOTOR_BLOCK + 90, [j for j in range(21)])           # error codes
    hand.set_input(1, TOUCH_SUMMARY, list(range(1000, 1042)))
    collector, motor, touch = make()
    assert collector.start()
    wait_until(lambda: motor.len() >= 1 and touch.len() >= 1, "a sample of each kind")
    collector.stop()
    collector.wait()
    sample = motor.peek_latest()
    read = await sdk.DeviceContext().talu7_get_motor_status_data(1)
    for field in ("statuses", "velocities", "positions", "currents", "errors"):
        assert getattr(sample, field) == getattr(read, field), field
    assert sample.positions[2] == -5.0 and sample.velocities[3] == 3.0
    touched = touch.peek_latest()
    expected = await sdk.DeviceContext().talu7_get_all_touch_data(1)
    assert touched.summary == expected.summary == list(range(1000, 1042))
    assert touched.modules == expected.modules


# --- pacing, by counting reads --------------------------------------------------------------

@pytest.mark.parametrize("motor_hz, touch_hz, every", [(60, 5, 12), (60, 7, 8), (10, 100, 1)])
def test_touch_is_sampled_on_every_nth_tick(make, hand, motor_hz, touch_hz, every):
    collector, _, _ = make(motor_frequency=motor_hz, touch_frequency=touch_hz)
    assert collector.start()
    wait_until(lambda: trace(hand).count("M") >= 2 * every + 1, "two touch periods")
    collector.stop()
    collector.wait()
    reads = trace(hand)
    # Tick 0 samples both; then every `every`-th tick's motor read is followed by a touch read.
    ticks = reads.split("M")[1:]
    assert all(t == ("T" if i % every == 0 else "") for i, t in enumerate(ticks[:-1])), reads
    assert ticks[-1] in ("", "T")


def test_both_frequencies_zero_tick_without_reading(internal, make, hand):
    collector, motor, touch = make(motor_frequency=0, touch_frequency=0)
    assert collector.start()
    wait_until(lambda: counters(internal, collector)["ticks"] >= 1, "the first tick")
    collector.stop()
    collector.wait()  # the tick's one-second sleep ends first
    assert trace(hand) == "" and motor.sequence() == 0 and touch.sequence() == 0


def test_switching_motor_sampling_off_leaves_touch_on_every_tick(make, hand, records):
    collector, _, _ = make(motor_frequency=60, touch_frequency=30)
    assert collector.start()
    wait_until(lambda: trace(hand).count("M") >= 3, "some motor samples")
    collector.update_motor_frequency(0)
    motor_reads = trace(hand).count("M")
    wait_until(lambda: trace(hand).endswith("TTT"), "touch samples alone")
    # At most the tick in flight still read motor status.
    assert trace(hand).count("M") <= motor_reads + 1
    assert "Motor frequency updated: 60Hz -> 0Hz" in messages(records, COLLECTOR_LOGGER)


def test_a_basic_collector_keeps_to_motor_reads_whatever_its_touch_frequency(make, hand):
    collector, motor, touch = make(full=False)
    assert collector.get_touch_frequency() == 0
    collector.update_touch_frequency(100)
    assert collector.start()
    wait_until(lambda: motor.len() >= 5, "motor samples")
    assert "T" not in trace(hand) and touch.sequence() == 0


def test_pacing_on_the_serial_link_by_the_hands_read_counters(sim):
    sim.command(f"holding 1 {TOUCH_MODE} 1")
    ctx = asyncio.run(open_serial(sim.port))
    motor, touch = sdk.Talu7MotorStatusBuffer(1000), sdk.Talu7TouchDataBuffer(1000)
    collector = sdk.DataCollector.new_talu7_full(ctx, motor, touch)
    sim.command("clear-reads")
    assert collector.start()
    try:
        wait_until(lambda: len(sim.reads(1, MOTOR_BLOCK)) >= 26, "26 motor reads")
    finally:
        collector.stop()
        collector.wait()
    motor_times = sim.reads(1, MOTOR_BLOCK)
    touch_times = sim.reads(1, TOUCH_SUMMARY)
    # Ticks 0, 12, 24, ... read touch right after their motor read.
    before_each_touch = [sum(1 for m in motor_times if m < t) for t in touch_times]
    assert before_each_touch == [12 * k + 1 for k in range(len(touch_times))]
    assert len(touch_times) in (math.ceil(len(motor_times) / 12) - 1,
                                math.ceil(len(motor_times) / 12))
    assert 0 < motor.len() <= len(motor_times) and 0 < touch.len() <= len(touch_times)


# A thread that sits out its reads' withdrawn deadlines ends some 64 ms (60 Hz) or 95 ms
# (1000 Hz) after stop(); one that does not, within a period and a read. A loaded machine
# only adds to each wait (a read answered late, a thread woken late): the quickest of a few
# runs is measured.
@pytest.mark.parametrize("motor_hz, margin", [(60, 0.030), (1000, 0.060)])
def test_wait_after_stop_ends_within_a_period_and_a_read_on_the_serial_link(sim, motor_hz, margin):
    # The link's last read withdrew its 100 ms deadline; the thread must not sit out that
    # deadline's timer before it ends.
    ctx = asyncio.run(open_serial(sim.port))
    motor = sdk.Talu7MotorStatusBuffer(1000)
    collector = sdk.DataCollector.new_talu7_basic(ctx, motor, motor_frequency=motor_hz)
    period = 1.0 / motor_hz
    waits = []
    for _ in range(5):
        assert collector.start()
        sequence = motor.sequence()
        wait_until(lambda: motor.sequence() >= sequence + 3, "three samples")
        collector.stop()
        began = time.monotonic()
        collector.wait()
        waits.append(time.monotonic() - began)
    assert min(waits) < period + margin, waits


async def open_serial(port):
    return await sdk.modbus_open(port, sdk.Baudrate.Baud5Mbps)


# --- lifecycle --------------------------------------------------------------------------------

def test_lifecycle(internal, make, hand, records):
    collector, motor, _ = make(motor_frequency=1000)
    collector.stop()
    collector.wait()  # never started: returns at once
    assert [r for r in records.records if r.name.startswith("dn_talu7_sdk")] == []

    assert collector.start() is True
    assert collector.is_running()
    assert collector.start() is False  # a thread is in the slot: no record
    wait_until(lambda: counters(internal, collector)["ticks"] >= 50, "50 ticks")
    first_run = counters(internal, collector)["ticks"]
    collector.stop()
    assert not collector.is_running()
    assert collector.start() is False  # stopped but not waited for
    collector.wait()
    collector.update_motor_frequency(1)
    collector.update_touch_frequency(0)  # one tick per second from here on
    assert collector.start() is True  # a new run, counters from 0
    assert counters(internal, collector)["ticks"] < min(first_run, 5)
    collector.stop()
    collector.wait()

    started = "data collector started: slave_id=1, motor_frequency=1000Hz, touch_frequency=5Hz"
    assert messages(records, LOOP_LOGGER, logging.INFO) == [
        started, "Talu7 data collector stopped", started, "Talu7 data collector stopped"]
    assert messages(records, COLLECTOR_LOGGER, logging.DEBUG) == [
        "Data collector stop signal sent", "Data collector stop signal sent"]
    assert messages(records, COLLECTOR_LOGGER, logging.WARNING) == []


def test_sampling_goes_on_after_the_device_context_object_is_gone(make, hand):
    collector, motor, _ = make(ctx=sdk.DeviceContext(), motor_frequency=200)
    assert collector.start()
    # The context object given to make() is already unreferenced here.
    sequence = motor.sequence()
    wait_until(lambda: motor.sequence() >= sequence + 10, "samples after the context is gone")


def test_a_dropped_collector_stops_its_thread_without_joining(hand, records):
    ctx = sdk.DeviceContext()
    motor = sdk.Talu7MotorStatusBuffer(10)
    collector = sdk.DataCollector.new_talu7_basic(ctx, motor, motor_frequency=200)
    assert collector.start()
    wait_until(lambda: motor.sequence() >= 3, "samples")
    del collector
    assert "Data collector stop signal sent" in messages(records, COLLECTOR_LOGGER)
    wait_until(lambda: "Talu7 data collector stopped" in messages(records, LOOP_LOGGER),
               "the thread to end by itself")


# --- a busy context and a failing link ------------------------------------------------------------

def test_while_a_command_holds_the_context_nothing_is_sampled_or_logged(internal, make, hand,
                                                                        records):
    ctx = sdk.DeviceContext()
    collector, motor, touch = make(ctx=ctx, motor_frequency=500, touch_frequency=500)
    loop = asyncio.new_event_loop()
    runner = threading.Thread(target=loop.run_forever)
    runner.start()
    try:
        gate = hand.hold_next_read()

        async def command():
            return await ctx.talu7_get_hand_type(1)

        held = asyncio.run_coroutine_threadsafe(command(), loop)
        assert hand.entered.wait(10)
        assert collector.start()
        wait_until(lambda: counters(internal, collector)["ticks"] >= 20, "20 skipped ticks")
        c = counters(internal, collector)
        assert (c["motor_ok"], c["motor_errors"], c["touch_ok"], c["touch_errors"]) == (0, 0, 0, 0)
        assert trace(hand) == "" and motor.sequence() == touch.sequence() == 0
        assert messages(records, LOOP_LOGGER, logging.WARNING) == []
        gate.set()
        assert held.result(10) == 2
        wait_until(lambda: motor.len() >= 1, "sampling once the command is done")
    finally:
        hand.gate = None
        loop.call_soon_threadsafe(loop.stop)
        runner.join()
        loop.close()


def test_an_always_failing_link_warns_on_the_1st_and_101st_failure_and_runs_on(
        internal, make, hand, records):
    hand.failing = True
    collector, motor, _ = make(full=False, motor_frequency=2_000_000)
    assert collector.start()
    wait_until(lambda: counters(internal, collector)["motor_errors"] >= 150, "150 failures")
    assert collector.is_running()
    collector.stop()
    collector.wait()
    failures = counters(internal, collector)["motor_errors"]
    assert motor.sequence() == 0
    # The 1st, 101st, 201st ... failure.
    assert messages(records, LOOP_LOGGER, logging.WARNING) == [MOTOR_FAILURE] * (
        (failures + 99) // 100)


# --- faults ---------------------------------------------------------------------------------------

def test_a_thread_that_cannot_be_created_leaves_the_collector_stopped(internal, make, records):
    collector, _, _ = make()
    internal.collector_refuse_next_thread(True)
    with pytest.raises(BaseException) as info:
        collector.start()
    assert type(info.value).__name__ == "PanicException"
    assert str(info.value) == "failed to spawn thread: Resource temporarily unavailable"
    assert not collector.is_running()
    assert collector.start() is True
    assert messages(records, COLLECTOR_LOGGER, logging.WARNING) == []


def test_a_runtime_that_cannot_be_built_refuses_the_start(internal, make):
    collector, _, _ = make()
    internal.collector_refuse_runtime(True)
    try:
        with pytest.raises(RuntimeError, match="^failed to build the collector runtime: "
                                               "Resource temporarily unavailable$"):
            collector.start()
    finally:
        internal.collector_refuse_runtime(False)
    assert not collector.is_running()
    assert collector.start() is True


def test_wait_called_on_the_collectors_own_thread_returns_and_keeps_the_handle(make, hand):
    collector, motor, _ = make(full=False, motor_frequency=200)
    callers = []

    def read_input(slave, address, count):
        if not callers:
            callers.append(threading.get_ident())
            collector.wait()  # inside the collector's read: it cannot wait for itself
        return hand.read_input(slave, address, count)

    sdk.set_modbus_read_input_callback(read_input)
    assert collector.start()
    wait_until(lambda: motor.len() >= 3, "samples after the inner wait")
    assert callers and callers[0] != threading.get_ident()
    assert collector.start() is False  # the handle is still in the slot
    collector.stop()
    collector.wait()
    assert collector.start() is True


def test_a_fault_in_the_loop_is_reported_by_wait_and_keeps_the_flag(internal, make, records):
    collector, _, _ = make()
    internal.collector_fault_next_tick(collector)
    assert collector.start()
    collector.wait()  # the thread ended by the fault
    assert messages(records, COLLECTOR_LOGGER, logging.ERROR) == [
        "Data collector thread join failed: the collector thread ended by a fault"]
    assert collector.is_running()
    assert collector.start() is False
    assert messages(records, COLLECTOR_LOGGER, logging.WARNING) == [
        "Data collector is already running"]
    collector.stop()
    assert collector.start() is True


def run_fresh(code, env=None, timeout=60):
    """Runs code in a new interpreter; a hang fails the test instead of the suite."""
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                            text=True, timeout=timeout, env={**os.environ, **(env or {})})
    assert result.returncode == 0, result.stderr
    return result.stdout


# A collector on Python transport callables; `gate` holds the next read inside the callable.
FRESH_PRELUDE = """
    import logging, threading, time
    from dn_talu7_sdk import main_mod as sdk
    logging.basicConfig(level=logging.DEBUG)
    gate, inside = None, threading.Event()
    def read(slave, address, count):
        global gate
        held, gate = gate, None
        if held is not None:
            inside.set()
            held.wait()
        return [0] * count
    sdk.set_modbus_read_input_callback(read)
    sdk.set_modbus_read_holding_callback(read)
    motor = sdk.Talu7MotorStatusBuffer(10)
    collector = sdk.DataCollector.new_talu7_basic(sdk.DeviceContext(), motor, motor_frequency=100)
    def until(condition):
        deadline = time.monotonic() + 30
        while not condition():
            assert time.monotonic() < deadline
            time.sleep(0.005)
"""


def test_wait_lets_the_last_record_and_a_callable_in_use_take_the_interpreter_lock():
    out = run_fresh(FRESH_PRELUDE + """
    # The thread's last record goes to logging at Info: wait must let it through.
    assert collector.start()
    until(lambda: motor.len() > 0)
    collector.stop()
    collector.wait()
    # A read is inside the Python callable when wait begins.
    release = gate = threading.Event()
    assert collector.start()
    assert inside.wait(30)
    collector.stop()
    threading.Timer(0.2, release.set).start()
    collector.wait()
    print("waited")
    """)
    assert out.strip() == "waited"


def test_ctrl_c_ends_a_wait_on_a_running_collector_and_a_later_stop_and_wait_join_it():
    # Nothing stops the collector: only Ctrl-C can end the wait, which leaves
    # the collector as it was, its thread still to be joined.
    out = run_fresh(FRESH_PRELUDE + """
    import os, signal, sys
    # Python leaves Ctrl-C ignored when it starts with it ignored (as a
    # background job of a script does): Ctrl-C raises here wherever it runs.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    stopped = []
    class Stopped(logging.Handler):
        def emit(self, record):
            if record.getMessage() == "Talu7 data collector stopped":
                stopped.append(record)
    logging.getLogger("dn_talu7_sdk").addHandler(Stopped())

    def wait_here():
        collector.wait()

    def ctrl_c_once_waiting():
        main = threading.main_thread().ident
        until(lambda: sys._current_frames()[main].f_code.co_name == "wait_here")
        time.sleep(0.1)  # into the wait itself
        os.kill(os.getpid(), signal.SIGINT)

    assert collector.start()
    until(lambda: motor.len() > 0)
    threading.Thread(target=ctrl_c_once_waiting).start()
    try:
        wait_here()
        print("wait returned")
    except KeyboardInterrupt:
        print("interrupted", collector.is_running(), collector.start())
    collector.stop()
    collector.wait()
    print("joined", len(stopped))
    """)
    assert out.split("\n")[:2] == ["interrupted True False", "joined 1"]


def test_collector_threads_zero_falls_back_to_four_workers():
    out = run_fresh(FRESH_PRELUDE + """
    import os
    assert collector.start()
    until(lambda: motor.len() >= 3)
    collector.stop()
    collector.wait()
    names = [open(f"/proc/self/task/{t}/comm").read().strip()
             for t in os.listdir("/proc/self/task")]
    print(names.count("collector-worke"))
    """, env={"COLLECTOR_THREADS": "0"})
    assert out.strip() == "4"


def test_an_interpreter_exits_cleanly_with_a_collector_running():
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(FRESH_PRELUDE + """
    assert collector.start()
    until(lambda: motor.len() >= 3)
    print("exiting")
    """)], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "exiting"
    assert "Fatal" not in result.stderr and "terminate" not in result.stderr


def readme_collector_recipe():
    """The README's asyncio recipe for a collector (the block after "closes the context:")."""
    lines = (pathlib.Path(__file__).resolve().parents[2] / "README.md").read_text(
        encoding="utf-8").splitlines()
    start = next(i for i, line in enumerate(lines) if line.endswith("closes the context:")) + 2
    end = next(i for i in range(start, len(lines))
               if lines[i] and not lines[i].startswith("    "))
    return "\n".join(line[4:] for line in lines[start:end])


def test_one_ctrl_c_stops_the_readme_asyncio_recipe_cleanly(sim):
    # A real SIGINT while the program awaits its work: asyncio cancels the main
    # task, and the recipe's finally must stop and join the collector, close the
    # context and end the program without a traceback.
    program = textwrap.dedent("""
        import asyncio, signal, sys
        import dn_talu7_sdk as sdk
        # Python leaves Ctrl-C ignored when it starts with it ignored (a background
        # job of a script): asyncio then takes it over as it does in a terminal.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        port = sys.argv[1]
        """) + readme_collector_recipe() + "\nprint('ended')\n"
    child = subprocess.Popen([sys.executable, "-c", program, sim.port], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        # The collector samples: the program is in its work.
        wait_until(lambda: len(sim.reads(1, MOTOR_BLOCK)) >= 3, "the collector's reads")
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=20)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode == 0, err
    assert "Traceback" not in err, err
    lines = out.splitlines()
    assert len(lines) == 2 and lines[-1] == "ended", out
    assert re.fullmatch(r"collector stopped, \d+ samples kept", lines[0]), out
    # Nothing reads the hand any more: the collector was joined, the port closed.
    served = len(sim.reads(1, MOTOR_BLOCK))
    time.sleep(0.3)
    assert len(sim.reads(1, MOTOR_BLOCK)) == served
