"""CAN FD adapter functions: the ZQWL adapter end to end over its simulated
adapter, the CAN FD probe, the adapters' close on a CAN FD link, SocketCAN."""

import asyncio
import logging
import os
import threading
import time

import pytest

from dn_talu7_sdk import main_mod as sdk
from simhand import SimulatedHand

ZQWL_LOGGER = "dn_talu7_sdk.python.py_zqwl"
SOCKETCAN_LOGGER = "dn_talu7_sdk.python.py_socketcan"
UNAVAILABLE = "SocketCAN is only available on Linux"


@pytest.fixture
def adapter(sim_path, internal):
    """A ZQWL adapter on a pseudo-terminal in front of hands 1 and 0x7F."""
    hand = SimulatedHand(slaves=(1, 0x7F), zqwl=True)
    yield hand
    sdk.close_zqwl()
    internal.clear_transport_slots()
    hand.close()


@pytest.fixture
def can_ctx():
    return sdk.init_device_handler(sdk.OrvikProtocolType.CanFd, 1)


@pytest.mark.asyncio
async def test_a_can_fd_context_reaches_the_hand_through_the_zqwl_adapter(adapter, can_ctx, caplog):
    caplog.set_level(logging.INFO, logger="dn_talu7_sdk")
    assert sdk.init_zqwl_canfd(adapter.port) is None
    assert (ZQWL_LOGGER, logging.INFO,
            f"ZQWL CANFD device initialized: port={adapter.port}, arb_baud=1000000, "
            "data_baud=5000000") in [(r.name, r.levelno, r.getMessage()) for r in caplog.records]
    info = await can_ctx.talu7_get_device_info(1)
    assert info.serial_number == "DNQBR2400001"
    assert info.firmware_version == "FW-1.5.2"


@pytest.mark.asyncio
async def test_two_contexts_on_one_adapter_each_get_their_own_replies(adapter, can_ctx):
    # A reply carries no request id: each exchange needs the adapter to
    # itself. Same-shaped reads of one hand, then reads of two hands, at once.
    adapter.set_text(0x7F, 3050, "DNQBR2400077")
    sdk.init_zqwl_canfd(adapter.port)
    other = sdk.init_device_handler(sdk.OrvikProtocolType.CanFd, 1)
    pairs = [((can_ctx.talu7_get_device_sn, 1), (other.talu7_get_device_fw_version, 1)),
             ((can_ctx.talu7_get_device_sn, 1), (other.talu7_get_device_sn, 0x7F))]
    expected = {("talu7_get_device_sn", 1): "DNQBR2400001",
                ("talu7_get_device_fw_version", 1): "FW-1.5.2",
                ("talu7_get_device_sn", 0x7F): "DNQBR2400077"}
    for first, second in pairs:
        async def rounds(read, slave):
            return [await read(slave) for _ in range(60)]
        # A loaded machine may let a reply come past its deadline: that run is
        # tried again, up to three times. A reply taken by the other read
        # fails the run it shows in, and one lost to it shows in every run.
        for run in range(3):
            if run > 0:
                await asyncio.sleep(0.4)  # whatever came late has come
            late = False
            for (read, slave), got in zip((first, second), await asyncio.gather(
                    rounds(*first), rounds(*second), return_exceptions=True)):
                if run < 2 and isinstance(got, RuntimeError) and \
                        str(got) == "No response from slave":
                    late = True
                    continue
                assert got == [expected[(read.__name__, slave)]] * 60
            if not late:
                break


@pytest.mark.asyncio
async def test_scan_tries_the_given_or_the_default_ids_in_order(adapter, can_ctx):
    sdk.init_zqwl_canfd(adapter.port)
    assert await sdk.scan_canfd_devices(can_ctx) == 0x7F  # 0x7E is silent
    assert await sdk.scan_canfd_devices(can_ctx, [5, 1, 0x7F]) == 1
    assert await sdk.scan_canfd_devices(can_ctx, []) is None
    assert await sdk.scan_canfd_devices(can_ctx, (9,), timeout_ms=50) is None
    # The largest timeout is cut to a day rather than wrapping past.
    assert await sdk.scan_canfd_devices(can_ctx, [0x7F], 2**64 - 1) == 0x7F


@pytest.mark.asyncio
async def test_scan_without_an_adapter_goes_to_the_can_callbacks(can_ctx, internal):
    sent = []
    sdk.set_can_tx_callback(lambda slave, can_id, data: sent.append((slave, can_id)))
    sdk.set_can_rx_callback(lambda slave, can_id, flag: (0, b""))
    try:
        assert await sdk.scan_canfd_devices(can_ctx) is None
        assert [slave for slave, _ in sent] == [0x7E, 0x7F]
        sent.clear()
        assert await sdk.scan_canfd_devices(can_ctx, []) is None
        assert sent == []
    finally:
        internal.clear_transport_slots()


@pytest.mark.asyncio
@pytest.mark.parametrize("args, error, text", [
    ((None, "ab"), TypeError, "candidate_ids"),
    ((None, [256]), OverflowError, "out of range"),
    ((None, None, 2**64), OverflowError, ""),
    ((None, None, "500"), TypeError, "timeout_ms"),
    ((object(),), TypeError, "ctx"),
])
async def test_scan_argument_errors_raise_at_the_call(can_ctx, args, error, text):
    args = (can_ctx if args[0] is None else args[0],) + args[1:]
    with pytest.raises(error, match=text):
        sdk.scan_canfd_devices(*args)


def test_unsupported_rates_fail_before_any_port_is_opened():
    with pytest.raises(RuntimeError) as raised:
        sdk.init_zqwl_canfd("/dev/no-such-port", 1000000, 3000000)
    assert str(raised.value) == ("Failed to initialize ZQWL CANFD device: "
                                 "IO error: Unsupported data baudrate: 3000000")
    with pytest.raises(RuntimeError, match="Unsupported arbitration baudrate: 2000000"):
        sdk.init_zqwl_canfd("/dev/no-such-port", arb_baudrate=2000000)


def test_a_port_that_does_not_open_is_reported():
    with pytest.raises(RuntimeError, match="^Failed to initialize ZQWL CANFD device: IO error: "):
        sdk.init_zqwl_canfd("/dev/no-such-port")


@pytest.mark.parametrize("kwargs, error, text", [
    ({"port_name": 5}, TypeError, "port_name"),
    ({"port_name": "x", "arb_baudrate": 2**32}, OverflowError, "out of range"),
    ({"port_name": "x", "data_baudrate": -1}, OverflowError, "out of range"),
    ({"port_name": "x", "data_baudrate": 1.5}, TypeError, "data_baudrate"),
])
def test_init_argument_errors(kwargs, error, text):
    with pytest.raises(error, match=text):
        sdk.init_zqwl_canfd(**kwargs)


def test_no_zqwl_adapter_is_listed_on_this_machine():
    assert sdk.list_zqwl_devices() == []


def test_close_zqwl_may_run_when_nothing_is_open(caplog):
    caplog.set_level(logging.DEBUG, logger="dn_talu7_sdk")
    assert sdk.close_zqwl() is None
    assert [(r.name, r.getMessage()) for r in caplog.records] == [(ZQWL_LOGGER, "ZQWL device closed")]


@pytest.mark.asyncio
async def test_close_device_handler_closes_both_adapters_and_empties_the_slots(
        adapter, can_ctx, caplog, internal):
    sdk.init_zqwl_canfd(adapter.port)
    assert await sdk.scan_canfd_devices(can_ctx, [1]) == 1
    caplog.set_level(logging.DEBUG, logger="dn_talu7_sdk")
    # The USB adapter was never opened; each adapter's close empties the slots
    # of the handlers it installed.
    await sdk.close_device_handler(can_ctx)
    lines = [r.getMessage() for r in caplog.records]
    for line in ("Dornalo USB2CANFD closed", "Dornalo CANFD device closed", "ZQWL device closed",
                 "ZQWL CANFD device closed", "Dornalo and ZQWL CANFD devices closed"):
        assert line in lines
    # With the native handlers gone, the link falls back to the Python callables.
    sent = []
    sdk.set_can_tx_callback(lambda slave, can_id, data: sent.append(slave))
    sdk.set_can_rx_callback(lambda slave, can_id, flag: (0, b""))
    try:
        assert await sdk.scan_canfd_devices(can_ctx, [1], 50) is None
        assert sent == [1]
    finally:
        internal.clear_transport_slots()


def test_other_threads_run_while_the_adapter_starts(adapter):
    ticks = 0
    stop = threading.Event()

    def count():
        nonlocal ticks
        while not stop.is_set():
            ticks += 1
            time.sleep(0.001)

    counter = threading.Thread(target=count)
    counter.start()
    try:
        time.sleep(0.02)
        before = ticks
        started = time.monotonic()
        sdk.init_zqwl_canfd(adapter.port)
        took = time.monotonic() - started
        during = ticks - before
    finally:
        stop.set()
        counter.join()
    assert took >= 0.2
    # Holding the interpreter lock for the whole start would allow at most a tick or two.
    assert during >= 10


def test_socketcan_functions_answer_without_touching_the_system(caplog):
    caplog.set_level(logging.WARNING, logger="dn_talu7_sdk")
    assert sdk.is_socketcan_available("can0") is False
    for args in ((), (None,), ("can0",)):
        with pytest.raises(RuntimeError, match=f"^{UNAVAILABLE}$"):
            sdk.init_socketcan_canfd(*args)
    with pytest.raises(TypeError, match="iface"):
        sdk.init_socketcan_canfd(5)
    with pytest.raises(TypeError, match="iface"):
        sdk.is_socketcan_available(None)
    assert sdk.close_socketcan() is None
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [
        (SOCKETCAN_LOGGER, logging.WARNING, UNAVAILABLE)]


@pytest.mark.parametrize("name, signature, summary", [
    ("init_zqwl_canfd", "(port_name, arb_baudrate=1000000, data_baudrate=5000000)",
     "Initialize ZQWL CANFD device"),
    ("list_zqwl_devices", "()", "List all ZQWL USB CANFD-capable devices"),
    ("close_zqwl", "()", "Close ZQWL CANFD device"),
    ("scan_canfd_devices", "(ctx, candidate_ids=None, timeout_ms=500)", "Scan CANFD bus for devices"),
    ("init_socketcan_canfd", "(iface=None)", "Initialize SocketCAN CANFD device (Linux only)"),
    ("is_socketcan_available", "(iface)", "Check if SocketCAN interface is available (Linux only)"),
    ("close_socketcan", "()", "Close SocketCAN device (Linux only)"),
])
def test_adapter_function_signatures_and_summaries(name, signature, summary):
    function = getattr(sdk, name)
    assert function.__text_signature__ == signature
    assert function.__doc__.splitlines()[0] == summary


@pytest.mark.asyncio
async def test_host_callables_hung_past_every_blocking_thread_never_hold_up_an_adapters_read(
        adapter, can_ctx):
    # Read callables that never return (their callers give up after 0.2 s)
    # hold more threads than there were for blocking work: a read through the
    # adapter, on a context that uses no Python at all, is answered at once.
    sdk.init_zqwl_canfd(adapter.port)
    threads = max(4, os.cpu_count())  # as many as there were to begin with
    hung = threads + 2
    inside = []
    release = threading.Event()

    def read_input(slave_id, address, count):
        inside.append(slave_id)
        release.wait(60)
        return [0] * count

    sdk.set_modbus_read_input_callback(read_input)
    try:
        given_up = await asyncio.gather(
            *(asyncio.wait_for(sdk.DeviceContext().talu7_get_device_fw_version(1), 0.2)
              for _ in range(hung)), return_exceptions=True)
        assert all(isinstance(r, asyncio.TimeoutError) for r in given_up), given_up
        for _ in range(1000):
            if len(inside) >= threads:
                break
            await asyncio.sleep(0.01)
        info = await asyncio.wait_for(can_ctx.talu7_get_device_info(1), 5)
        assert info.serial_number == "DNQBR2400001"
        for _ in range(500):
            if len(inside) == hung:
                break
            await asyncio.sleep(0.01)
        assert len(inside) == hung  # each took a thread of its own
    finally:
        release.set()
