"""Control and settings methods against the simulated hand: the one request
each method sends, how many attempts it makes when the hand is silent, and
how replies are decoded (through the transport callbacks where a reply must
be odd)."""

import asyncio
import logging
import math
import re

import pytest
import pytest_asyncio

from dn_talu7_sdk import main_mod as sdk

READ_HOLDING, READ_INPUT, WRITE_ONE, WRITE_MANY = 3, 4, 6, 16
INF = float("inf")
LINK_TARGET = "dn_talu7_sdk.modbus.device_ctx"
TIMEOUT = re.compile(r" timeout(, retry \d+/\d+)?$")
RUNS = 5  # runs of a case that a loaded machine may spoil before the case fails


@pytest_asyncio.fixture
async def hand(sim):
    """The simulated hand on a serial link; its request log starts empty."""
    ctx = await sdk.modbus_open(sim.port, sdk.Baudrate.Baud5Mbps)
    sim.requests()  # reading the log clears it
    sim.ctx = ctx
    yield sim
    await ctx.close()


def set_holding(sim, address, *values):
    sim.command(f"holding 1 {address} " + " ".join(str(v) for v in values))


def write(address, *values):
    return (WRITE_ONE if len(values) == 1 else WRITE_MANY, 1, address, list(values))


def read(function, address, count):
    return (function, 1, address, count)


def timed_out(caplog):
    """Whether an attempt of the call found no reply by its deadline."""
    return any(r.name == LINK_TARGET and TIMEOUT.search(r.getMessage()) for r in caplog.records)


ZEROS_20 = [0.0] * 20

# (method, arguments, the requests the hand receives)
ONE_REQUEST_EACH = [
    # switches: written once as 1 or 0, read as one holding register
    ("talu7_set_buzzer_switch", (1, True), [write(105, 1)]),
    ("talu7_set_teaching_mode", (1, False), [write(118, 0)]),
    ("talu7_set_touch_screen", (1, True), [write(107, 1)]),
    ("talu7_set_vibration_switch", (1, True), [write(106, 1)]),
    ("talu7_set_software_e_stop", (1, True), [write(119, 1)]),
    ("talu7_set_use_broadcast_id", (1, True), [write(120, 1)]),
    ("talu7_set_auto_calibration", (1, True), [write(112, 1)]),
    ("talu7_set_auto_clear_motor_error", (1, True), [write(131, 1)]),
    ("talu7_get_auto_clear_motor_error", (1,), [read(READ_HOLDING, 131, 1)]),
    # commands
    ("talu7_factory_reset", (1,), [write(103, 1)]),
    ("talu7_reboot", (1,), [write(111, 1)]),
    ("talu7_manual_calibration", (1,), [write(113, 1)]),
    ("talu7_reset_finger_defaults", (1,), [write(102, 1)]),
    ("talu7_set_current_position_as_zero", (1,), [write(81, 1)]),
    # zero offsets: truncated, saturated, only as many as given
    ("talu7_set_zero_position", (1, [0.999, -0.999, 12.345, 0.004, 400.0, -400.0, INF, -INF]),
     [write(60, 99, 65437, 1234, 0, 32767, 32768, 32767, 32768)]),
    ("talu7_get_zero_position", (1,), [read(READ_HOLDING, 60, 21)]),
    # protection currents and limits
    ("talu7_set_global_protect_current", (1, 800.9), [write(200, 800)]),
    ("talu7_set_global_protect_current", (1, 40000.0), [write(200, 32767)]),
    ("talu7_set_joint_protect_current", (1, 20, 500.0), [write(221, 500)]),
    ("talu7_get_global_protect_current", (1,), [read(READ_HOLDING, 200, 1)]),
    ("talu7_get_all_joint_protect_currents", (1,), [read(READ_HOLDING, 201, 21)]),
    ("talu7_get_all_joint_speed_limits", (1,),
     [read(READ_HOLDING, 300, 21), read(READ_HOLDING, 321, 21)]),
    ("talu7_get_all_joint_position_limits", (1,),
     [read(READ_HOLDING, 240, 21), read(READ_HOLDING, 270, 21)]),
    ("talu7_set_joint_position_limits", (1, 3, 10.0, 80.0),
     [write(243, 1000), write(273, 8000), read(READ_HOLDING, 240, 21),
      read(READ_HOLDING, 270, 21)]),
    ("talu7_set_joint_speed_limits", (1, 0, -1000.0, 1000.0), [write(300, 32768), write(321, 32767)]),
    ("talu7_set_joint_speed_limits", (1, 2, 12.349, -15.75), [write(302, 1234), write(323, 63961)]),
    ("talu7_get_max_continuous_current", (1,), [read(READ_HOLDING, 116, 1)]),
    # bus settings
    ("talu7_set_rs485_baudrate", (1, sdk.Baudrate.Baud5Mbps), [write(109, 4)]),
    ("talu7_set_rs485_baudrate", (1, sdk.Baudrate.Baud3Mbps), [write(109, 2)]),
    ("talu7_set_canfd_baudrate", (1, sdk.BaudrateCAN.Baud5Mbps), [write(110, 3)]),
    ("talu7_set_canfd_baudrate", (1, sdk.BaudrateCAN.Baud4Mbps), [write(110, 2)]),
    ("talu7_set_slave_id", (1, 255), [write(108, 255)]),
    ("talu7_get_slave_id", (1,), [read(READ_HOLDING, 108, 1)]),
    # factory programming: ten registers of text, cut at 20 bytes
    ("factory_set_key", (1, "ABCDE"), [write(90, 0x4142, 0x4344, 0x4500, 0, 0, 0, 0, 0, 0, 0)]),
    ("factory_set_key", (1, ""), [write(90, *[0] * 10)]),
    ("factory_set_device_sn", (1, "ABCDEFGHIJKLMNOPQRSTUVWXY"),
     [write(121, 0x4142, 0x4344, 0x4546, 0x4748, 0x494A, 0x4B4C, 0x4D4E, 0x4F50, 0x5152,
            0x5354)]),
    # status reads: one request each, the whole status block at once
    ("talu7_get_system_status", (1,), [read(READ_INPUT, 1800, 5)]),
    ("talu7_get_system_current", (1,), [read(READ_INPUT, 1801, 1)]),
    ("talu7_get_system_voltage", (1,), [read(READ_INPUT, 1802, 1)]),
    ("talu7_get_system_power", (1,), [read(READ_INPUT, 1803, 1)]),
    ("talu7_get_system_temperature", (1,), [read(READ_INPUT, 1804, 1)]),
    ("talu7_get_hardware_version", (1,), [read(READ_INPUT, 3040, 10)]),
    ("talu7_get_motor_online_status", (1,), [read(READ_INPUT, 3020, 2)]),
    # joint control: values x 100 in single precision, truncated; mode 2 unscaled
    ("talu7_single_joint_control", (1, 3, 0, 2.1), [write(1000, 3, 0, 209)]),
    ("talu7_single_joint_control", (1, 3, 2, 150.7), [write(1000, 3, 2, 150)]),
    ("talu7_single_joint_control", (1, 3, 2, -40000.0), [write(1000, 3, 2, 32768)]),
    ("talu7_single_joint_control", (1, 3, 1, 400.0), [write(1000, 3, 1, 32767)]),
    ("talu7_single_joint_control", (1, 30, 3, -INF), [write(1000, 30, 3, 32768)]),
    ("talu7_single_joint_control", (1, 3, 3, 1.0), [write(1000, 3, 3, 100)]),
    ("talu7_multi_joint_control", (1, 1, [-400.0] + ZEROS_20), [write(1010, 1, 32768, *[0] * 20)]),
    ("talu7_joint_mit_control", (1, 4, -1.0, 0.53, -0.015, 400.0, 150.9),
     [write(1050, 4, 0, 52, 65535, 32767, 150)]),
    ("talu7_joint_mit_control", (1, 4, 700.0, -INF, 2.1, -400.0, -40000.0),
     [write(1050, 4, 65535, 0, 209, 32768, 32768)]),
    # MIT blocks
    ("talu7_set_joint_mit_params", (1, 0, 1.0, 0.5, 2.1, 3.0, 4.0),
     [write(1100, 100, 50, 209, 300, 4)]),
    ("talu7_set_joint_mit_params", (1, 20, 1.0, 0.5, 2.1, 3.0, 4.0),
     [write(1200, 100, 50, 209, 300, 4)]),
    ("talu7_set_all_mit_kp", (1, [0.53] * 21), [write(1300, *[52] * 21)]),
    ("talu7_set_all_mit_kd", (1, [-2.0] * 21), [write(1321, *[0] * 21)]),
    ("talu7_set_all_mit_positions", (1, [-0.015] * 21), [write(1342, *[65535] * 21)]),
    ("talu7_set_all_mit_velocities", (1, [400.0] * 21), [write(1363, *[32767] * 21)]),
    ("talu7_set_all_mit_torques", (1, [150.9] * 21), [write(1384, *[150] * 21)]),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("method, args, requests", ONE_REQUEST_EACH,
                         ids=[f"{row[0]}-{i}" for i, row in enumerate(ONE_REQUEST_EACH)])
async def test_each_method_sends_exactly_its_requests(hand, caplog, method, args, requests):
    # A loaded machine may hold the simulator past an attempt's deadline: the
    # call then fails, or retries and sends its request twice. A run in which
    # the SDK logged a timeout measured the machine, not the method: its
    # requests are drained and it is run again.
    caplog.set_level(logging.DEBUG, logger=LINK_TARGET)
    for _ in range(RUNS):
        caplog.clear()
        try:
            await getattr(hand.ctx, method)(*args)
        except RuntimeError:
            if not timed_out(caplog):
                raise
        if not timed_out(caplog):
            assert hand.requests() == requests
            return
        await hand.requests_served(hand.ctx)
    pytest.fail(f"every one of {RUNS} runs met a timeout")


@pytest.mark.asyncio
@pytest.mark.parametrize("interleaving, grouping", [
    ("talu7_hand_mit_control", "talu7_set_all_mit_params"),
    ("talu7_hand_mit_control_without_retry", "talu7_set_all_mit_params_without_retry"),
])
async def test_the_two_hand_blocks_lay_the_same_lists_out_interleaved_and_grouped(
        hand, interleaving, grouping):
    lists = [[0.01 * j for j in range(21)], [0.02 * j for j in range(21)],
             [1.0 * j for j in range(21)], [2.0 * j for j in range(21)], [3.0 * j for j in range(21)]]
    await getattr(hand.ctx, interleaving)(1, *lists)
    await getattr(hand.ctx, grouping)(1, *lists)
    (_, _, at_hand, interleaved), (_, _, at_grouped, grouped) = hand.requests()
    assert (at_hand, len(interleaved), at_grouped, len(grouped)) == (1100, 105, 1300, 105)
    # Joint 7's velocity (14 rpm): register 1138 of the hand block, 1370 of the grouped one.
    assert interleaved[1138 - 1100] == grouped[1370 - 1300] == 1400
    for j in range(21):
        assert interleaved[5 * j:5 * j + 5] == [grouped[21 * q + j] for q in range(5)]


# --- attempts against a silent hand --------------------------------------------------------------

def label_write_one(address, value):
    return f"slave[1] write_single_register(address: {address}, value: {value})"


def label_read(kind, address, count):
    return f"slave[1] {kind}(address: {address}, count: {count})"


def label_write_many(address, values):
    return f"slave[1] write_multiple_registers(address: {address}, data: {values})"


# (method, arguments, requests sent, the error's message)
SILENT_HAND = [
    ("talu7_set_buzzer_switch", (1, True), 1, label_write_one(105, 1) + " failed"),
    ("talu7_get_buzzer_switch", (1,), 2,
     "Failed, " + label_read("read_holding_registers", 105, 1) + " failed after 2 attempts"),
    ("talu7_reboot", (1,), 1, label_write_one(111, 1) + " failed"),
    ("talu7_set_current_position_as_zero", (1,), 2,
     label_write_one(81, 1) + " failed after 2 attempts"),
    ("talu7_set_zero_position", (1, [1.0, 2.0]), 2,
     label_write_many(60, [100, 200]) + " failed after 2 attempts"),
    ("talu7_get_zero_position", (1,), 2,
     label_read("read_holding_registers", 60, 21) + " failed after 2 attempts"),
    ("talu7_get_global_protect_current", (1,), 1,
     label_read("read_holding_registers", 200, 1) + " failed"),
    ("talu7_get_all_joint_speed_limits", (1,), 1,
     label_read("read_holding_registers", 300, 21) + " failed"),
    ("talu7_get_max_continuous_current", (1,), 2,
     "Failed, " + label_read("read_holding_registers", 116, 1) + " failed after 2 attempts"),
    ("talu7_get_rs485_baudrate", (1,), 2,
     "Failed, " + label_read("read_holding_registers", 109, 1) + " failed after 2 attempts"),
    ("talu7_set_slave_id", (1, 5), 1, label_write_one(108, 5) + " failed"),
    ("talu7_get_system_voltage", (1,), 1, label_read("read_input_registers", 1802, 1) + " failed"),
    ("talu7_get_system_status", (1,), 1, "CommError: Failed to read system status"),
    # one-shot commands: a lost reply is a failure
    ("talu7_single_joint_control", (1, 3, 0, 2.1), 1, label_write_many(1000, [3, 0, 209]) + " failed"),
    ("talu7_multi_joint_control", (1, 0, [0.0] * 21), 1,
     label_write_many(1010, [0] * 22) + " failed"),
    ("talu7_joint_mit_control", (1, 0, 1.0, 0.0, 0.0, 0.0, 0.0), 1,
     label_write_many(1050, [0, 100, 0, 0, 0, 0]) + " failed"),
    ("factory_set_device_sn", (1, "A"), 1,
     label_write_many(121, [0x4100] + [0] * 9) + " failed"),
    ("talu7_set_all_mit_kp", (1, [0.0] * 21), 2,
     label_write_many(1300, [0] * 21) + " failed after 2 attempts"),
    # the retrying five-list forms (their streaming twins take a lost reply as delivered)
    ("talu7_hand_mit_control", (1, *[[0.0] * 21] * 5), 2,
     label_write_many(1100, [0] * 105) + " failed after 2 attempts"),
    ("talu7_set_all_mit_params", (1, *[[0.0] * 21] * 5), 2,
     label_write_many(1300, [0] * 105) + " failed after 2 attempts"),
    # a failed lower limit ends the call: the upper one is never written
    ("talu7_set_joint_position_limits", (1, 3, 10.0, 80.0), 1,
     label_write_one(243, 1000) + " failed"),
    ("talu7_set_joint_speed_limits", (1, 2, 1.0, 2.0), 1, label_write_one(302, 100) + " failed"),
    # the key never shows: not in the label of the error either
    ("factory_set_key", (1, "Secret"), 2,
     "slave[1] write_multiple_registers(address: 90, data: <redacted>) failed after 2 attempts"),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("method, args, attempts, message", SILENT_HAND,
                         ids=[row[0] for row in SILENT_HAND])
async def test_a_silent_hand_gets_the_methods_attempts_and_the_error_names_the_operation(
        hand, method, args, attempts, message):
    hand.command("fault no-reply times=-1")
    with pytest.raises(RuntimeError) as error:
        await getattr(hand.ctx, method)(*args)
    assert str(error.value) == message
    assert len(await hand.requests_served(hand.ctx)) == attempts


@pytest.mark.asyncio
async def test_a_refused_lower_limit_leaves_the_upper_register_unwritten(hand):
    hand.command("holding 1 273 1234")
    hand.command("fault exception code=4 times=1")
    with pytest.raises(RuntimeError, match=r"^slave\[1\] write_single_register\(address: 243, "):
        await hand.ctx.talu7_set_joint_position_limits(1, 3, 10.0, 80.0)
    assert hand.requests() == [write(243, 1000)]
    _, upper = await hand.ctx.talu7_get_all_joint_position_limits(1)
    assert upper[3] == pytest.approx(12.34)


@pytest.mark.asyncio
@pytest.mark.parametrize("method, args", [
    ("talu7_servo_joint", (1, 1, 10.0, 0.0)),
    ("talu7_hand_mit_control_without_retry", (1, *[[0.0] * 21] * 5)),
    ("talu7_set_all_mit_params_without_retry", (1, *[[0.0] * 21] * 5)),
])
async def test_streaming_forms_take_a_lost_reply_as_delivered(hand, method, args):
    hand.command("fault no-reply times=-1")
    assert await getattr(hand.ctx, method)(*args) == ()
    assert len(await hand.requests_served(hand.ctx)) == 1


@pytest.mark.asyncio
async def test_an_exception_reply_ends_a_retrying_block_write_at_once(hand):
    hand.command("fault exception code=4 times=1")
    with pytest.raises(RuntimeError, match=r"address: 1300.* failed with exception"):
        await hand.ctx.talu7_set_all_mit_params(1, *[[0.0] * 21] * 5)
    assert len(hand.requests()) == 1


# --- decoding, through the transport callbacks -----------------------------------------------------

@pytest.fixture
def ctx(model):
    return sdk.DeviceContext()


# (method, register kind, address, register values, expected result)
DECODED = [
    ("talu7_get_vibration_switch", "holding", 106, [2], True),
    ("talu7_get_vibration_switch", "holding", 106, [65535], True),
    ("talu7_get_vibration_switch", "holding", 106, [0], False),
    ("talu7_get_rs485_baudrate", "holding", 109, [0], sdk.Baudrate.Baud1Mbps),
    ("talu7_get_rs485_baudrate", "holding", 109, [4], sdk.Baudrate.Baud5Mbps),
    ("talu7_get_canfd_baudrate", "holding", 110, [2], sdk.BaudrateCAN.Baud4Mbps),
    ("talu7_get_canfd_baudrate", "holding", 110, [3], sdk.BaudrateCAN.Baud5Mbps),
    ("talu7_get_slave_id", "holding", 108, [257], 1),
    ("talu7_get_global_protect_current", "holding", 200, [65535], 65535.0),
    ("talu7_get_max_continuous_current", "holding", 116, [65535], -1.0),
    ("talu7_get_system_temperature", "input", 1804, [65535], 65535),
    ("talu7_get_motor_online_status", "input", 3020, [65535, 31], 2097151),
    ("talu7_get_motor_online_status", "input", 3020, [0, 32768], 2147483648),
    ("talu7_get_hardware_version", "input", 3040, [0x5631, 0x2E32], "V1.2"),
    ("talu7_get_hardware_version", "input", 3040, [0x0A20, 0x4142, 0x0043], " AB"),
    ("talu7_get_hardware_version", "input", 3040, [0xC3A9], "\u00c3\u00a9"),
    ("talu7_get_hardware_version", "input", 3040, [], ""),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("method, kind, address, values, expected", DECODED)
async def test_register_values_decode_to_the_documented_result(
        model, ctx, method, kind, address, values, expected):
    table = model.holding if kind == "holding" else model.input
    for i, value in enumerate(values):
        table[(1, address + i)] = value
    result = await getattr(ctx, method)(1)
    assert result == expected and type(result) is type(expected)
    if isinstance(expected, (sdk.Baudrate, sdk.BaudrateCAN)):
        assert result is expected


@pytest.mark.asyncio
async def test_blocks_of_centi_degrees_decode_in_single_precision(model, ctx):
    for i, value in enumerate([65535, 9000, 32768]):
        model.holding[(1, 60 + i)] = value
    model.holding[(1, 240)], model.holding[(1, 270)] = 65536 - 1500, 1500
    model.holding[(1, 300)], model.holding[(1, 321)] = 65536 - 1234, 1234
    zeros = await ctx.talu7_get_zero_position(1)
    assert zeros[:3] == [-0.009999999776482582, 90.0, -327.67999267578125] and len(zeros) == 21
    lower, upper = await ctx.talu7_get_all_joint_position_limits(1)
    assert (lower[0], upper[0]) == (-15.0, 15.0)
    assert (await ctx.talu7_get_all_joint_speed_limits(1))[0][0] == pytest.approx(-12.34, 1e-6)


@pytest.mark.asyncio
async def test_the_status_block_splits_its_first_register(model, ctx):
    model.set_input(1, 1800, [258, 1200, 24, 28, 65535])
    status = await ctx.talu7_get_system_status(1)
    assert isinstance(status, sdk.Talu7SystemStatus)
    assert (status.system_state, status.error_code, status.current_ma, status.voltage_v,
            status.power_w, status.temperature_c) == (1, 2, 1200, 24, 28, 65535)
    assert model.calls == [("input", 1, 1800, 5)]


@pytest.mark.asyncio
@pytest.mark.parametrize("method, address, value, message", [
    ("talu7_get_rs485_baudrate", 109, 3, "Invalid RS485 baudrate register value: 3"),
    ("talu7_get_rs485_baudrate", 109, 5, "Invalid RS485 baudrate register value: 5"),
    ("talu7_get_canfd_baudrate", 110, 4, "Invalid CANFD baudrate register value: 4"),
])
async def test_bit_rate_codes_outside_the_tables_are_refused(model, ctx, method, address, value,
                                                             message):
    model.holding[(1, address)] = value
    with pytest.raises(RuntimeError) as error:
        await getattr(ctx, method)(1)
    assert str(error.value) == message


class ShortReplies:
    """Transport callbacks that answer every read with a fixed list."""

    def __init__(self, values):
        self.values = values

    def __call__(self, slave, address, count):
        return list(self.values)


# (method, what the read callbacks return, the result or the error)
SHORT_OR_LONG = [
    ("talu7_get_system_status", [1, 2, 3, 4], "CommError: Failed to read system status"),
    ("talu7_get_motor_online_status", [7], "Reply too short: expected 2 values, got 1"),
    ("talu7_get_system_current", [], "Reply too short: expected 1 values, got 0"),
    ("talu7_get_global_protect_current", [],
     "No values returned when reading register at address 200 from slave 1"),
    ("talu7_get_max_continuous_current", [],
     "No values returned when reading register at address 116 from slave 1"),
    ("talu7_get_teaching_mode", [],
     "No values returned when reading register at address 118 from slave 1"),
    ("talu7_get_system_current", [5, 6], 5),
    ("talu7_get_all_joint_protect_currents", [1, 2], [1.0, 2.0]),
    ("talu7_get_hardware_version", [0x4142] * 12, "AB" * 12),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("method, values, outcome", SHORT_OR_LONG)
async def test_short_replies_fail_without_reading_past_them(internal, method, values, outcome):
    sdk.set_modbus_read_holding_callback(ShortReplies(values))
    sdk.set_modbus_read_input_callback(ShortReplies(values))
    try:
        ctx = sdk.DeviceContext()
        if isinstance(outcome, str) and method != "talu7_get_hardware_version":
            with pytest.raises(RuntimeError) as error:
                await getattr(ctx, method)(1)
            assert str(error.value) == outcome
        else:
            assert await getattr(ctx, method)(1) == outcome
    finally:
        internal.clear_transport_slots()


@pytest.mark.asyncio
async def test_two_calls_on_one_context_take_turns_at_the_lock(model, ctx):
    gate = model.hold_next_read()
    first = ctx.talu7_get_buzzer_switch(1)  # its read holds the context until the gate opens
    assert await asyncio.to_thread(model.entered.wait, 5)
    second = ctx.talu7_set_buzzer_switch(1, True)
    await asyncio.sleep(0.05)
    assert model.calls == [("holding", 1, 105, 1)]  # the write waits for the lock
    gate.set()
    assert await first is False and await second == ()
    assert model.calls == [("holding", 1, 105, 1), ("write", 1, 105, [1])]


# --- arguments ----------------------------------------------------------------------------------

@pytest.mark.asyncio
async def test_protection_currents_below_zero_are_refused_without_traffic(model, ctx):
    for call in (lambda: ctx.talu7_set_global_protect_current(1, -1.5),
                 lambda: ctx.talu7_set_joint_protect_current(1, 3, -INF)):
        with pytest.raises(RuntimeError, match=r"^current must be 0 or more, got (-1\.5|-inf)$"):
            await call()
    with pytest.raises(RuntimeError, match="^joint_id must be 0..20$"):
        await ctx.talu7_set_joint_protect_current(1, 21, -1.0)  # the joint is checked first
    assert model.calls == []


@pytest.mark.parametrize("call, parameter", [
    (lambda c: c.talu7_set_software_e_stop(1, 1), "enabled"),
    (lambda c: c.talu7_set_rs485_baudrate(1, 5), "baudrate"),
    (lambda c: c.talu7_set_rs485_baudrate(1, sdk.BaudrateCAN.Baud1Mbps), "baudrate"),
    (lambda c: c.talu7_set_canfd_baudrate(1, sdk.Baudrate.Baud1Mbps), "baudrate"),
    (lambda c: c.talu7_single_joint_control(1, 0, sdk.ControlMode.Speed, 1.0), "mode"),
    (lambda c: c.talu7_set_servo_filter_mode(1.0), "mode"),
    (lambda c: c.talu7_set_servo_lpf_alpha("0.5"), "alpha"),
    (lambda c: c.talu7_set_zero_position(1, "12"), "offsets_deg"),
    (lambda c: c.factory_set_key(1, b"key"), "operation_key"),
])
def test_arguments_of_the_wrong_kind_are_refused_at_the_call(model, call, parameter):
    with pytest.raises(TypeError, match=f"^argument '{parameter}': "):
        call(sdk.DeviceContext())
    assert model.calls == []


@pytest.mark.parametrize("call", [
    lambda c: c.talu7_set_slave_id(1, 256),
    lambda c: c.talu7_get_slave_id(256),
    lambda c: c.talu7_set_servo_filter_mode(-1),
])
def test_integers_out_of_range_overflow_at_the_call(model, call):
    with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
        call(sdk.DeviceContext())


@pytest.mark.asyncio
async def test_a_numpy_bool_is_taken_as_a_bool(model, ctx):
    numpy = pytest.importorskip("numpy")
    await ctx.talu7_set_software_e_stop(1, numpy.bool_(True))
    assert model.calls == [("write", 1, 119, [1])]


@pytest.mark.asyncio
async def test_int_of_a_control_mode_is_accepted(model, ctx):
    await ctx.talu7_single_joint_control(1, 0, int(sdk.ControlMode.Speed), 1.0)
    await ctx.talu7_single_joint_control(1, 0, sdk.ControlMode.Current.int_value, 1.0)
    assert model.calls == [("write", 1, 1000, [0, 1, 100]), ("write", 1, 1000, [0, 2, 1])]


@pytest.mark.asyncio
async def test_factory_writes_need_a_serial_or_can_fd_link(model, ctx):
    for call in (ctx.factory_set_key(1, "k"), ctx.factory_set_device_sn(1, "s")):
        with pytest.raises(RuntimeError, match="^Operation requires Modbus or CAN FD protocol$"):
            await call
    assert model.calls == []


@pytest.mark.asyncio
async def test_zero_offsets_take_one_to_21_values_checked_under_the_lock(model, ctx):
    for offsets in ([], [0.0] * 22):
        with pytest.raises(RuntimeError, match=r"^offsets_deg length must be between 1 and 21 "
                                               r"\(matching the hand SKU DOF count\)$"):
            await ctx.talu7_set_zero_position(1, offsets)
    await ctx.talu7_set_zero_position(1, [1.0] * 13)
    assert model.calls == [("write", 1, 60, [100] * 13)]


@pytest.mark.asyncio
async def test_joint_checks_come_before_any_write(model, ctx):
    for call in (ctx.talu7_set_joint_position_limits(1, 21, 0.0, 1.0),
                 ctx.talu7_set_joint_speed_limits(1, 21, 0.0, 1.0),
                 ctx.talu7_set_joint_mit_params(1, 21, 1.0, 1.0, 0.0, 0.0, 0.0)):
        with pytest.raises(RuntimeError, match="^joint_id must be 0..20$"):
            await call
    assert model.calls == []


@pytest.mark.asyncio
async def test_a_position_limit_write_whose_read_back_fails_still_succeeds(model, ctx):
    model.failing = True  # reads raise; writes go through
    assert await ctx.talu7_set_joint_position_limits(1, 3, 10.0, 80.0) == ()
    assert [c[0] for c in model.calls] == ["write", "write", "holding"]


# --- documentation ---------------------------------------------------------------------------------

DOCS = {
    "talu7_reset_finger_defaults": ("slave_id", " Reset finger parameters to defaults."),
    "talu7_set_use_broadcast_id": ("slave_id, enabled", " Enable or disable using broadcast ID."),
    "talu7_get_hardware_version": ("slave_id", " Read hardware version string."),
    "talu7_get_motor_online_status": ("slave_id", " Read motor online status bitmask."),
    "talu7_get_system_temperature": ("slave_id", "Read system temperature (\u00b0C)."),
    "talu7_get_system_status": ("slave_id", (
        "Read complete system status (state, error, current, voltage, power, temperature).\n\n"
        "Internal sampling rate: 5Hz. Host should poll at \u22645Hz.\n\n"
        "Returns:\n    Talu7SystemStatus object")),
    "talu7_set_zero_position": ("slave_id, offsets_deg", (
        "Set the zero position with explicit motor offsets (degrees).\n\n"
        "`offsets_deg` must contain the degree offset values for each motor\n"
        "up to 21 (matching the hand SKU DOF count, e.g. 13, 16, or 21).")),
    "talu7_set_servo_filter_mode": ("mode", (
        "Set the high-frequency real-time servo smoothing filter mode.\n\n"
        "Args:\n    mode: 0 = None, 1 = First-order LPF, 2 = Second-order Critically Damped "
        "system.")),
    "talu7_get_servo_damping_omega": ("", (
        "Get the current natural frequency (omega) for the second-order filter.")),
    "talu7_set_canfd_baudrate": ("slave_id, baudrate", (
        "Set CANFD Baudrate (BaudrateCAN enum values use Mbps-style bps values: 1/2/4/5)")),
    "factory_set_device_sn": ("slave_id, sn", (
        "Program the device serial number (requires factory_set_key first).")),
    "talu7_servo_thumb": ("slave_id, target_positions, target_velocities", (
        "High-frequency real-time servo control for the thumb using default gains (5 joints).\n\n"
        "Args:\n    slave_id: Slave device ID\n"
        "    target_positions: List of 5 target positions (degrees)\n"
        "    target_velocities: List of 5 target velocities (rpm)")),
}


@pytest.mark.parametrize("name", sorted(DOCS))
def test_documentation_and_text_signature(name):
    params, doc = DOCS[name]
    method = getattr(sdk.DeviceContext, name)
    assert method.__doc__ == doc
    assert method.__text_signature__ == ("($self, " + params + ")" if params else "($self)")
