"""The README's first example runs against the simulated hand."""

import os
import subprocess
import sys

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
