"""A process forked after the SDK started its threads: they do not survive
fork(), so the child's calls fail at once with a clear error instead of
waiting forever, and the child still ends promptly. Each case runs in a new
interpreter, which must end by itself."""

from interpreter_run import run_to_the_end


def test_a_child_forked_while_a_call_is_inside_python_fails_its_calls_at_once_and_ends_promptly():
    # Each fork happens while a worker runs the read callable, that is while
    # the worker is counted inside the exit gate: the child's exit hook must
    # not wait for a thread that the child does not have.
    out = run_to_the_end("""
        import asyncio, os, sys, threading, time
        from dn_talu7_sdk import main_mod

        inside = threading.Event()
        leave = threading.Event()

        def read_input(slave_id, address, count):
            inside.set()
            leave.wait(30)
            return [0x2A2A] * count

        main_mod.set_modbus_read_input_callback(read_input)
        ctx = main_mod.DeviceContext()

        async def read():
            return await ctx.talu7_get_device_fw_version(1)

        lifetimes = []
        for run in range(20):
            inside.clear()
            leave.clear()
            results = []
            caller = threading.Thread(target=lambda: results.append(asyncio.run(read())))
            caller.start()
            inside.wait(30)
            start = time.monotonic()
            pid = os.fork()
            if pid == 0:
                try:
                    asyncio.run(read())
                    print("no error")
                except RuntimeError as error:
                    print(error)
                sys.exit(0)  # the plain exit: exit handlers run
            _, status = os.waitpid(pid, 0)
            lifetimes.append(time.monotonic() - start)
            assert status == 0, status
            leave.set()
            caller.join()
            assert results == ["*" * 20], results
        print("slowest child", max(lifetimes))
    """, timeout=100)
    lines = out.splitlines()
    assert len(lines) == 21, out
    for line in lines[:20]:
        assert line.startswith("the SDK's threads do not survive fork()"), line
        # What helps a child that has the SDK imported already.
        assert line.endswith("start the SDK's work only in the child process (never in the "
                             "parent before the fork), or use multiprocessing's 'spawn' or "
                             "'forkserver' start method"), line
    # A child that waited for the missing thread would take the exit grace (2 s).
    assert float(lines[20].split()[-1]) < 1.9, out


def test_a_child_forked_while_a_cancelled_call_still_runs_in_the_parent_ends_promptly():
    # The parent's exit waits for a cancelled call that is still winding down
    # (an update's abort); the child has none of the parent's calls, so its
    # exit waits for nothing. Each fork happens while the cancelled read sits
    # in a callable that does not return before the child has ended.
    out = run_to_the_end("""
        import asyncio, os, sys, threading, time
        from dn_talu7_sdk import main_mod

        inside = threading.Event()
        leave = threading.Event()

        def read_input(slave_id, address, count):
            inside.set()
            leave.wait(60)
            return [0x2A2A] * count

        main_mod.set_modbus_read_input_callback(read_input)
        ctx = main_mod.DeviceContext()

        async def cancel_a_read():
            read = ctx.talu7_get_device_fw_version(1)
            await asyncio.get_running_loop().run_in_executor(None, inside.wait, 30)
            read.cancel()

        lifetimes = []
        for run in range(3):
            inside.clear()
            leave.clear()
            asyncio.run(cancel_a_read())
            start = time.monotonic()
            pid = os.fork()
            if pid == 0:
                sys.exit(0)  # the plain exit: exit handlers run
            _, status = os.waitpid(pid, 0)
            lifetimes.append(time.monotonic() - start)
            assert status == 0, status
            leave.set()
        print("slowest child", max(lifetimes))
    """, timeout=100)
    # A child that waited for the parent's call would take the exit's bound (5 s).
    assert float(out.split()[-1]) < 1.9, out


def test_a_child_that_runs_its_copy_of_a_running_loop_leaves_the_parent_its_results():
    # The child goes on with the loop it was forked in, whose reader watches
    # the same wake-up descriptor as the parent's: it must never take the
    # parent's wake-ups, or the parent's loop would wait for its results for
    # good.
    out = run_to_the_end("""
        import asyncio, os, time
        from dn_talu7_sdk._tooling import load_internal

        internal = load_internal()

        async def main():
            await internal.sleep_value(1, 0)  # the loop watches its descriptor
            loop = asyncio.get_running_loop()
            pid = os.fork()
            if pid == 0:
                # The child's loop runs on while the parent's results come
                # (asyncio.sleep would find no running loop after the fork).
                done = loop.create_future()
                loop.call_later(3, done.set_result, None)
                await done
                os._exit(0)
            try:
                for _ in range(20):
                    pending = internal.sleep_value(1, 5)
                    # The result comes while this loop stands still and only
                    # the child's waits for its descriptor.
                    time.sleep(0.05)
                    await asyncio.wait_for(pending, 5)
                print("delivered")
            except asyncio.TimeoutError:
                print("a result never came")
            os.waitpid(pid, 0)

        asyncio.run(main())
    """, timeout=60)
    assert out.split() == ["delivered"]


def test_a_child_that_runs_its_copy_of_a_running_loop_is_warned_once():
    # The parent leaves a result pending on the descriptor both loops watch:
    # the child's loop, which must not touch it, wakes for it again and
    # again, and the child hears why once.
    out = run_to_the_end("""
        import asyncio, logging, os
        from dn_talu7_sdk._tooling import load_internal

        internal = load_internal()

        async def main():
            await internal.sleep_value(1, 0)  # the loop watches its descriptor
            loop = asyncio.get_running_loop()
            pending = internal.sleep_value(1, 5)
            pid = os.fork()
            if pid == 0:
                warnings = []

                class Kept(logging.Handler):
                    def emit(self, record):
                        if record.levelno >= logging.WARNING:
                            warnings.append(record.getMessage())

                logging.getLogger("dn_talu7_sdk").addHandler(Kept())
                # The child's loop runs on for a second (asyncio.sleep would
                # find no running loop after the fork).
                done = loop.create_future()
                loop.call_later(1, done.set_result, None)
                await done
                print(warnings, flush=True)
                os._exit(0)
            os.waitpid(pid, 0)  # meanwhile this loop stands still
            print(await asyncio.wait_for(pending, 5))

        asyncio.run(main())
    """, timeout=60)
    assert out.splitlines() == [
        "['forked inside a running loop: do not run its copy of the loop']", "5"]
