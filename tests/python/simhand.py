"""Test helpers: the simulated hand in its own process, and a register model
for the transport callbacks."""

import os
import pathlib
import select
import struct
import subprocess
import termios
import threading
import time
import tty

REPO = pathlib.Path(__file__).resolve().parents[2]


def simulator_path():
    """The talu7-sim executable: $TALU7_SIM, else the release build of this checkout."""
    path = os.environ.get("TALU7_SIM") or str(REPO / "build" / "release" / "talu7-sim")
    if not os.access(path, os.X_OK):
        raise RuntimeError(
            f"the simulated hand is not built ({path}): build it with "
            "`cmake -S . -B build/release -G Ninja && ninja -C build/release talu7-sim` "
            "or point TALU7_SIM at it"
        )
    return path


class SimulatedHand:
    """talu7-sim on a pseudo-terminal; `port` is the path to open, `command`
    drives it through its control lines (see tests/sim/sim_control.hpp). With
    `zqwl` the port plays a ZQWL CAN FD adapter in front of the hand."""

    def __init__(self, slaves=(1,), timeout=10.0, zqwl=False):
        self._timeout = timeout
        self._pending = b""
        self._lock = threading.Lock()  # host callables drive it from other threads
        self._proc = subprocess.Popen(
            [simulator_path(), "--slaves", ",".join(str(s) for s in slaves)]
            + (["--zqwl"] if zqwl else []),
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
        )
        self.port = self._read_line()

    def _read_line(self):
        deadline = time.monotonic() + self._timeout
        fd = self._proc.stdout.fileno()
        while b"\n" not in self._pending:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                raise TimeoutError("the simulated hand did not answer")
            chunk = os.read(fd, 4096)
            if not chunk:
                raise RuntimeError("the simulated hand exited")
            self._pending += chunk
        line, self._pending = self._pending.split(b"\n", 1)
        return line.decode()

    def command(self, text):
        """Runs one control line; returns what the answer carries after "ok"."""
        with self._lock:
            self._proc.stdin.write(text.encode() + b"\n")
            self._proc.stdin.flush()
            answer = self._read_line()
        if answer != "ok" and not answer.startswith("ok "):
            raise RuntimeError(f"simulator refused {text!r}: {answer}")
        return answer[3:]

    def requests(self, clear=True):
        """The requests served so far, as (function, slave, address, count) for
        reads and (function, slave, address, [values]) for writes."""
        out = []
        for entry in self.command("requests").split():
            fields = entry.split(":")
            function, slave, address, count = (int(f) for f in fields[:4])
            if function in (6, 16):
                out.append((function, slave, address, [int(v) for v in fields[4].split(",")]))
            else:
                out.append((function, slave, address, count))
        if clear:
            self.command("clear-requests")
        return out

    async def requests_served(self, ctx, other_slave=2):
        """requests() once the simulator has served every request `ctx` sent.
        It serves the line on a thread of its own: a request that got no
        answer may not be in its log yet when the call gives up (a loaded
        machine may not run that thread for longer than the call waits). It
        serves requests in order, so once a read of `other_slave` (a slave
        the calls under test never address) comes back, faults cleared, every
        request sent before it is logged; that read is left out."""
        self.command("clear-faults")
        for _ in range(20):
            try:
                await ctx.talu7_get_buzzer_switch(other_slave)
                break
            except RuntimeError:
                pass  # not answered in time either: the machine is that loaded
        else:
            raise AssertionError(f"slave {other_slave} of the simulator never answered")
        return [r for r in self.requests() if r[1] != other_slave]

    def reads(self, slave, address):
        """Times (time.monotonic() seconds) of the reads starting at `address`."""
        values = self.command(f"reads {slave} {address}").split()
        return [int(us) / 1e6 for us in values[1:]]

    def set_text(self, slave, address, text):
        self.command(f"input-text {slave} {address} {text}")

    def writes_to(self, address):
        """The values of every write that started at `address`, in order."""
        return [r[3] for r in self.requests(clear=False) if r[0] in (6, 16) and r[2] == address]

    def guide(self, slave, joint, points):
        """Hand guiding: while limp, the joint follows (ms, degrees) points."""
        self.command(f"guide {slave} {joint} " + " ".join(f"{t}:{p}" for t, p in points))

    def served(self, slave, joint):
        """The positions the guided joint reported, as 32-bit floats."""
        return [f32(float(v)) for v in self.command(f"served {slave} {joint}").split()]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        if self._proc.poll() is None:
            self._proc.stdin.close()
            try:
                self._proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self._proc.kill()
                self._proc.wait()
        self._proc.stdout.close()


def rtu_reply_length(head):
    """The length of a Modbus RTU reply from its first three bytes."""
    if head[1] & 0x80:
        return 5
    if head[1] in (3, 4):
        return 5 + head[2]
    return 8


class CanRelay:
    """The Python CAN callables in front of a simulated hand's serial port: the
    Modbus RTU frame of each CAN FD frame goes to the hand, and its reply comes
    back from the receive callable as the hand's CAN FD frame (or (0, b"")
    after `timeout`)."""

    def __init__(self, port, timeout=0.5):
        self.fd = os.open(port, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)
        self.timeout = timeout

    def transmit(self, slave_id, can_id, data):
        termios.tcflush(self.fd, termios.TCIFLUSH)  # a reply that came too late
        os.write(self.fd, bytes(data[:can_id & 0xFF]))

    def _read(self, n, deadline):
        got = b""
        while len(got) < n:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                return None
            got += os.read(self.fd, n - len(got))
        return got

    def receive(self, slave_id, expected_can_id, one):
        deadline = time.monotonic() + self.timeout
        head = self._read(3, deadline)
        rest = head and self._read(rtu_reply_length(head) - 3, deadline)
        if rest is None:
            return (0, b"")
        reply = head + rest
        return (reply[0] << 16 | (expected_can_id & 0xFF00) | len(reply), reply)

    def close(self):
        os.close(self.fd)


def f32(value):
    """`value` rounded to single precision, as the SDK reports its floats."""
    return struct.unpack("f", struct.pack("f", value))[0]


def text_registers(text):
    """Ten registers holding `text`, two bytes each, high byte first."""
    data = text.encode().ljust(20, b"\0")[:20]
    return [data[i] << 8 | data[i + 1] for i in range(0, 20, 2)]


class RegisterModel:
    """A hand as plain dictionaries behind the Modbus transport callbacks.

    `calls` logs every callback as (kind, slave, address, count-or-values).
    `hold_next_read()` makes the next read wait (holding the device context
    lock meanwhile) until the returned event is set; `entered` is set once it
    waits. `failing` makes every read raise.
    """

    def __init__(self):
        self.holding = {}
        self.input = {}
        self.calls = []
        self.gate = None
        self.entered = threading.Event()
        self.failing = False

    def hold_next_read(self):
        self.entered.clear()
        self.gate = threading.Event()
        return self.gate

    def _read(self, table, kind, slave, address, count):
        self.calls.append((kind, slave, address, count))
        gate, self.gate = self.gate, None
        if gate is not None:
            self.entered.set()
            gate.wait(10)
        if self.failing:
            raise OSError("register model is unplugged")
        return [table.get((slave, address + i), 0) for i in range(count)]

    def read_holding(self, slave, address, count):
        return self._read(self.holding, "holding", slave, address, count)

    def read_input(self, slave, address, count):
        return self._read(self.input, "input", slave, address, count)

    def write(self, slave, address, values):
        self.calls.append(("write", slave, address, list(values)))
        for i, value in enumerate(values):
            self.holding[(slave, address + i)] = value

    def set_input(self, slave, address, values):
        for i, value in enumerate(values):
            self.input[(slave, address + i)] = value

    def reads_of(self, kind, address):
        return [c for c in self.calls if c[0] == kind and c[2] == address]
