"""Link functions: opening and closing links and the contexts they give."""

import logging

import pytest

from dn_talu7_sdk import main_mod as sdk

CONNECTION_LOGGER = "dn_talu7_sdk.python.py_connection"


@pytest.mark.asyncio
async def test_close_device_handler_of_a_callback_context_only_warns(caplog):
    caplog.set_level(logging.DEBUG, logger="dn_talu7_sdk")
    ctx = sdk.DeviceContext()
    assert await sdk.close_device_handler(ctx) == ()
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [
        (CONNECTION_LOGGER, logging.WARNING, "Unknown protocol type: Auto, nothing to close")]


@pytest.mark.asyncio
async def test_modbus_close_without_a_serial_link_closes_nothing(caplog):
    caplog.set_level(logging.DEBUG, logger="dn_talu7_sdk")
    assert await sdk.modbus_close(sdk.DeviceContext()) == ()
    assert await sdk.modbus_close(client=sdk.DeviceContext()) == ()
    assert caplog.records == []


@pytest.mark.asyncio
@pytest.mark.parametrize("function", ["modbus_close", "close_device_handler"])
@pytest.mark.parametrize("client", [1, None, "ctx", object()])
async def test_close_functions_take_only_a_device_context(function, client):
    with pytest.raises(TypeError, match="^argument 'client': .* is not an instance of "
                                        "'DeviceContext'$"):
        getattr(sdk, function)(client)


@pytest.mark.parametrize("function", ["modbus_close", "close_device_handler"])
def test_close_functions_need_a_running_loop(function):
    with pytest.raises(RuntimeError, match="no running event loop"):
        getattr(sdk, function)(sdk.DeviceContext())
