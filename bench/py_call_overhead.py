#!/usr/bin/env python3
"""Per-call overhead of an awaitable that does no I/O (Python -> native task ->
future resolved on the loop), next to `await asyncio.sleep(0)` in the same run.

    python bench/py_call_overhead.py [--calls N]

Needs the installed package (pip install .). Goal: under 50 us per call.
"""

import argparse
import asyncio
import statistics
import time

from dn_talu7_sdk._tooling import load_internal




async def per_call_us(make_awaitable, calls):
    start = time.perf_counter()
    for _ in range(calls):
        await make_awaitable()
    return (time.perf_counter() - start) / calls * 1e6


async def run(calls, rounds):
    internal = load_internal()
    await internal.sleep_unit(0)  # builds the bridge runtime outside the measurement
    loop = asyncio.get_running_loop()
    native, sleep0, executor = [], [], []
    for _ in range(rounds):
        native.append(await per_call_us(lambda: internal.sleep_unit(0), calls))
        sleep0.append(await per_call_us(lambda: asyncio.sleep(0), calls))
        executor.append(await per_call_us(lambda: loop.run_in_executor(None, int), calls))
    return statistics.median(native), statistics.median(sleep0), statistics.median(executor)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=5000)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    native, sleep0, executor = asyncio.run(run(args.calls, args.rounds))
    print(f"native awaitable (no I/O): {native:8.2f} us per call")
    print(f"await asyncio.sleep(0):    {sleep0:8.2f} us per call")
    # Two thread hops in pure Python: shows what the machine's wake-ups cost right now.
    print(f"reference run_in_executor: {executor:8.2f} us per call")
    print(f"goal < 50 us per call: {'met' if native < 50 else 'MISSED'}")


if __name__ == "__main__":
    main()
