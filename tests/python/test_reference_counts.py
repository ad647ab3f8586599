"""No reference leaks on the hot paths: every object that passes through native
code many times keeps the reference count it started with."""

import asyncio
import gc
import logging
import sys
import weakref

import pytest

from dn_talu7_sdk import main_mod as m

ROUNDS = 300


async def loop_refs(loop):
    """The loop's count, taken the same way each time: from a plain task step,
    with the handles and futures of earlier awaits gone."""
    for _ in range(3):
        await asyncio.sleep(0)
    gc.collect()
    return sys.getrefcount(loop)


@pytest.mark.asyncio
async def test_awaitables_release_their_future_loop_and_context(internal):
    loop = asyncio.get_running_loop()
    await internal.sleep_value(0, 1)  # the bridge's own one-time objects
    before = await loop_refs(loop)
    last = None
    for i in range(ROUNDS):
        future = internal.sleep_value(0, i)
        assert await future == i
        last = weakref.ref(future)
        del future
    assert await loop_refs(loop) == before
    assert last() is None


@pytest.mark.asyncio
async def test_failed_and_cancelled_awaitables_release_everything(internal):
    loop = asyncio.get_running_loop()
    await internal.sleep_value(0, 1)
    before = await loop_refs(loop)
    for _ in range(ROUNDS // 3):
        with pytest.raises(RuntimeError):
            await internal.sleep_fail(0, "no")
    assert await loop_refs(loop) == before
    ended = internal.cancelled_bodies() + ROUNDS // 3
    futures = [internal.cancellable(60_000) for _ in range(ROUNDS // 3)]
    await asyncio.sleep(0.01)
    for future in futures:
        future.cancel()
    await asyncio.gather(*futures, return_exceptions=True)
    del futures, future
    for _ in range(400):  # the cancelled bodies end on native threads
        if internal.cancelled_bodies() == ended and await loop_refs(loop) == before:
            break
        await asyncio.sleep(0.005)
    assert await loop_refs(loop) == before


def test_shared_enum_variants_keep_their_count():
    matrix = m.TouchVendor.Matrix
    info = m.DeviceInfo(m.SkuType.MediumRight, m.HandType.Left,
                        m.OrvikHardwareType.Talu7QoralTouch, "a", "b", "c")
    before = (sys.getrefcount(matrix), sys.getrefcount(info.hardware_type))
    for _ in range(ROUNDS):
        assert m.TouchVendor(2) == matrix and matrix == 2 and matrix != "x"
        assert info.hardware_type is info.get_hardware_type()
        with pytest.raises(TypeError):
            m.DeviceInfo(matrix, m.HandType.Left, m.OrvikHardwareType.Talu7Qoral, "", "", "")
        hash(matrix)
    assert (sys.getrefcount(matrix), sys.getrefcount(info.hardware_type)) == before


def test_argument_errors_keep_no_reference_to_the_argument(internal):
    arg = object()
    before = sys.getrefcount(arg)
    for _ in range(ROUNDS):
        with pytest.raises(TypeError):
            internal.probe(arg, 1.0, True, "x", [])
        with pytest.raises(TypeError):
            internal.probe(1, 1.0, True, "x", [arg])
        with pytest.raises(TypeError):
            m.TouchVendor(value=arg)
        with pytest.raises(TypeError):
            m.CollisionProtectionConfig(enable=arg)
    assert sys.getrefcount(arg) == before


def test_records_release_their_class_and_the_values_given():
    cls = m.CollisionProtectionConfig
    value = 12.5e3
    before = (sys.getrefcount(cls), sys.getrefcount(value))
    for _ in range(ROUNDS):
        config = cls(True, m.CollisionDetectionSource.Hybrid, value)
        config.max_current = value
        assert config.max_current == value and config.source is m.CollisionDetectionSource.Hybrid
        status = m.Talu7MotorStatusData([1, 2], [value], [], [], [0])
        assert status.velocities == [value] and status.desc()
    del config, status
    assert (sys.getrefcount(cls), sys.getrefcount(value)) == before


@pytest.fixture
def empty_slots(internal):
    internal.clear_transport_slots()
    yield
    internal.clear_transport_slots()


def test_callbacks_release_their_arguments_results_and_exceptions(internal, empty_slots):
    result = [1, 2, 3]
    error = ValueError("unplugged")

    def read(slave_id, address, count):
        return result

    def broken(*args):
        raise error

    m.set_modbus_read_holding_callback(read)
    m.set_modbus_read_input_callback(broken)
    before = (sys.getrefcount(read), sys.getrefcount(result), sys.getrefcount(error))
    for _ in range(ROUNDS):
        assert internal.invoke_read_holding(1, 2, 3) == [1, 2, 3]
        with pytest.raises(RuntimeError, match="unplugged"):
            internal.invoke_read_input(1, 2, 3)
    gc.collect()
    assert (sys.getrefcount(read), sys.getrefcount(result), sys.getrefcount(error)) == before


def test_log_records_keep_one_reference_to_their_logger(internal, caplog):
    caplog.set_level(logging.DEBUG, logger="dn_talu7_sdk")
    internal.emit_log(3, "dn_talu7_sdk::refcount", "first", True)
    logger = logging.getLogger("dn_talu7_sdk.refcount")
    before = sys.getrefcount(logger)
    for i in range(ROUNDS):
        internal.emit_log(3, "dn_talu7_sdk::refcount", f"record {i}", i % 2 == 0)
    caplog.clear()
    assert sys.getrefcount(logger) == before
