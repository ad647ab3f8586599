"""Host SDK for the Talu7 dexterous robotic hand.

Everything lives in the native module `dn_talu7_sdk.main_mod`; this package
re-exports it, so `import dn_talu7_sdk as sdk; sdk.get_sdk_version()` works.
"""

from . import main_mod
from .main_mod import *  # noqa: F401,F403
from .main_mod import __all__, __version__  # noqa: F401
