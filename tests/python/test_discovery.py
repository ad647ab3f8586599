"""Discovery from Python: the one-shot scan, the streaming detector, the quick
Modbus detection and init_from_detected, against simulated hands on
pseudo-terminals listed under USB serial aliases (the listing drops /dev/pts
names). Scans are kept to few rates and ids: every silent probe costs 150 ms."""

import asyncio
import gc
import json
import logging
import os
import select
import signal
import subprocess
import sys
import textwrap

import pytest

from dn_talu7_sdk import main_mod as sdk
from simhand import SimulatedHand

B = sdk.Baudrate
P = sdk.OrvikProtocolType


@pytest.fixture
def buses(internal, tmp_path):
    """bus(slaves, rate_bps) starts a simulated bus whose hands answer only at
    that rate and lists it as ".../usbserial-simN"; returns (hand, alias)."""
    started, names = [], []

    def bus(slaves=(0x7E,), rate=5_000_000):
        hand = SimulatedHand(slaves=slaves)
        started.append(hand)
        hand.command(f"line-rate {rate}")
        hand.command("broadcast zero")  # hands answer the broadcast probe
        alias = str(tmp_path / f"usbserial-sim{len(started)}")
        os.symlink(hand.port, alias)
        names.append(alias)
        internal.feed_serial_ports(names, ["unknown"] * len(names), [0] * len(names),
                                   [0] * len(names))
        return hand, alias

    internal.watch_serial_opens()
    yield bus
    internal.clear_serial_open_gate()
    internal.restore_serial_ports()
    for hand in started:
        hand.close()


@pytest.fixture
def skip_identity():
    sdk.talu7_set_skip_device_info_query(True)
    yield
    sdk.talu7_set_skip_device_info_query(False)


def run(call):
    """Runs a coroutine, or awaits what `call()` returns inside a running loop."""
    if asyncio.iscoroutine(call):
        return asyncio.run(call)

    async def main():
        return await call()
    return asyncio.run(main())


def descriptors_on(path):
    """How many of this process's descriptors refer to `path`."""
    real = os.path.realpath(path)
    count = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            count += os.readlink(f"/proc/self/fd/{fd}") == real
        except OSError:
            pass  # closed meanwhile
    return count


async def until_closed(path):
    """Waits until the scan has closed `path` again (10 s at most)."""
    for _ in range(1000):
        if descriptors_on(path) == 0:
            return
        await asyncio.sleep(0.01)
    raise AssertionError(f"{path} is still open")


# --- the one-shot scan ------------------------------------------------------------------------

def test_the_default_scan_touches_no_real_port(internal):
    internal.restore_serial_ports()
    if json.loads(sdk.list_available_ports()):
        pytest.skip("this machine lists serial ports; the default scan would probe them")
    assert run(lambda: sdk.talu7_auto_detect()) == []


def test_a_serial_hand_is_found_with_its_identity(buses):
    hand, alias = buses((0x7E,), rate=2_000_000)
    found = run(lambda: sdk.talu7_auto_detect(slave_id=0x7E))
    assert len(found) == 1
    d = found[0]
    assert (d.protocol_type, d.port_name, d.slave_id, d.baudrate, d.data_baudrate) == \
        (P.Modbus, alias, 0x7E, B.Baud2Mbps, 0)
    assert (d.serial_number, d.firmware_version, d.hardware_version) == \
        ("DNQBR2400001", "FW-1.5.2", "HW-2.1")
    assert (d.hardware_type, d.sku_type, d.touch_vendor) == \
        (sdk.OrvikHardwareType.Talu7Qoral, sdk.SkuType.MediumRight, sdk.TouchVendor.Unknown)


def test_the_default_scan_finds_a_hand_that_ignores_the_broadcast_probe(buses):
    hand, alias = buses((0x7E,))
    hand.command("broadcast silent")
    found = run(lambda: sdk.talu7_auto_detect())
    assert [(d.port_name, d.slave_id, d.baudrate) for d in found] == \
        [(alias, 0x7E, B.Baud5Mbps)]


def test_scan_all_finds_every_hand_in_port_order_and_the_default_stops_at_the_first(buses):
    _, first = buses((0x7F,))
    _, second = buses((0x7E,))
    everything = run(lambda: sdk.talu7_auto_detect(scan_all=True, protocol=P.Modbus,
                                           modbus_baudrate=B.Baud5Mbps, broadcast=False))
    assert [(d.port_name, d.slave_id) for d in everything] == [(first, 0x7F), (second, 0x7E)]
    one = run(lambda: sdk.talu7_auto_detect(protocol=P.Modbus, modbus_baudrate=B.Baud5Mbps,
                                    broadcast=False))
    assert [(d.port_name, d.slave_id) for d in one] == [(first, 0x7F)]


def test_ethercat_scans_nothing(buses, internal):
    _, alias = buses()
    assert run(lambda: sdk.talu7_auto_detect(protocol=P.EtherCAT)) == []
    assert internal.serial_open_attempts(alias) == 0


def test_skipped_identity_gives_minimal_records(buses, skip_identity):
    buses((0x7E,))
    (d,) = run(lambda: sdk.talu7_auto_detect(slave_id=0x7E))
    assert (d.serial_number, d.firmware_version, d.hardware_version) == (None, None, None)
    assert (d.hardware_type, d.sku_type, d.touch_vendor) == \
        (sdk.OrvikHardwareType.Talu7Qoral, sdk.SkuType.MediumRight, sdk.TouchVendor.Unknown)


@pytest.mark.parametrize("kwargs, error, text", [
    ({"slave_id": 256}, OverflowError, "out of range integral type conversion attempted"),
    ({"slave_id": "1"}, TypeError, "slave_id"),
    ({"modbus_baudrate": 1}, TypeError, "modbus_baudrate"),
    ({"canfd_data_baudrate": B.Baud1Mbps}, TypeError, "canfd_data_baudrate"),
    ({"scan_all": 1}, TypeError, "scan_all"),
    ({"broadcast": None}, TypeError, "broadcast"),
    ({"protocol": 1}, TypeError, "protocol"),
])
def test_bad_arguments_raise_at_the_call(kwargs, error, text):
    async def call():
        with pytest.raises(error, match=text):
            sdk.talu7_auto_detect(**kwargs)
        renamed = {k.replace("scan_all", "stop_on_first"): v for k, v in kwargs.items()}
        with pytest.raises(error, match=text.replace("scan_all", "stop_on_first")):
            sdk.Talu7AutoDetector(**renamed)
    run(call())


def test_the_skip_switch_takes_only_a_bool():
    with pytest.raises(TypeError, match="skip"):
        sdk.talu7_set_skip_device_info_query(1)
    assert sdk.talu7_set_skip_device_info_query(False) is None


@pytest.mark.parametrize("bps, code", [
    (1_000_000, B.Baud1Mbps), (2_000_000, B.Baud2Mbps), (3_000_000, B.Baud3Mbps),
    (5_000_000, B.Baud5Mbps), (4_000_000, B.Baud5Mbps), (0, B.Baud5Mbps),
])
def test_record_rates_become_baudrate_codes(internal, bps, code):
    d = internal.scan_record_to_py(P.CanFd, bps, 4_000_000)
    assert d.baudrate is code
    assert d.data_baudrate == 4_000_000
    assert d.protocol_type is P.CanFd


# --- the streaming detector -------------------------------------------------------------------

async def drain(detector):
    return [d async for d in detector]


def test_the_detector_delivers_in_order_then_ends_for_good(buses):
    buses((0x7E, 0x7F))

    async def main():
        detector = sdk.Talu7AutoDetector(protocol=P.Modbus, modbus_baudrate=B.Baud5Mbps,
                                         broadcast=False)
        assert detector.__aiter__() is detector
        found = await drain(detector)
        for _ in range(2):
            with pytest.raises(StopAsyncIteration, match="^Talu7 auto-detect completed$"):
                await detector.__anext__()
        return found

    assert [d.slave_id for d in run(main())] == [0x7E, 0x7F]


def test_stop_before_the_first_anext_scans_nothing(buses, internal):
    _, alias = buses()

    async def main():
        detector = sdk.Talu7AutoDetector()
        assert await detector.stop() == ()
        with pytest.raises(StopAsyncIteration, match="Talu7 auto-detect completed"):
            await detector.__anext__()

    run(main())
    assert internal.serial_open_attempts(alias) == 0


def test_stop_during_a_scan_delivers_what_was_found_then_ends(buses, internal):
    buses((0x7E,))
    _, silent = buses((0x7E,), rate=9600)  # costs 4 rates x 3 ids x 150 ms unless stopped

    async def main():
        detector = sdk.Talu7AutoDetector(protocol=P.Modbus)
        first = await detector.__anext__()
        while internal.serial_open_attempts(silent) == 0:
            await asyncio.sleep(0.01)
        await detector.stop()
        rest = await drain(detector)
        return first, rest

    first, rest = run(main())
    assert first.slave_id == 0x7E
    assert rest == []
    assert internal.serial_open_attempts(silent) < 4


def test_dropping_the_detector_ends_the_scan_at_its_next_found_device(buses, internal):
    buses((0x7E,))
    second, second_alias = buses((0x7E,))
    _, third = buses((0x7E,))

    async def main():
        detector = sdk.Talu7AutoDetector(protocol=P.Modbus, slave_id=0x7E)
        await detector.__anext__()
        del detector
        gc.collect()
        # The scan goes on to the second port, finds its hand, closes the port
        # and stops there; a scan that went on would open the third port next.
        while not second.requests(clear=False):
            await asyncio.sleep(0.01)
        await until_closed(second_alias)
        await asyncio.sleep(0.2)

    run(main())
    assert internal.serial_open_attempts(third) == 0


def test_a_cancelled_anext_loses_no_record(buses):
    _, alias = buses((0x7E, 0x7F))

    async def main():
        detector = sdk.Talu7AutoDetector(protocol=P.Modbus, modbus_baudrate=B.Baud5Mbps,
                                         broadcast=False)
        first = await detector.__anext__()
        # Closed once both hands are probed: the second record is in the channel.
        await until_closed(alias)
        # Cancelled at once: the body may already have taken the waiting record.
        pending = detector.__anext__()
        pending.cancel()
        with pytest.raises(asyncio.CancelledError):
            await pending
        return [first] + await drain(detector)

    assert [d.slave_id for d in run(main())] == [0x7E, 0x7F]


# --- quick Modbus detection -------------------------------------------------------------------

def test_quick_detection_reports_the_first_hand_after_silent_rates(buses):
    _, alias = buses((0x7E, 0x7F), rate=1_000_000)
    for detect in (sdk.talu7_auto_detect_device, sdk.talu7_auto_detect_modbus):
        assert run(detect) == (P.Modbus, alias, B.Baud1Mbps, 0x7E)


def test_quick_detection_finds_other_ids_only_when_not_quick(buses):
    hand, alias = buses((5,), rate=0)
    with pytest.raises(RuntimeError, match="^Failed to auto-detect Modbus slaves: Failed to "
                                           "detect Talu7 device on port: "):
        run(lambda: sdk.talu7_auto_detect_device(alias, quick=None))
    assert run(lambda: sdk.talu7_auto_detect_device(alias, quick=False)) == (P.Modbus, alias, B.Baud5Mbps, 5)


QUICK_RATES = ("Baud5Mbps", "Baud1Mbps", "Baud2Mbps", "Baud3Mbps")


@pytest.mark.parametrize("named", [True, False], ids=["port named", "listed ports"])
def test_a_quick_detection_says_what_it_tries_as_it_starts_then_fails_as_before(buses, caplog,
                                                                              named):
    # Nothing answers 0x7E or 0x7F on these buses.
    ports = [buses((2,))[1]] + ([] if named else [buses((3,))[1]])
    caplog.set_level(logging.DEBUG, logger="dn_talu7_sdk.modbus.device_ctx")
    with pytest.raises(RuntimeError) as failure:
        run(lambda: sdk.talu7_auto_detect_device(ports[0] if named else None))
    assert str(failure.value) == "Failed to auto-detect Modbus slaves: " + (
        f"Failed to detect Talu7 device on port: {ports[0]}" if named else
        "Failed to detect Modbus Talu7 device on any available port")
    # The search's records (a record of another test's late work may come between).
    records = [r for r in caplog.records if r.name == "dn_talu7_sdk.modbus.device_ctx"
               and r.getMessage().startswith(("Searching ", "Trying "))]
    # One Info record, before anything is tried.
    assert [r.levelno for r in records].count(logging.INFO) == 1
    assert records[0].levelno == logging.INFO
    probes = 8 * len(ports)
    assert records[0].getMessage() == (
        f"Searching for a Talu7 hand on {', '.join(ports)} at 5, 1, 2 and 3 Mbit/s, slave ids "
        f"0x7E and 0x7F: {probes} probes of at most 200 ms, up to {probes * 0.2:.1f} s when "
        "nothing answers")
    # What it named is what was tried.
    tried = [r.getMessage() for r in records if r.getMessage().startswith("Trying ")]
    per_port = sum(([f"Trying Talu7 baudrate: {rate}", "Trying slave_id: 0x7E",
                     "Trying slave_id: 0x7F"] for rate in QUICK_RATES), [])
    assert [t for t in tried if not t.startswith("Trying port: ")] == per_port * len(ports)


def test_a_full_detection_of_a_silent_port_says_how_long_it_can_take_and_ctrl_c_ends_it(
        sim_path):
    hand = SimulatedHand(slaves=(2,))
    hand.command("fault no-reply times=1000")  # the hand at id 2 keeps silent too
    script = textwrap.dedent("""
        import asyncio, logging, signal, sys
        import dn_talu7_sdk as sdk
        # Python leaves Ctrl-C ignored when it starts with it ignored (a background
        # job of a script): asyncio then takes it over as it does in a terminal.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        logging.basicConfig(level=logging.DEBUG, stream=sys.stdout, format="%(message)s")
        async def main():
            await sdk.talu7_auto_detect_device(sys.argv[1], quick=False)
        asyncio.run(main())
    """)
    search = subprocess.Popen([sys.executable, "-c", script, hand.port], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
    lines = []
    try:
        # The first record, then the search under way (the loop waits meanwhile).
        while "Trying slave_id: 0x3\n" not in lines:
            ready, _, _ = select.select([search.stdout], [], [], 30)
            assert ready, f"the search stalled: {lines}"
            lines.append(search.stdout.readline())
        search.send_signal(signal.SIGINT)
        # It would go on for about 100 s; Ctrl-C ends it at once.
        _, err = search.communicate(timeout=20)
    finally:
        if search.poll() is None:
            search.kill()
            search.communicate()
        hand.close()
    # The SDK's first record (asyncio's own "Using selector" may come before it).
    assert [line for line in lines if not line.startswith("Using selector")][0] == (
        f"Searching for a Talu7 hand on {hand.port} at 5, 1, 2 and 3 Mbit/s, slave ids 1 to 247: "
        "988 probes of at most 200 ms, up to 197.6 s when nothing answers\n")
    assert err.rstrip().endswith("KeyboardInterrupt"), err


def test_a_busy_port_gets_one_open_attempt(buses, internal):
    _, busy = buses()
    internal.refuse_serial_open(busy, "Device or resource busy (os error 16)")
    with pytest.raises(RuntimeError, match="^Failed to auto-detect Modbus Talu7 device: Failed to "
                                           "detect Modbus Talu7 device on any available port$"):
        run(lambda: sdk.talu7_auto_detect_modbus())
    assert internal.serial_open_attempts(busy) == 1


def test_no_listed_port_is_reported_by_both_functions(internal):
    internal.feed_serial_ports([], [], [], [])
    try:
        with pytest.raises(RuntimeError) as device_error:
            run(lambda: sdk.talu7_auto_detect_device())
        with pytest.raises(RuntimeError) as modbus_error:
            run(lambda: sdk.talu7_auto_detect_modbus())
    finally:
        internal.restore_serial_ports()
    assert str(device_error.value) == "Failed to auto-detect Modbus slaves: No available port found"
    assert str(modbus_error.value) == \
        "Failed to auto-detect Modbus Talu7 device: No available port found"


def test_a_given_port_is_probed_though_not_listed(buses, internal):
    hand, _ = buses()
    internal.feed_serial_ports([], [], [], [])
    assert run(lambda: sdk.talu7_auto_detect_device(hand.port)) == (P.Modbus, hand.port, B.Baud5Mbps, 0x7E)


# --- init_from_detected -----------------------------------------------------------------------

def detected(internal, **kw):
    args = dict(protocol_type=P.Modbus, port_name="/dev/null", slave_id=0x7E,
                baudrate=B.Baud5Mbps, data_baudrate=0, hardware_type=None, touch_vendor=None,
                sku_type=None, serial_number=None, firmware_version=None, hardware_version=None)
    args.update(kw)
    return internal.make_detected_device(**args)


def test_init_from_detected_opens_the_serial_link_with_the_found_identity(buses, internal):
    hand, alias = buses((0x7E,))
    device = detected(internal, port_name=alias, hardware_type=sdk.OrvikHardwareType.Talu7KrelTouch,
                      touch_vendor=sdk.TouchVendor.Matrix)

    async def main():
        ctx = await sdk.init_from_detected(device)
        assert ctx.slave_id == 0x7E
        assert ctx.touch_vendor is sdk.TouchVendor.Matrix
        hand.requests()
        # The stored vendor routes touch requests to the matrix registers.
        await ctx.talu7_get_all_touch_modules_enabled(0x7E)
        await sdk.modbus_close(ctx)

    run(main())
    assert [(r[1], r[2]) for r in hand.requests()] == [(0x7E, 5900)]


@pytest.mark.parametrize("protocol, port, text", [
    (P.Modbus, "/dev/t7-no-such-port", "Failed to initialize device: cannot open serial port "
                                       "/dev/t7-no-such-port: No such file or directory"),
    (P.Auto, "/dev/null", "Failed to initialize device: Unsupported Talu7 protocol: Auto"),
])
def test_init_from_detected_failures(internal, protocol, port, text):
    with pytest.raises(RuntimeError, match="^" + text):
        run(lambda: sdk.init_from_detected(detected(internal, protocol_type=protocol, port_name=port)))


def test_init_from_detected_ethercat_has_no_transport_and_ids_above_247_are_kept_out(internal):
    async def main():
        ctx = await sdk.init_from_detected(detected(
            internal, protocol_type=P.EtherCAT, slave_id=250,
            hardware_type=sdk.OrvikHardwareType.Talu7Lumet, touch_vendor=sdk.TouchVendor.Pressure))
        assert ctx.slave_id == 0
        assert ctx.touch_vendor is sdk.TouchVendor.Unknown

    run(main())


def test_init_from_detected_takes_only_a_detected_device():
    with pytest.raises(TypeError, match="device"):
        sdk.init_from_detected("/dev/ttyUSB0")


@pytest.mark.parametrize("obj, first_line", [
    (sdk.talu7_auto_detect, "Auto-detect Talu7 devices"),
    (sdk.Talu7AutoDetector, "Streaming Talu7 auto-detector."),
    (sdk.init_from_detected, "Initialize device handler from detected device info."),
    (sdk.talu7_set_skip_device_info_query,
     "Configure whether to skip querying detailed device info during auto-detection."),
])
def test_documentation_first_lines(obj, first_line):
    assert obj.__doc__.splitlines()[0] == first_line


def test_init_from_detected_starts_the_zqwl_adapter_a_record_names(sim_path, internal):
    adapter = SimulatedHand(slaves=(0x7F,), zqwl=True)
    # Data rate 0 means 5 Mbit/s, the rate of the simulated adapter's bus.
    device = detected(internal, protocol_type=P.CanFd, port_name=adapter.port, slave_id=0x7F,
                      baudrate=B.Baud1Mbps, data_baudrate=0)

    async def main():
        ctx = await sdk.init_from_detected(device)
        try:
            assert ctx.slave_id == 0
            info = await ctx.talu7_get_device_info(0x7F)
            assert info.serial_number == "DNQBR2400001"
        finally:
            await sdk.close_device_handler(ctx)

    try:
        run(main())
    finally:
        internal.clear_transport_slots()
        adapter.close()


def test_init_from_detected_reports_an_adapter_that_does_not_start(internal):
    device = detected(internal, protocol_type=P.CanFd, port_name="/dev/t7-no-such-adapter")
    with pytest.raises(RuntimeError, match="^Failed to initialize device: "):
        run(lambda: sdk.init_from_detected(device))
    internal.clear_transport_slots()


# --- CAN FD adapters under cancellation --------------------------------------------------------

def test_a_scan_cancelled_in_its_can_fd_phase_leaves_the_zqwl_adapter_closed(sim_path, internal,
                                                                            tmp_path):
    adapter = SimulatedHand(slaves=(1,), zqwl=True)  # no hand answers the probe ids
    alias = str(tmp_path / "usbmodem-zqwl")
    os.symlink(adapter.port, alias)
    internal.feed_serial_ports([alias], ["usb"], [0x3562], [0x0100])

    async def main():
        scan = asyncio.ensure_future(sdk.talu7_auto_detect(protocol=P.CanFd))
        while descriptors_on(alias) == 0:
            assert not scan.done(), "the scan ended before it opened the adapter"
            await asyncio.sleep(0.01)
        await asyncio.sleep(0.3)  # past the adapter's start, into the probes
        scan.cancel()
        with pytest.raises(asyncio.CancelledError):
            await scan
        # The native scan ends once its current exchange is over. A CAN FD
        # context's frame then finds no handler at all.
        error = None
        for _ in range(500):
            if descriptors_on(alias) == 0:
                try:
                    internal.invoke_can_tx(0x7E, 0x7E0108, b"\x7e")
                    error = "sent"
                except RuntimeError as e:
                    error = str(e)
                if error == "CAN TX callback not set":
                    break
            await asyncio.sleep(0.01)
        assert descriptors_on(alias) == 0, "the adapter's port is still open"
        assert error == "CAN TX callback not set"

    try:
        run(main())
    finally:
        sdk.close_zqwl()
        internal.clear_transport_slots()
        internal.restore_serial_ports()
        adapter.close()
