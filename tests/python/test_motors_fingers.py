"""Motor commands and reads, finger and thumb control, and motor identity, against
the simulated hand on a pseudo-terminal (the transport callbacks where a reply
must be odd or a joint collision-active)."""

import asyncio
import math

import pytest
import pytest_asyncio

from dn_talu7_sdk import main_mod as sdk
from simhand import text_registers

READ_INPUT, WRITE_ONE, WRITE_MANY = 4, 6, 16
INF = float("inf")


@pytest_asyncio.fixture
async def hand(sim):
    """The simulated hand on a serial link; its request log starts empty."""
    ctx = await sdk.modbus_open(sim.port, sdk.Baudrate.Baud5Mbps)
    sim.requests()  # reading the log clears it
    sim.ctx = ctx
    yield sim
    await ctx.close()


def i16(value):
    return value & 0xFFFF


def mit_groups(*groups):
    return [value for group in groups for value in group]


# (call, the one write it sends: function, address, values)
COMMANDS = [
    # positions clamp to the cached limits of motors 0..20 (joint 0: -15..15, joint 1: 0..85)
    (lambda c: c.talu7_set_motor_position(1, 0, 20.0), (WRITE_MANY, 1000, [0, 0, 1500])),
    (lambda c: c.talu7_set_motor_position(1, 1, -5.0), (WRITE_MANY, 1000, [1, 0, 0])),
    (lambda c: c.talu7_set_motor_position(1, 21, 500.0), (WRITE_MANY, 1000, [21, 0, 32767])),
    (lambda c: c.talu7_set_motor_velocity(1, 3, -1.239), (WRITE_MANY, 1000, [3, 1, 0xFF85])),
    (lambda c: c.talu7_set_motor_current(1, 5, 4e4), (WRITE_MANY, 1000, [5, 2, 32767])),
    (lambda c: c.talu7_set_motor_mit(1, 2, 30.0, 5.0, 100.0, -1.0, 20.0),
     (WRITE_MANY, 1050, [2, 0, 2000, 3000, 500, 100])),
    # an empty list still sends the mode register, as a block write of one
    (lambda c: c.talu7_set_all_motor_positions(1, []), (WRITE_MANY, 1010, [0])),
    (lambda c: c.talu7_set_all_motor_positions(1, [20.0, 90.0, -1.0]),
     (WRITE_MANY, 1010, [0, 1500, 8500, 0])),
    (lambda c: c.talu7_set_all_motor_positions(1, [1.0] * 30), (WRITE_MANY, 1010, [0] + [100] * 21)),
    (lambda c: c.talu7_set_all_motor_velocities(1, [1.0, -0.5]), (WRITE_MANY, 1010, [1, 100, i16(-50)])),
    (lambda c: c.talu7_set_all_motor_currents(1, [-3.9, 4e4]), (WRITE_MANY, 1010, [2, 0xFFFD, 32767])),
    (lambda c: c.talu7_set_calibration_current(1, -3.9), (WRITE_ONE, 114, [0xFFFD])),
    (lambda c: c.talu7_set_max_continuous_current(1, 800.9), (WRITE_ONE, 116, [800])),
    (lambda c: c.talu7_clear_motor_errors(1), (WRITE_ONE, 117, [1])),
    # fingers and thumb: one block each, the thumb in the hand's order
    (lambda c: c.talu7_finger_control(1, 1, 0, [10, 20, 30, 40]),
     (WRITE_MANY, 1500, [1, 0, 1000, 2000, 3000, 4000])),
    (lambda c: c.talu7_finger_control(1, 1, 2, [100, -50, 0, 0]),
     (WRITE_MANY, 1500, [1, 2, 100, i16(-50), 0, 0])),
    (lambda c: c.talu7_finger_control(1, 4, 7, [400, -400, INF, 0.5]),
     (WRITE_MANY, 1500, [4, 7, 32767, 0x8000, 32767, 50])),
    (lambda c: c.talu7_thumb_control(1, 0, [1, 2, 3, 4, 5]),
     (WRITE_MANY, 1510, [0, 500, 400, 100, 200, 300])),
    (lambda c: c.talu7_finger_mit_control(1, 2, mit_groups([-1, 700, 1, -1, 5], *[[0] * 5] * 3)),
     (WRITE_MANY, 1520, [2, 0, 65535, 100, i16(-100), 5] + [0] * 15)),
    (lambda c: c.talu7_thumb_mit_control(1, mit_groups(*[[g + 1, 0, 0, 0, 0] for g in range(5)])),
     (WRITE_MANY, 1550, mit_groups(*[[100 * g, 0, 0, 0, 0] for g in (5, 4, 1, 2, 3)]))),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("call, sent", COMMANDS)
async def test_each_command_is_one_write(hand, call, sent):
    assert await call(hand.ctx) == ()
    function, address, values = sent
    assert hand.requests() == [(function, 1, address, values)]


LOST = [
    (lambda c: c.talu7_set_motor_position(1, 3, 2.1), 1000, [3, 0, 209]),
    (lambda c: c.talu7_set_motor_velocity(1, 3, 1.0), 1000, [3, 1, 100]),
    (lambda c: c.talu7_set_motor_current(1, 3, 1.0), 1000, [3, 2, 1]),
    (lambda c: c.talu7_set_motor_mit(1, 3, 0.0, 0.0, 0.0, 1.0, 0.0), 1050, [3, 100, 0, 0, 0, 0]),
    (lambda c: c.talu7_set_all_motor_positions(1, [1.0]), 1010, [0, 100]),
    (lambda c: c.talu7_set_all_motor_velocities(1, [1.0]), 1010, [1, 100]),
    (lambda c: c.talu7_set_all_motor_currents(1, [1.0]), 1010, [2, 1]),
    (lambda c: c.talu7_finger_control(1, 1, 0, [0.0] * 4), 1500, [1, 0, 0, 0, 0, 0]),
    (lambda c: c.talu7_thumb_control(1, 0, [0.0] * 5), 1510, [0] * 6),
    (lambda c: c.talu7_finger_mit_control(1, 1, [0.0] * 20), 1520, [1] + [0] * 20),
    (lambda c: c.talu7_thumb_mit_control(1, [0.0] * 25), 1550, [0] * 25),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("call, address, values", LOST)
async def test_a_lost_reply_fails_a_one_shot_command_after_one_request(hand, call, address,
                                                                       values):
    hand.command("fault no-reply times=-1")
    with pytest.raises(RuntimeError) as error:
        await call(hand.ctx)
    assert str(error.value) == (
        f"slave[1] write_multiple_registers(address: {address}, data: {values}) failed")
    assert len(await hand.requests_served(hand.ctx)) == 1


@pytest.mark.asyncio
async def test_position_commands_refuse_a_slave_without_limits(hand):
    message = "^slave_id must be 0..247, got 250$"
    with pytest.raises(RuntimeError, match=message):
        await hand.ctx.talu7_set_motor_position(250, 0, 1.0)
    with pytest.raises(RuntimeError, match=message):
        await hand.ctx.talu7_set_all_motor_positions(250, [1.0])
    assert hand.requests() == []
    # Nothing to clamp: these go out (and fail: the simulated bus has no slave 250).
    for call, address, values in ((lambda c: c.talu7_set_motor_position(250, 21, 1.0), 1000,
                                   [21, 0, 100]),
                                  (lambda c: c.talu7_set_all_motor_positions(250, []), 1010, [0]),
                                  (lambda c: c.talu7_set_motor_velocity(250, 0, 1.0), 1000,
                                   [0, 1, 100])):
        with pytest.raises(RuntimeError) as error:
            await call(hand.ctx)
        assert str(error.value) == (
            f"slave[250] write_multiple_registers(address: {address}, data: {values}) failed")


@pytest.mark.parametrize("call, message", [
    (lambda c: c.talu7_finger_control(1, 1, 0, [1.0] * 3), "params must have exactly 4 elements"),
    (lambda c: c.talu7_thumb_control(1, 0, [1.0] * 4), "params must have exactly 5 elements"),
    (lambda c: c.talu7_finger_mit_control(1, 1, [0.0] * 21), "params must have exactly 20 elements"),
    (lambda c: c.talu7_thumb_mit_control(1, []), "params must have exactly 25 elements"),
])
def test_list_lengths_are_refused_at_the_call_before_any_event_loop(call, message):
    # No running loop here: the length check still comes first, and nothing is returned.
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        call(sdk.DeviceContext())


@pytest.mark.asyncio
@pytest.mark.parametrize("finger", [0, 5])
async def test_a_bad_finger_index_is_refused_once_the_context_is_taken(model, finger):
    ctx = sdk.DeviceContext()
    for call in (ctx.talu7_finger_control(1, finger, 0, [0.0] * 4),
                 ctx.talu7_finger_mit_control(1, finger, [0.0] * 20)):
        with pytest.raises(RuntimeError, match="^finger_index must be 1..4$"):
            await call
    assert model.calls == []


# --- collision guards -------------------------------------------------------------------------

ACTIVE = (7, 13)


def collision(joint, slave=1):
    return (f"collision protection is active on slave {slave} joint {joint}; reset collision "
            "state before sending regular control commands")


GUARDED = [
    (lambda c: c.talu7_set_motor_position(1, 7, 10.0), collision(7)),
    (lambda c: c.talu7_set_motor_velocity(1, 7, 10.0), collision(7)),
    (lambda c: c.talu7_set_motor_current(1, 13, 10.0), collision(13)),
    (lambda c: c.talu7_set_motor_position(1, 6, 10.0), None),
    (lambda c: c.talu7_set_motor_position(1, 40, 10.0), None),  # no such joint: no guard
    (lambda c: c.talu7_set_all_motor_positions(1, []), collision(7)),  # every joint, any length
    (lambda c: c.talu7_set_all_motor_velocities(1, [0.0] * 21), collision(7)),
    (lambda c: c.talu7_set_all_motor_currents(1, [0.0]), collision(7)),
    (lambda c: c.talu7_set_motor_mit(1, 7, 10.0, 0.0, 0.0, 0.0, 0.0), None),  # zero force
    (lambda c: c.talu7_set_motor_mit(1, 7, 10.0, 0.0, 0.0, 1.0, 0.0), collision(7)),
    (lambda c: c.talu7_set_motor_mit(1, 7, 10.0, 0.0, 1e-6, 0.0, 0.0), collision(7)),
    (lambda c: c.talu7_clear_motor_errors(1), None),
    (lambda c: c.talu7_set_calibration_current(1, 5.0), None),
    (lambda c: c.talu7_set_max_continuous_current(1, 5.0), None),
    (lambda c: c.talu7_finger_control(1, 1, 0, [0.0] * 4), collision(13)),  # index: 12..15
    (lambda c: c.talu7_finger_control(1, 2, 0, [0.0] * 4), None),  # middle: 8..11
    (lambda c: c.talu7_finger_control(1, 3, 0, [0.0] * 4), collision(7)),  # ring: 4..7
    (lambda c: c.talu7_finger_control(1, 4, 0, [0.0] * 4), None),  # pinky: 0..3
    (lambda c: c.talu7_finger_mit_control(1, 1, [0.0] * 20), None),  # all gains and torques 0
    (lambda c: c.talu7_finger_mit_control(1, 1, [0.0] * 19 + [1.0]), collision(13)),
    (lambda c: c.talu7_thumb_control(1, 0, [0.0] * 5), None),  # thumb: 16..20
    (lambda c: c.talu7_finger_control(250, 1, 0, [0.0] * 4), None),  # no table: no guard
]


@pytest.mark.asyncio
@pytest.mark.parametrize("call, error", GUARDED)
async def test_collision_active_joints_refuse_the_guarded_commands(model, internal, call, error):
    ctx = sdk.DeviceContext()
    for joint in ACTIVE:
        internal.mark_collision(ctx, 1, joint)
    if error is None:
        assert await call(ctx) == ()
        assert any(c[0] == "write" for c in model.calls)
    else:
        with pytest.raises(RuntimeError) as raised:
            await call(ctx)
        assert str(raised.value) == error
        assert model.calls == []


# --- reads ------------------------------------------------------------------------------------

@pytest.mark.asyncio
async def test_motor_blocks_decode_signed_values_in_single_precision(hand):
    hand.command("motion off")  # still joints: the status registers stay as set here
    hand.command("input 1 2060 0 1234 65535")  # positions, centi-degrees
    hand.command("input 1 2030 32767")  # speeds, centi-rpm
    hand.command("input 1 2090 32768 65535 7")  # currents, mA
    hand.command("input 1 2120 256 65535 17")  # status words
    ctx = hand.ctx
    positions = await ctx.talu7_get_all_motor_positions(1)
    assert positions[:4] == [0.0, 12.34000015258789, -0.009999999776482582, 0.0]
    velocities = await ctx.talu7_get_all_motor_velocities(1)
    assert velocities[0] == 327.6700134277344
    currents = await ctx.talu7_get_all_motor_currents(1)
    assert currents[:3] == [-32768.0, -1.0, 7.0]
    status = await ctx.talu7_get_all_motor_status(1)
    assert status == await ctx.talu7_get_all_motor_errors(1)
    assert status[:3] == [256, 65535, 17] and len(status) == 21
    data = await ctx.talu7_get_motor_status_data(1)
    assert isinstance(data, sdk.Talu7MotorStatusData)
    assert (data.positions, data.velocities, data.currents) == (positions, velocities, currents)
    assert data.statuses == data.errors == status
    assert [r[2:] for r in hand.requests()] == [
        (2060, 21), (2030, 21), (2090, 21), (2120, 21), (2120, 21), (2030, 111)]


@pytest.mark.asyncio
async def test_a_short_bulk_read_fails_with_the_count(model):
    sdk.set_modbus_read_input_callback(lambda slave, address, count: [0] * min(count, 110))
    with pytest.raises(RuntimeError, match=r"^CommError: Bulk read returned insufficient data, "
                                           r"expected 111, got 110$"):
        await sdk.DeviceContext().talu7_get_motor_status_data(1)


@pytest.mark.asyncio
async def test_motor_identity_and_temperatures(hand):
    hand.command("input 1 3060 " + " ".join(str(v) for v in [0x4142, 0x4300, 0x4444]))
    hand.command("input 1 3070 " + " ".join(str(v) for v in text_registers("\nM-07 ")))
    hand.command("input 1 3300 786 258 2560")
    hand.command("input 1 2150 65535 " + " ".join(["30"] * 19) + " 41")
    ctx = hand.ctx
    assert await ctx.talu7_get_motor_sn(1, 0) == "ABC"  # cut at the first NUL
    assert await ctx.talu7_get_motor_sn(1, 1) == "M-07 "  # control characters trimmed
    assert await ctx.talu7_get_motor_sn(1, 20) == ""
    serials = await ctx.talu7_get_all_motor_sns(1)
    assert serials[:2] == ["ABC", "M-07 "] and serials[2:] == [""] * 19
    versions = await ctx.talu7_get_motor_fw_versions(1)
    assert versions[:4] == ["3.18", "1.2", "10.0", "0.0"] and len(versions) == 21
    assert await ctx.talu7_get_motor_temperature(1, 0) == 65535
    assert await ctx.talu7_get_motor_temperature(1, 20) == 41
    temperatures = await ctx.talu7_get_all_motor_temperatures(1)
    assert temperatures[0] == 65535 and temperatures[20] == 41 and len(temperatures) == 21
    log = hand.requests()
    assert [r[2:] for r in log[3:24]] == [(3060 + 10 * m, 10) for m in range(21)]
    assert log[-3:] == [(READ_INPUT, 1, 2150, 1), (READ_INPUT, 1, 2170, 1),
                        (READ_INPUT, 1, 2150, 21)]
    for call, message in ((ctx.talu7_get_motor_sn(1, 21), "motor_id must be 0..20"),
                          (ctx.talu7_get_motor_temperature(1, 21), "joint_id must be 0..20")):
        with pytest.raises(RuntimeError, match=f"^{message}$"):
            await call
    assert hand.requests() == []


@pytest.mark.asyncio
async def test_all_serial_numbers_fail_with_the_first_failing_read(hand):
    hand.command("fault no-reply times=1")
    with pytest.raises(RuntimeError, match=r"^slave\[1\] read_input_registers\(address: 3060, "
                                           r"count: 10\) failed$"):
        await hand.ctx.talu7_get_all_motor_sns(1)
    assert len(await hand.requests_served(hand.ctx)) == 1


@pytest.mark.asyncio
async def test_a_temperature_reply_without_a_value_fails(model):
    sdk.set_modbus_read_input_callback(lambda slave, address, count: [])
    with pytest.raises(RuntimeError, match="^No values returned when reading register at "
                                           "address 2157 from slave 3$"):
        await sdk.DeviceContext().talu7_get_motor_temperature(3, 7)
