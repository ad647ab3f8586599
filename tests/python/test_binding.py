"""Argument binding and conversion, through the test entry `probe`:
probe(a: u8, b: float, c: bool, d: str, e: Sequence[float], f: Optional[u16] = None, g: u32 = 7).
"""

import ast
import inspect
import os

import pytest

from dn_talu7_sdk import main_mod

GOOD = (1, 2.5, True, "x", [1.0, 2.0])


def test_positional_and_keyword_arguments_bind_alike(internal):
    assert internal.probe(*GOOD) == "1|2.5|true|x|1,2|None|7"
    assert internal.probe(a=1, b=2.5, c=True, d="x", e=[1, 2], g=9, f=3) == "1|2.5|true|x|1,2|3|9"
    assert internal.probe(*GOOD, None) == "1|2.5|true|x|1,2|None|7"


@pytest.mark.parametrize("args, kwargs, message", [
    ((), {}, "probe() missing 5 required positional arguments: 'a', 'b', 'c', 'd', and 'e'"),
    ((1, 2.0, True), {}, "probe() missing 2 required positional arguments: 'd' and 'e'"),
    ((1, 2.0, True, "x"), {}, "probe() missing 1 required positional argument: 'e'"),
    (GOOD + (1, 2, 3), {}, "probe() takes from 5 to 7 positional arguments but 8 were given"),
    (GOOD, {"a": 1}, "probe() got multiple values for argument 'a'"),
    (GOOD, {"zz": 1}, "probe() got an unexpected keyword argument 'zz'"),
])
def test_binding_errors_read_like_the_interpreters(internal, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        internal.probe(*args, **kwargs)
    assert str(info.value) == message


def test_a_callable_without_optional_parameters_counts_exactly(internal):
    with pytest.raises(TypeError, match=r"^sleep_value\(\) takes 2 positional arguments but 3 were given$"):
        internal.sleep_value(1, 2, 3)
    with pytest.raises(TypeError, match=r"^sleep_unit\(\) takes 1 positional arguments but 2 were given$"):
        internal.sleep_unit(1, 2)


def with_arg(index, value):
    args = list(GOOD)
    args[index] = value
    return args


@pytest.mark.parametrize("index, value, error, message", [
    (0, "1", TypeError, "argument 'a': 'str' object cannot be interpreted as an integer"),
    (0, 256, OverflowError, "out of range integral type conversion attempted"),
    (0, -1, OverflowError, "out of range integral type conversion attempted"),
    (0, 2**70, OverflowError, None),
    (0, 1.0, TypeError, "argument 'a': 'float' object cannot be interpreted as an integer"),
    (1, "2", TypeError, "argument 'b': must be real number, not str"),
    (2, 1, TypeError, "argument 'c': 'int' object is not an instance of 'bool'"),
    (2, None, TypeError, "argument 'c': 'NoneType' object is not an instance of 'bool'"),
    (3, 5, TypeError, "argument 'd': 'int' object is not an instance of 'str'"),
    (4, "12", TypeError, "argument 'e': Can't extract `str` to `Vec`"),
    (4, 5, TypeError, "argument 'e': 'int' object is not an instance of 'Sequence'"),
    (4, [1, "x"], TypeError, "argument 'e': must be real number, not str"),
])
def test_conversion_errors_name_the_parameter_when_they_are_type_errors(
        internal, index, value, error, message):
    with pytest.raises(error) as info:
        internal.probe(*with_arg(index, value))
    assert type(info.value) is error
    if message is not None:
        assert str(info.value) == message


class Index:
    def __index__(self):
        return 7


@pytest.mark.parametrize("index, value, shown", [
    (0, True, "1"),            # bool is an int
    (0, Index(), "7"),         # anything with __index__
    (1, 3, "3"),               # ints are numbers
    (4, (1.5, 2), "1.5,2"),    # any sequence but str
    (4, range(3), "0,1,2"),
    (4, [], ""),
])
def test_accepted_conversions(internal, index, value, shown):
    fields = internal.probe(*with_arg(index, value)).split("|")
    assert fields[index] == shown


def test_optional_parameter_takes_none_and_defaulted_one_refuses_it(internal):
    assert internal.probe(*GOOD, f=None).split("|")[5] == "None"
    with pytest.raises(TypeError, match="argument 'g'"):
        internal.probe(*GOOD, g=None)


def test_float_parameters_are_single_precision(internal):
    assert internal.probe(*with_arg(1, 0.1)).split("|")[1] == "0.1"  # float 0.1f, shortest form
    assert internal.probe(*with_arg(4, [1e40])).split("|")[4] == "inf"


def test_broken_invariant_in_a_sync_call_raises_the_panic_exception(internal):
    with pytest.raises(BaseException) as info:
        internal.sync_panic("invariant broken")
    assert type(info.value).__name__ == "PanicException"
    assert not isinstance(info.value, Exception)
    assert str(info.value) == "invariant broken"


def test_a_body_can_choose_its_exception_type(internal):
    with pytest.raises(ValueError, match="^bad length$"):
        internal.value_error("bad length")


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's allocator ends the process instead of failing")
def test_a_sequence_longer_than_memory_is_a_memory_error(internal):
    with pytest.raises(MemoryError):
        internal.probe(1, 2.5, True, "x", range(10**15))
    assert internal.probe(*GOOD) == "1|2.5|true|x|1,2|None|7"


class ClaimedLength:
    """A sequence that claims `length` items (up to the largest Py_ssize_t)."""

    def __init__(self, length):
        self.length = length

    def __len__(self):
        return self.length

    def __getitem__(self, index):
        return 1.0


@pytest.mark.parametrize("length, error", [
    (2**61, MemoryError),
    (2**62, MemoryError),
    (2**63 - 1, MemoryError),
    (2**63, OverflowError),  # len() itself refuses it
])
def test_a_length_no_vector_can_hold_is_a_memory_error_too(internal, length, error):
    # Refused before anything is allocated, so this also holds under the sanitizer.
    with pytest.raises(error):
        internal.probe(1, 2.5, True, "x", ClaimedLength(length))
    assert internal.probe(*GOOD) == "1|2.5|true|x|1,2|None|7"


def test_every_text_signature_names_the_parameters_the_binding_takes(internal):
    """Text signatures are written beside (or made from) the parameter names
    the binding takes, which the stub shows: the two agree for every callable."""
    stub = ast.parse(internal.stub_text())
    checked = 0
    for node in stub.body:
        owner, defs = (main_mod, [node]) if isinstance(node, ast.FunctionDef) else (None, [])
        if isinstance(node, ast.ClassDef):
            owner = getattr(main_mod, node.name)
            defs = [d for d in node.body if isinstance(d, ast.FunctionDef)]
        for fn in defs:
            target = getattr(owner, fn.name, None)
            if fn.name.startswith("__") or getattr(target, "__text_signature__", None) is None:
                continue  # slots have the interpreter's signatures, properties none
            stub_names = [a.arg for a in fn.args.args if a.arg not in ("self", "cls")]
            shown = [p for p in inspect.signature(target).parameters if p not in ("self", "cls")]
            assert shown == stub_names, f"{getattr(owner, '__name__', '')}.{fn.name}"
            checked += 1
    assert checked > 200
