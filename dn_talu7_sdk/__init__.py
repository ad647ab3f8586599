"""Host SDK for the Talu7 dexterous robotic hand.

Everything lives in the native module `dn_talu7_sdk.main_mod`; this package
re-exports it, so `import dn_talu7_sdk as sdk; sdk.get_sdk_version()` works.
"""

try:
    from . import main_mod
except ImportError as error:
    # Python started in the source checkout imports this folder, which holds
    # no built module, before the installed package; say so instead of
    # Python's "partially initialized module ... circular import".
    import pathlib

    folder = pathlib.Path(__file__).parent
    if any(folder.glob("main_mod*.so")):
        raise
    raise ImportError(
        f"dn_talu7_sdk was imported from the source folder {folder}, "
        "which holds no built module: run Python from outside the checkout (the installed "
        "package is then imported), or install the package first (bash scripts/demo.sh)"
    ) from error
from .main_mod import *  # noqa: F401,F403
from .main_mod import __all__, __version__  # noqa: F401
