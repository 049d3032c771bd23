"""The logging module's look-up entries, called from a compiled client that
finds them in `__capi__` by their signature texts."""

from __future__ import annotations

import os

import pytest

from logging_support import park_default_logger
from native_build import build_module
from tarsk.pontil.pontil import FileHandler, Logger

REGISTERED = "lookup-registered"


@pytest.fixture(scope="module")
def client():
    module = build_module("pontil_lookup_client", "pontil_lookup_client.cpp", link_core=True, glue=True)
    module.register_logger(REGISTERED)
    return module


class EncodesAs(str):
    """A str name whose encode() chooses the bytes looked up."""

    def __new__(cls, text, encoded):
        obj = super().__new__(cls, text)
        obj.encoded = encoded
        return obj

    def encode(self):
        return self.encoded


def test_by_name_finds_a_logger_in_spdlogs_registry(client):
    registered = client.register_logger(REGISTERED)
    assert client.by_name(REGISTERED.encode()) == registered


def test_a_default_logger_made_by_the_logging_module_is_in_the_registry_other_modules_see(client):
    made = Logger("lookup-made-default", handlers=[FileHandler(os.devnull)], set_default=True,
                  intercept_stdlib_logging=False)
    try:
        found = client.registered("lookup-made-default")
        assert found is not None and found[0] == "lookup-made-default"
        assert client.by_name(b"lookup-made-default") == found
    finally:
        del made
        park_default_logger()


def test_by_name_finds_spdlogs_default_logger_under_its_name(client):
    default = client.spdlog_default()
    assert client.by_name(default[0].encode()) == default


def test_by_name_returns_an_empty_holder_for_an_unknown_name(client):
    assert client.by_name(b"nobody registered this") is None


def test_by_name_refuses_a_null_name(client):
    with pytest.raises(ValueError, match="^logger name is a null pointer$"):
        client.by_name(None)


# Records for the two entries that take one, and what they look up: None is
# the core library's default logger.
RECORDS = {
    "null record": ((), None),
    "count 0 ignores the name": ((0, REGISTERED, 1), None),
    "empty str": ((1, ""), None),
    "str name": ((1, REGISTERED), REGISTERED),
    "str name, flag 1": ((2, REGISTERED, 1), REGISTERED),
    "str name, flag 0": ((2, REGISTERED, 0), REGISTERED),
    "unknown name falls back to the default": ((1, "nobody registered this"), None),
    "unknown name, flag 0": ((2, "nobody registered this", 0), None),
}


def _expected(client, name):
    return client.registry_default() if name is None else client.register_logger(name)


@pytest.mark.parametrize("options, name", RECORDS.values(), ids=RECORDS.keys())
def test_get_logger_ptr(client, options, name):
    assert client.pointer(*options) == _expected(client, name)


@pytest.mark.parametrize("options, name", RECORDS.values(), ids=RECORDS.keys())
def test_get_logger_replaces_the_holders_logger(client, options, name):
    assert client.holder(*options) == (None, _expected(client, name))


BYTE_NAMES = {
    "bytes": (REGISTERED.encode(), REGISTERED),
    "bytearray": (bytearray(REGISTERED.encode()), REGISTERED),
    "empty bytes": (b"", None),
}


@pytest.mark.parametrize("options_name, name", BYTE_NAMES.values(), ids=BYTE_NAMES.keys())
def test_get_logger_ptr_takes_byte_names_whole(client, options_name, name):
    assert client.pointer(1, options_name) == _expected(client, name)


POINTER_REFUSALS = {
    "None": (None, TypeError, "expected str, bytes or bytearray, NoneType found"),
    "int": (5, TypeError, "expected str, bytes or bytearray, int found"),
    "not encodable": ("\udc80", UnicodeEncodeError, None),
}


@pytest.mark.parametrize("name, error, text", POINTER_REFUSALS.values(), ids=POINTER_REFUSALS.keys())
def test_get_logger_ptr_refusals(client, name, error, text):
    with pytest.raises(error) as raised:
        client.pointer(1, name)
    if text is not None:
        assert str(raised.value) == text


def test_get_logger_encodes_through_the_names_encode_method(client):
    assert client.holder(1, EncodesAs("other", REGISTERED.encode())) == (
        None, client.register_logger(REGISTERED))


HOLDER_REFUSALS = {
    "None": (None, AttributeError, "'NoneType' object has no attribute 'encode'"),
    "bytes have no encode": (b"x", AttributeError, "'bytes' object has no attribute 'encode'"),
    "not encodable": ("\udc80", UnicodeEncodeError, None),
    "encode returning str": (EncodesAs("x", "x"), TypeError, "expected bytes, str found"),
}


@pytest.mark.parametrize("name, error, text", HOLDER_REFUSALS.values(), ids=HOLDER_REFUSALS.keys())
def test_failed_get_logger_leaves_the_holder_unchanged(client, name, error, text):
    raised, logger = client.holder(1, name)
    assert type(raised) is error
    if text is not None:
        assert str(raised) == text
    assert logger[0] == "preset"
