"""The five set_*_callback functions and the conversions of what the callables
return, exercised from a native thread through the private test entries."""

import asyncio
import gc
import pathlib
import sys
import threading
import time
import types
import weakref

import pytest

from dn_talu7_sdk import main_mod
from simhand import text_registers


@pytest.fixture(autouse=True)
def empty_slots(internal):
    internal.clear_transport_slots()
    yield
    internal.clear_transport_slots()


def test_write_callable_gets_ints_and_a_list_and_its_result_is_ignored(internal):
    calls = []
    main_mod.set_modbus_write_callback(lambda *args: calls.append(args) or "ignored")
    assert internal.invoke_modbus_write(3, 1000, [7]) is None
    internal.invoke_modbus_write(4, 20, [1, 65535])
    assert calls == [(3, 1000, [7]), (4, 20, [1, 65535])]


@pytest.mark.parametrize("setter, invoke", [
    ("set_modbus_read_holding_callback", "invoke_read_holding"),
    ("set_modbus_read_input_callback", "invoke_read_input"),
])
def test_read_callables_get_three_ints_and_their_values_pass_unchecked(internal, setter, invoke):
    calls = []

    def read(slave_id, address, count):
        calls.append((slave_id, address, count))
        return [1, 2, 3]

    getattr(main_mod, setter)(read)
    assert getattr(internal, invoke)(9, 1800, 2) == [1, 2, 3]  # more than asked: passed on
    assert calls == [(9, 1800, 2)]


@pytest.mark.parametrize("returned, expected", [
    ((1, 2), [1, 2]),
    ([], []),
    (range(3), [0, 1, 2]),
    ([0, 65535], [0, 65535]),
    ("12", "TypeError: Can't extract `str` to `Vec`"),
    ([1, 65536], "OverflowError: out of range integral type conversion attempted"),
    ([-1], "OverflowError: out of range integral type conversion attempted"),
    ([1.5], "TypeError: 'float' object cannot be interpreted as an integer"),
    (None, "TypeError: 'NoneType' object is not an instance of 'Sequence'"),
    (5, "TypeError: 'int' object is not an instance of 'Sequence'"),
])
def test_read_result_conversion(internal, returned, expected):
    main_mod.set_modbus_read_holding_callback(lambda *args: returned)
    if isinstance(expected, list):
        assert internal.invoke_read_holding(1, 0, 2) == expected
    else:
        with pytest.raises(RuntimeError) as info:
            internal.invoke_read_holding(1, 0, 2)
        assert str(info.value) == expected


def test_exception_of_a_callable_becomes_the_error(internal):
    def broken(*args):
        raise ValueError("bus unplugged")

    main_mod.set_modbus_read_input_callback(broken)
    with pytest.raises(RuntimeError, match="^ValueError: bus unplugged$"):
        internal.invoke_read_input(1, 0, 1)


def test_none_is_accepted_and_fails_when_called(internal):
    main_mod.set_modbus_write_callback(None)
    with pytest.raises(RuntimeError, match="^TypeError: 'NoneType' object is not callable$"):
        internal.invoke_modbus_write(1, 0, [1])


def test_empty_slots_report_not_set(internal):
    cases = [
        (lambda: internal.invoke_modbus_write(1, 0, [1]), "Modbus write callback not set"),
        (lambda: internal.invoke_read_input(1, 0, 1), "Modbus read input callback not set"),
        (lambda: internal.invoke_read_holding(1, 0, 1), "Modbus read holding callback not set"),
        (lambda: internal.invoke_can_tx(1, 0, b"x"), "CAN TX callback not set"),
        (lambda: internal.invoke_can_rx(1, 0), "CAN FD read callback not set"),
    ]
    for call, message in cases:
        with pytest.raises(RuntimeError, match=f"^{message}$"):
            call()


def test_can_tx_callable_gets_bytes(internal):
    sent = []
    main_mod.set_can_tx_callback(lambda *args: sent.append(args))
    internal.invoke_can_tx(5, 0x0501_0008, b"\x05\x03\x00\x01")
    assert sent == [(5, 0x0501_0008, b"\x05\x03\x00\x01")]


def test_can_rx_callable_gets_the_expected_id_and_one(internal):
    seen = []

    def receive(*args):
        seen.append(args)
        return (0x12345678, b"\x01\x02")

    main_mod.set_can_rx_callback(receive)
    assert internal.invoke_can_rx(7, 0x0701_0008) == (0x12345678, b"\x01\x02")
    assert seen == [(7, 0x0701_0008, 1)]


@pytest.mark.parametrize("returned, expected", [
    ((0, b""), (0, b"")),
    ((1, bytearray(b"\x00\xff")), (1, b"\x00\xff")),
    ((2, [1, 255]), (2, b"\x01\xff")),
    ((2, (3,)), (2, b"\x03")),
    ((2**32 - 1, b""), (2**32 - 1, b"")),
    ([1, b""], "TypeError: 'list' object is not an instance of 'tuple'"),
    ((1, b"", 3), "ValueError: expected tuple of length 2, but got tuple of length 3"),
    ((1,), "ValueError: expected tuple of length 2, but got tuple of length 1"),
    ((1, "ab"), "TypeError: Can't extract `str` to `Vec`"),
    ((1, [256]), "OverflowError: out of range integral type conversion attempted"),
    ((2**32, b""), "OverflowError: out of range integral type conversion attempted"),
    (None, "TypeError: 'NoneType' object is not an instance of 'tuple'"),
])
def test_can_rx_result_conversion(internal, returned, expected):
    main_mod.set_can_rx_callback(lambda *args: returned)
    if isinstance(expected, tuple):
        assert internal.invoke_can_rx(1, 0) == expected
    else:
        with pytest.raises(RuntimeError) as info:
            internal.invoke_can_rx(1, 0)
        assert str(info.value) == expected


def test_setting_again_keeps_only_the_second_and_releases_the_first(internal):
    class Reader:
        def __init__(self, value):
            self.value = value

        def __call__(self, *args):
            return [self.value]

    first = Reader(1)
    gone = weakref.ref(first)
    main_mod.set_modbus_read_holding_callback(first)
    assert internal.invoke_read_holding(1, 0, 1) == [1]
    del first
    main_mod.set_modbus_read_holding_callback(Reader(2))
    gc.collect()
    assert gone() is None
    assert internal.invoke_read_holding(1, 0, 1) == [2]


def test_setter_takes_func_by_keyword_and_refuses_other_arguments():
    main_mod.set_can_tx_callback(func=print)
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'func'"):
        main_mod.set_can_tx_callback()
    with pytest.raises(TypeError, match=r"unexpected keyword argument 'fn'"):
        main_mod.set_can_tx_callback(fn=print)


def test_replacing_a_callable_while_it_runs_does_not_deadlock(internal):
    started = threading.Event()

    def slow(*args):
        started.set()
        time.sleep(0.2)
        return [1]

    main_mod.set_modbus_read_holding_callback(slow)
    result = []
    reader = threading.Thread(target=lambda: result.append(internal.invoke_read_holding(1, 0, 1)))
    reader.start()
    assert started.wait(10)
    main_mod.set_modbus_read_holding_callback(lambda *args: [2])
    reader.join(timeout=10)
    assert not reader.is_alive()
    assert result == [[1]]
    assert internal.invoke_read_holding(1, 0, 1) == [2]


# --- a CAN FD bus of the program's own ----------------------------------------------------------

def crc16_modbus(data):
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


class FakeCanBus:
    """A CAN FD bus with hands behind it, driven as a python-can program would
    drive its own: the transmit callable puts the request on the bus, a hand
    answers input-register reads from `registers` after a delay (the next of
    `delays`, else 1 ms), and the receive callable returns the next frame whose
    id is the expected one (slave and master bytes), or (0, b"") after its
    timeout. Frames of other ids stay on the bus. With `next_frame` the
    receive callable returns the next frame off the bus whatever its id, as
    python-can's recv() does, and the transmit first drops the frames that
    came before it, as the receive callable must not return them."""

    def __init__(self, registers, timeout=0.05, next_frame=False):
        self.registers = registers  # {(slave, address): [values]}
        self.timeout = timeout
        self.next_frame = next_frame
        self.delays = []
        self.frames = []
        self.timers = []
        self.cond = threading.Condition()

    def transmit(self, slave_id, can_id, data):
        if self.next_frame:
            with self.cond:
                self.frames.clear()
        frame = bytes(data[:can_id & 0xFF])
        address = int.from_bytes(frame[2:4], "big")
        count = int.from_bytes(frame[4:6], "big")
        values = self.registers[(frame[0], address)][:count]
        body = bytes([frame[0], frame[1], 2 * count]) + b"".join(
            v.to_bytes(2, "big") for v in values)
        reply = body + crc16_modbus(body).to_bytes(2, "little")
        reply_id = frame[0] << 16 | (can_id & 0xFF00) | len(reply)
        timer = threading.Timer(self.delays.pop(0) if self.delays else 0.001, self._put,
                                (reply_id, reply))
        self.timers.append(timer)
        timer.start()

    def _put(self, can_id, data):
        with self.cond:
            self.frames.append((can_id, data))
            self.cond.notify_all()

    def receive(self, slave_id, expected_can_id, one):
        deadline = time.monotonic() + self.timeout
        with self.cond:
            while True:
                for i, (can_id, data) in enumerate(self.frames):
                    if self.next_frame or can_id & 0xFFFF00 == expected_can_id & 0xFFFF00:
                        del self.frames[i]
                        return (can_id, data)
                left = deadline - time.monotonic()
                if left <= 0:
                    return (0, b"")
                self.cond.wait(left)

    def install(self):
        main_mod.set_can_tx_callback(self.transmit)
        main_mod.set_can_rx_callback(self.receive)

    def close(self):
        for timer in self.timers:
            timer.join()


def can_context():
    return main_mod.init_device_handler(main_mod.OrvikProtocolType.CanFd, 1)


SERIAL = "DNQBR2400001"
FIRMWARE = "V1.2.3-BUILD-77"  # read as the same shape: ten registers


@pytest.fixture
def bus():
    bus = FakeCanBus({(1, 3050): text_registers(SERIAL), (1, 3030): text_registers(FIRMWARE)})
    bus.install()
    yield bus
    bus.close()


def test_two_contexts_through_the_can_callables_each_get_their_own_replies(bus):
    # The callables are process-wide, as an adapter is: a reply carries no
    # request id, so each exchange must have them to itself. A receive waits
    # long here: only another read's reply, never a loaded machine, fails it.
    bus.timeout = 5.0

    async def main():
        a = can_context()
        b = can_context()
        return await asyncio.gather(*[a.talu7_get_device_sn(1) for _ in range(200)],
                                    *[b.talu7_get_device_fw_version(1) for _ in range(200)],
                                    return_exceptions=True)

    results = asyncio.run(main())
    wrong = [r for r in results[:200] if r != SERIAL] + [r for r in results[200:] if r != FIRMWARE]
    assert wrong == []


def test_a_reply_later_than_the_receive_timeout_never_answers_the_next_read(bus):
    async def main():
        ctx = can_context()
        for round in range(5):
            # Past the receive's 50 ms, on the bus before the next request and
            # well inside the 300 ms during which the next read waits for it.
            bus.delays = [0.08]
            with pytest.raises(RuntimeError, match="No response from slave"):
                await ctx.talu7_get_device_sn(1)
            assert await ctx.talu7_get_device_fw_version(1) == FIRMWARE, f"round {round}"
            assert await ctx.talu7_get_device_sn(1) == SERIAL, f"round {round}"

    asyncio.run(main())


def test_the_late_reply_wait_asks_the_receive_callable_for_the_hands_id_with_length_0(bus):
    # A request carries its length in the low byte of its CAN id and a reply
    # its own; the wait for a late reply knows no length and passes 0. A
    # receive callable matching the hand's bytes takes the late reply there.
    seen = []
    receive = bus.receive

    def recording(slave_id, expected_can_id, one):
        got = receive(slave_id, expected_can_id, one)
        seen.append((slave_id, expected_can_id, one, got[0] != 0))
        return got

    main_mod.set_can_rx_callback(recording)

    async def main():
        ctx = can_context()  # master id 1
        bus.delays = [0.08]  # past the receive's 50 ms
        with pytest.raises(RuntimeError, match="No response from slave"):
            await ctx.talu7_get_device_sn(1)
        seen.clear()
        assert await ctx.talu7_get_device_fw_version(1) == FIRMWARE

    asyncio.run(main())
    # A loaded machine may let a receive give up before the late reply comes.
    assert [s[:3] for s in seen if s[3]] == [(1, 0x01_01_00, 1), (1, 0x01_01_08, 1)], seen
    assert {s[1] for s in seen[:-1]} == {0x01_01_00}, seen


def test_a_receive_returning_the_next_frame_off_the_bus_gives_each_read_its_own_hands_answer():
    # Two hands; the receive callable returns whatever frame comes next, so
    # another hand's late reply reaches it first: during a read of the other
    # hand, and while a read waits for its own hand's late reply. Every read
    # fails or gets its own hand's answer, and the last of each case its own.
    serial_2 = "DNQBR2400002"
    texts = {(1, "sn"): SERIAL, (1, "fw"): FIRMWARE, (2, "sn"): serial_2}
    bus = FakeCanBus({(1, 3050): text_registers(SERIAL), (1, 3030): text_registers(FIRMWARE),
                      (2, 3050): text_registers(serial_2)}, timeout=0.1, next_frame=True)
    bus.install()
    # Reads in order: (hand, what, how long after its request the reply
    # comes); the receive gives up after 100 ms.
    cases = {
        # Hand 1's reply comes at 150 ms, while hand 2 (asked at about 100)
        # waits for its own, which comes at 180.
        "hand 1 late during a read of hand 2": [(1, "sn", 0.15), (2, "sn", 0.08)],
        # Hand 2 (asked at about 100) answers at 220 ms, hand 1 at 250: both
        # come while hand 1's next read (its answer 60 ms after it goes out)
        # waits for hand 1's late reply.
        "hand 2 late while hand 1 waits for its own": [(1, "sn", 0.25), (2, "sn", 0.12),
                                                       (1, "fw", 0.06)],
    }

    async def main():
        ctx = can_context()
        wrong = []
        for name, reads in cases.items():
            for round in range(5):
                bus.delays = [delay for _, _, delay in reads]
                for i, (hand, what, _) in enumerate(reads):
                    read = ctx.talu7_get_device_sn if what == "sn" else ctx.talu7_get_device_fw_version
                    try:
                        got = await read(hand)
                    except RuntimeError:
                        got = None if i == len(reads) - 1 else texts[(hand, what)]
                    if got != texts[(hand, what)]:
                        wrong.append((name, round, hand, what, got))
                await asyncio.sleep(0.4)  # every late reply has come and gone
        return wrong

    try:
        assert asyncio.run(main()) == []
    finally:
        bus.close()


def readme_python_can_recipe():
    """The README's recipe for your own CAN functions with python-can."""
    lines = (pathlib.Path(__file__).resolve().parents[2] / "README.md").read_text(
        encoding="utf-8").splitlines()
    start = next(i for i, line in enumerate(lines)
                 if line.endswith("returns frames in the order they came:")) + 2
    end = next(i for i in range(start, len(lines))
               if lines[i] and not lines[i].startswith("    "))
    return "\n".join(line[4:] for line in lines[start:end])


class PythonCanStandIn:
    """As much of python-can as the README's recipe uses, with a faulty hand
    behind the bus that sends each reply twice: `recv()` returns the frames in
    the order they came, the copy included."""

    def __init__(self, registers):
        self.bus = FakeCanBus(registers)
        outer = self

        class Message:
            def __init__(self, arbitration_id, data, is_extended_id, is_fd):
                self.arbitration_id = arbitration_id
                self.data = bytes(data)

        class Bus:
            def __init__(self, **options):
                pass

            def send(self, msg):
                outer.bus.transmit(msg.arbitration_id >> 16, msg.arbitration_id, msg.data)
                outer.bus.timers[-1].join()
                with outer.bus.cond:
                    outer.bus.frames.append(outer.bus.frames[-1])  # the copy

            def recv(self, timeout):
                with outer.bus.cond:
                    if not outer.bus.frames and timeout:
                        outer.bus.cond.wait(timeout)
                    if not outer.bus.frames:
                        return None
                    can_id, data = outer.bus.frames.pop(0)
                    return Message(can_id, data, True, True)

        self.module = types.ModuleType("can")
        self.module.Message = Message
        self.module.Bus = Bus


def test_the_readme_python_can_recipe_never_takes_a_copy_for_the_next_answer(monkeypatch):
    # Both texts are reads of ten registers: the copy of one has the other's
    # shape, and only the recipe's transmit, which drops what came before
    # its request, keeps it from answering the next read.
    stand_in = PythonCanStandIn({(1, 3050): text_registers(SERIAL),
                                 (1, 3030): text_registers(FIRMWARE)})
    monkeypatch.setitem(sys.modules, "can", stand_in.module)
    exec(readme_python_can_recipe(), {})

    async def main():
        ctx = can_context()
        got = []
        for _ in range(5):
            got.append(await ctx.talu7_get_device_sn(1))
            got.append(await ctx.talu7_get_device_fw_version(1))
        return got

    try:
        assert asyncio.run(main()) == [SERIAL, FIRMWARE] * 5
    finally:
        main_mod.set_can_tx_callback(None)
        main_mod.set_can_rx_callback(None)
