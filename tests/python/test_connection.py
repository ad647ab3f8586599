"""Link functions: opening and closing links and the contexts they give."""

import asyncio
import logging
import os
import subprocess
import sys
import time

import pytest

from dn_talu7_sdk import main_mod as sdk
from simhand import CanRelay, SimulatedHand

CONNECTION_LOGGER = "dn_talu7_sdk.python.py_connection"


@pytest.mark.asyncio
@pytest.mark.parametrize("make, name", [
    (lambda: sdk.DeviceContext(), "Auto"),
    (lambda: sdk.init_device_handler(sdk.OrvikProtocolType.Auto), "Auto"),
    (lambda: sdk.init_device_handler(sdk.OrvikProtocolType.EtherCAT), "EtherCAT"),
])
async def test_close_device_handler_of_a_callback_context_only_warns(caplog, make, name):
    ctx = make()
    caplog.set_level(logging.DEBUG, logger="dn_talu7_sdk")
    assert await sdk.close_device_handler(ctx) == ()
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [
        (CONNECTION_LOGGER, logging.WARNING, f"Unknown protocol type: {name}, nothing to close")]


@pytest.mark.asyncio
async def test_modbus_close_without_a_serial_link_closes_nothing(caplog):
    caplog.set_level(logging.DEBUG, logger="dn_talu7_sdk")
    assert await sdk.modbus_close(sdk.DeviceContext()) == ()
    assert await sdk.modbus_close(client=sdk.DeviceContext()) == ()
    assert caplog.records == []


@pytest.mark.asyncio
@pytest.mark.parametrize("function", ["modbus_close", "close_device_handler"])
@pytest.mark.parametrize("client", [1, None, "ctx", object()])
async def test_close_functions_take_only_a_device_context(function, client):
    with pytest.raises(TypeError, match="^argument 'client': .* is not an instance of "
                                        "'DeviceContext'$"):
        getattr(sdk, function)(client)


@pytest.mark.parametrize("function", ["modbus_close", "close_device_handler"])
def test_close_functions_need_a_running_loop(function):
    with pytest.raises(RuntimeError, match="no running event loop"):
        getattr(sdk, function)(sdk.DeviceContext())


# --- modbus_open on the simulated hand ------------------------------------------------------

@pytest.mark.asyncio
@pytest.mark.parametrize("rate", ["Baud1Mbps", "Baud2Mbps", "Baud3Mbps", "Baud5Mbps"])
async def test_modbus_open_gives_a_context_addressing_slave_1(sim, rate):
    ctx = await sdk.modbus_open(sim.port, getattr(sdk.Baudrate, rate))
    assert isinstance(ctx, sdk.DeviceContext)
    assert ctx.slave_id == 1
    assert ctx.touch_vendor is sdk.TouchVendor.Unknown
    assert await ctx.talu7_get_device_sn(1) == "DNQBR2400001"
    assert await sdk.modbus_close(ctx) == ()


@pytest.mark.asyncio
async def test_modbus_open_of_a_missing_port_fails_and_logs(caplog):
    caplog.set_level(logging.DEBUG, logger="dn_talu7_sdk")
    with pytest.raises(RuntimeError) as info:
        await sdk.modbus_open("/dev/ttyT7-absent", sdk.Baudrate.Baud1Mbps)
    message = str(info.value)
    assert message.startswith("Failed to open Modbus context: ")
    assert "/dev/ttyT7-absent" in message
    reason = message[len("Failed to open Modbus context: "):]
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records
            if r.name == CONNECTION_LOGGER] == [
        (CONNECTION_LOGGER, logging.ERROR, "Failed to open Modbus: " + reason)]


@pytest.mark.asyncio
async def test_modbus_open_refuses_a_port_name_with_a_nul_inside(sim):
    # The system would open the name up to the NUL, here a working hand.
    with pytest.raises(RuntimeError, match="^Failed to open Modbus context: cannot open serial "
                                           "port: its name contains a NUL character$"):
        await sdk.modbus_open(sim.port + "\0/dev/ttyUSB9", sdk.Baudrate.Baud5Mbps)


@pytest.mark.asyncio
@pytest.mark.parametrize("args, text", [
    (("/dev/null", 3), "^argument 'baudrate': 'int' object is not an instance of 'Baudrate'$"),
    (("/dev/null", sdk.BaudrateCAN.Baud1Mbps), "^argument 'baudrate': "),
    ((b"/dev/null", sdk.Baudrate.Baud1Mbps), "^argument 'port_name': "),
    (("/dev/null",), "missing 1 required positional argument: 'baudrate'"),
])
async def test_modbus_open_argument_errors(args, text):
    with pytest.raises(TypeError, match=text):
        sdk.modbus_open(*args)


@pytest.mark.asyncio
async def test_close_releases_the_port_and_later_use_fails(sim, caplog):
    caplog.set_level(logging.INFO, logger="dn_talu7_sdk")
    ctx = await sdk.modbus_open(sim.port, sdk.Baudrate.Baud5Mbps)
    assert await ctx.close() == ()
    with pytest.raises(RuntimeError, match=r"^slave\[1\] read_input_registers\(address: 3050, "
                                           r"count: 10\) failed: the device context's link is "
                                           r"closed$"):
        await ctx.talu7_get_device_sn(1)
    with pytest.raises(RuntimeError, match="^Error closing device: .*already closed"):
        await ctx.close()
    with pytest.raises(RuntimeError, match="^Failed to close Modbus context: .*already closed"):
        await sdk.modbus_close(ctx)
    with pytest.raises(RuntimeError, match="^Failed to close Modbus: .*already closed"):
        await sdk.close_device_handler(ctx)
    errors = [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR]
    assert len(errors) == 2 and all(e.startswith("Failed to close Modbus: ") for e in errors)
    # The object stays usable: a new link to the same hand works.
    again = await sdk.modbus_open(sim.port, sdk.Baudrate.Baud5Mbps)
    assert await again.talu7_get_hand_type(1) == 1


@pytest.mark.asyncio
async def test_close_device_handler_closes_a_serial_link(sim, caplog):
    caplog.set_level(logging.INFO, logger="dn_talu7_sdk")
    ctx = await sdk.modbus_open(sim.port, sdk.Baudrate.Baud5Mbps)
    assert await sdk.close_device_handler(client=ctx) == ()
    assert [r.getMessage() for r in caplog.records if r.name == CONNECTION_LOGGER] == [
        "Modbus device closed"]
    with pytest.raises(RuntimeError):
        await ctx.talu7_get_hand_type(1)


# The links a program opens on a port and gives back, closed (twice) or dropped.
RELEASING_PROGRAMS = {
    "modbus": """
import asyncio, gc, sys
from dn_talu7_sdk import main_mod as sdk
async def main(port):
    for _ in range(2):
        ctx = await sdk.modbus_open(port, sdk.Baudrate.Baud5Mbps)
        print(await ctx.talu7_get_device_sn(1))
        await sdk.close_device_handler(ctx)
    ctx = await sdk.modbus_open(port, sdk.Baudrate.Baud5Mbps)
    del ctx
    gc.collect()
asyncio.run(main(sys.argv[1]))
""",
    "zqwl": """
import asyncio, sys
from dn_talu7_sdk import main_mod as sdk
async def main(port):
    ctx = sdk.init_device_handler(sdk.OrvikProtocolType.CanFd, 1)
    for _ in range(2):
        sdk.init_zqwl_canfd(port)
        print(await ctx.talu7_get_device_sn(1))
        sdk.close_zqwl()
asyncio.run(main(sys.argv[1]))
""",
}


def without_sys_admin():
    """The command prefix that runs a program without CAP_SYS_ADMIN, which
    opens a terminal whatever its exclusive-use flag says."""
    with open("/proc/self/status") as status:
        effective = next(int(line.split()[1], 16) for line in status if line.startswith("CapEff:"))
    cap_sys_admin = 21
    return ["setpriv", "--bounding-set=-sys_admin"] if effective >> cap_sys_admin & 1 else []


@pytest.mark.parametrize("link", sorted(RELEASING_PROGRAMS))
def test_a_closed_link_leaves_the_port_free_for_the_next_program(sim_path, link):
    # A pseudo-terminal keeps its exclusive-use flag while its other side is
    # open, past the close of the program that set it.
    hand = SimulatedHand(slaves=(1,), zqwl=link == "zqwl")
    try:
        for program in range(2):
            run = subprocess.run(
                without_sys_admin() + [sys.executable, "-c", RELEASING_PROGRAMS[link], hand.port],
                capture_output=True, text=True, timeout=30, env=dict(os.environ))
            assert run.returncode == 0, f"program {program + 1}: {run.stderr}"
            assert run.stdout.split() == ["DNQBR2400001"] * 2
    finally:
        hand.close()


# A second program's open of a port that a link of this one holds, and what it prints.
OPENING_PROGRAMS = {
    "modbus": """
import asyncio, sys
from dn_talu7_sdk import main_mod as sdk
async def main(port):
    await sdk.modbus_open(port, sdk.Baudrate.Baud5Mbps)
try:
    asyncio.run(main(sys.argv[1]))
    print("opened")
except RuntimeError as error:
    print(error)
""",
    "zqwl": """
import sys
from dn_talu7_sdk import main_mod as sdk
try:
    sdk.init_zqwl_canfd(sys.argv[1])
    print("opened")
except RuntimeError as error:
    print(error)
""",
}


@pytest.mark.parametrize("link", sorted(OPENING_PROGRAMS))
def test_a_second_program_cannot_open_a_held_port_even_as_root(sim_path, link):
    # Root (and CAP_SYS_ADMIN) opens a terminal whatever its exclusive-use
    # flag says; run as root, as here where the tests run as root, the second
    # program is kept out by the port's lock, and the first link keeps its
    # own replies.
    hand = SimulatedHand(slaves=(1,), zqwl=link == "zqwl")

    async def main():
        if link == "zqwl":
            sdk.init_zqwl_canfd(hand.port)
            ctx = sdk.init_device_handler(sdk.OrvikProtocolType.CanFd, 1)
        else:
            ctx = await sdk.modbus_open(hand.port, sdk.Baudrate.Baud5Mbps)
        try:
            second = subprocess.run([sys.executable, "-c", OPENING_PROGRAMS[link], hand.port],
                                    capture_output=True, text=True, timeout=30,
                                    env=dict(os.environ))
            return second, await ctx.talu7_get_device_sn(1)
        finally:
            if link == "zqwl":
                sdk.close_zqwl()
            else:
                await ctx.close()

    try:
        second, serial = asyncio.run(main())
    finally:
        hand.close()
    assert second.returncode == 0, second.stderr
    assert "Device or resource busy (os error 16)" in second.stdout, second.stdout
    assert serial == "DNQBR2400001"


# A program whose link's port a forked child shares; argv: port, link (modbus
# or zqwl), what the child does. It prints what a second open of the port
# says and what the link reads, in the order the parent does them.
FORK_PROGRAM = """
import asyncio, gc, os, sys
from dn_talu7_sdk import main_mod as sdk
port, link, child_does = sys.argv[1:4]

async def open_link():
    if link == "zqwl":
        sdk.init_zqwl_canfd(port)
        return sdk.init_device_handler(sdk.OrvikProtocolType.CanFd, 1)
    return await sdk.modbus_open(port, sdk.Baudrate.Baud5Mbps)

async def close_link(ctx):
    if link == "zqwl":
        sdk.close_zqwl()
    else:
        await ctx.close()

async def second_open():
    try:
        other = await sdk.modbus_open(port, sdk.Baudrate.Baud5Mbps)
    except RuntimeError as error:
        return str(error)
    await other.close()
    return "opened"

ctx = asyncio.run(open_link())
go_read, go_write = os.pipe()
pid = os.fork()
if pid == 0:
    os.close(go_write)
    if child_does == "lives":
        os.read(go_read, 1)  # until the parent is done
        os._exit(0)
    if child_does == "drops_its_context":
        del ctx
        gc.collect()
        os._exit(0)
    if child_does == "closes_the_adapter":
        sdk.close_zqwl()
        os._exit(0)
    sys.exit(0)  # ends normally: the interpreter's end drops its copy of the context

async def parent():
    global ctx
    if child_does == "lives":
        await close_link(ctx)
        ctx = await open_link()  # while the child holds its copy
        print(await ctx.talu7_get_device_sn(1))
        print(await second_open())
    else:
        os.waitpid(pid, 0)
        print(await second_open())
        print(await ctx.talu7_get_device_sn(1))
    await close_link(ctx)
    if child_does == "lives":
        os.write(go_write, b"x")
        os.waitpid(pid, 0)

asyncio.run(parent())
"""


@pytest.mark.parametrize("link, child_does", [
    ("modbus", "ends"),
    ("modbus", "drops_its_context"),
    ("zqwl", "ends"),
    ("zqwl", "closes_the_adapter"),
])
def test_a_forked_child_giving_up_its_copy_of_the_port_leaves_the_parent_the_port(
        sim_path, link, child_does):
    # The child's copy shares the parent's lock and the terminal's exclusive
    # use: giving them up there would let a second program (root here) onto
    # the port the parent still uses.
    hand = SimulatedHand(slaves=(1,), zqwl=link == "zqwl")
    try:
        run = subprocess.run([sys.executable, "-c", FORK_PROGRAM, hand.port, link, child_does],
                             capture_output=True, text=True, timeout=60, env=dict(os.environ))
    finally:
        hand.close()
    assert run.returncode == 0, run.stderr
    busy, serial = run.stdout.splitlines()
    assert busy.endswith("Device or resource busy (os error 16)"), run.stdout
    assert serial == "DNQBR2400001"


@pytest.mark.parametrize("link", ["modbus", "zqwl"])
def test_the_parent_closes_and_reopens_its_port_while_a_forked_child_lives(sim_path, link):
    # The parent's close gives the port up although the child still holds a
    # copy of its descriptor; the reopened port is held again.
    hand = SimulatedHand(slaves=(1,), zqwl=link == "zqwl")
    try:
        run = subprocess.run([sys.executable, "-c", FORK_PROGRAM, hand.port, link, "lives"],
                             capture_output=True, text=True, timeout=60, env=dict(os.environ))
    finally:
        hand.close()
    assert run.returncode == 0, run.stderr
    serial, busy = run.stdout.splitlines()
    assert serial == "DNQBR2400001"
    assert busy.endswith("Device or resource busy (os error 16)"), run.stdout


# --- calls on a closed link -------------------------------------------------------------------

LINK_CLOSED = "the device context's link is closed"


@pytest.fixture
def closed(sim_path, internal):
    """Makes a context whose link is closed: "rs485", a serial port closed;
    "canfd", a CAN FD context whose adapters were closed (no CAN callables);
    "canfd_close_zqwl", the same with the ZQWL adapter closed by close_zqwl(),
    which leaves its handlers installed."""
    hands = []

    async def make(kind):
        hand = SimulatedHand(slaves=(1,), zqwl=kind != "rs485")
        hands.append(hand)
        if kind != "rs485":
            sdk.init_zqwl_canfd(hand.port)
            ctx = sdk.init_device_handler(sdk.OrvikProtocolType.CanFd, 1)
            assert await ctx.talu7_get_device_sn(1) == "DNQBR2400001"
            if kind == "canfd":
                await sdk.close_device_handler(ctx)
            else:
                sdk.close_zqwl()
        else:
            ctx = await sdk.modbus_open(hand.port, sdk.Baudrate.Baud5Mbps)
            assert await ctx.talu7_get_device_sn(1) == "DNQBR2400001"
            await ctx.close()
        return ctx

    yield make
    sdk.close_zqwl()
    internal.clear_transport_slots()
    for hand in hands:
        hand.close()


CLOSED_CALLS = {
    "read": (lambda ctx: ctx.talu7_get_device_sn(1),
             r"^slave\[1\] read_input_registers\(address: 3050, count: 10\) failed: "),
    # A call whose failure has a message of its own keeps it, and adds the reason.
    "read_of_its_own": (lambda ctx: ctx.talu7_get_system_status(1),
                        r"^CommError: Failed to read system status: "),
    "write": (lambda ctx: ctx.talu7_set_global_protect_current(1, 800.0),
              r"^slave\[1\] write_single_register\(address: 200, value: 800\) failed: "),
    "drag": (lambda ctx: ctx.talu7_start_servo_drag(1, 3, 10.0, 2.0, 0.3, 50.0, 5, 0, 0, 20.0),
             r"^start_servo_drag J3: "),
}


@pytest.mark.asyncio
@pytest.mark.parametrize("call", CLOSED_CALLS.values(), ids=CLOSED_CALLS.keys())
@pytest.mark.parametrize("kind", ["rs485", "canfd", "canfd_close_zqwl"])
async def test_a_call_on_a_closed_link_says_the_link_is_closed_and_logs_nothing(
        closed, caplog, kind, call):
    ctx = await closed(kind)
    caplog.set_level(logging.DEBUG, logger="dn_talu7_sdk")
    invoke, begins = call
    with pytest.raises(RuntimeError, match=begins + LINK_CLOSED + "$"):
        await invoke(ctx)
    await asyncio.sleep(0.2)  # forty drag ticks, had it started
    assert [r.getMessage() for r in caplog.records if r.levelno >= logging.INFO] == []


@pytest.mark.asyncio
@pytest.mark.parametrize("kind", ["rs485", "canfd", "canfd_close_zqwl"])
async def test_a_collector_on_a_closed_link_does_not_start_and_says_so_once(closed, caplog,
                                                                           kind):
    ctx = await closed(kind)
    caplog.set_level(logging.DEBUG, logger="dn_talu7_sdk")
    collector = sdk.DataCollector.new_talu7_full(
        ctx, sdk.Talu7MotorStatusBuffer(10), sdk.Talu7TouchDataBuffer(10), motor_frequency=100)
    assert collector.start() is False
    assert not collector.is_running()
    await asyncio.sleep(0.3)  # thirty ticks, had it started
    collector.wait()  # nothing to wait for
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [
        ("dn_talu7_sdk.python.py_collector", logging.WARNING,
         "Data collector not started: " + LINK_CLOSED)]


@pytest.mark.asyncio
async def test_the_python_can_callables_are_a_link_for_a_can_fd_context(sim, internal):
    # No adapter is open, and the context is not closed: its frames go to the
    # callables.
    internal.clear_transport_slots()
    relay = CanRelay(sim.port)
    sdk.set_can_tx_callback(relay.transmit)
    sdk.set_can_rx_callback(relay.receive)
    try:
        ctx = sdk.init_device_handler(sdk.OrvikProtocolType.CanFd, 1)
        await sdk.close_device_handler(ctx)  # closes the adapters, not the callables
        assert await ctx.talu7_get_device_sn(1) == "DNQBR2400001"
        buffer = sdk.Talu7MotorStatusBuffer(10)
        collector = sdk.DataCollector.new_talu7_basic(ctx, buffer, motor_frequency=50)
        assert collector.start()
        try:
            deadline = time.monotonic() + 10
            while buffer.sequence() == 0:
                assert time.monotonic() < deadline, "the collector never sampled"
                await asyncio.sleep(0.01)
        finally:
            collector.stop()
            await asyncio.get_running_loop().run_in_executor(None, collector.wait)
        await ctx.talu7_start_servo_drag(1, 3, 10.0, 2.0, 0.3, 50.0, 5, 600_000, 0, 20.0)
        await ctx.talu7_cancel_servo_drag(1, 3)
    finally:
        internal.clear_transport_slots()
        relay.close()


CLOSES_OF_THE_ADAPTER = {
    "close_zqwl": lambda: sdk.close_zqwl(),
    "another_contexts_close": lambda: sdk.close_device_handler(
        sdk.init_device_handler(sdk.OrvikProtocolType.CanFd, 1)),
}


@pytest.mark.asyncio
@pytest.mark.parametrize("close", CLOSES_OF_THE_ADAPTER.values(), ids=CLOSES_OF_THE_ADAPTER.keys())
async def test_a_drag_ends_once_when_its_can_fd_link_closes_under_it(sim_path, caplog, close):
    # The adapters are the process's: closing them, by their own function or
    # through another context, closes this context's link under its drag,
    # whose every command would fail from then on.
    hand = SimulatedHand(slaves=(1,), zqwl=True)
    try:
        sdk.init_zqwl_canfd(hand.port)
        ctx = sdk.init_device_handler(sdk.OrvikProtocolType.CanFd, 1)
        await ctx.talu7_start_servo_drag(1, 3, 10.0, 2.0, 0.3, 50.0, 5, 0, 0, 20.0)
        deadline = time.monotonic() + 10
        while not hand.writes_to(1050):
            assert time.monotonic() < deadline, "the drag never commanded"
            await asyncio.sleep(0.01)
        caplog.set_level(logging.WARNING, logger="dn_talu7_sdk")
        closing = close()
        if closing is not None:
            await closing
        await asyncio.sleep(0.3)  # sixty ticks
        records = caplog.records
        warned = [r.getMessage() for r in records if not r.name.startswith("dn_talu7_sdk.can.")]
        # A command under way as the adapters closed may fail once before, and
        # its receive may say so once in the adapter's own record.
        assert warned[-1:] == ["servo_drag streams ended: " + LINK_CLOSED], warned
        assert len(warned) <= 2, warned
        adapter = [r.getMessage() for r in records if r.name.startswith("dn_talu7_sdk.can.")]
        assert len(adapter) <= 1, adapter
        with pytest.raises(RuntimeError, match="^servo_drag is not active"):
            ctx.talu7_update_servo_drag(1, 3, 1.0)
    finally:
        sdk.close_zqwl()
        hand.close()


# --- init_device_handler ---------------------------------------------------------------------

def test_can_fd_context_starts_at_slave_0_with_unknown_vendor():
    ctx = sdk.init_device_handler(sdk.OrvikProtocolType.CanFd, 2)
    assert isinstance(ctx, sdk.DeviceContext)
    assert ctx.slave_id == 0
    assert ctx.touch_vendor is sdk.TouchVendor.Unknown
    with pytest.raises(RuntimeError, match="^Modbus RTU context is not initialized$"):
        ctx.slave_id = 5
    ctx.slave_id = 0


@pytest.mark.parametrize("protocol", ["Auto", "EtherCAT", "CanFd"])
def test_contexts_without_a_serial_link_for_each_other_protocol(protocol):
    ctx = sdk.init_device_handler(getattr(sdk.ProtocolType, protocol))
    assert ctx.slave_id == 0
    assert ctx.is_mock is False


def test_modbus_protocol_is_refused_with_a_runtime_error(caplog):
    caplog.set_level(logging.DEBUG, logger="dn_talu7_sdk")
    with pytest.raises(RuntimeError) as info:
        sdk.init_device_handler(sdk.OrvikProtocolType.Modbus, 0, 1, sdk.OrvikHardwareType.Talu7Krel)
    assert type(info.value) is RuntimeError  # an `except Exception` catches it
    assert str(info.value) == ("DeviceContext::new() cannot be used with Modbus protocol. "
                               "Use DeviceContext::open() instead.")
    assert caplog.records == []


@pytest.mark.parametrize("kwargs, logged", [
    ({"slave_id": 3, "hw_type": sdk.OrvikHardwareType.Talu7QoralTouch},
     ["init_device_handler: Set hw_type for slave 3: Talu7QoralTouch"]),
    ({"slave_id": 247, "hw_type": sdk.OrvikHardwareType.Talu7LumetTouch},
     ["init_device_handler: Set hw_type for slave 247: Talu7LumetTouch"]),
    ({"slave_id": 248, "hw_type": sdk.OrvikHardwareType.Talu7QoralTouch}, []),
    ({"slave_id": 3}, []),
    ({"hw_type": sdk.OrvikHardwareType.Talu7QoralTouch}, []),
    ({"slave_id": None, "hw_type": None}, []),
])
def test_hardware_type_is_stored_only_with_a_slave_that_has_an_entry(caplog, kwargs, logged):
    caplog.set_level(logging.DEBUG, logger="dn_talu7_sdk")
    sdk.init_device_handler(sdk.OrvikProtocolType.CanFd, **kwargs)
    assert [(r.name, r.levelno) for r in caplog.records] == [
        (CONNECTION_LOGGER, logging.INFO)] * len(logged)
    assert [r.getMessage() for r in caplog.records] == logged


@pytest.mark.asyncio
async def test_stored_hardware_type_is_what_identity_keeps(model):
    ctx = sdk.init_device_handler(sdk.ProtocolType.Auto, 0, 3,
                                  sdk.OrvikHardwareType.Talu7QoralTouch)
    model.holding[(3, 135)] = 1  # a pressure touch vendor keeps the touch edition
    info = await ctx.talu7_get_device_info(3)
    assert info.hardware_type is sdk.OrvikHardwareType.Talu7QoralTouch
    plain = sdk.init_device_handler(sdk.ProtocolType.Auto, 0, 3)
    assert (await plain.talu7_get_device_info(3)).hardware_type is sdk.OrvikHardwareType.Talu7Qoral


@pytest.mark.parametrize("args, kwargs, error, text", [
    ((1,), {}, TypeError, "^argument 'protocol_type': 'int' object is not an instance of "
                          "'OrvikProtocolType'$"),
    ((None,), {}, TypeError, "^argument 'protocol_type': "),
    ((sdk.OrvikProtocolType.CanFd, None), {}, TypeError, "^argument 'master_id': "),
    ((sdk.OrvikProtocolType.CanFd, 256), {}, OverflowError, ""),
    ((sdk.OrvikProtocolType.CanFd, 0, 256), {}, OverflowError, ""),
    ((sdk.OrvikProtocolType.CanFd, 0, 1, 21), {}, TypeError, "^argument 'hw_type': "),
    ((), {"master_id": 1}, TypeError, "missing 1 required positional argument: "
                                      "'protocol_type'"),
])
def test_init_device_handler_argument_errors(args, kwargs, error, text):
    with pytest.raises(error, match=text):
        sdk.init_device_handler(*args, **kwargs)


@pytest.mark.asyncio
async def test_closing_a_can_fd_context(caplog):
    caplog.set_level(logging.DEBUG, logger="dn_talu7_sdk")
    ctx = sdk.init_device_handler(sdk.OrvikProtocolType.CanFd, 1)
    assert await sdk.modbus_close(ctx) == ()
    assert caplog.records == []
    assert await sdk.close_device_handler(ctx) == ()
    # The adapters log their own lines (tests/python/test_adapters.py).
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records
            if r.name == CONNECTION_LOGGER] == [
        (CONNECTION_LOGGER, logging.INFO, "Dornalo and ZQWL CANFD devices closed")]


@pytest.mark.parametrize("name, signature, begins", [
    ("modbus_open", "(port_name, baudrate)", "Open a Modbus connection to the Orvik/Talu7 device."),
    ("modbus_close", "(client)", None),
    ("init_device_handler", "(protocol_type, master_id=0, slave_id=None, hw_type=None)",
     "Initialize a new device context with a specified protocol type."),
    ("close_device_handler", "(client)", "Close device handler and release resources."),
])
def test_link_function_documentation_and_signatures(name, signature, begins):
    function = getattr(sdk, name)
    assert function.__text_signature__ == signature
    if begins is None:
        assert function.__doc__ is None
    else:
        assert function.__doc__.startswith(begins + "\n")
    if name == "init_device_handler":
        assert "hw_type: Optional hardware type (avoids calling get_device_info if set)" in \
            function.__doc__
