"""The five set_*_callback functions and the conversions of what the callables
return, exercised from a native thread through the private test entries."""

import gc
import threading
import time
import weakref

import pytest

from dn_talu7_sdk import main_mod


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
