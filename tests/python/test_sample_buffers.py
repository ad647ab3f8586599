"""The two sample buffers: first-in first-out queues with a modification counter.
Records are pushed the way a collector pushes them (through a test entry)."""

import pytest

from dn_talu7_sdk import main_mod as sdk


def motor(i):
    return sdk.Talu7MotorStatusData([i] * 21, [i + 0.5] * 21, [float(i)] * 21, [0.0] * 21,
                                    [0] * 21)


def positions(records):
    return [int(r.positions[0]) for r in records]


@pytest.fixture
def pushed(internal):
    """A motor buffer holding the records r1, r2, r3 (sequence 3)."""
    buffer = sdk.Talu7MotorStatusBuffer(10)
    for i in (1, 2, 3):
        internal.motor_buffer_push(buffer, motor(i))
    return buffer


def test_a_new_buffer_is_empty_and_its_first_drain_counts():
    for buffer in (sdk.Talu7MotorStatusBuffer(10), sdk.Talu7TouchDataBuffer(10)):
        assert (buffer.len(), buffer.is_empty(), buffer.sequence()) == (0, True, 0)
        assert buffer.peek_latest() is None
        assert buffer.pop_all() == []
        assert buffer.sequence() == 1


# What each operation returns from [r1, r2, r3], what it leaves, and the counter after it.
@pytest.mark.parametrize("op, returned, left, sequence", [
    (lambda b: b.pop_all(), [1, 2, 3], [], 4),
    (lambda b: b.pop_latest(2), [2, 3], [1], 4),
    (lambda b: b.pop_latest(count=0), [], [1, 2, 3], 3),
    (lambda b: b.pop_latest(5), [1, 2, 3], [], 4),
    (lambda b: b.pop_latest(2**64 - 1), [1, 2, 3], [], 4),
    (lambda b: b.clear() or [], [], [], 4),
    (lambda b: [b.peek_latest()], [3], [1, 2, 3], 3),
], ids=["pop_all", "pop_latest", "pop_latest_zero", "pop_latest_beyond", "pop_latest_max",
        "clear", "peek_latest"])
def test_removals_return_leave_and_count(pushed, op, returned, left, sequence):
    assert positions(op(pushed)) == returned
    assert pushed.sequence() == sequence
    assert pushed.len() == len(left)
    assert positions(pushed.pop_all()) == left


def test_clear_of_an_empty_buffer_counts_and_pop_latest_of_nothing_does_not():
    buffer = sdk.Talu7MotorStatusBuffer(0)
    buffer.clear()
    assert buffer.pop_latest(3) == []
    assert buffer.sequence() == 1


def test_peek_gives_a_new_object_each_time_with_the_same_values(pushed):
    first, second = pushed.peek_latest(), pushed.peek_latest()
    assert first is not second
    assert type(first) is sdk.Talu7MotorStatusData
    for field in ("statuses", "velocities", "positions", "currents", "errors"):
        assert getattr(first, field) == getattr(second, field) == getattr(motor(3), field)
    assert (pushed.len(), pushed.sequence()) == (3, 3)


def test_the_bound_keeps_the_newest_thousand_while_the_counter_keeps_rising(internal):
    buffer = sdk.Talu7MotorStatusBuffer(10)  # max_size is no bound
    for i in range(1001):
        internal.motor_buffer_push(buffer, motor(i))
    assert buffer.len() == 1000
    assert buffer.sequence() == 1001
    records = buffer.pop_all()
    assert (positions(records[:1]), positions(records[-1:])) == ([1], [1000])


@pytest.mark.parametrize("max_size", [0, 2**63, 2**64 - 1])
def test_any_unsigned_64_bit_max_size_is_accepted_and_takes_records(internal, max_size):
    buffer = sdk.Talu7MotorStatusBuffer(max_size=max_size)
    internal.motor_buffer_push(buffer, motor(7))
    assert positions(buffer.pop_all()) == [7]


@pytest.mark.parametrize("cls", [sdk.Talu7MotorStatusBuffer, sdk.Talu7TouchDataBuffer])
@pytest.mark.parametrize("value, exc, text", [
    (-1, OverflowError, None),
    (2**64, OverflowError, None),
    ("10", TypeError, "^argument 'max_size': "),
    (None, TypeError, "^argument 'max_size': "),
])
def test_bad_max_size_is_refused(cls, value, exc, text):
    with pytest.raises(exc, match=text):
        cls(value)


def test_touch_buffer_holds_touch_records_and_has_no_pop_latest(internal):
    buffer = sdk.Talu7TouchDataBuffer(5)
    assert not hasattr(buffer, "pop_latest")
    record = internal.make_touch_data(list(range(42)), [[m] * 3 for m in range(11)])
    internal.touch_buffer_push(buffer, record)
    [got] = buffer.pop_all()
    assert type(got) is sdk.Talu7TouchData
    assert got.summary == list(range(42)) and got.modules[10] == [10, 10, 10]
    assert buffer.sequence() == 2


def test_len_is_a_method_not_the_len_protocol(pushed):
    with pytest.raises(TypeError):
        len(pushed)
    assert pushed.len() == 3


def test_a_buffer_of_the_other_kind_is_refused(internal):
    with pytest.raises(TypeError, match="^argument 'buffer': 'Talu7TouchDataBuffer' object is "
                                        "not an instance of 'Talu7MotorStatusBuffer'$"):
        internal.motor_buffer_push(sdk.Talu7TouchDataBuffer(1), motor(1))


def test_class_documentation_and_registration_order():
    for cls in (sdk.Talu7MotorStatusBuffer, sdk.Talu7TouchDataBuffer):
        assert cls.__text_signature__ == "(max_size)"
        assert not cls.__doc__
    assert not sdk.DataCollector.__doc__
    names = sdk.__all__
    assert names.index("CollisionProtectionConfig") + 1 == names.index("Talu7MotorStatusBuffer")
    assert names[names.index("Talu7MotorStatusBuffer"):][:3] == [
        "Talu7MotorStatusBuffer", "Talu7TouchDataBuffer", "DataCollector"]
