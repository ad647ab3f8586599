import subprocess
import sys
import textwrap

import dn_talu7_sdk
from dn_talu7_sdk import main_mod
from simhand import REPO

# Every name the module adds, in the order it adds them.
REGISTRATION_ORDER = [
    "__version__",
    "LogLevel", "OrvikHardwareType", "OrvikProtocolType", "ProtocolType", "Baudrate",
    "BaudrateCAN", "OrvikError", "HandType", "SkuType", "FingerUnitMode", "DfuState",
    "TouchVendor", "ControlMode", "OtaTarget", "TouchDataMode", "TouchModuleValueType",
    "MatrixTouchOutputMode", "MatrixTouchTareCommand", "PressureTouchForceTareCommand",
    "MatrixTouchTareStatus", "CollisionDetectionSource", "CollisionProtectionStrategy",
    "DeviceContext", "SerialPortCfg", "DeviceInfo", "Talu7MotorStatusData", "Talu7TouchData",
    "FingertipPose", "Talu7SystemStatus", "CollisionProtectionConfig", "Talu7MotorStatusBuffer",
    "Talu7TouchDataBuffer", "DataCollector", "get_sdk_version", "init_logging",
    "available_usb_ports", "list_available_ports", "modbus_open", "modbus_close",
    "init_device_handler", "close_device_handler", "DetectedDevice", "Talu7AutoDetector",
    "talu7_auto_detect", "talu7_auto_detect_device", "talu7_auto_detect_modbus",
    "init_from_detected", "talu7_set_skip_device_info_query", "ZqwlDeviceInfo",
    "list_zqwl_devices", "init_zqwl_canfd", "close_zqwl", "scan_canfd_devices",
    "init_socketcan_canfd", "close_socketcan", "is_socketcan_available", "set_can_tx_callback",
    "set_can_rx_callback", "set_modbus_read_input_callback", "set_modbus_read_holding_callback",
    "set_modbus_write_callback",
]

# Module functions that never wait: they keep the interpreter lock, which a
# busy Python thread would otherwise hold for a whole switch interval first.
INSTANT_FUNCTIONS = [
    ("get_sdk_version", ()),
    ("is_socketcan_available", ("can0",)),
    ("talu7_set_skip_device_info_query", (False,)),
]


def test_module_functions_that_never_wait_keep_the_interpreter_lock(internal):
    before = internal.sync_lock_releases()
    for name, args in INSTANT_FUNCTIONS:
        getattr(main_mod, name)(*args)
        assert internal.sync_lock_releases() == before, name
    main_mod.list_available_ports()  # one that waits gives it up (the count sees it)
    assert internal.sync_lock_releases() == before + 1


# Built by the module but never reachable from Python.
HIDDEN_CLASSES = [
    "RegAddrTalu7", "DfuExitReason", "DfuCommandType", "EtherCATAddress", "EtherCATFoeType",
    "EtherCATConfigIndex", "EcTalu7TouchSdoSubIdx",
]


def test_version_is_the_sdk_version():
    assert main_mod.__version__ == "1.5.2"
    assert main_mod.get_sdk_version() == "1.5.2"
    assert dn_talu7_sdk.__version__ == "1.5.2"


def test_all_lists_the_built_names_in_registration_order():
    names = main_mod.__all__
    assert names[0] == "__version__"
    assert len(names) == len(set(names))
    assert names == [n for n in REGISTRATION_ORDER if n in names]
    for name in names:
        assert hasattr(main_mod, name)
    # The foundation's own names are always there.
    for name in ["get_sdk_version", "init_logging", "set_can_tx_callback", "set_can_rx_callback",
                 "set_modbus_read_input_callback", "set_modbus_read_holding_callback",
                 "set_modbus_write_callback"]:
        assert name in names


def test_package_re_exports_the_native_module():
    assert dn_talu7_sdk.__all__ == main_mod.__all__
    for name in main_mod.__all__:
        assert getattr(dn_talu7_sdk, name) is getattr(main_mod, name)


def test_hidden_classes_are_not_module_attributes():
    for name in HIDDEN_CLASSES:
        assert not hasattr(main_mod, name)


def test_functions_belong_to_the_module_and_carry_text_signatures():
    fn = main_mod.get_sdk_version
    assert fn.__module__ == "dn_talu7_sdk.main_mod"
    assert fn.__text_signature__ == "()"
    assert main_mod.set_modbus_write_callback.__text_signature__ == "(func)"


def run_fresh(code):
    """Runs code in a new interpreter (the module imports once per process)."""
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_import_starts_no_thread_and_no_runtime():
    out = run_fresh("""
        import os, threading, importlib.machinery, importlib.util
        before = (threading.active_count(), len(os.listdir('/proc/self/task')))
        import dn_talu7_sdk
        after = (threading.active_count(), len(os.listdir('/proc/self/task')))
        name = 'dn_talu7_sdk._internal'
        path = dn_talu7_sdk.main_mod.__file__
        loader = importlib.machinery.ExtensionFileLoader(name, path)
        internal = importlib.util.module_from_spec(
            importlib.util.spec_from_file_location(name, path, loader=loader))
        loader.exec_module(internal)
        print(before == after, internal.bridge_started())
    """)
    assert out.split() == ["True", "False"]


def test_module_can_be_imported_again_after_removal():
    out = run_fresh("""
        import sys
        from dn_talu7_sdk import main_mod as first
        del sys.modules['dn_talu7_sdk.main_mod']
        del sys.modules['dn_talu7_sdk']
        from dn_talu7_sdk import main_mod as second
        print(first is not second, second.get_sdk_version(), second.__all__ == first.__all__)
    """)
    assert out.split() == ["True", "1.5.2", "True"]


def test_process_exits_cleanly_while_native_threads_still_want_python():
    # Results still in flight, a loop that closed under them, and native
    # threads logging while the interpreter shuts down.
    out = run_fresh("""
        import asyncio, logging, threading, importlib.machinery, importlib.util
        from dn_talu7_sdk import main_mod
        name = 'dn_talu7_sdk._internal'
        loader = importlib.machinery.ExtensionFileLoader(name, main_mod.__file__)
        s = importlib.util.spec_from_file_location(name, main_mod.__file__, loader=loader)
        internal = importlib.util.module_from_spec(s)
        loader.exec_module(internal)
        logging.basicConfig(level=logging.DEBUG, handlers=[logging.NullHandler()])

        def chatter():
            while True:
                internal.emit_log(3, 'dn_talu7_sdk::test', 'still here', True)

        for _ in range(4):
            threading.Thread(target=chatter, daemon=True).start()
        loop = asyncio.new_event_loop()
        async def start():
            return [internal.sleep_value(30, i) for i in range(100)]
        pending = loop.run_until_complete(start())
        loop.close()
        print('exiting')
    """)
    assert out.strip() == "exiting"


def test_importing_the_source_folder_says_why_it_fails():
    # Python started in the checkout finds the source folder first, which holds
    # no built module.
    run = subprocess.run([sys.executable, "-c", "import dn_talu7_sdk"], cwd=REPO,
                         capture_output=True, text=True, timeout=30)
    assert run.returncode == 1
    assert run.stderr.splitlines()[-1] == (
        f"ImportError: dn_talu7_sdk was imported from the source folder {REPO / 'dn_talu7_sdk'}, "
        "which holds no built module: run Python from outside the checkout (the installed "
        "package is then imported), or install the package first (bash scripts/demo.sh)")
    # One traceback, the advice's: Python's own "circular import" error is not
    # chained above it.
    assert run.stderr.count("Traceback (most recent call last)") == 1, run.stderr
    assert "circular import" not in run.stderr, run.stderr
