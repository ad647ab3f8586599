import pytest

from dn_talu7_sdk import main_mod
from dn_talu7_sdk._tooling import load_internal
from simhand import RegisterModel, SimulatedHand, simulator_path


@pytest.fixture(scope="session")
def internal():
    return load_internal()


@pytest.fixture(scope="session")
def sim_path():
    try:
        return simulator_path()
    except RuntimeError as error:
        pytest.fail(str(error), pytrace=False)


@pytest.fixture
def sim(sim_path):
    """A fresh simulated hand (slaves 1 and 2) on its own pseudo-terminal."""
    hand = SimulatedHand(slaves=(1, 2))
    yield hand
    hand.close()


@pytest.fixture
def model(internal):
    """A register model installed as the Modbus transport callbacks; removed afterwards
    (the callbacks take precedence over a serial link)."""
    regs = RegisterModel()
    main_mod.set_modbus_read_holding_callback(regs.read_holding)
    main_mod.set_modbus_read_input_callback(regs.read_input)
    main_mod.set_modbus_write_callback(regs.write)
    yield regs
    if regs.gate is not None:
        regs.gate.set()  # a read still held would keep its context locked
    internal.clear_transport_slots()
