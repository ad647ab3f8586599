"""Host SDK for the Talu7 dexterous robotic hand.

Everything lives in the native module `dn_talu7_sdk.main_mod`; this package
re-exports it, so `import dn_talu7_sdk as sdk; sdk.get_sdk_version()` works.

Every awaitable method and function (the methods that talk to a hand, the
discovery searches, `modbus_open`, ...) returns an asyncio future made on the
event loop running at the call, so it must be called inside a running loop:
in an `async def` that `asyncio.run` runs. The one-liner

    asyncio.run(sdk.talu7_auto_detect())   # RuntimeError: no running event loop

makes the call before `asyncio.run` has started its loop; call it inside one:

    async def main():
        return await sdk.talu7_auto_detect()

    devices = asyncio.run(main())
"""

try:
    from . import main_mod
except ImportError:
    # Python started in the source checkout imports this folder, which holds
    # no built module, before the installed package; say so instead of
    # Python's "partially initialized module ... circular import", whose
    # traceback would only bury the advice (hence no chain).
    import pathlib

    folder = pathlib.Path(__file__).parent
    if any(folder.glob("main_mod*.so")):
        raise
    raise ImportError(
        f"dn_talu7_sdk was imported from the source folder {folder}, "
        "which holds no built module: run Python from outside the checkout (the installed "
        "package is then imported), or install the package first (bash scripts/demo.sh)"
    ) from None
from .main_mod import *  # noqa: F401,F403
from .main_mod import __all__, __version__  # noqa: F401
