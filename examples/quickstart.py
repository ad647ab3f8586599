"""Quick start: open a hand over RS-485 Modbus RTU, read who it is, bend the
index finger, read the motors' status, close.

    python examples/quickstart.py              # starts the simulated hand and talks to it
    python examples/quickstart.py /dev/ttyUSB0 # a real hand at 5 Mbit/s, slave id 1

The simulated hand is build/demo/talu7-sim (or $TALU7_SIM); scripts/demo.sh
builds it, installs the package and runs this file.
"""

import asyncio
import os
import pathlib
import subprocess
import sys

import dn_talu7_sdk as sdk

SLAVE_ID = 1


def start_simulated_hand():
    """Starts talu7-sim; it prints the pseudo-terminal to open as its first line."""
    repo = pathlib.Path(__file__).resolve().parent.parent
    path = os.environ.get("TALU7_SIM") or str(repo / "build" / "demo" / "talu7-sim")
    if not os.access(path, os.X_OK):
        sys.exit(f"simulated hand not found at {path}: run scripts/demo.sh, or set TALU7_SIM")
    sim = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    return sim, sim.stdout.readline().strip()


async def main(port):
    ctx = await sdk.modbus_open(port, sdk.Baudrate.Baud5Mbps)
    try:
        info = await ctx.talu7_get_device_info(SLAVE_ID)
        # The identity read never fails: a silent hand gives empty texts.
        if not info.serial_number:
            raise RuntimeError(f"no answer from slave {SLAVE_ID}")
        firmware = await ctx.talu7_get_device_fw_version(SLAVE_ID)
        print(f"dn_talu7_sdk {sdk.__version__}, hand on {port}, slave {SLAVE_ID}")
        print(f"  serial number     {info.serial_number}")
        print(f"  hardware type     {info.hardware_type} ({info.hardware_type.int_value})")
        print(f"  hand              {info.hand_type}")
        print(f"  firmware version  {firmware}")
        print(f"  hardware version  {info.hardware_version}")
        # Bend the index finger (Abd_MCP, MCP, PIP, DIP in degrees) over half a
        # second; the awaitable ends when the move has reached its targets.
        await ctx.talu7_move_finger_wait(SLAVE_ID, 1, [0.0, 30.0, 30.0, 20.0], 0.5, 0.01)
        print("  index finger      moved to 0, 30, 30, 20 degrees")
        status = await ctx.talu7_get_motor_status_data(SLAVE_ID)
        faults = sum(1 for code in status.errors if code)
        print(f"  motor status      {len(status.positions)} motors, {faults} reporting errors")
    finally:
        await sdk.close_device_handler(ctx)


def run(port):
    try:
        asyncio.run(main(port))
    except RuntimeError as error:
        sys.exit(f"{error}\nNo hand answered on {port}. Check the port name, that the hand "
                 f"is powered, that it talks at 5 Mbit/s and answers to slave id {SLAVE_ID}, "
                 "and that no other program has the port open.")


if __name__ == "__main__":
    if len(sys.argv) > 1:
        run(sys.argv[1])
    else:
        sim, port = start_simulated_hand()
        try:
            run(port)
        finally:
            sim.stdin.close()  # end of input stops the simulator
            sim.wait(timeout=5)
