"""The README's first steps against the simulated hand: its first example, the
simulator's usage, the recipe that runs it in the background, the touch
example and the CAN FD recipe."""

import os
import subprocess
import sys
import textwrap

import pytest

import dn_talu7_sdk as sdk
from simhand import REPO, SimulatedHand, simulator_path


def test_quickstart_prints_the_identity_of_the_simulated_hand():
    env = dict(os.environ, TALU7_SIM=simulator_path())
    run = subprocess.run([sys.executable, str(REPO / "examples" / "quickstart.py")], env=env,
                         capture_output=True, text=True, timeout=30)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert lines[0].startswith("dn_talu7_sdk 1.5.2, hand on /dev/pts/")
    assert lines[1:] == [
        "  serial number     DNQBR2400001",
        "  hardware type     OrvikHardwareType.Talu7Qoral (20)",
        "  hand              HandType.Right",
        "  firmware version  FW-1.5.2",
        "  hardware version  HW-2.1",
        "  index finger      moved to 0, 30, 30, 20 degrees",
        "  motor status      21 motors, 0 reporting errors",
    ]
    # A loaded machine may let a move's tick miss its deadline: a warning, never an error.
    assert all(" timeout" in line for line in run.stderr.splitlines()), run.stderr


def test_quickstart_says_what_to_check_when_no_hand_answers(sim_path):
    hand = SimulatedHand(slaves=(2,))  # nothing answers to slave 1
    try:
        run = subprocess.run([sys.executable, str(REPO / "examples" / "quickstart.py"), hand.port],
                             capture_output=True, text=True, timeout=30)
    finally:
        hand.close()
    assert run.returncode == 1
    assert "Traceback" not in run.stderr
    assert run.stderr.splitlines()[-2:] == [
        "no answer from slave 1",
        f"No hand answered on {hand.port}. Check the port name, that the hand is powered, that it "
        "talks at 5 Mbit/s and answers to slave id 1, and that no other program has the port open.",
    ]


def test_the_simulator_prints_its_usage_on_help_and_refuses_what_it_does_not_know(sim_path):
    for flag in ("--help", "-h"):
        run = subprocess.run([sim_path, flag], capture_output=True, text=True, timeout=30)
        assert run.returncode == 0, run.stderr
        assert run.stdout.startswith("usage: talu7-sim [--slaves ID[,ID...]] [--zqwl]")
        assert run.stderr == ""
    run = subprocess.run([sim_path, "--frobnicate"], capture_output=True, text=True, timeout=30)
    assert run.returncode == 2
    assert run.stdout == "" and run.stderr.startswith("usage: talu7-sim")


def readme_block_after(text):
    """The indented code block that follows the README paragraph ending in `text`."""
    lines = (REPO / "README.md").read_text(encoding="utf-8").splitlines()
    start = next(i for i, line in enumerate(lines) if line.endswith(text)) + 2
    end = next(i for i in range(start, len(lines)) if not lines[i].startswith("    "))
    return "\n".join(line[4:] for line in lines[start:end])


def untracked_files():
    run = subprocess.run(["git", "ls-files", "--others", "--exclude-standard"], cwd=REPO,
                         capture_output=True, text=True, timeout=30)
    return run.stdout.splitlines() if run.returncode == 0 else None


def test_the_readme_background_recipe_serves_and_leaves_the_checkout_as_it_was(sim_path):
    recipe = readme_block_after("give it an input that stays open and says nothing:")
    assert "build/demo/talu7-sim" in recipe
    before = untracked_files()
    if before is None:
        pytest.skip("the checkout is not a git work tree")
    run = subprocess.run(["bash", "-c", recipe.replace("build/demo/talu7-sim", sim_path)],
                         cwd=REPO, capture_output=True, text=True, timeout=30)
    assert run.returncode == 0, run.stderr
    assert run.stdout.startswith("/dev/pts/"), run.stdout
    # What it writes goes outside the checkout (or into a file git ignores).
    assert untracked_files() == before


@pytest.mark.asyncio
async def test_the_readme_touch_example_reads_what_each_data_type_fills(sim):
    sim.command("touch pressure 1")  # a pressure hand in TactileArray mode
    example = readme_block_after("and pad (0 to 10):")
    names = {"sdk": sdk}
    exec("async def example(ctx):\n" + textwrap.indent(example, "    ") + "\n    return locals()",
         names)
    ctx = await sdk.modbus_open(sim.port, sdk.Baudrate.Baud5Mbps)
    try:
        seen = await names["example"](ctx)
    finally:
        await sdk.close_device_handler(ctx)
    # The summary reads in any mode; the first snapshot had the arrays (and a
    # summary of zeros), the second has the summary and zero arrays.
    assert len(seen["summary"]) == 42 and any(seen["summary"])
    assert len(seen["palm"]) == 36 and any(seen["palm"]) and len(seen["thumb_tip"]) == 31
    assert seen["data"].summary == seen["summary"]
    assert [len(m) for m in seen["data"].modules] == [36, 31, 57, 21, 52, 21, 52, 21, 52, 21, 52]
    assert not any(map(any, seen["data"].modules))


@pytest.mark.asyncio
async def test_the_readme_can_fd_recipe_finds_and_reads_the_hand_behind_a_zqwl_adapter(
        sim_path, internal, capsys):
    recipe = readme_block_after("RS-485 one:")
    names = {"sdk": sdk}
    exec("async def recipe(port):\n" + textwrap.indent(recipe, "    ") + "\n    return locals()",
         names)
    adapter = SimulatedHand(slaves=(1,), zqwl=True)
    try:
        seen = await names["recipe"](adapter.port)
        assert seen["slave_id"] == 1
        assert capsys.readouterr().out == "1 DNQBR2400001\n"
        # The context's close closed the adapter: nothing is sent any more.
        with pytest.raises(RuntimeError, match="the device context's link is closed$"):
            await seen["ctx"].talu7_get_device_sn(1)
    finally:
        sdk.close_zqwl()
        internal.clear_transport_slots()
        adapter.close()


@pytest.mark.asyncio
async def test_results_print_as_objects_and_read_through_their_description(sim):
    # What the README's "Results' text" says of each result a first program meets.
    ctx = await sdk.modbus_open(sim.port, sdk.Baudrate.Baud5Mbps)
    try:
        results = [await ctx.talu7_get_device_info(1), await ctx.talu7_get_motor_status_data(1),
                   await ctx.talu7_get_system_status(1)]
    finally:
        await sdk.close_device_handler(ctx)
    for result in results:
        name = type(result).__name__
        assert str(result).startswith(f"<dn_talu7_sdk.main_mod.{name} object at 0x")
        assert result.description.startswith(f"{name} {{")
        assert result.desc() == result.description
