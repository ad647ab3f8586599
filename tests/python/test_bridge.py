"""The asyncio bridge, through test awaitables of the private module."""

import asyncio
import contextvars
import gc
import os
import sys
import threading
import time
import warnings
import weakref

import pytest
from interpreter_run import run_to_the_end
from simhand import SimulatedHand


class LoopWithoutReaders(asyncio.SelectorEventLoop):
    """A loop that cannot watch a descriptor: results take the fallback path."""

    def add_reader(self, *args):
        raise NotImplementedError


class WithoutReadersPolicy(asyncio.DefaultEventLoopPolicy):
    def new_event_loop(self):
        return LoopWithoutReaders()


LOOPS = {"loop watches a descriptor": asyncio.DefaultEventLoopPolicy(),
         "loop cannot watch a descriptor": WithoutReadersPolicy()}


@pytest.fixture(params=LOOPS.values(), ids=LOOPS.keys(), autouse=True)
def event_loop_policy(request):
    """Every test of the bridge runs on both delivery paths."""
    return request.param


def loop_class(policy):
    """The class of the loops that `policy` makes, for tests that make their own."""
    return LoopWithoutReaders if isinstance(policy, WithoutReadersPolicy) else asyncio.SelectorEventLoop


@pytest.mark.asyncio
async def test_awaitable_delivers_its_value(internal):
    assert await internal.sleep_value(0, 42) == 42
    assert await internal.sleep_value(5, -7) == -7


@pytest.mark.asyncio
async def test_awaitable_without_value_yields_empty_tuple(internal):
    assert await internal.sleep_unit(1) == ()


@pytest.mark.asyncio
async def test_error_value_fails_the_awaitable_with_runtime_error(internal):
    with pytest.raises(RuntimeError, match="^link lost$"):
        await internal.sleep_fail(1, "link lost")


@pytest.mark.asyncio
async def test_broken_invariant_in_a_task_fails_only_that_awaitable(internal):
    with pytest.raises(Exception) as info:
        await internal.sleep_panic(1, "bad state")
    assert type(info.value).__name__ == "TaskPanicError"
    assert str(info.value) == "native task panicked: bad state"
    assert await internal.sleep_value(0, 1) == 1


def test_no_running_loop_raises_at_once(internal):
    with pytest.raises(RuntimeError, match="no running event loop"):
        internal.sleep_value(0, 1)


@pytest.mark.asyncio
async def test_argument_errors_raise_at_call_time_inside_a_loop(internal):
    with pytest.raises(TypeError, match="argument 'delay_ms'"):
        internal.sleep_value("1", 1)


@pytest.mark.asyncio
async def test_many_concurrent_awaitables_each_get_their_own_result(internal):
    results = await asyncio.gather(*(internal.sleep_value(i % 3, i) for i in range(200)))
    assert results == list(range(200))


@pytest.mark.asyncio
async def test_result_is_delivered_in_the_callers_context(internal):
    var = contextvars.ContextVar("var", default="outside")
    seen = []
    var.set("caller")
    future = internal.sleep_value(1, 5)
    future.add_done_callback(lambda f: seen.append(var.get()))
    var.set("changed later")
    assert await future == 5
    await asyncio.sleep(0)
    assert seen == ["caller"]


@pytest.mark.asyncio
async def test_cancelling_before_the_result_cancels_the_native_task(internal):
    before = internal.cancelled_bodies()
    future = internal.cancellable(60_000)
    await asyncio.sleep(0.01)
    future.cancel()
    with pytest.raises(asyncio.CancelledError):
        await future
    for _ in range(200):
        if internal.cancelled_bodies() > before:
            break
        await asyncio.sleep(0.005)
    assert internal.cancelled_bodies() == before + 1


@pytest.mark.asyncio
async def test_a_body_sees_its_cancelled_future_before_the_cancellation_reaches_its_strand(
        internal):
    # The body's next step is queued on its strand before the cancellation is:
    # only the record that the done callback makes at once can tell it.
    future = internal.cancellation_behind_held_strand()
    for _ in range(500):
        if internal.strand_held():
            break
        await asyncio.sleep(0.002)
    assert internal.strand_held()
    future.cancel()
    await asyncio.sleep(0)  # the loop runs the future's done callback
    internal.release_strand()
    for _ in range(500):
        if internal.cancellation_seen() != -1:
            break
        await asyncio.sleep(0.002)
    assert internal.cancellation_seen() == 1
    assert future.cancelled()


@pytest.mark.asyncio
async def test_cancelling_at_once_never_delivers_a_result(internal):
    future = internal.sleep_value(0, 1)
    future.cancel()
    await asyncio.sleep(0.05)
    assert future.cancelled()


@pytest.mark.asyncio
async def test_cancelling_after_the_result_keeps_the_result(internal):
    future = internal.sleep_value(0, 3)
    assert await future == 3
    assert not future.cancel()
    assert future.result() == 3


@pytest.mark.asyncio
async def test_wait_for_timeout_cancels_the_native_task(internal):
    before = internal.cancelled_bodies()
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(internal.cancellable(60_000), 0.02)
    for _ in range(200):
        if internal.cancelled_bodies() > before:
            break
        await asyncio.sleep(0.005)
    assert internal.cancelled_bodies() == before + 1


def test_results_for_a_closed_loop_are_dropped_quietly(internal, capfd, event_loop_policy):
    loop = event_loop_policy.new_event_loop()
    finished = internal.finished_bodies()

    async def start():
        return [internal.cancellable(300) for _ in range(50)]

    # The results arrive after the loop closed: well after, as a loaded
    # machine may take a while to stop and close it.
    futures = loop.run_until_complete(start())
    loop.close()
    for _ in range(1000):
        if internal.finished_bodies() >= finished + 50:
            break
        time.sleep(0.01)
    time.sleep(0.05)  # their results are handed on just after
    assert internal.finished_bodies() >= finished + 50
    assert not any(f.done() for f in futures)
    closed = weakref.ref(loop)
    del futures, loop
    gc.collect()
    out, err = capfd.readouterr()
    assert err == ""
    # The bridge keeps working for the next loop, and lets go of the closed one.
    assert asyncio.run(one(internal)) == 1
    gc.collect()
    assert closed() is None


async def one(internal):
    return await internal.sleep_value(0, 1)


@pytest.mark.asyncio
async def test_only_a_loop_that_cannot_watch_a_descriptor_gets_results_from_another_thread(
        internal):
    before = internal.pool_deliveries()
    assert await asyncio.gather(*(internal.sleep_value(1, i) for i in range(20))) == list(range(20))
    through_pool = internal.pool_deliveries() - before
    if isinstance(asyncio.get_running_loop(), LoopWithoutReaders):
        assert through_pool == 20
    else:
        assert through_pool == 0


@pytest.mark.asyncio
async def test_a_callable_on_a_worker_can_run_a_loop_of_its_own(internal):
    # The read callable runs on a bridge worker while the outer call waits for
    # it; the awaitable it starts there must not wait behind it.
    from dn_talu7_sdk import main_mod

    def read_input(slave_id, address, count):
        value = asyncio.run(nested(internal))
        return [value] * count

    main_mod.set_modbus_read_input_callback(read_input)
    try:
        ctx = main_mod.DeviceContext()
        version = await asyncio.wait_for(ctx.talu7_get_device_fw_version(1), 30)
    finally:
        internal.clear_transport_slots()
    assert version == "*" * 20  # ten registers of two "*" (0x2A2A) each


async def nested(internal):
    return await internal.sleep_value(1, 0x2A2A)


@pytest.mark.asyncio
async def test_serial_reads_run_on_the_callers_thread_only_where_results_come_back_there(
        internal, sim):
    # On a loop that watches a descriptor a device read writes its request from
    # the calling thread, and that loop wakes for the reply: no other thread
    # is woken for the read. The fallback path runs every call on workers.
    from dn_talu7_sdk import main_mod

    expected = (0, 0) if isinstance(asyncio.get_running_loop(), LoopWithoutReaders) else (10, 10)
    ctx = await main_mod.modbus_open(sim.port, main_mod.Baudrate.Baud5Mbps)
    try:
        # On a loaded machine one reply of ten may come back another way
        # (seen: 9 of 10): up to three runs of ten reads, until one shows every
        # read on its path. A read that wakes another thread does so in each.
        for _ in range(3):
            starts, replies = internal.inline_starts(), internal.loop_replies()
            versions = [await ctx.talu7_get_device_fw_version(1) for _ in range(10)]
            started_here = internal.inline_starts() - starts
            replies_here = internal.loop_replies() - replies
            if (started_here, replies_here) == expected:
                break
    finally:
        await ctx.close()
    assert len(set(versions)) == 1
    assert (started_here, replies_here) == expected


@pytest.mark.asyncio
async def test_device_calls_that_end_without_waiting_are_ready_on_the_loops_next_turn(internal):
    # With no port, closing succeeds and a read fails before anything goes
    # out: the outcome is queued by the thread that ran the call, not handed
    # to a worker, so the loop has it on its next turn. The fallback path
    # runs every call on workers.
    from dn_talu7_sdk import main_mod

    ctx = main_mod.DeviceContext()
    queued = internal.outcomes_queued_in_place()
    ready, results = [], []
    for start in [ctx.close, lambda: ctx.talu7_get_device_fw_version(1)] * 5:
        call = start()
        await asyncio.sleep(0)  # the loop finds its descriptor readable...
        await asyncio.sleep(0)  # ...and has completed the future before this turn
        ready.append(call.done())
        results += await asyncio.gather(call, return_exceptions=True)
    queued_here = internal.outcomes_queued_in_place() - queued
    assert results[0::2] == [()] * 5
    assert all("not initialized" in str(error) for error in results[1::2])
    if isinstance(asyncio.get_running_loop(), LoopWithoutReaders):
        assert queued_here == 0
    else:
        assert (queued_here, ready) == (10, [True] * 10)


@pytest.mark.asyncio
async def test_module_functions_start_on_the_callers_thread_only_where_their_first_steps_never_block(
        internal):
    # A timer's first steps never block, so its body starts where it is
    # called, and with no wait its outcome is queued there too. A body that
    # may block (opening or scanning ports) starts on a worker, as the
    # fallback path starts every body.
    starts, queued = internal.inline_starts(), internal.outcomes_queued_in_place()
    await asyncio.gather(*(internal.sleep_unit(0) for _ in range(10)))
    assert await internal.sleep_value(1, 7) == 7
    started_here = internal.inline_starts() - starts
    queued_here = internal.outcomes_queued_in_place() - queued

    starts = internal.inline_starts()
    await asyncio.gather(*(internal.sleep_unit_on_worker(0) for _ in range(10)))
    assert internal.inline_starts() == starts
    if isinstance(asyncio.get_running_loop(), LoopWithoutReaders):
        assert (started_here, queued_here) == (0, 0)
    else:
        assert (started_here, queued_here) == (11, 10)


@pytest.mark.asyncio
@pytest.mark.parametrize("then", ["stops", "is closed"])
async def test_a_read_whose_loop_stands_still_while_it_waits_is_answered_without_that_loop(
        sim, then):
    # A read started on a loop that then stops running, or is closed, waits
    # for its reply where that loop would wake for it. The link takes the
    # wait over: the read takes its reply at its first request, and the
    # context is free for the next caller.
    from dn_talu7_sdk import main_mod

    sim.set_text(1, 3030, "FW-STILL")
    sim.set_text(1, 3040, "HW-NEXT")
    ctx = await main_mod.modbus_open(sim.port, main_mod.Baudrate.Baud5Mbps)
    other = asyncio.get_event_loop_policy().new_event_loop()
    try:
        async def start():
            return ctx.talu7_get_device_fw_version(1)  # not awaited: the loop stops here

        sim.requests()  # from here on
        pending = await asyncio.to_thread(other.run_until_complete, start())
        if then == "is closed":
            other.close()
        # On the fallback path the read starts on a worker: let it go out first.
        for _ in range(500):
            if sim.requests(clear=False):
                break
            await asyncio.sleep(0.01)
        assert await asyncio.wait_for(ctx.talu7_get_hardware_version(1), 5) == "HW-NEXT"
        assert [r[2] for r in sim.requests()] == [3030, 3040], "one request each"
        if then == "stops":
            assert await asyncio.to_thread(other.run_until_complete, pending) == "FW-STILL"
    finally:
        other.close()
        await ctx.close()


@pytest.mark.asyncio
async def test_host_callables_never_run_on_the_loops_thread(model):
    # A body that starts on the caller's thread leaves it before it calls a
    # transport callable: the callable may block, or wait for this very loop.
    from dn_talu7_sdk import main_mod

    threads = []
    read, write = model.read_holding, model.write
    main_mod.set_modbus_read_holding_callback(
        lambda *args: threads.append(threading.get_ident()) or read(*args))
    main_mod.set_modbus_write_callback(
        lambda *args: threads.append(threading.get_ident()) or write(*args))
    ctx = main_mod.DeviceContext()
    await ctx.talu7_set_buzzer_switch(1, True)
    assert await ctx.talu7_get_buzzer_switch(1) is True
    assert len(threads) == 2 and threading.get_ident() not in threads


def thread_name():
    with open(f"/proc/self/task/{threading.get_native_id()}/comm") as comm:
        return comm.read().strip()


@pytest.mark.asyncio
async def test_a_call_that_goes_on_after_a_reply_leaves_that_thread_before_a_host_callable(
        internal, sim):
    # The first servo step with the second-order filter reads the hand's
    # positions over the serial link, then writes through the host callable:
    # the thread that took the reply must hand the call on first, and the
    # callable runs where blocking is allowed.
    from dn_talu7_sdk import main_mod

    threads = []
    main_mod.set_modbus_write_callback(lambda *args: threads.append(thread_name()))
    try:
        ctx = await main_mod.modbus_open(sim.port, main_mod.Baudrate.Baud5Mbps)
        await ctx.talu7_set_servo_filter_mode(2)
        assert await ctx.talu7_servo_joint(1, 1, 10.0, 0.0) == ()
        await ctx.close()
    finally:
        internal.clear_transport_slots()
    assert [r[0] for r in sim.requests()] == [4]  # the positions, over the link
    assert threads == ["blocking-worker"]


@pytest.mark.asyncio
async def test_a_serial_read_cancelled_while_its_reply_is_late_leaves_the_link_to_the_next_read(
        sim):
    # The first read starts on this thread and waits for its reply; it is
    # cancelled while it waits, and its late reply, which could pass for the
    # next read's, is not taken for it.
    from dn_talu7_sdk import main_mod

    sim.set_text(1, 3030, "FW-LATE")
    sim.set_text(1, 3040, "HW-NEXT")
    ctx = await main_mod.modbus_open(sim.port, main_mod.Baudrate.Baud5Mbps)
    try:
        sim.command("fault late-reply times=1 delay_ms=40")
        first = ctx.talu7_get_device_fw_version(1)
        await asyncio.sleep(0.01)
        first.cancel()
        with pytest.raises(asyncio.CancelledError):
            await first
        assert await ctx.talu7_get_hardware_version(1) == "HW-NEXT"
        assert await ctx.talu7_get_device_fw_version(1) == "FW-LATE"
    finally:
        await ctx.close()


@pytest.mark.asyncio
async def test_a_serial_read_cancelled_while_its_hand_is_silent_frees_the_link_at_once(
        sim_path):
    # The read of a hand that never answers starts on this thread; the loop
    # leaves its wait to the link after a while, and the read is cancelled
    # later still (30 ms in, its deadline is 100 ms): the next call, on
    # another hand, goes out at once, not some 70 ms later at that deadline.
    # A loaded machine only lengthens a call: the quickest of three counts.
    from dn_talu7_sdk import main_mod

    sim = SimulatedHand(slaves=(2,))
    ctx = await main_mod.modbus_open(sim.port, main_mod.Baudrate.Baud5Mbps)
    try:
        took = []
        for _ in range(3):
            await asyncio.sleep(0.35)  # no late reply of the last one may come any more
            silent = asyncio.ensure_future(ctx.talu7_get_buzzer_switch(1))
            await asyncio.sleep(0.03)
            silent.cancel()
            with pytest.raises(asyncio.CancelledError):
                await silent
            start = time.monotonic()
            await ctx.talu7_get_buzzer_switch(2)
            took.append(time.monotonic() - start)
        assert min(took) < 0.05, f"the next call took {[round(t * 1000) for t in took]} ms"
    finally:
        await ctx.close()
        sim.close()


@pytest.mark.asyncio
async def test_reads_cancelled_at_random_under_injected_faults_never_take_another_reads_reply(
        sim):
    # Reads of two slaves and two registers, some given up after a random
    # wait, some cancelled while their reply is on its way, while the hand
    # now and then stays silent, answers late, garbles or refuses a reply.
    # Every read that succeeds carries exactly what it asked for, and the
    # link never hangs.
    import random

    from dn_talu7_sdk import main_mod

    expected = {}
    for slave in (1, 2):
        expected[("fw", slave)] = f"FW-{slave}"
        expected[("hw", slave)] = f"HW-{slave}"
        sim.set_text(slave, 3030, expected[("fw", slave)])
        sim.set_text(slave, 3040, expected[("hw", slave)])
    faults = ["no-reply", "late-reply delay_ms=30", "late-reply delay_ms=120", "bad-crc",
              "short-frame", "exception code=4"]
    rng = random.Random(7)
    ctx = await main_mod.modbus_open(sim.port, main_mod.Baudrate.Baud5Mbps)
    outcomes = {"read": 0, "given up": 0, "failed": 0}
    try:
        end = time.monotonic() + 2.5
        while time.monotonic() < end:
            if rng.random() < 0.2:
                sim.command(f"fault {rng.choice(faults)} times=1")
            wanted = [(rng.choice(("fw", "hw")), rng.choice((1, 2)))
                      for _ in range(rng.randint(1, 4))]
            calls = [ctx.talu7_get_device_fw_version(slave) if what == "fw"
                     else ctx.talu7_get_hardware_version(slave) for what, slave in wanted]
            patience = rng.choice((0.0005, 0.002, 0.02, 0.3, None))
            for key, call in zip(wanted, calls):
                try:
                    value = await (asyncio.wait_for(call, patience) if patience else call)
                except asyncio.TimeoutError:
                    outcomes["given up"] += 1
                except RuntimeError:
                    outcomes["failed"] += 1
                else:
                    assert value == expected[key]
                    outcomes["read"] += 1
        # The link still serves a plain read at the end.
        sim.command("clear-faults")
        assert await asyncio.wait_for(ctx.talu7_get_device_fw_version(1), 5) == "FW-1"
    finally:
        await ctx.close()
    assert min(outcomes.values()) > 0, outcomes


def interrupting_loop(policy):
    """A loop whose call_soon raises KeyboardInterrupt once armed, as a signal
    handler that runs there does."""

    class InterruptOnce(loop_class(policy)):
        armed = False

        def call_soon(self, *args, **kwargs):
            if self.armed:
                self.armed = False
                raise KeyboardInterrupt
            return super().call_soon(*args, **kwargs)

    return InterruptOnce()


@pytest.mark.timeout(30)
def test_an_interrupt_while_the_loop_completes_a_result_reaches_whoever_runs_the_loop(
        internal, event_loop_policy):
    # The interrupt lands where the first result wakes its waiter; it ends
    # run_until_complete, as from any handle, and the other results wait for
    # the loop's next turn.
    loop = interrupting_loop(event_loop_policy)
    results = []

    async def one_of_many(i):
        results.append(await internal.sleep_value(20, i))

    async def main():
        tasks = [loop.create_task(one_of_many(i)) for i in range(5)]
        loop.armed = True  # the tasks' first steps are scheduled already
        await asyncio.gather(*tasks)

    async def until_four_results():
        while len(results) < 4:
            await asyncio.sleep(0.005)

    try:
        with pytest.raises(KeyboardInterrupt):
            loop.run_until_complete(main())
        loop.run_until_complete(until_four_results())
        assert set(results) < set(range(5))
    finally:
        loop.close()


@pytest.mark.timeout(120)
def test_a_signal_handler_that_raises_while_results_complete_never_hangs_the_loop(
        event_loop_policy):
    # SIGALRM lands at a random moment of a loop that completes 50 results
    # per turn; whatever it interrupts, run_until_complete ends with it.
    out = run_to_the_end(f"""
        import asyncio, gc, random, signal
        from dn_talu7_sdk._tooling import load_internal

        internal = load_internal()

        class LoopWithoutReaders(asyncio.SelectorEventLoop):
            def add_reader(self, *args):
                raise NotImplementedError

        def interrupt(signum, frame):
            raise KeyboardInterrupt

        signal.signal(signal.SIGALRM, interrupt)

        async def rounds():
            while True:
                await asyncio.gather(*(internal.sleep_value(1, i) for i in range(50)))

        gc.disable()
        interrupted = 0
        for attempt in range(40):
            loop = {"LoopWithoutReaders" if loop_class(event_loop_policy) is LoopWithoutReaders
                    else "asyncio.SelectorEventLoop"}()
            try:
                signal.setitimer(signal.ITIMER_REAL, random.uniform(0.005, 0.05))
                loop.run_until_complete(rounds())
            except KeyboardInterrupt:
                interrupted += 1
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0)
                loop.close()
                # The tasks left pending are finalized now, not while the next
                # attempt runs: a finalizer swallows what interrupts it.
                gc.collect()
        print(interrupted)
    """, timeout=100)
    assert out.split() == ["40"]


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


def test_loops_dropped_unclosed_while_their_calls_are_pending_are_collected(
        internal, event_loop_policy):
    # A synchronous wrapper that makes a loop per call and lets it go: each
    # call times out, so its outcome comes after the loop stopped running.
    loops = []

    async def read():
        return await asyncio.wait_for(internal.cancellable(60_000), 0.01)

    def read_with_a_loop_of_its_own():
        loop = event_loop_policy.new_event_loop()
        loops.append(weakref.ref(loop))
        with pytest.raises(asyncio.TimeoutError):
            loop.run_until_complete(read())

    assert asyncio.run(one(internal)) == 1  # the runtimes' own descriptors are made
    gc.collect()
    descriptors = open_descriptors()
    ended = internal.cancelled_bodies() + 50
    # The collector finalizes a dropped loop and its self-pipe sockets in no set
    # order; when a socket goes first, asyncio's own finalizer of the loop
    # fails, and pytest's hook would keep that traceback, and with it the
    # loop's descriptors, to the end of the test. Let that one go.
    hook = sys.unraisablehook

    def unless_a_loop_finalizer_failed(unraisable):
        if getattr(unraisable.object, "__qualname__", "") != "BaseEventLoop.__del__":
            hook(unraisable)

    sys.unraisablehook = unless_a_loop_finalizer_failed
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ResourceWarning)  # the unclosed loops
            for _ in range(50):
                read_with_a_loop_of_its_own()
            for _ in range(1000):
                gc.collect()
                if internal.cancelled_bodies() >= ended and not any(ref() for ref in loops):
                    break
                time.sleep(0.005)
    finally:
        sys.unraisablehook = hook
    assert [ref() for ref in loops] == [None] * 50
    # Every loop's descriptors went with it (the outcomes came meanwhile).
    assert open_descriptors() <= descriptors + 2


def test_a_closed_loop_lets_go_of_its_descriptors_while_it_is_still_referenced(
        internal, event_loop_policy):
    assert asyncio.run(one(internal)) == 1  # the runtimes' own descriptors are made
    gc.collect()
    descriptors = open_descriptors()
    loop = event_loop_policy.new_event_loop()
    assert loop.run_until_complete(one(internal)) == 1
    loop.close()
    assert open_descriptors() == descriptors


@pytest.mark.timeout(30)
def test_a_future_that_refuses_its_result_gets_the_error_instead(internal, event_loop_policy):
    # Whatever fails while a result is completed reaches the awaiting caller:
    # the future never stays pending.
    class Refusing(asyncio.Future):
        def set_result(self, value):
            raise ValueError("refused")

    class Loop(loop_class(event_loop_policy)):
        def create_future(self):
            return Refusing(loop=self)

    async def read():
        return await internal.sleep_value(1, 1)

    loop = Loop()
    try:
        with pytest.raises(ValueError, match="^refused$"):
            loop.run_until_complete(read())
    finally:
        loop.close()


@pytest.mark.asyncio
@pytest.mark.parametrize("transport", ["Modbus read callable", "CAN FD receive callable"])
async def test_host_callables_that_block_never_hold_up_the_bridge(internal, transport):
    # More blocked callables than the bridge has workers (one per core): they
    # run on threads of their own, and the bridge still serves a timer.
    # Exchanges through the CAN callables go one at a time, as on one bus:
    # one callable is inside and the other reads wait their turn on threads
    # of their own, which must not hold up the bridge either.
    from dn_talu7_sdk import main_mod

    callers = os.cpu_count() + 2
    expected_inside = os.cpu_count() if transport == "Modbus read callable" else 1
    inside = []
    release = threading.Event()

    def blocked(slave_id, *_):
        inside.append(slave_id)
        release.wait(30)

    def read_input(slave_id, address, count):
        blocked(slave_id)
        return [0x2A2A] * count

    def receive(slave_id, expected_can_id, flag):
        blocked(slave_id)
        return (0, b"")  # nothing came: the read fails

    if transport == "Modbus read callable":
        main_mod.set_modbus_read_input_callback(read_input)
        contexts = [main_mod.DeviceContext() for _ in range(callers)]
    else:
        main_mod.set_can_tx_callback(lambda *args: None)
        main_mod.set_can_rx_callback(receive)
        contexts = [main_mod.init_device_handler(main_mod.OrvikProtocolType.CanFd, 1)
                    for _ in range(callers)]
    reads = []
    try:
        reads = [asyncio.ensure_future(ctx.talu7_get_device_fw_version(1)) for ctx in contexts]
        for _ in range(1000):
            if len(inside) >= expected_inside:
                break
            await asyncio.sleep(0.01)
        assert len(inside) >= expected_inside
        await asyncio.sleep(0.2)  # the reads not inside reach their wait
        if transport == "CAN FD receive callable":
            assert len(inside) == 1  # one exchange at a time
        assert await asyncio.wait_for(internal.sleep_value(1, 7), 10) == 7
    finally:
        release.set()
        results = await asyncio.gather(*reads, return_exceptions=True)
        internal.clear_transport_slots()
    if transport == "Modbus read callable":
        assert results == ["*" * 20] * callers
    else:
        assert all(isinstance(r, RuntimeError) for r in results), results


def blocking_thread_bound():
    """The most threads the SDK keeps for blocking work: 256, or as many as it
    starts with (one per core, at least 4) where that is more."""
    return max(256, 4, os.cpu_count())


@pytest.mark.asyncio
@pytest.mark.timeout(300)
async def test_a_thousand_reads_through_a_slow_callable_all_get_their_value(internal):
    # Far more reads at once than there may be threads for blocking work:
    # past the bound they wait for a free thread instead of being refused.
    # Twice: the first round may find fewer threads, which then grow.
    from dn_talu7_sdk import main_mod

    def read_input(slave_id, address, count):
        time.sleep(0.1)
        return [0x2A2A] * count

    main_mod.set_modbus_read_input_callback(read_input)
    try:
        for _ in range(2):
            contexts = [main_mod.DeviceContext() for _ in range(1000)]
            results = await asyncio.wait_for(asyncio.gather(
                *(ctx.talu7_get_device_fw_version(1) for ctx in contexts),
                return_exceptions=True), 120)
            assert [r for r in results if r != "*" * 20] == []
    finally:
        internal.clear_transport_slots()


async def hold_every_blocking_thread(inside, count):
    """Waits until `count` hung callables are inside."""
    for _ in range(6000):
        if len(inside) >= count:
            return
        await asyncio.sleep(0.01)
    pytest.fail(f"{len(inside)} of {count} callables began")


@pytest.mark.asyncio
@pytest.mark.timeout(300)
async def test_writes_whose_callers_gave_up_while_every_blocking_thread_was_held_never_run(
        internal):
    # Every thread there may be for blocking work is held by a read callable
    # that hangs. Writes then queue; their callers give up, and a command
    # given up on must never reach the hand, not even once the threads are
    # free again.
    from dn_talu7_sdk import main_mod

    bound = blocking_thread_bound()
    inside = []
    release = threading.Event()
    writes = []

    def read_input(slave_id, address, count):
        inside.append(slave_id)
        release.wait(120)
        return [0x2A2A] * count

    def hung_reads():
        return [asyncio.ensure_future(main_mod.DeviceContext().talu7_get_device_fw_version(1))
                for _ in range(bound)]

    main_mod.set_modbus_read_input_callback(read_input)
    main_mod.set_modbus_write_callback(lambda *args: writes.append(args))
    try:
        hung = hung_reads()
        await hold_every_blocking_thread(inside, bound)
        given_up = await asyncio.gather(
            *(asyncio.wait_for(main_mod.DeviceContext().talu7_reboot(1), 0.2) for _ in range(40)),
            return_exceptions=True)
        assert [type(r) for r in given_up] == [asyncio.TimeoutError] * 40
        release.set()
        assert await asyncio.wait_for(asyncio.gather(*hung), 120) == ["*" * 20] * bound
        # Reads queued after the writes hold every thread again: each thread
        # has been past the writes by then.
        inside.clear()
        release.clear()
        hung = hung_reads()
        await hold_every_blocking_thread(inside, bound)
        release.set()
        await asyncio.wait_for(asyncio.gather(*hung), 120)
        assert writes == []
    finally:
        release.set()
        internal.clear_transport_slots()
