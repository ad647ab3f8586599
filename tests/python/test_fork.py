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
        assert "'spawn'" in line and "import the SDK in the child" in line
    # A child that waited for the missing thread would take the exit grace (2 s).
    assert float(lines[20].split()[-1]) < 1.9, out
