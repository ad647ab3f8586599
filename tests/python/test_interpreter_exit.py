"""What happens at interpreter exit while native work is still pending: every
case runs in a new interpreter, which must end by itself, cleanly."""

import subprocess
import sys
import time

import interpreter_run
import pytest


def run_to_the_end(code, timeout=60):
    return interpreter_run.run_to_the_end(code, timeout, cleanly=True)


def test_a_callback_still_running_when_the_exit_grace_ends_does_not_abort_the_process():
    # The read callback outlives the grace the exit hook gives native threads
    # (2 s): the interpreter ends its thread while the call is still inside
    # Python, and that thread must not touch the interpreter again.
    out = run_to_the_end("""
        import asyncio, threading, time
        from dn_talu7_sdk import main_mod

        running = threading.Event()

        def slow_read(slave_id, address, count):
            running.set()
            end = time.monotonic() + 5
            while time.monotonic() < end:
                time.sleep(0.01)
            return [0] * count

        main_mod.set_modbus_read_input_callback(slow_read)

        async def leave_a_read_pending():
            ctx = main_mod.DeviceContext()
            pending = ctx.talu7_get_device_fw_version(1)
            await asyncio.get_running_loop().run_in_executor(None, running.wait, 30)
            return pending

        asyncio.run(leave_a_read_pending())
        print("exiting")
    """)
    assert out.split() == ["exiting"]


# Cleanup that runs after the module's exit hook: exit handlers run in the
# reverse order of their registration, so both of these come after it.
LATE_CLEANUP = {
    "atexit handler registered before the import": """
        import atexit
        atexit.register(lambda: cleanup())
        from dn_talu7_sdk import main_mod
    """,
    "weakref.finalize once one existed before the import": """
        import tempfile, weakref
        scratch = tempfile.TemporaryDirectory()  # registers weakref.finalize's exit hook
        from dn_talu7_sdk import main_mod
        class Owner:
            pass
        owner = Owner()
        weakref.finalize(owner, lambda: cleanup())
    """,
}


@pytest.mark.parametrize("registration", LATE_CLEANUP.values(), ids=LATE_CLEANUP.keys())
def test_awaited_calls_in_cleanup_after_the_exit_hook_complete(registration):
    out = run_to_the_end(registration + """
        import asyncio

        async def close():
            await ctx.close()

        def cleanup():
            asyncio.run(close())
            print("closed")

        ctx = main_mod.DeviceContext()
    """, timeout=30)
    assert out.split() == ["closed"]


def test_an_update_started_after_the_exit_hook_is_refused_before_any_traffic():
    # The exit hook stops the updates still running; one started after it
    # could no longer be stopped, and the process would end mid-transfer.
    out = run_to_the_end(LATE_CLEANUP["atexit handler registered before the import"] + """
        import asyncio

        async def update():
            try:
                await ctx.talu7_start_dfu(1, asyncio.__file__, None, None, None)
            except RuntimeError as error:
                print(error)

        def cleanup():
            asyncio.run(update())

        ctx = main_mod.DeviceContext()
    """, timeout=30)
    assert out.splitlines() == ["the Python interpreter is shutting down"]


def test_a_loop_without_descriptors_is_refused_at_once_after_the_exit_hook():
    # Only another thread could bring its result, and none may any more.
    out = run_to_the_end(LATE_CLEANUP["atexit handler registered before the import"] + """
        import asyncio

        class LoopWithoutReaders(asyncio.SelectorEventLoop):
            def add_reader(self, *args):
                raise NotImplementedError

        async def close():
            await ctx.close()

        def cleanup():
            loop = LoopWithoutReaders()
            try:
                loop.run_until_complete(close())
            except RuntimeError as error:
                print(error)
            finally:
                loop.close()

        ctx = main_mod.DeviceContext()
    """, timeout=30)
    assert out.strip() == "the Python interpreter is shutting down"


def test_a_call_on_a_loop_without_descriptors_pending_at_the_exit_hook_ends_in_later_cleanup():
    # The call starts before the hook; its result comes after it, when no
    # thread may bring it to the loop any more. Cleanup that awaits it gets
    # the result (should it slip in first) or a clear error, never a hang.
    out = run_to_the_end(LATE_CLEANUP["atexit handler registered before the import"] + """
        import asyncio, time

        class LoopWithoutReaders(asyncio.SelectorEventLoop):
            def add_reader(self, *args):
                raise NotImplementedError

        def slow_read(slave_id, address, count):
            time.sleep(0.5)
            return [0] * count

        main_mod.set_modbus_read_input_callback(slow_read)
        ctx = main_mod.DeviceContext()
        loop = LoopWithoutReaders()

        async def start():
            return ctx.talu7_get_device_fw_version(1)

        pending = loop.run_until_complete(start())

        def cleanup():
            try:
                print("read", loop.run_until_complete(pending))
            except RuntimeError as error:
                print(error)
            finally:
                loop.close()
    """, timeout=30)
    assert out.strip() == "the Python interpreter is shutting down" or out.startswith("read ")


def test_a_synchronous_call_on_another_thread_after_the_exit_hook_returns():
    # The thread could never take the interpreter lock back once it let go of
    # it: a call that would let go refuses at once instead of parking the
    # thread for good (and the exit handler that joins it with it). A call
    # that keeps the lock throughout simply returns.
    out = run_to_the_end(LATE_CLEANUP["atexit handler registered before the import"] + """
        import threading

        def list_ports():
            try:
                print("ports", main_mod.list_available_ports())
            except RuntimeError as error:
                print(error)

        def cleanup():
            caller = threading.Thread(target=list_ports)
            caller.start()
            caller.join()
            print("joined")
    """, timeout=30)
    lines = out.splitlines()
    assert lines[-1] == "joined"
    assert lines[0] == "the Python interpreter is shutting down" or lines[0].startswith("ports ")


@pytest.mark.parametrize("calls", ["one call", "calls in a loop"])
def test_an_exit_handler_that_joins_a_thread_caught_in_a_synchronous_call_ends(calls):
    # The exit hook runs while the thread waits in the call with the lock let
    # go: the call ends with the shutdown error instead of parking the thread
    # for good, so that the exit handler's join returns.
    out = run_to_the_end(LATE_CLEANUP["atexit handler registered before the import"] + """
        import threading, time
        from dn_talu7_sdk._tooling import load_internal

        internal = load_internal()
        inside = threading.Event()

        def slow_read(slave_id, address, count):
            inside.set()
            time.sleep(0.3)
            return [7] * count

        main_mod.set_modbus_read_input_callback(slow_read)

        def read():
            try:
                while True:
                    internal.invoke_read_input(1, 0, 1)
                    if ONCE:
                        break
                print("read")
            except RuntimeError as error:
                print(error)

        def cleanup():
            caller.join()
            print("joined")

        # A daemon: the exit does not wait for it before the exit handlers.
        caller = threading.Thread(target=read, daemon=True)
        caller.start()
        inside.wait(10)
    """.replace("ONCE", str(calls == "one call")), timeout=20)
    assert out.splitlines() == ["the Python interpreter is shutting down", "joined"]


# A read cancelled inside a callable that never returns: the exit waits for a
# cancelled call's clean-up (an update's abort), and the callable's thread
# stays inside Python, which the exit also waits for before it closes the
# way in. The script says when it ends ("exiting"), and may send itself a
# second Ctrl-C a second after the exit began.
HUNG_CANCELLED_READ = """
import asyncio, atexit, os, signal, sys, threading, time
from dn_talu7_sdk import main_mod

running = threading.Event()

def hung_read(slave_id, address, count):
    running.set()
    while True:
        time.sleep(0.01)

main_mod.set_modbus_read_input_callback(hung_read)

async def give_a_read_up():
    ctx = main_mod.DeviceContext()
    read = ctx.talu7_get_device_fw_version(1)
    await asyncio.get_running_loop().run_in_executor(None, running.wait, 30)
    read.cancel()

exit_began = threading.Event()

def interrupt_later():
    exit_began.wait()
    time.sleep(1)
    os.kill(os.getpid(), signal.SIGINT)

if sys.argv[1] == "second Ctrl-C":
    # Ctrl-C raises here even when the runner was started with SIGINT ignored
    # (a background job of a script), which this process would inherit.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    # Started now: no thread starts during the exit on Python 3.12 and later.
    threading.Thread(target=interrupt_later, daemon=True).start()
    # Registered after the import: runs just before the module's exit hook.
    atexit.register(exit_began.set)
asyncio.run(give_a_read_up())
# With the moment the exit begins: a parent that reads the line late on a
# loaded machine still measures the exit from there.
print("exiting", time.monotonic(), flush=True)
"""


@pytest.mark.parametrize("interrupt", ["none", "second Ctrl-C"])
def test_the_exit_keeps_one_bound_and_a_second_ctrl_c_ends_it(interrupt):
    child = subprocess.Popen([sys.executable, "-c", HUNG_CANCELLED_READ, interrupt],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = child.stdout.readline()
        assert line.startswith("exiting "), line
        exiting = float(line.split()[1])  # the machine's clock: the child's reads as ours
        out, err = child.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        child.kill()
        pytest.fail(f"the interpreter did not end: {child.communicate()}")
    took = time.monotonic() - exiting
    assert child.returncode == 0, err
    assert out == ""
    for report in ("Fatal Python error", "Traceback", "runtime error:", "KeyboardInterrupt",
                   "Exception ignored"):
        assert report not in err, err
    if interrupt == "none":
        # 5 s in all (the README's bound), not 5 s and then the wait for the
        # callable's thread to leave Python (2 s more).
        assert 4.5 <= took < 6.5, took
        assert "stopped waiting for cancelled calls after 5 s" in err, err
    else:
        # Taken: the wait ends on it, and no later exit handler sees it.
        assert took < 3.5, took
        assert "stopped waiting for cancelled calls on an interrupt" in err, err
