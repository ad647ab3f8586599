"""What the Python benchmarks share: the simulated hand in its own process, the
SDK's and pymodbus's clients on its pseudo-terminal, and percentiles. The
benchmarks run as scripts (python bench/NAME.py), which finds this module
beside them."""

import contextlib
import os
import pathlib
import subprocess

import dn_talu7_sdk as sdk

SLAVE_ID = 1
BAUD = 5_000_000  # the rate of sdk.Baudrate.Baud5Mbps, for pymodbus


@contextlib.contextmanager
def simulated_hand():
    """talu7-sim ($TALU7_SIM, else this checkout's release build) on a
    pseudo-terminal: yields the port to open, and stops the simulator after."""
    repo = pathlib.Path(__file__).resolve().parent.parent
    path = os.environ.get("TALU7_SIM") or str(repo / "build" / "release" / "talu7-sim")
    sim = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        yield sim.stdout.readline().strip()
    finally:
        sim.stdin.close()
        sim.wait(timeout=5)


@contextlib.asynccontextmanager
async def sdk_context(port):
    """A device context on `port` at 5 Mbit/s, closed after."""
    ctx = await sdk.modbus_open(port, sdk.Baudrate.Baud5Mbps)
    try:
        yield ctx
    finally:
        await ctx.close()


@contextlib.asynccontextmanager
async def pymodbus_client(port):
    """pymodbus's asyncio serial client on `port` at the same rate, closed after."""
    from pymodbus.client import AsyncModbusSerialClient

    client = AsyncModbusSerialClient(port, baudrate=BAUD, timeout=1)
    if not await client.connect():
        raise RuntimeError(f"pymodbus cannot open {port}")
    try:
        yield client
    finally:
        client.close()


def percentile(values, p):
    """The value below which a share `p` (0 to 1) of `values` lies."""
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(p * len(ordered)))]
