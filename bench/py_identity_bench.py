#!/usr/bin/env python3
"""Awaited identity reads on the simulated hand: this SDK next to pymodbus's
asyncio serial client doing the same reads, with a plain blocking loop as the
floor, in one run.

    python bench/py_identity_bench.py [--reads N] [--rounds R] [--futex]

Each read is the firmware version: 10 input registers from 3030 of slave 1,
one after another. The three clients take turns on the same pseudo-terminal
(one at a time), round after round; for each the median rate and the median
process CPU time per read (all threads of this process, time.process_time)
are reported, with the best round beside them (a busy machine delays thread
wake-ups). The floor writes the request and reads the reply with plain
blocking os.write, select and os.read: no event loop, no threads. With
--futex the SDK reads also run once more in a child process whose futex
calls are counted (the simulator outside it): by `perf stat` on the futex
system-call tracepoint where perf works, else by `strace -f -c`, which slows
every call down and so counts more.

Needs the installed package (pip install .), pymodbus and the simulator
(build/release/talu7-sim or $TALU7_SIM). Goals: at least 1.5x pymodbus's
reads per second (aim 2x) and at most half its CPU per read (aim a third);
at most 6 futex calls per read.
"""

import argparse
import asyncio
import os
import re
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import termios
import time
import tty

from _common import SLAVE_ID, pymodbus_client, sdk_context, simulated_hand

FIRMWARE_VERSION = 3030
TEXT_REGISTERS = 10


def decode_text(registers):
    data = b"".join(r.to_bytes(2, "big") for r in registers)
    return data.split(b"\0", 1)[0].decode("latin-1").strip()


class Timed:
    """Wall and process CPU time of the reads between start() and stop()."""

    def start(self):
        self.wall, self.cpu = time.perf_counter(), time.process_time()

    def stop(self, reads):
        wall, cpu = time.perf_counter() - self.wall, time.process_time() - self.cpu
        return reads / wall, cpu / reads * 1e6


async def sdk_reads(port, reads):
    async with sdk_context(port) as ctx:
        expected = await ctx.talu7_get_device_fw_version(SLAVE_ID)  # warm-up, not timed
        timed = Timed()
        timed.start()
        for _ in range(reads):
            if await ctx.talu7_get_device_fw_version(SLAVE_ID) != expected:
                raise RuntimeError("the SDK read something else")
        return timed.stop(reads)


async def pymodbus_reads(port, reads):
    async with pymodbus_client(port) as client:
        async def read():
            reply = await client.read_input_registers(FIRMWARE_VERSION, count=TEXT_REGISTERS,
                                                      slave=SLAVE_ID)
            if reply.isError():
                raise RuntimeError(f"pymodbus read failed: {reply}")
            return decode_text(reply.registers)

        expected = await read()
        timed = Timed()
        timed.start()
        for _ in range(reads):
            if await read() != expected:
                raise RuntimeError("pymodbus read something else")
        return timed.stop(reads)


def crc16(data):
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc.to_bytes(2, "little")


def blocking_reads(port, reads):
    """The floor: one request, one reply, with blocking calls and nothing else."""
    body = bytes([SLAVE_ID, 4]) + FIRMWARE_VERSION.to_bytes(2, "big") + \
        TEXT_REGISTERS.to_bytes(2, "big")
    request = body + crc16(body)
    reply_size = 5 + 2 * TEXT_REGISTERS
    fd = os.open(port, os.O_RDWR | os.O_NOCTTY)
    try:
        tty.setraw(fd)
        termios.tcflush(fd, termios.TCIOFLUSH)

        def read():
            os.write(fd, request)
            reply = b""
            while len(reply) < reply_size:
                ready, _, _ = select.select([fd], [], [], 1.0)
                if not ready:
                    raise RuntimeError("the blocking loop got no reply")
                reply += os.read(fd, reply_size - len(reply))
            if crc16(reply[:-2]) != reply[-2:]:
                raise RuntimeError("the blocking loop read a bad reply")
            return reply

        expected = read()
        timed = Timed()
        timed.start()
        for _ in range(reads):
            if read() != expected:
                raise RuntimeError("the blocking loop read something else")
        return timed.stop(reads)
    finally:
        os.close(fd)


async def run(port, reads, rounds):
    results = {"dn_talu7_sdk": [], "pymodbus": [], "blocking loop": []}
    for _ in range(rounds):
        results["dn_talu7_sdk"].append(await sdk_reads(port, reads))
        results["pymodbus"].append(await pymodbus_reads(port, reads))
        results["blocking loop"].append(blocking_reads(port, reads))
    return results


async def traced_reads(port, reads):
    """The SDK reads under strace: a read that misses its deadline there (strace
    slows every system call down) still counts as a read, not as a failure."""
    async with sdk_context(port) as ctx:
        for _ in range(reads + 1):
            try:
                await ctx.talu7_get_device_fw_version(SLAVE_ID)
            except RuntimeError:
                pass


def count_futex(port, reads):
    """futex calls per SDK read in a child process (the simulator outside it):
    counted by `perf stat` on the futex system-call tracepoint, which does not
    slow the process down, else by strace, which does (more calls then meet
    a lock that is taken). Returns (calls per read, the counter's name)."""
    child = [sys.executable, __file__, "--sdk-only", port, str(reads)]
    perf = shutil.which("perf")
    if perf is not None:
        with tempfile.NamedTemporaryFile("r", suffix=".perf") as out:
            done = subprocess.run([perf, "stat", "-x", ",", "-e", "syscalls:sys_enter_futex",
                                   "-o", out.name] + child, check=False)
            match = re.search(r"^(\d+),[^,]*,syscalls:sys_enter_futex", out.read(), re.MULTILINE)
        if done.returncode == 0 and match:
            return int(match.group(1)) / (reads + 1), "perf stat"  # +1: the warm-up read
    strace = shutil.which("strace")
    if strace is None:
        return None, None
    with tempfile.NamedTemporaryFile("r", suffix=".strace") as out:
        subprocess.run([strace, "-f", "-qq", "-c", "-e", "trace=futex", "-o", out.name] + child,
                       check=True)
        match = re.search(r"^\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?futex$", out.read(),
                          re.MULTILINE)
    return (int(match.group(1)) / (reads + 1) if match else 0.0), "strace"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--reads", type=int, default=2000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--futex", action="store_true", help="also count futex calls per read")
    parser.add_argument("--sdk-only", nargs=2, metavar=("PORT", "READS"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.sdk_only:
        asyncio.run(traced_reads(args.sdk_only[0], int(args.sdk_only[1])))
        return
    with simulated_hand() as port:
        results = asyncio.run(run(port, args.reads, args.rounds))
        futex, counter = count_futex(port, args.reads) if args.futex else (None, None)
    rate, cpu = {}, {}
    for name, per_round in results.items():
        rates = [r for r, _ in per_round]
        cpus = [c for _, c in per_round]
        rate[name], cpu[name] = statistics.median(rates), statistics.median(cpus)
        print(f"{name + ':':15} {rate[name]:7.0f} reads/s ({1e6 / rate[name]:6.1f} us per read, "
              f"best round {1e6 / max(rates):6.1f}); CPU {cpu[name]:6.1f} us per read "
              f"(best {min(cpus):6.1f})")
    speed = rate["dn_talu7_sdk"] / rate["pymodbus"]
    share = cpu["dn_talu7_sdk"] / cpu["pymodbus"]
    print(f"reads per second: {speed:.2f}x pymodbus; goal >= 1.5x: {'met' if speed >= 1.5 else 'MISSED'}"
          f" (aim 2x: {'met' if speed >= 2 else 'not yet'})")
    print(f"CPU per read: {share:.2f}x pymodbus; goal <= 0.5x: {'met' if share <= 0.5 else 'MISSED'}"
          f" (aim 0.33x: {'met' if share <= 1 / 3 else 'not yet'})")
    print(f"floor: the blocking loop reads at {rate['blocking loop'] / rate['dn_talu7_sdk']:.2f}x "
          f"the SDK's rate with {cpu['blocking loop'] / cpu['dn_talu7_sdk']:.2f}x its CPU per read")
    if args.futex:
        if futex is None:
            print("futex calls per read: neither perf nor strace found")
        else:
            print(f"futex calls per SDK read ({counter}): {futex:.1f}; goal <= 6: "
                  f"{'met' if futex <= 6 else 'MISSED'}")


if __name__ == "__main__":
    main()
