"""The logging module's shell: what import creates, the one-interpreter and
one-initialisation rules, and `Level` in both directions of conversion."""

from __future__ import annotations

import ctypes
import importlib
import logging
import subprocess
import sys
import textwrap
import traceback
import types

import pytest

import tarsk.pontil.pontil as pontil
from tarsk.pontil.pontil import Level, LogHandler

MODULE = "tarsk.pontil.pontil"
STANDARD_MODULE_ATTRIBUTES = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}


def test_level_is_an_int_enum_of_the_module_with_spdlog_values():
    assert [(member.name, int(member)) for member in Level] == [
        ("TRACE", 0), ("DEBUG", 1), ("INFO", 2), ("WARN", 3), ("ERROR", 4), ("CRITICAL", 5), ("OFF", 6)]
    assert Level(3) is Level.WARN
    assert Level.__module__ == MODULE


def test_module_binds_the_standard_modules_it_uses():
    assert pontil.py_logging is logging
    assert pontil.traceback is traceback


def test_module_names_nothing_callable_besides_its_classes_and_reconstructors():
    callables = {name for name, value in vars(pontil).items()
                 if callable(value) and not isinstance(value, type)}
    assert all(name.startswith("__unpickle_") for name in callables), callables


def test_class_tree():
    assert issubclass(pontil.RotatingFileHandler, pontil.FileHandler)
    for name in ("StdoutHandler", "StderrHandler", "BasicConsoleHandler", "ConsoleHandler", "FileHandler"):
        assert getattr(pontil, name).__bases__ == (LogHandler,)
    for name in ("LogHandler", "ColorScheme", "DefaultLogger"):
        assert getattr(pontil, name).__bases__ == (object,)


def test_capi_publishes_exactly_the_three_lookup_entries():
    assert sorted(pontil.__capi__) == ["get_logger", "get_logger_by_name", "get_logger_ptr"]


# Python to native: a Level-typed argument converts like an int, with no range
# check. Native to Python: only 0..6 read back, as the members.
LEVEL_ARGUMENTS = {
    "member": (Level.ERROR, Level.ERROR),
    "plain int": (2, Level.INFO),
    "float truncates": (2.9, Level.INFO),
    "negative float truncates toward zero": (-0.9, Level.TRACE),
    "bool": (True, Level.DEBUG),
}


@pytest.mark.parametrize("given, read_back", LEVEL_ARGUMENTS.values(), ids=LEVEL_ARGUMENTS.keys())
def test_level_argument_converts_like_an_int(given, read_back):
    assert LogHandler(level=given).level is read_back


@pytest.mark.parametrize("stored", [7, -1, 42, 2**31 - 1, -(2**31)])
def test_reading_a_level_outside_the_enumeration_names_the_value(stored):
    handler = LogHandler(level=stored)
    with pytest.raises(ValueError) as raised:
        handler.level
    assert str(raised.value) == f"{stored} is not a valid Level"


LEVEL_REFUSALS = {
    "numeric string": ("2", TypeError, "an integer is required"),
    "None": (None, TypeError, "an integer is required"),
    "above 32 bits": (2**31, OverflowError, None),
    "below 32 bits": (-(2**31) - 1, OverflowError, None),
}


@pytest.mark.parametrize("given, error, text", LEVEL_REFUSALS.values(), ids=LEVEL_REFUSALS.keys())
def test_level_argument_refusals(given, error, text):
    with pytest.raises(error) as raised:
        LogHandler(level=given)
    if text is not None:
        assert str(raised.value) == text


def test_level_reads_follow_a_rebound_level_class():
    original = pontil.Level
    replacement = types.SimpleNamespace(TRACE="trace member", INFO="info member")
    pontil.Level = replacement
    try:
        assert LogHandler(level=2).level == "info member"
    finally:
        pontil.Level = original


def test_level_reads_fail_with_name_error_when_level_is_gone():
    original = pontil.Level
    del pontil.Level
    try:
        with pytest.raises(NameError, match="^name 'Level' is not defined$"):
            LogHandler().level
    finally:
        pontil.Level = original


def test_second_import_returns_the_same_module():
    first = sys.modules.pop(MODULE)
    try:
        again = importlib.import_module(MODULE)
        assert again is first
    finally:
        sys.modules[MODULE] = first


def _module_definition(module):
    pythonapi = ctypes.pythonapi
    pythonapi.PyModule_GetDef.restype = ctypes.c_void_p
    pythonapi.PyModule_GetDef.argtypes = [ctypes.py_object]
    pythonapi.PyModule_ExecDef.restype = ctypes.c_int
    pythonapi.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
    return pythonapi.PyModule_GetDef(module)


def test_initialising_again_does_nothing_for_the_same_module_and_fails_for_another():
    definition = _module_definition(pontil)
    classes = pontil.LogHandler
    assert ctypes.pythonapi.PyModule_ExecDef(pontil, definition) == 0
    assert pontil.LogHandler is classes
    with pytest.raises(RuntimeError) as raised:
        ctypes.pythonapi.PyModule_ExecDef(types.ModuleType("pontil"), definition)
    assert str(raised.value) == "Module 'pontil' has already been imported. Re-initialisation is not supported."


def _run_python(code: str) -> str:
    # -P keeps the source tree in the working folder from shadowing the
    # installed package.
    result = subprocess.run([sys.executable, "-P", "-c", textwrap.dedent(code)],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    return result.stdout


@pytest.mark.parametrize("module", [MODULE, "tarsk.utils.ostrel.ostrel"])
def test_import_in_a_second_interpreter_is_refused(module):
    # CPython's own module for subinterpreters was renamed in 3.13, and its
    # run_string returns the failure there instead of raising it.
    output = _run_python(f"""
        try:
            import _interpreters as interpreters
        except ImportError:
            import _xxsubinterpreters as interpreters
        import {module}
        interpreter = interpreters.create()
        try:
            failure = interpreters.run_string(interpreter, "import {module}")
        except interpreters.RunFailedError as error:
            print(error)
        else:
            print(f"<class '{{failure.type.__name__}}'>: {{failure.msg}}" if failure else "imported")
        import {module}
        print("main interpreter still has it")
    """)
    assert output.splitlines() == [
        "<class 'ImportError'>: Interpreter change detected - "
        "this module can only be loaded into one interpreter per process.",
        "main interpreter still has it",
    ]


def test_socket_start_up_module_carries_only_standard_attributes():
    ostrel = importlib.import_module("tarsk.utils.ostrel.ostrel")
    assert set(vars(ostrel)) == STANDARD_MODULE_ATTRIBUTES
    assert sys.modules["tarsk.utils.ostrel.ostrel"] is ostrel
