"""Runs test code in a new interpreter, for what only a whole process shows
(exit, fork, signals)."""

import subprocess
import sys
import textwrap

import pytest


def run_to_the_end(code, timeout=60, cleanly=False):
    """Runs code in a new interpreter and returns its standard output; a hang
    or a failed exit fails the test instead of holding it up. `cleanly` also
    fails on anything the interpreter or the sanitized build reports."""
    try:
        result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)],
                                capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired as hang:
        pytest.fail(f"the interpreter did not end: {hang.stdout!r} {hang.stderr!r}")
    assert result.returncode == 0, result.stderr
    if cleanly:
        assert "Fatal Python error" not in result.stderr
        assert "Traceback" not in result.stderr, result.stderr
        # What the sanitized build's undefined-behaviour checks report.
        assert "runtime error:" not in result.stderr, result.stderr
    return result.stdout
