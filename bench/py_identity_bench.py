#!/usr/bin/env python3
"""Awaited identity reads per second on the simulated hand: this SDK next to
pymodbus's asyncio serial client doing the same reads, in one run.

    python bench/py_identity_bench.py [--reads N] [--rounds R]

Each read is the firmware version: 10 input registers from 3030 of slave 1,
awaited one after another. The two clients take turns on the same
pseudo-terminal (one at a time), round after round; the median rate of each
is reported. Needs the installed package (pip install .), pymodbus and the
simulator (build/release/talu7-sim or $TALU7_SIM). Goal: at least 5x pymodbus.
"""

import argparse
import asyncio
import os
import pathlib
import statistics
import subprocess
import time

import dn_talu7_sdk as sdk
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
    ours, theirs = [], []
    for _ in range(rounds):
        ours.append(await sdk_rate(port, reads))
        theirs.append(await pymodbus_rate(port, reads))
    return statistics.median(ours), statistics.median(theirs)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--reads", type=int, default=2000)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    sim, port = start_simulator()
    try:
        ours, theirs = asyncio.run(run(port, args.reads, args.rounds))
    finally:
        sim.stdin.close()
        sim.wait(timeout=5)
    ratio = ours / theirs
    print(f"dn_talu7_sdk: {ours:9.0f} reads/s  ({1e6 / ours:6.1f} us per read)")
    print(f"pymodbus:     {theirs:9.0f} reads/s  ({1e6 / theirs:6.1f} us per read)")
    print(f"ratio {ratio:.2f}x; goal >= 5x: {'met' if ratio >= 5 else 'MISSED'}")


if __name__ == "__main__":
    main()
