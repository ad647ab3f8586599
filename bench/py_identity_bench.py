#!/usr/bin/env python3
"""Awaited identity reads per second on the simulated hand: this SDK next to
pymodbus's asyncio serial client doing the same reads, in one run.

    python bench/py_identity_bench.py [--reads N] [--rounds R]

Each read is the firmware version: 10 input registers from 3030 of slave 1,
awaited one after another. The two clients take turns on the same
pseudo-terminal (one at a time), round after round; the median rate of each
is reported, with the best round beside it (a busy machine delays thread
wake-ups, which a read needs several of). To show where an SDK read's time
goes, each round also times the asyncio bridge alone: an awaitable whose
native body does no I/O. Needs the installed package (pip install .),
pymodbus and the simulator (build/release/talu7-sim or $TALU7_SIM).
Goal: at least 5x pymodbus.
"""

import argparse
import asyncio
import os
import pathlib
import statistics
import subprocess
import time

import dn_talu7_sdk as sdk
from dn_talu7_sdk._tooling import load_internal
from pymodbus.client import AsyncModbusSerialClient

FIRMWARE_VERSION = 3030
TEXT_REGISTERS = 10
SLAVE_ID = 1
BAUD = 5_000_000


def start_simulator():
    repo = pathlib.Path(__file__).resolve().parent.parent
    path = os.environ.get("TALU7_SIM") or str(repo / "build" / "release" / "talu7-sim")
    sim = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    return sim, sim.stdout.readline().strip()




async def bridge_rate(internal, reads):
    await internal.sleep_unit(0)  # warm-up, not timed
    start = time.perf_counter()
    for _ in range(reads):
        await internal.sleep_unit(0)
    return reads / (time.perf_counter() - start)


async def sdk_rate(port, reads):
    ctx = await sdk.modbus_open(port, sdk.Baudrate.Baud5Mbps)
    try:
        expected = await ctx.talu7_get_device_fw_version(SLAVE_ID)  # warm-up, not timed
        start = time.perf_counter()
        for _ in range(reads):
            if await ctx.talu7_get_device_fw_version(SLAVE_ID) != expected:
                raise RuntimeError("the SDK read something else")
        return reads / (time.perf_counter() - start)
    finally:
        await ctx.close()


def decode_text(registers):
    data = b"".join(r.to_bytes(2, "big") for r in registers)
    return data.split(b"\0", 1)[0].decode("latin-1").strip()


async def pymodbus_rate(port, reads):
    client = AsyncModbusSerialClient(port, baudrate=BAUD, timeout=1)
    if not await client.connect():
        raise RuntimeError(f"pymodbus cannot open {port}")
    try:
        async def read():
            reply = await client.read_input_registers(FIRMWARE_VERSION, count=TEXT_REGISTERS,
                                                      slave=SLAVE_ID)
            if reply.isError():
                raise RuntimeError(f"pymodbus read failed: {reply}")
            return decode_text(reply.registers)

        expected = await read()
        start = time.perf_counter()
        for _ in range(reads):
            if await read() != expected:
                raise RuntimeError("pymodbus read something else")
        return reads / (time.perf_counter() - start)
    finally:
        client.close()


async def run(port, reads, rounds):
    internal = load_internal()
    rates = {"dn_talu7_sdk": [], "pymodbus": [], "bridge, no I/O": []}
    for _ in range(rounds):
        rates["dn_talu7_sdk"].append(await sdk_rate(port, reads))
        rates["pymodbus"].append(await pymodbus_rate(port, reads))
        rates["bridge, no I/O"].append(await bridge_rate(internal, reads))
    return rates


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--reads", type=int, default=2000)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    sim, port = start_simulator()
    try:
        rates = asyncio.run(run(port, args.reads, args.rounds))
    finally:
        sim.stdin.close()
        sim.wait(timeout=5)
    for name, per_round in rates.items():
        median, best = statistics.median(per_round), max(per_round)
        print(f"{name + ':':15} {median:9.0f} reads/s ({1e6 / median:6.1f} us per read; "
              f"best round {1e6 / best:6.1f} us)")
    ratio = statistics.median(rates["dn_talu7_sdk"]) / statistics.median(rates["pymodbus"])
    print(f"ratio {ratio:.2f}x; goal >= 5x: {'met' if ratio >= 5 else 'MISSED'}")


if __name__ == "__main__":
    main()
