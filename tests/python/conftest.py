import importlib.machinery
import importlib.util

import pytest

from dn_talu7_sdk import main_mod


def load_internal():
    """The private test and tooling module that lives in main_mod's library."""
    name = "dn_talu7_sdk._internal"
    loader = importlib.machinery.ExtensionFileLoader(name, main_mod.__file__)
    module_spec = importlib.util.spec_from_file_location(name, main_mod.__file__, loader=loader)
    module = importlib.util.module_from_spec(module_spec)
    loader.exec_module(module)
    return module


@pytest.fixture(scope="session")
def internal():
    return load_internal()
