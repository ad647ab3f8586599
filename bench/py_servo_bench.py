#!/usr/bin/env python3
"""Whole-hand servo commands per second on the simulated hand, with the filter
off and with the second-order filter, next to pymodbus writing the same 105
registers, in one run.

    python bench/py_servo_bench.py [--seconds S]

Each SDK call is `await ctx.talu7_servo_hand(1, positions, velocities)`: one
single-attempt write of 105 registers from 1100, awaited in a loop for S
seconds (default 5). Reported per client: calls per second, the latency of
one call (p50, p99) and the process's CPU time per call (every thread of this
process: the SDK's own work and the Python loop; the simulator runs in its
own process). The pseudo-terminal has no wire rate: on a real 5 Mbit/s link
this write takes 0.454 ms of wire time alone. Needs the installed package
(pip install .), pymodbus and the simulator (build/release/talu7-sim or
$TALU7_SIM). Goal: at least 4000 calls/s with the filter off.
"""

import argparse
import asyncio
import statistics
import time

from _common import SLAVE_ID, percentile, pymodbus_client, sdk_context, simulated_hand

HAND_BLOCK = 1100
GOAL = 4000


async def timed_loop(call, seconds):
    """Runs `call` until `seconds` have passed; returns the per-call latencies and
    the process CPU time per call."""
    await call()  # warm-up, not timed
    latencies = []
    cpu_start = time.process_time()
    end = time.perf_counter() + seconds
    while True:
        start = time.perf_counter()
        if start >= end:
            break
        await call()
        latencies.append(time.perf_counter() - start)
    return latencies, (time.process_time() - cpu_start) / len(latencies)


async def sdk_run(port, seconds, filter_mode):
    async with sdk_context(port) as ctx:
        await ctx.talu7_set_servo_filter_mode(filter_mode)
        targets, velocities = [10.0] * 21, [0.0] * 21

        async def call():
            targets[3] = 30.0 - targets[3]  # a moving target keeps the filter busy
            await ctx.talu7_servo_hand(SLAVE_ID, targets, velocities)

        return await timed_loop(call, seconds)


async def pymodbus_run(port, seconds):
    async with pymodbus_client(port) as client:
        block = [100, 10, 1000, 0, 0] * 21

        async def call():
            reply = await client.write_registers(HAND_BLOCK, block, slave=SLAVE_ID)
            if reply.isError():
                raise RuntimeError(f"pymodbus write failed: {reply}")

        return await timed_loop(call, seconds)


def report(name, latencies, cpu_per_call):
    p50 = statistics.median(latencies)
    p99 = percentile(latencies, 0.99)
    rate = len(latencies) / sum(latencies)
    print(f"{name + ':':32} {rate:7.0f} calls/s  p50 {p50 * 1e6:6.1f} us  "
          f"p99 {p99 * 1e6:7.1f} us  CPU {cpu_per_call * 1e6:6.1f} us/call")
    return rate


async def run(port, seconds):
    results = {
        "dn_talu7_sdk, filter off": await sdk_run(port, seconds, 0),
        "dn_talu7_sdk, second order": await sdk_run(port, seconds, 2),
        "pymodbus, same 105 registers": await pymodbus_run(port, seconds),
    }
    return results


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=5.0)
    args = parser.parse_args()
    with simulated_hand() as port:
        results = asyncio.run(run(port, args.seconds))
    rates = {name: report(name, *result) for name, result in results.items()}
    off = rates["dn_talu7_sdk, filter off"]
    print(f"filter off: {off:.0f} calls/s, {off / rates['pymodbus, same 105 registers']:.2f}x "
          f"pymodbus; goal >= {GOAL}/s: {'met' if off >= GOAL else 'MISSED'}")


if __name__ == "__main__":
    main()
