#!/usr/bin/env python3
"""What the asyncio bridge costs: an awaitable whose native body does no I/O
(Python -> native task -> future completed on the loop), next to
`await asyncio.sleep(0)` in the same run. Three such awaitables: a device
method (closing a context without a port), which runs on the loop's thread
as every DeviceContext method starts; a module function whose first steps
never block (a timer of no length), which starts there too; and the same
body started on a bridge worker, as the module functions that open or scan
ports are (two thread wake-ups: the machine's floor for that path).

Then many awaitables pending at once: every one is started before the first
one's wait ends, and the time they take beyond that wait must grow with their
number no faster than asyncio's own (futures completed by call_later after the
same wait, measured next to them: the interpreter's allocator and garbage
collector make even that grow a little faster than the number). Last, for
information, a steady stream of calls that each wait 50 ms: there only a few
thousand are pending at any moment while the next ones start, so calls that
start on the loop's thread and end on a worker keep both threads in the C
allocator at once (glibc's main arena), and the time per call grows with the
length of the stream, not with the number pending.

    python bench/py_call_overhead.py [--calls N] [--rounds R] [--pending 10000 20000 ...]

Needs the installed package (pip install .). Goals: under 40 us per call
(the two that start on the loop's thread); with all of them pending at once,
from the smallest count to the largest, the time per awaitable grows at most
1.5x as much as asyncio's own.
"""

import argparse
import asyncio
import statistics
import time

from dn_talu7_sdk import main_mod
from dn_talu7_sdk._tooling import load_internal

# Every awaitable pending at once waits this long per thousand of them (and
# at least a second), far more than it takes to start them all here.
PENDING_MS_PER_THOUSAND = 40
STREAM_DELAY_MS = 50  # each call in the steady stream waits this long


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
    started = time.perf_counter() - start
    await asyncio.gather(*futures)
    return time.perf_counter() - start, started


def pending_delay_ms(count):
    return max(1000, count // 1000 * PENDING_MS_PER_THOUSAND)


def asyncio_future(loop, delay_ms):
    future = loop.create_future()
    loop.call_later(delay_ms / 1000, future.set_result, ())
    return future


async def run(args):
    internal = load_internal()
    await internal.sleep_unit(0)  # builds the bridge runtime outside the measurement
    overhead = await call_overhead(internal, args.calls, args.rounds)
    loop = asyncio.get_running_loop()

    def kinds(delay_ms):
        """Started on the loop's thread, on a worker, and asyncio's own."""
        return (lambda: internal.sleep_unit(delay_ms),
                lambda: internal.sleep_unit_on_worker(delay_ms),
                lambda: asyncio_future(loop, delay_ms))

    pending, stream = [], []
    for count in args.pending:
        delay = pending_delay_ms(count)
        figures = [await pending_seconds(kind, count) for kind in kinds(delay)]
        if any(started * 1000 >= delay for _, started in figures):
            raise SystemExit(f"starting {count} awaitables took longer than their wait of "
                             f"{delay} ms: raise PENDING_MS_PER_THOUSAND")
        # The time beyond the wait: starting them all, and every completion.
        pending.append((count, *(total - delay / 1000 for total, _ in figures)))
    for count in args.pending:
        figures = [await pending_seconds(kind, count) for kind in kinds(STREAM_DELAY_MS)]
        stream.append((count, *(total for total, _ in figures)))
    return overhead, pending, stream


def growth_lines(figures):
    first, last = figures[0], figures[-1]
    plain = (last[3] / last[0]) / (first[3] / first[0])
    for kind, at in (("started on the loop's thread", 1), ("started on a worker", 2)):
        growth = (last[at] / last[0]) / (first[at] / first[0])
        yield kind, growth, plain


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=5000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--pending", type=int, nargs="*", default=[10_000, 20_000, 40_000, 80_000])
    args = parser.parse_args()
    (device, function, worker, sleep0, executor), pending, stream = asyncio.run(run(args))
    print(f"native awaitable (no I/O), device method:              {device:8.2f} us per call")
    print(f"native awaitable (no I/O), module function:            {function:8.2f} us per call")
    print(f"native awaitable (no I/O), module function on a worker: {worker:8.2f} us per call")
    print(f"await asyncio.sleep(0):                                {sleep0:8.2f} us per call")
    # Two thread hops in pure Python: shows what the machine's wake-ups cost right now.
    print(f"reference run_in_executor:                             {executor:8.2f} us per call")
    for kind, figure in (("device method", device), ("module function", function)):
        print(f"goal < 40 us per call, {kind}: {'met' if figure < 40 else 'MISSED'}")
    print(f"a body started on a worker costs {worker / executor:.2f}x run_in_executor's two hops")

    def each(seconds, count):
        return f"{seconds:6.2f} s ({seconds / count * 1e6:5.1f} us each)"

    if pending:
        print("all pending at once (time beyond their wait):")
        for count, here, on_worker, plain in pending:
            print(f"{count:7d}: started on the loop's thread {each(here, count)}; "
                  f"on a worker {each(on_worker, count)}; asyncio's own futures {each(plain, count)}")
        for kind, growth, plain in growth_lines(pending):
            print(f"time per awaitable from {pending[0][0]} to {pending[-1][0]} pending at once, "
                  f"{kind}: x{growth:.2f} (asyncio's own: x{plain:.2f}); "
                  f"goal <= 1.5 x asyncio's: {'met' if growth <= 1.5 * plain else 'MISSED'}")
    if stream:
        print(f"a steady stream of calls that each wait {STREAM_DELAY_MS} ms (for information):")
        for count, here, on_worker, plain in stream:
            print(f"{count:7d}: started on the loop's thread {each(here, count)}; "
                  f"on a worker {each(on_worker, count)}; asyncio's own futures {each(plain, count)}")
        for kind, growth, plain in growth_lines(stream):
            print(f"time per call from {stream[0][0]} to {stream[-1][0]} in the stream, {kind}: "
                  f"x{growth:.2f} (asyncio's own: x{plain:.2f})")


if __name__ == "__main__":
    main()
