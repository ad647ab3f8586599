"""What a lost reply costs a control loop, measured on the simulated hand
against the README's table ("What a lost reply costs"), row by row.

Modbus RTU carries no transaction id, so after a lost reply the next request
to that hand waits until the lost one can no longer come (300 ms after it went
out), except a servo command after a lost servo command. Each case loses the
reply to one request (the simulator's no-reply fault) and times the two calls
that a loop makes. The README gives each call's bounds: the lower ones follow
from the rule and hold on every run; the upper ones a loaded machine can
exceed now and then, so a case holds once one of its runs met them. A run in
which the machine lost a further reply measures something else and is run
again.

It also holds "Replies sent twice" of docs/in-depth.md: what a copy of a reply
does to the next request, by when the copy comes."""

import asyncio
import logging
import re
import time

import pytest

from dn_talu7_sdk import main_mod as sdk
from simhand import REPO

TARGET = "dn_talu7_sdk.modbus.device_ctx"
POSITIONS, HAND_BLOCK, BUZZER = 2060, 1100, 105
WAITED = re.compile(r"^slave\[1\] waited (\d+) ms for late replies, discarded \d+ bytes$")
BOUNDS = re.compile(r"\((\d+(?:\.\d+)?)-(\d+(?:\.\d+)?) s\)")
RUNS = 5  # runs of one case that may miss its upper bounds before the case fails


def read(ctx):
    """A status read (input registers): one attempt."""
    return ctx.talu7_get_all_motor_positions(1)


def retried_read(ctx):
    """A settings read (holding registers): a second attempt when the first is lost."""
    return ctx.talu7_get_buzzer_switch(1)


def servo(ctx):
    return ctx.talu7_servo_hand(1, [10.0] * 21, [0.0] * 21)


# What each call sends (block writes shown without their values), and how
# many requests it makes when its first reply is lost.
SENDS = {read: ((4, 1, POSITIONS, 21), 1), retried_read: ((3, 1, BUZZER, 1), 2),
         servo: ((16, 1, HAND_BLOCK), 1)}
READ_FAILED = f"slave[1] read_input_registers(address: {POSITIONS}, count: 21) failed"

# The README's rows by their first two cells: the call whose first reply is
# lost, the call that follows, what the first call gives, and which call's
# request waits for the lost reply.
STATUS_READ = "a status read's reply (`talu7_get_all_motor_positions`)"
SERVO_ECHO = "a servo command's echo (`talu7_servo_hand`)"
CASES = {
    (STATUS_READ, "a status read"):
        dict(first=read, second=read, outcome=READ_FAILED, waits_in="second"),
    (STATUS_READ, "a servo command"):
        dict(first=read, second=servo, outcome=READ_FAILED, waits_in="second"),
    # A lost echo is success for a servo command, at its deadline.
    (SERVO_ECHO, "a status read"):
        dict(first=servo, second=read, outcome="ok", waits_in="second"),
    # The one exception: the next servo command goes out at once.
    (SERVO_ECHO, "the next servo command"):
        dict(first=servo, second=servo, outcome="ok", waits_in=None),
    # The retry is the next request: it waits inside the call, which succeeds.
    ("a settings read's reply (`talu7_get_buzzer_switch`, ...)", "its own retry"):
        dict(first=retried_read, second=read, outcome="ok", waits_in="first"),
}


def readme_rows():
    """The README's cost table: {(lost, next request): (goes out, bounds of
    the first call, bounds of the next call)}."""
    lines = (REPO / "README.md").read_text(encoding="utf-8").splitlines()
    start = next((i for i, line in enumerate(lines)
                  if line.startswith("## What a lost reply costs")), None)
    assert start is not None, "the README says what a lost reply costs"
    header = next((i for i in range(start, len(lines)) if lines[i].startswith("| lost |")), None)
    assert header is not None, "the README gives the cost of a lost reply as a table"
    rows = {}
    for line in lines[header + 2:]:
        if not line.startswith("|"):
            break
        lost, after, goes_out, takes = (cell.strip() for cell in line.strip("|").split("|"))
        bounds = [(float(lo), float(hi)) for lo, hi in BOUNDS.findall(takes)]
        assert len(bounds) == 2, f"a row gives the bounds of both calls: {line}"
        rows[(lost, after)] = (goes_out, *bounds)
    return rows


def test_every_row_of_the_readme_table_is_measured():
    assert sorted(readme_rows()) == sorted(CASES)


class Records(logging.Handler):
    """The link's records, from the moment it is attached."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.messages = []

    def emit(self, record):
        self.messages.append(record.getMessage())

    def take(self):
        taken, self.messages = self.messages, []
        return taken


@pytest.fixture
def link_records():
    logger = logging.getLogger(TARGET)
    level = logger.level
    records = Records()
    logger.setLevel(logging.DEBUG)
    logger.addHandler(records)
    yield records
    logger.removeHandler(records)
    logger.setLevel(level)


async def timed(call):
    start = time.monotonic()
    try:
        await call()
        outcome = "ok"
    except RuntimeError as error:
        outcome = str(error)
    return time.monotonic() - start, outcome


def timeouts(messages):
    return [m for m in messages if re.search(r" timeout(, retry \d/2)?$", m)]


def waits(messages):
    return [int(m.group(1)) for m in map(WAITED.match, messages) if m]


async def settle(ctx):
    """A read that gets its reply: whatever an earlier run left unanswered is
    waited out by it."""
    for _ in range(20):
        try:
            return await read(ctx)
        except RuntimeError:
            pass  # not answered in time either: the machine is that loaded
    raise AssertionError("the simulated hand never answered")


async def run_case(sim, ctx, records, case):
    """One run: (first call's time, second call's time, whether the wait met
    its bound), or None when the machine lost a reply besides the one the
    case loses."""
    await settle(ctx)
    sim.command("clear-requests")
    records.take()
    sim.command("fault no-reply times=1")
    first_s, first = await timed(lambda: case["first"](ctx))
    first_records = records.take()
    second_s, second = await timed(lambda: case["second"](ctx))
    second_records = records.take()
    if len(timeouts(first_records + second_records)) != 1 or second != "ok":
        return None
    (first_request, attempts), (second_request, _) = SENDS[case["first"]], SENDS[case["second"]]
    sent = [r[:3] if r[0] == 16 else r for r in sim.requests()]
    assert sent == [first_request] * attempts + [second_request], sent
    # What a loop sees besides the time: a status read fails, a lost servo
    # echo is success.
    assert first == case["outcome"]
    # The wait is logged at Debug by the request that waits, and only by it.
    waited = {"first": waits(first_records), "second": waits(second_records)}
    if case["waits_in"] is None:
        assert waited == {"first": [], "second": []}, waited
        return first_s, second_s, True
    other = "second" if case["waits_in"] == "first" else "first"
    assert waited[other] == [], waited
    # At most the window past the lost reply's deadline (none at all when a
    # stalled machine let the window pass before the request started).
    wait = waited[case["waits_in"]]
    return first_s, second_s, len(wait) == 1 and wait[0] <= 200 + 10


@pytest.mark.asyncio
@pytest.mark.parametrize("key", CASES, ids=[f"{lost.split(' (')[0]} -> {after}"
                                            for lost, after in CASES])
async def test_a_lost_reply_costs_a_loop_what_the_readme_says(sim, link_records, key):
    case = CASES[key]
    goes_out, first_bounds, second_bounds = readme_rows()[key]
    assert goes_out == ("at once" if case["waits_in"] is None else "300 ms after the lost one")
    ctx = await sdk.modbus_open(sim.port, sdk.Baudrate.Baud5Mbps)
    try:
        measured = []
        for _ in range(RUNS * 3):
            run = await run_case(sim, ctx, link_records, case)
            if run is None:
                continue  # another reply was lost too: not this case
            first_s, second_s, wait_met = run
            measured.append(run)
            # The rule's lower bounds hold on every run.
            assert first_s >= first_bounds[0], measured
            assert first_s + second_s >= first_bounds[0] + second_bounds[0], measured
            if wait_met and first_s <= first_bounds[1] and second_s <= second_bounds[1]:
                break
            if len(measured) == RUNS:
                pytest.fail(f"no run within {first_bounds} and {second_bounds} s: {measured}")
        else:
            pytest.fail(f"the machine lost further replies in every run: {measured}")
    finally:
        await sdk.close_device_handler(ctx)


# A reply sent twice, its copy COPY_MS after the first, and the next call sent
# 200 ms after the first read: (copy ms, next call, whether the copy answers it).
# A copy that comes before the next request goes out is dropped with it; one
# that comes after (within that request's 100 ms) answers it when it has the
# request's function and length, whatever the address.
POSITIONS_BEFORE, POSITIONS_AFTER = 1000, 2000  # 10 and 20 degrees
TWICE = [
    (30, "positions", False),
    (260, "positions", True),
    (260, "velocities", True),   # 21 input registers too: it reads the positions
    (260, "buzzer", False),      # a holding register: the copy is no answer to it
]
NEXT_CALLS = {
    "positions": lambda ctx: ctx.talu7_get_all_motor_positions(1),
    "velocities": lambda ctx: ctx.talu7_get_all_motor_velocities(1),
    "buzzer": lambda ctx: ctx.talu7_get_buzzer_switch(1),
}


@pytest.mark.asyncio
@pytest.mark.parametrize("copy_ms, after, taken", TWICE)
async def test_a_copy_of_a_reply_answers_the_next_request_only_when_it_comes_after_it(
        sim, copy_ms, after, taken):
    sim.command("motion off")
    sim.command("input 1 2030 500")  # velocities: 5 rpm
    sim.command("holding 1 105 1")   # the buzzer on
    ctx = await sdk.modbus_open(sim.port, sdk.Baudrate.Baud5Mbps)
    try:
        outcomes = []
        # Margins of 60 ms and more either side; a machine stalled past them
        # gives another outcome now and then, so the case holds once a run
        # shows it, and fails when no run of five does.
        for _ in range(5):
            await settle(ctx)
            sim.command(f"input 1 {POSITIONS} {POSITIONS_BEFORE}")
            sim.command(f"fault duplicate-reply times=1 delay_ms={copy_ms}")
            start = time.monotonic()
            first = await read(ctx)
            assert first[0] == POSITIONS_BEFORE / 100
            sim.command(f"input 1 {POSITIONS} {POSITIONS_AFTER}")
            await asyncio.sleep(max(0.0, start + 0.2 - time.monotonic()))
            try:
                got = await NEXT_CALLS[after](ctx)
            except RuntimeError:
                got = None  # the copy came past the next request's deadline
            own = {"positions": POSITIONS_AFTER / 100, "velocities": 5.0, "buzzer": True}[after]
            value = got if after == "buzzer" or got is None else got[0]
            outcomes.append("failed" if got is None else
                            "copy" if value == POSITIONS_BEFORE / 100 else
                            "own" if value == own else f"other: {got}")
            if outcomes[-1] == ("copy" if taken else "own"):
                break
            await asyncio.sleep(0.4)  # whatever is left of the copy comes meanwhile
            sim.command("clear-faults")
        else:
            pytest.fail(f"no run showed the {'copy' if taken else 'own reply'}: {outcomes}")
        # A stalled run may fail the call; no run may give a value of neither.
        assert all(o in ("copy", "own", "failed") for o in outcomes), outcomes
    finally:
        await sdk.close_device_handler(ctx)
