#!/usr/bin/env python3
"""What the asyncio bridge costs: an awaitable whose native body does no I/O
(Python -> native task -> future completed on the loop), next to
`await asyncio.sleep(0)` in the same run. Three such awaitables: a device
method (closing a context without a port), which runs on the loop's thread
as every DeviceContext method starts; a module function whose first steps
never block (a timer of no length), which starts there too; and the same
body started on a bridge worker, as the module functions that open or scan
ports are (two thread wake-ups: the machine's floor for that path). Then many
awaitables pending at once, whose time must grow with their number no faster
than asyncio's own (futures completed by call_later after the same wait,
measured next to them: the interpreter's allocator and garbage collector make
even that grow a little faster than the number).

    python bench/py_call_overhead.py [--calls N] [--rounds R] [--pending 10000 20000 ...]

Needs the installed package (pip install .). Goals: under 40 us per call
(the two that start on the loop's thread); from the smallest count to the largest, the time per awaitable
grows at most 1.5x as much as asyncio's own.
"""

import argparse
import asyncio
import statistics
import time

from dn_talu7_sdk import main_mod
from dn_talu7_sdk._tooling import load_internal

PENDING_DELAY_MS = 50  # every pending awaitable's body waits this long


async def per_call_us(make_awaitable, calls):
    start = time.perf_counter()
    for _ in range(calls):
        await make_awaitable()
    return (time.perf_counter() - start) / calls * 1e6


async def call_overhead(internal, calls, rounds):
    loop = asyncio.get_running_loop()
    ctx = main_mod.DeviceContext()
    device, function, worker, sleep0, executor = [], [], [], [], []
    for _ in range(rounds):
        device.append(await per_call_us(ctx.close, calls))
        function.append(await per_call_us(lambda: internal.sleep_unit(0), calls))
        worker.append(await per_call_us(lambda: internal.sleep_unit_on_worker(0), calls))
        sleep0.append(await per_call_us(lambda: asyncio.sleep(0), calls))
        executor.append(await per_call_us(lambda: loop.run_in_executor(None, int), calls))
    return [statistics.median(m) for m in (device, function, worker, sleep0, executor)]


async def pending_seconds(make_awaitable, count):
    """Starts `count` awaitables at once and waits for all of them."""
    start = time.perf_counter()
    futures = [make_awaitable() for _ in range(count)]
    await asyncio.gather(*futures)
    return time.perf_counter() - start


def asyncio_future(loop):
    future = loop.create_future()
    loop.call_later(PENDING_DELAY_MS / 1000, future.set_result, ())
    return future


async def run(args):
    internal = load_internal()
    await internal.sleep_unit(0)  # builds the bridge runtime outside the measurement
    overhead = await call_overhead(internal, args.calls, args.rounds)
    loop = asyncio.get_running_loop()
    pending = []
    for count in args.pending:
        here = await pending_seconds(lambda: internal.sleep_unit(PENDING_DELAY_MS), count)
        worker = await pending_seconds(
            lambda: internal.sleep_unit_on_worker(PENDING_DELAY_MS), count)
        plain = await pending_seconds(lambda: asyncio_future(loop), count)
        pending.append((count, here, worker, plain))
    return overhead, pending


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=5000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--pending", type=int, nargs="*", default=[10_000, 20_000, 40_000, 80_000])
    args = parser.parse_args()
    (device, function, worker, sleep0, executor), pending = asyncio.run(run(args))
    print(f"native awaitable (no I/O), device method:              {device:8.2f} us per call")
    print(f"native awaitable (no I/O), module function:            {function:8.2f} us per call")
    print(f"native awaitable (no I/O), module function on a worker: {worker:8.2f} us per call")
    print(f"await asyncio.sleep(0):                                {sleep0:8.2f} us per call")
    # Two thread hops in pure Python: shows what the machine's wake-ups cost right now.
    print(f"reference run_in_executor:                             {executor:8.2f} us per call")
    for kind, figure in (("device method", device), ("module function", function)):
        print(f"goal < 40 us per call, {kind}: {'met' if figure < 40 else 'MISSED'}")
    print(f"a body started on a worker costs {worker / executor:.2f}x run_in_executor's two hops")
    if pending:
        def each(seconds, count):
            return f"{seconds:6.2f} s ({seconds / count * 1e6:5.1f} us each)"

        for count, here, worker, plain in pending:
            print(f"{count:7d} pending at once: started on the loop's thread {each(here, count)}; "
                  f"on a worker {each(worker, count)}; asyncio's own futures {each(plain, count)}")
        first, last = pending[0], pending[-1]
        plain_growth = (last[3] / last[0]) / (first[3] / first[0])
        for kind, at in (("started on the loop's thread", 1), ("started on a worker", 2)):
            growth = (last[at] / last[0]) / (first[at] / first[0])
            print(f"time per awaitable from {first[0]} to {last[0]}, {kind}: x{growth:.2f} "
                  f"(asyncio's own: x{plain_growth:.2f}); goal <= 1.5 x asyncio's: "
                  f"{'met' if growth <= 1.5 * plain_growth else 'MISSED'}")

if __name__ == "__main__":
    main()
