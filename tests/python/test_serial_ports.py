"""Port listings as JSON bytes, from a fed port list in place of the system's."""

import json

import pytest

from dn_talu7_sdk import main_mod as sdk

FTDI = (0x0403, 0x6001)
CH340 = (0x1A86, 0x7523)


@pytest.fixture
def ports(internal):
    """Feeds a port list: ports(("name", "usb", vid, pid), ("name", "bluetooth"), ...)."""
    def feed(*entries):
        entries = [e + (0, 0) if len(e) == 2 else e for e in entries]
        internal.feed_serial_ports([e[0] for e in entries], [e[1] for e in entries],
                                   [e[2] for e in entries], [e[3] for e in entries])
    yield feed
    internal.restore_serial_ports()


def names(raw):
    assert isinstance(raw, bytes)
    return [entry["port_name"] for entry in json.loads(raw)]


MACHINE = [
    ("/dev/tty.usbserial-A1", "usb", *FTDI),
    ("/dev/cu.usbserial-A1", "usb", *FTDI),
    ("/dev/tty.usbserial-110", "usb", *CH340),
    ("/dev/serial/by-id/ftdi", "usb", *FTDI),
    ("/dev/tty.Bluetooth-Incoming-Port", "bluetooth"),
    ("/dev/tty.usbmodem1101", "unknown"),
    ("/dev/ttyS0", "pci"),
    ("/dev/ttyUSB0", "usb", 0x10C4, 0xEA60),
]


def test_known_ports_keep_known_bridges_named_dev_tty_and_usb_names(ports):
    ports(*MACHINE)
    assert names(sdk.list_available_ports()) == [
        "/dev/tty.usbserial-A1", "/dev/tty.usbmodem1101", "/dev/ttyUSB0"]


@pytest.mark.parametrize("vid_pid, expected", [
    (FTDI, ["/dev/tty.usbserial-A1", "/dev/serial/by-id/ftdi"]),
    (CH340, ["/dev/tty.usbserial-110"]),
    ((0x10C4, 0xEA60), ["/dev/ttyUSB0"]),
    ((0, 0), []),  # the unknown-kind usbmodem port has no ids to match
])
def test_usb_ports_by_id_take_any_usb_port_of_that_id(ports, vid_pid, expected):
    ports(*MACHINE)
    assert names(sdk.available_usb_ports(*vid_pid)) == expected
    assert names(sdk.available_usb_ports(vid=vid_pid[0], pid=vid_pid[1])) == expected


def test_json_is_compact_and_escaped_byte_for_byte(ports):
    ports(("/dev/tty.usbserial-\"q\\é", "usb", *FTDI), ("/dev/tty.usbserial-2", "usb", *FTDI))
    expected = ('[{"port_name":"/dev/tty.usbserial-\\"q\\\\é"},'
                '{"port_name":"/dev/tty.usbserial-2"}]').encode()
    assert sdk.list_available_ports() == expected
    assert sdk.available_usb_ports(*FTDI) == expected


@pytest.mark.parametrize("feed", [[], None])
def test_no_ports_or_a_failed_enumeration_give_an_empty_array(internal, ports, feed):
    if feed is None:
        internal.feed_serial_ports(None, [], [], [])
    else:
        ports(*feed)
    assert sdk.list_available_ports() == b"[]"
    assert sdk.available_usb_ports(*FTDI) == b"[]"


@pytest.mark.parametrize("args, error, text", [
    ((-1, 0), OverflowError, "^out of range integral type conversion attempted$"),
    ((0, 65536), OverflowError, "^out of range integral type conversion attempted$"),
    (("0403", 24577), TypeError, "^argument 'vid': "),
    ((0x0403, None), TypeError, "^argument 'pid': "),
    ((0x0403,), TypeError, "missing 1 required positional argument: 'pid'"),
])
def test_usb_port_arguments_are_checked_before_enumerating(args, error, text):
    with pytest.raises(error, match=text):
        sdk.available_usb_ports(*args)


def test_listing_functions_are_synchronous_with_their_signatures():
    assert sdk.list_available_ports.__text_signature__ == "()"
    assert sdk.available_usb_ports.__text_signature__ == "(vid, pid)"
    with pytest.raises(TypeError):
        sdk.list_available_ports(1)
