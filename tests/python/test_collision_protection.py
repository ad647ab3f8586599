"""Collision protection configuration and state: the stored configuration per
slave, the snapshot queries with their expiry, the reset, and the blocking
methods' behaviour around a busy context."""

import asyncio
import threading

import pytest

from dn_talu7_sdk import main_mod as sdk

DEFAULTS = (False, sdk.CollisionDetectionSource.HardwareOnly, 15.0, 800.0, 100, 50,
            sdk.CollisionProtectionStrategy.SoftStop, 1000)


def fields(config):
    return (config.enable, config.source, config.max_position_error, config.max_current,
            config.debounce_time_ms, config.max_cached_status_age_ms, config.strategy,
            config.auto_clear_time_ms)


def odd_config(enable=True, auto_clear_time_ms=0):
    return sdk.CollisionProtectionConfig(
        enable=enable, source=sdk.CollisionDetectionSource.Hybrid, max_position_error=-3.5,
        max_current=0.0, debounce_time_ms=0, max_cached_status_age_ms=4294967295,
        strategy=sdk.CollisionProtectionStrategy.HoldActual,
        auto_clear_time_ms=auto_clear_time_ms)


def test_a_fresh_context_has_the_defaults_and_no_active_joint():
    ctx = sdk.DeviceContext()
    assert fields(ctx.talu7_get_collision_protection_config(1)) == DEFAULTS
    assert ctx.talu7_is_collision_active(1, 0) is False
    assert ctx.talu7_get_all_collision_active(1) == [False] * 21


def test_set_stores_any_values_and_get_returns_a_new_object_each_time():
    ctx = sdk.DeviceContext()
    assert ctx.talu7_set_collision_protection_config(3, odd_config()) is None
    first = ctx.talu7_get_collision_protection_config(3)
    assert fields(first) == fields(odd_config())
    first.enable = False  # a copy: the context keeps its own
    assert ctx.talu7_get_collision_protection_config(3).enable is True
    assert ctx.talu7_get_collision_protection_config(3) is not first
    assert fields(ctx.talu7_get_collision_protection_config(4)) == DEFAULTS


@pytest.mark.parametrize("slave", [248, 255])
def test_slave_ids_without_a_table_store_nothing_and_read_defaults(internal, slave):
    ctx = sdk.DeviceContext()
    assert ctx.talu7_set_collision_protection_config(slave, odd_config()) is None
    assert fields(ctx.talu7_get_collision_protection_config(slave)) == DEFAULTS
    assert ctx.talu7_is_collision_active(slave, 0) is False
    assert ctx.talu7_get_all_collision_active(slave) == [False] * 21
    assert ctx.talu7_reset_collision_state(slave) is None


def test_joint_ids_beyond_the_hand_read_inactive(internal):
    ctx = sdk.DeviceContext()
    internal.trigger_collision(ctx, 1, 20, 0)
    assert ctx.talu7_is_collision_active(1, 20) is True
    assert ctx.talu7_is_collision_active(1, 21) is False
    with pytest.raises(OverflowError):
        ctx.talu7_is_collision_active(1, 65536)
    with pytest.raises(TypeError, match="^argument 'config': "):
        ctx.talu7_set_collision_protection_config(1, None)


def test_a_trigger_lapses_after_the_auto_clear_time_and_the_first_query_clears_it(internal):
    ctx = sdk.DeviceContext()
    # 500 ms between the still-active trigger's age and the auto-clear time, so
    # that a slow machine between trigger and query cannot lapse it.
    ctx.talu7_set_collision_protection_config(1, odd_config(auto_clear_time_ms=1500))
    internal.trigger_collision(ctx, 1, 4, 1000)  # 1000 ms ago: still active
    internal.trigger_collision(ctx, 1, 9, 1500)  # 1500 ms ago: lapsed
    assert ctx.talu7_is_collision_active(1, 4) is True
    assert ctx.talu7_is_collision_active(1, 9) is False
    expected = [False] * 21
    expected[4] = True
    assert ctx.talu7_get_all_collision_active(1) == expected
    # With 0 a trigger never lapses, however old.
    ctx.talu7_set_collision_protection_config(1, odd_config(auto_clear_time_ms=0))
    internal.trigger_collision(ctx, 1, 9, 10**6)
    assert ctx.talu7_is_collision_active(1, 9) is True
    assert ctx.talu7_get_all_collision_active(1)[9] is True


def test_disabling_or_resetting_clears_both_queries_at_once(internal):
    ctx = sdk.DeviceContext()
    ctx.talu7_set_collision_protection_config(1, odd_config(auto_clear_time_ms=0))
    internal.trigger_collision(ctx, 1, 2, 0)
    internal.trigger_collision(ctx, 2, 2, 0)
    ctx.talu7_set_collision_protection_config(1, odd_config(enable=True))  # enabling keeps it
    assert ctx.talu7_is_collision_active(1, 2) is True
    ctx.talu7_set_collision_protection_config(1, odd_config(enable=False))
    assert ctx.talu7_is_collision_active(1, 2) is False
    assert ctx.talu7_get_all_collision_active(1) == [False] * 21
    assert ctx.talu7_is_collision_active(2, 2) is True  # another slave is untouched
    ctx.talu7_reset_collision_state(2)
    assert ctx.talu7_get_all_collision_active(2) == [False] * 21


@pytest.mark.asyncio
async def test_inside_a_transport_callable_the_locking_methods_refuse_instead_of_waiting(model):
    ctx = sdk.DeviceContext()
    seen = []

    def read_input(slave, address, count):
        for call in (lambda: ctx.talu7_set_collision_protection_config(1, odd_config()),
                     lambda: ctx.talu7_get_collision_protection_config(1),
                     lambda: ctx.talu7_reset_collision_state(1)):
            try:
                call()
            except RuntimeError as error:
                seen.append(str(error))
        seen.append(ctx.talu7_is_collision_active(1, 0))  # the queries never wait
        return [0] * count

    sdk.set_modbus_read_input_callback(read_input)
    await ctx.talu7_get_all_motor_positions(1)
    assert seen == [f"{name} cannot wait for the device context on a task runtime thread"
                    for name in ("talu7_set_collision_protection_config",
                                 "talu7_get_collision_protection_config",
                                 "talu7_reset_collision_state")] + [False]
    assert fields(ctx.talu7_get_collision_protection_config(1)) == DEFAULTS


@pytest.mark.asyncio
async def test_other_threads_run_while_set_waits_for_a_busy_context(model):
    ctx = sdk.DeviceContext()
    gate = model.hold_next_read()
    busy = asyncio.ensure_future(ctx.talu7_get_all_motor_positions(1))
    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, model.entered.wait, 5)
    stored = threading.Event()
    setter = threading.Thread(target=lambda: (
        ctx.talu7_set_collision_protection_config(1, odd_config()), stored.set()))
    setter.start()
    # While the setter waits for the context, the loop's thread keeps running:
    # twenty 10 ms sleeps take about 0.2 s, not the time until the read ends
    # (it never ends before the gate opens below).
    started = loop.time()
    for _ in range(20):
        await asyncio.sleep(0.01)
    assert loop.time() - started < 5.0
    assert setter.is_alive() and not stored.is_set()
    gate.set()
    await busy
    await loop.run_in_executor(None, setter.join, 5)
    assert stored.is_set()
    assert ctx.talu7_get_collision_protection_config(1).enable is True
