"""Native log records reaching Python's logging (through the test entry emit_log)."""

import logging
import subprocess
import sys
import textwrap
import threading

import pytest

from dn_talu7_sdk import main_mod

TARGET = "dn_talu7_sdk::modbus::device_ctx"
LOGGER = "dn_talu7_sdk.modbus.device_ctx"
ERROR, WARN, INFO, DEBUG, TRACE = 1, 2, 3, 4, 5


@pytest.fixture
def records(caplog):
    caplog.set_level(logging.DEBUG, logger="dn_talu7_sdk")
    yield caplog
    logging.getLogger(LOGGER).setLevel(logging.NOTSET)


def ours(caplog):
    return [r for r in caplog.records if r.name.startswith("dn_talu7_sdk.")]


@pytest.mark.parametrize("on_thread", [False, True])
def test_record_reaches_the_dotted_logger_with_its_source(internal, records, on_thread):
    internal.emit_log(INFO, TARGET, "opened 50% of the link", on_thread)
    [record] = ours(records)
    assert record.name == LOGGER
    assert record.levelno == logging.INFO
    assert record.getMessage() == "opened 50% of the link"  # no %-formatting of native text
    assert record.pathname == "src/python/internal_mod.cpp"
    assert record.lineno > 0


@pytest.mark.parametrize("level, python_level", [
    (ERROR, logging.ERROR), (WARN, logging.WARNING), (INFO, logging.INFO), (DEBUG, logging.DEBUG),
])
def test_levels_map_to_pythons(internal, records, level, python_level):
    internal.emit_log(level, "dn_talu7_sdk::callback::callback_rs", "x", True)
    [record] = ours(records)
    assert (record.name, record.levelno) == ("dn_talu7_sdk.callback.callback_rs", python_level)


def test_trace_records_never_reach_python(internal, records):
    logging.getLogger("dn_talu7_sdk").setLevel(1)
    internal.emit_log(TRACE, TARGET, "x", True)
    assert ours(records) == []


def test_logger_level_changes_take_effect_at_once(internal, records):
    logger = logging.getLogger(LOGGER)
    internal.emit_log(INFO, TARGET, "first", True)
    logger.setLevel(logging.WARNING)
    internal.emit_log(INFO, TARGET, "dropped", True)
    internal.emit_log(WARN, TARGET, "kept", True)
    logger.setLevel(logging.DEBUG)
    internal.emit_log(DEBUG, TARGET, "after lowering", True)
    assert [r.getMessage() for r in ours(records)] == ["first", "kept", "after lowering"]


def test_records_from_many_threads_all_arrive(internal, records):
    def emit(n):
        for i in range(25):
            internal.emit_log(INFO, TARGET, f"{n}-{i}", True)

    threads = [threading.Thread(target=emit, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=30)
    assert len(ours(records)) == 200


def test_a_failing_handler_does_not_reach_native_code(internal, records):
    class Broken(logging.Handler):
        def emit(self, record):
            raise RuntimeError("handler broke")

        def handleError(self, record):
            raise  # noqa: PLE0704 - re-raise into the caller of handle()

    logger = logging.getLogger(LOGGER)
    handler = Broken()
    logger.addHandler(handler)
    try:
        internal.emit_log(INFO, TARGET, "still fine", True)
        internal.emit_log(INFO, TARGET, "still fine", False)
    finally:
        logger.removeHandler(handler)


VERSION_LINE = "dn-talu7-sdk version: 1.5.2"


@pytest.fixture
def restore_level():
    yield
    main_mod.init_logging(main_mod.LogLevel.Debug)  # back to the import-time threshold


def version_lines(caplog):
    return [r for r in caplog.records
            if r.name == "dn_talu7_sdk.utils.logging" and r.getMessage() == VERSION_LINE]


@pytest.mark.parametrize("call, threshold, logs_version", [
    (lambda: main_mod.init_logging(), INFO, True),
    (lambda: main_mod.init_logging(None), INFO, True),
    (lambda: main_mod.init_logging(level=main_mod.LogLevel.Info), INFO, True),
    (lambda: main_mod.init_logging(main_mod.LogLevel.Error), ERROR, False),
    (lambda: main_mod.init_logging(main_mod.LogLevel.Warn), WARN, False),
    (lambda: main_mod.init_logging(main_mod.LogLevel.Debug), DEBUG, True),
    (lambda: main_mod.init_logging(main_mod.LogLevel.Trace), TRACE, True),
])
def test_init_logging_sets_the_threshold_and_logs_the_version_from_info_on(
        internal, records, restore_level, call, threshold, logs_version):
    call()
    assert internal.max_log_level() == threshold
    assert len(version_lines(records)) == (1 if logs_version else 0)
    records.clear()
    for level in (ERROR, WARN, INFO, DEBUG, TRACE):
        internal.emit_log(level, TARGET, f"level {level}", True)
    forwarded = [r.getMessage() for r in ours(records)]
    # Trace never reaches Python, whatever the threshold.
    assert forwarded == [f"level {level}" for level in range(1, min(threshold, DEBUG) + 1)]


def test_init_logging_refuses_anything_but_a_log_level(internal, restore_level):
    main_mod.init_logging(main_mod.LogLevel.Warn)
    for bad in (2, "Info", main_mod.OrvikProtocolType.Auto):
        with pytest.raises(TypeError, match=r"^argument 'level': '\w+' object is not an instance of 'LogLevel'$"):
            main_mod.init_logging(bad)
    assert internal.max_log_level() == WARN


def test_import_forwards_debug_records_and_first_init_reports_the_bridge():
    out = run_fresh("""
        import logging
        logging.basicConfig(level=logging.DEBUG, format='%(name)s|%(levelname)s|%(message)s')
        import dn_talu7_sdk as sdk
        sdk.init_logging(sdk.LogLevel.Debug)
        sdk.init_logging(sdk.LogLevel.Debug)
    """, stderr=True)
    lines = out.splitlines()
    refused = [l for l in lines if l.startswith("dn_talu7_sdk.utils.logging|DEBUG|Logger already initialized: ")]
    versions = [l for l in lines if l == "dn_talu7_sdk.utils.logging|INFO|" + VERSION_LINE]
    assert len(refused) == 1  # the console set-up runs once
    assert len(versions) == 2


def run_fresh(code, stderr=False):
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    return result.stderr if stderr else result.stdout


INTERRUPTS = {
    "KeyboardInterrupt from Ctrl-C": ("SIGINT", "KeyboardInterrupt"),
    "SystemExit from a signal handler": ("SIGUSR1", "SystemExit"),
}
LOGGING_CALLS = {
    "a call that keeps the lock": "internal.emit_log(2, 'dn_talu7_sdk::test', 'logged', False)",
    "a call that lets go of the lock": "main_mod.close_socketcan()",
}


@pytest.mark.parametrize("interrupt", INTERRUPTS.values(), ids=INTERRUPTS.keys())
@pytest.mark.parametrize("call", LOGGING_CALLS.values(), ids=LOGGING_CALLS.keys())
def test_an_interrupt_raised_while_a_record_is_logged_reaches_the_caller(interrupt, call):
    # The handler raises the signal itself, so every record is handed to
    # logging while a signal handler raises: none of those may be lost.
    signal_name, raised = interrupt
    out = run_fresh(f"""
        import logging, signal, sys
        from dn_talu7_sdk import main_mod
        from dn_talu7_sdk._tooling import load_internal

        internal = load_internal()
        # Python leaves Ctrl-C ignored when it starts with it ignored (as a
        # background job of a script does): Ctrl-C raises here wherever it runs.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        signal.signal(signal.SIGUSR1, lambda *_: sys.exit("interrupted"))

        class Interrupting(logging.Handler):
            def emit(self, record):
                signal.raise_signal(signal.{signal_name})

        logger = logging.getLogger("dn_talu7_sdk")
        logger.addHandler(Interrupting())
        logger.propagate = False
        caught = 0
        for _ in range(200):
            try:
                {call}
            except {raised}:
                caught += 1
        print(caught)
    """)
    assert out.split() == ["200"]


# Steps that log a Debug record outside any call of the module, and a call
# that fails by a broken invariant after it logged one. In each, the handler
# raises KeyboardInterrupt while that record is logged: it must come out at
# that step (at the interpreter's next check, here the call that follows it
# in the same `try`), never out of a later call, and never be lost.
STEP_PRELUDE = """
    import asyncio, gc, logging, select, sys, warnings
    from dn_talu7_sdk import main_mod
    from dn_talu7_sdk._tooling import load_internal

    internal = load_internal()
    warnings.simplefilter("ignore", ResourceWarning)  # the unclosed loop

    class Interrupting(logging.Handler):
        def emit(self, record):
            if record.getMessage().startswith(MESSAGE):
                raise KeyboardInterrupt

    logger = logging.getLogger("dn_talu7_sdk")
    logger.setLevel(logging.DEBUG)
    logger.addHandler(Interrupting())
    logger.propagate = False

    def loop_with_a_result_queued():
        # The result waits in the loop's queue: the loop no longer runs.
        loop = asyncio.new_event_loop()
        async def start():
            return internal.sleep_value(1, 1)
        future = loop.run_until_complete(start())
        descriptors = [fd for fd in loop._selector.get_map() if fd != loop._ssock.fileno()]
        assert select.select(descriptors, [], [], 30)[0], "no result came"
        return loop, future
"""
STEPS = {
    "a loop closes": ("dropped the result", """
        loop, future = loop_with_a_result_queued()
        STEP_BEGINS
        loop.close()
    """),
    "an unclosed loop is collected": ("dropped the result", """
        loop, future = loop_with_a_result_queued()
        STEP_BEGINS
        del loop, future
        gc.collect()
    """),
    "a running collector is deleted": ("Data collector stop signal sent", """
        collector = main_mod.DataCollector.new_talu7_basic(
            main_mod.DeviceContext(), main_mod.Talu7MotorStatusBuffer(10))
        assert collector.start()
        STEP_BEGINS
        del collector
    """),
    "a call fails by a broken invariant": ("about to panic", """
        STEP_BEGINS
        internal.sync_panic("broken")
    """),
}


@pytest.mark.parametrize("message, step", STEPS.values(), ids=STEPS.keys())
def test_an_interrupt_raised_while_a_step_logs_a_record_comes_out_at_that_step(message, step):
    setup, _, action = textwrap.dedent(step).partition("STEP_BEGINS\n")
    action = textwrap.indent(action, "    ")
    out = run_fresh(STEP_PRELUDE + textwrap.indent(f"""
MESSAGE = {message!r}
{setup}
came_out = "nowhere"
try:
{action}
    len(sys.argv)  # a call: the interpreter runs what is pending after it
except KeyboardInterrupt:
    came_out = "at the step"
except BaseException as other:
    came_out = type(other).__name__
try:
    main_mod.get_sdk_version()
except KeyboardInterrupt:
    came_out = "out of a later call"
print(came_out)
""", "    "))
    assert out.strip() == "at the step"


# Collections that run Python code of their own around the one that logs: a
# `gc.callbacks` entry after the package's (Python code there would swallow
# an interrupt handed over before it ran), a finalizer that clears
# `gc.callbacks` (the package's entry with it), or both. Each round collects an
# unclosed loop, whose record's handler raises KeyboardInterrupt; then a loop
# closes outside any collection. Every interrupt must come out at its step;
# when the end of the collection cannot be seen at all (the finalizer keeps
# the package's entry alive in a list of its own), out of the next call of the
# module, and never lost.
AT_THE_STEP = "at the step|at the step|at the step"
COLLECTIONS = {
    "a Python callback follows the package's": (
        "gc.callbacks.append(busy_callback)", "", AT_THE_STEP),
    "a finalizer clears gc.callbacks": ("", "Clearing()", AT_THE_STEP),
    "a finalizer clears gc.callbacks after a Python callback was added": (
        "gc.callbacks.append(busy_callback)", "Clearing()", AT_THE_STEP),
    "a finalizer clears gc.callbacks and keeps the entries": (
        "", "Clearing(keep=True)", "out of a later call|out of a later call|at the step"),
    # The collector reads the list by index: one that removes itself makes it
    # pass by the entry after it.
    "a callback removes itself at the collection's stop": (
        "", "gc.callbacks.append(one_shot)", AT_THE_STEP),
    "a callback removes itself at the stop, listed first": (
        "", "gc.callbacks.insert(0, one_shot)", AT_THE_STEP),
}


@pytest.mark.parametrize("setup, each_round, expected", COLLECTIONS.values(),
                         ids=COLLECTIONS.keys())
def test_an_interrupt_raised_during_a_collection_comes_out_after_every_callback(
        setup, each_round, expected):
    out = run_fresh(textwrap.dedent(STEP_PRELUDE) + textwrap.dedent(f"""
        MESSAGE = "dropped the result"
        def busy_callback(phase, info):
            sum(i for i in range(1000))  # Python code: it would run what is pending

        def one_shot(phase, info):
            if phase == "stop":
                gc.callbacks.remove(one_shot)

        kept = []

        class Clearing:
            def __init__(self, keep=False):
                self.cycle = self  # collected by the collection, not at once
                self.keep = keep
            def __del__(self):
                if self.keep:
                    kept.append(list(gc.callbacks))
                gc.callbacks.clear()

        {setup}
        def came_out_of(step):
            try:
                step()
                len(sys.argv)  # a call: the interpreter runs what is pending after it
            except KeyboardInterrupt:
                return "at the step"
            except BaseException as other:
                return type(other).__name__
            try:
                main_mod.get_sdk_version()
            except KeyboardInterrupt:
                return "out of a later call"
            return "nowhere"

        def collect_a_loop():
            loop, future = loop_with_a_result_queued()
            {each_round}
            del loop, future
            gc.collect()

        def close_a_loop():
            loop, future = loop_with_a_result_queued()
            loop.close()

        print(came_out_of(collect_a_loop), came_out_of(collect_a_loop), came_out_of(close_a_loop),
              sep="|")
    """))
    assert out.strip() == expected


# Other entries that change gc.callbacks at every collection: the package's
# entry must still see each collection's end (an interrupt raised outside any
# collection comes out at once), neither chase them (each collection calls
# every entry a few times at most, the list grows by at most one entry of
# theirs per collection that hands an interrupt over) nor leave anything
# behind each time the list is cleared; interrupts raised in a collection
# still come out, at the step or, behind an entry that keeps re-appending
# itself, out of the next call of the module.
AT_ONCE = {"at the step"}
AT_THE_LATEST_NEXT_CALL = {"at the step", "out of a later call"}
CHURN = {
    "a callback removes itself at its first stop, then a loop closes outside any collection": ("""
        def one_shot(phase, info):
            if phase == "stop":
                gc.callbacks.remove(one_shot)
        for _ in range(3):
            gc.callbacks.append(one_shot)
            gc.collect()
            assert one_shot not in gc.callbacks
            came_out.append(came_out_of(close_a_loop))
    """, AT_ONCE),
    "a callback re-appends itself whenever it is not last": ("""
        calls = []
        def last_please(phase, info):
            calls.append(phase)
            if gc.callbacks[-1] is not last_please and len(gc.callbacks) < 10_002:
                gc.callbacks.append(last_please)
        gc.callbacks.append(last_please)
        for _ in range(3):
            calls.clear()
            gc.collect()
            assert len(calls) <= 2, len(calls)
        for _ in range(3):
            calls.clear()
            came_out.append(came_out_of(collect_a_loop))
            # Each of its entries: called at the start, and at most twice at the stop.
            assert len(calls) <= 3 * calls.count("start"), calls
        assert len(gc.callbacks) <= 8, len(gc.callbacks)
    """, AT_THE_LATEST_NEXT_CALL),
    "gc.callbacks is cleared again and again": ("""
        for _ in range(100):
            gc.callbacks.clear()
        before = sys.getallocatedblocks()
        for _ in range(5000):
            gc.callbacks.clear()
        grown = sys.getallocatedblocks() - before
        assert grown < 500, grown
        assert len(gc.callbacks) == 1
        for _ in range(3):
            came_out.append(came_out_of(collect_a_loop))
    """, AT_ONCE),
}


@pytest.mark.parametrize("churn, outcomes", CHURN.values(), ids=CHURN.keys())
def test_the_collection_watch_stays_small_whatever_other_entries_do(churn, outcomes):
    out = run_fresh(textwrap.dedent(STEP_PRELUDE) + textwrap.dedent("""
        MESSAGE = "dropped the result"
        came_out = []

        def came_out_of(step):
            try:
                step()
                len(sys.argv)  # a call: the interpreter runs what is pending after it
            except KeyboardInterrupt:
                return "at the step"
            try:
                main_mod.get_sdk_version()
            except KeyboardInterrupt:
                return "out of a later call"
            return "nowhere"

        def collect_a_loop():
            loop, future = loop_with_a_result_queued()
            del loop, future
            gc.collect()

        def close_a_loop():
            loop, future = loop_with_a_result_queued()
            loop.close()
    """) + textwrap.dedent(churn) + "print(*came_out, sep='|')\n")
    came_out = out.strip().split("|")
    assert len(came_out) == 3 and set(came_out) <= outcomes, came_out
