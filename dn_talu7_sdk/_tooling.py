"""Access for tests, benchmarks and the stub generator to the private module
`dn_talu7_sdk._internal`, which lives in main_mod's library beside it."""

import importlib.machinery
import importlib.util

from . import main_mod


def load_internal():
    name = "dn_talu7_sdk._internal"
    loader = importlib.machinery.ExtensionFileLoader(name, main_mod.__file__)
    module_spec = importlib.util.spec_from_file_location(name, main_mod.__file__, loader=loader)
    module = importlib.util.module_from_spec(module_spec)
    loader.exec_module(module)
    return module
