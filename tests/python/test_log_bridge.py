"""Native log records reaching Python's logging (through the test entry emit_log)."""

import logging
import threading

import pytest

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
