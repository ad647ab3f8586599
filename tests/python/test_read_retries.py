"""The README's list of which reads retry, held against what each read does
when the hand's first reply is lost: a read listed as retrying succeeds on
its second attempt, one listed as making one attempt fails after it. The
list is read from the README itself, so the test fails when the two part."""

import re

import pytest

import dn_talu7_sdk as sdk
from simhand import REPO

MARKER = "**Which reads retry.**"
GROUPS = {"retry once": 2, "one attempt": 1}
ONE_ATTEMPT_FAILED = re.compile(
    r"slave\[1\] read_(input|holding)_registers\(address: \d+, count: \d+\) failed"
    r"|CommError: Failed to (perform bulk read for motor status|read system status)")


def readme_retry_list():
    """{method name: attempts} from the README's two bullets after the marker."""
    lines = (REPO / "README.md").read_text(encoding="utf-8").splitlines()
    start = next((i for i, line in enumerate(lines) if line.strip() == MARKER), None)
    assert start is not None, "the README says which reads retry"
    bullets, current = {}, None
    for line in lines[start + 1:]:
        if line.startswith("- "):
            current = line[2:].split(":", 1)[0]
            assert current in GROUPS, f"an unknown group in the README's list: {line}"
            bullets[current] = line.split(":", 1)[1]
        elif line.startswith("  ") and current:
            bullets[current] += " " + line.strip()
        elif bullets and not line.strip():
            break
    assert sorted(bullets) == sorted(GROUPS)
    named = {}
    for group, text in bullets.items():
        for name in re.findall(r"`(talu7_get_\w+)`", text):
            assert name not in named, f"{name} is listed twice"
            named[name] = GROUPS[group]
    return named


READS = readme_retry_list()


def test_the_readme_names_the_reads_that_were_found_to_differ():
    # A settings read of each kind and the identity read, on both sides.
    for name, attempts in [("talu7_get_buzzer_switch", 2), ("talu7_get_teaching_mode", 2),
                           ("talu7_get_all_joint_position_limits", 1),
                           ("talu7_get_all_joint_speed_limits", 1),
                           ("talu7_get_global_protect_current", 1), ("talu7_get_hand_type", 1)]:
        assert READS.get(name) == attempts, name


@pytest.mark.asyncio
@pytest.mark.parametrize("name", sorted(READS))
async def test_a_lost_first_reply_is_retried_only_by_the_reads_the_readme_lists(sim, name):
    sim.command("touch pressure 1")  # the touch settings need a touch hand
    ctx = await sdk.modbus_open(sim.port, sdk.Baudrate.Baud5Mbps)
    try:
        await ctx.talu7_get_touch_vendor(1)
        await sim.requests_served(ctx)
        sim.command("fault no-reply times=1")
        read = getattr(ctx, name)
        if READS[name] == 2:
            await read(1)
        else:
            with pytest.raises(RuntimeError) as failure:
                await read(1)
            # The request's own label, or the call's message for a read of
            # several parts (whose cause is that label).
            assert ONE_ATTEMPT_FAILED.fullmatch(str(failure.value)), str(failure.value)
        sent = await sim.requests_served(ctx)
    finally:
        await sdk.close_device_handler(ctx)
    # The first request and, for a retrying read, its second attempt; a read
    # of two blocks (the speed limits) ends at its first.
    assert len(sent) == READS[name], sent
    assert len(set(sent)) == 1, sent
