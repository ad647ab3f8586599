#!/usr/bin/env python3
"""Motion methods on the simulated hand: how long a detached move start takes,
and how closely a hand replay keeps its period.

    python bench/py_motion_bench.py [--starts N] [--frames N]

(1) The call time of `ctx.talu7_move_joint(...)` (a detached start) on an idle
context, while another command holds the context lock (a replay of one
long frame keeps it), and beside a busy Python thread (a spinning loop that
would take the interpreter lock for a whole switch interval whenever the call
gave it up), with `talu7_is_collision_active` beside the same thread; goal:
p99 under 100 us in every case, i.e. a start never waits for the context nor
for the interpreter lock. (2) `await ctx.talu7_replay_hand(...)` of 500 frames at
dt = 10 ms and 2 ms on the pseudo-terminal: the run's end against
start + n x period (goal at 10 ms: within one period, no drift), and through
the transport callbacks, which see each command arrive, the achieved period
and the lateness of each step against start + k x period (p50, p99, max).
Needs the installed package and the simulator (build/release/talu7-sim or
$TALU7_SIM).
"""

import argparse
import asyncio
import statistics
import threading
import time

import dn_talu7_sdk as sdk
from _common import SLAVE_ID, percentile, sdk_context, simulated_hand


def micros(seconds):
    return f"{seconds * 1e6:8.1f} us"


def start_times(ctx, count):
    times = []
    for i in range(count):
        began = time.perf_counter()
        ctx.talu7_move_joint(SLAVE_ID, 3, float(i % 10), 0.05, 0.01)
        times.append(time.perf_counter() - began)
    return times


def query_times(ctx, count):
    times = []
    for i in range(count):
        began = time.perf_counter()
        ctx.talu7_is_collision_active(SLAVE_ID, i % 21)
        times.append(time.perf_counter() - began)
    return times


def beside_busy_thread(measure):
    stop = threading.Event()

    def spin():
        n = 0
        while not stop.is_set():
            n += 1

    busy = threading.Thread(target=spin)
    busy.start()
    try:
        time.sleep(0.05)
        return measure()
    finally:
        stop.set()
        busy.join()


async def detached_starts(port, count):
    async with sdk_context(port) as ctx:
        idle = start_times(ctx, count)
        await asyncio.sleep(0.2)
        # A replay holds the context for its whole run: 40 frames of 50 ms.
        busy_run = asyncio.ensure_future(ctx.talu7_replay_hand(SLAVE_ID, [[0.0] * 21] * 40, 0.05,
                                                               0.0, 0.0))
        await asyncio.sleep(0.1)
        busy = start_times(ctx, count)
        await busy_run
        await asyncio.sleep(0.2)
        thread = beside_busy_thread(lambda: start_times(ctx, count))
        query = beside_busy_thread(lambda: query_times(ctx, count))
        await asyncio.sleep(1.0)  # the last move ends before the link closes
    print(f"(1) detached move start, {count} calls each")
    for name, times in (("idle context", idle), ("busy context", busy),
                        ("busy Python thread", thread),
                        ("collision query, busy Python thread", query)):
        print(f"    {name}:  p50 {micros(statistics.median(times))}  "
              f"p99 {micros(percentile(times, 0.99))}  max {micros(max(times))}")


def frames(n):
    return [[float(k % 20)] * 21 for k in range(n)]


async def replay_on_serial(port, n, dt):
    async with sdk_context(port) as ctx:
        period = int(dt * 1e6) / 1e6
        began = time.perf_counter()
        await ctx.talu7_replay_hand(SLAVE_ID, frames(n), dt, 0.0, 0.0)
        took = time.perf_counter() - began
    return took, n * period


async def replay_on_callbacks(n, dt):
    arrivals = []
    sdk.set_modbus_write_callback(lambda slave, address, values: arrivals.append(
        time.perf_counter()))
    ctx = sdk.DeviceContext()
    await ctx.talu7_replay_hand(SLAVE_ID, frames(n), dt, 0.0, 0.0)
    period = int(dt * 1e6) / 1e6
    steps = arrivals[:n]  # the last arrival is the closing hold
    lateness = [t - (steps[0] + k * period) for k, t in enumerate(steps)]
    achieved = (steps[-1] - steps[0]) / (n - 1)
    return achieved, lateness, arrivals[-1] - steps[0]


async def replays(port, n):
    print(f"(2) talu7_replay_hand of {n} frames")
    for dt in (0.010, 0.002):
        took, planned = await replay_on_serial(port, n, dt)
        achieved, lateness, hold_at = await replay_on_callbacks(n, dt)
        print(f"    dt {dt * 1e3:4.1f} ms  serial: run {took:.4f} s for n x period "
              f"{planned:.4f} s (end {1e3 * (took - planned):+.2f} ms, "
              f"{(took - planned) / dt:+.2f} periods)")
        print(f"               callbacks: achieved period {achieved * 1e3:.4f} ms, lateness "
              f"p50 {micros(statistics.median(lateness))} p99 {micros(percentile(lateness, 0.99))}"
              f" max {micros(max(lateness))}, hold at {hold_at:.4f} s")


async def main(args):
    with simulated_hand() as port:
        await detached_starts(port, args.starts)
        await replays(port, args.frames)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--starts", type=int, default=1000)
    parser.add_argument("--frames", type=int, default=500)
    asyncio.run(main(parser.parse_args()))
