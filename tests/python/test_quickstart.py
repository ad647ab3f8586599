"""The README's first example runs against the simulated hand."""

import os
import subprocess
import sys

from simhand import REPO, simulator_path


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
