"""The message bridge's shell: what importing it creates, what it publishes
for compiled modules, and how a failing import leaves nothing behind."""

from __future__ import annotations

import asyncio
import importlib
import pickle
import sys

import pytest

import tarsk.utils.dravel.dravel as dravel
from dravel_support import run_python
from tarsk.pontil import DefaultLogger

MODULE = "tarsk.utils.dravel.dravel"
STANDARD_ATTRIBUTES = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}
SIGNATURES = {
    "obj_to_cbuf": "int (PyObject *, PyObject **, char const **, size_t *)",
    "buf_to_cbuf": "int (PyObject *, Py_buffer *, char const **, size_t *)",
    "bytes_to_cbuf": "int (PyObject *, char const **, size_t *)",
    "str_to_cbuf": "int (PyObject *, char const **, size_t *)",
}
TABLES = {
    "AsyncDispatcher": "tarsk::dravel::AsyncDispatcherTable",
    "SyncDispatcher": "tarsk::dravel::SyncDispatcherTable",
    "TarskPipe": "tarsk::dravel::TarskPipeTable",
    "CBufferView": "tarsk::dravel::CBufferViewTable",
    "AsyncQueue": "tarsk::dravel::AsyncQueueTable",
}


def capsule_name(capsule) -> str:
    import ctypes

    get_name = ctypes.pythonapi.PyCapsule_GetName
    get_name.restype = ctypes.c_char_p
    get_name.argtypes = [ctypes.py_object]
    return get_name(capsule).decode()


def test_namespace_holds_exactly_the_bridge_names():
    names = set(vars(dravel)) - STANDARD_ATTRIBUTES
    assert names == {"AsyncDispatcher", "SyncDispatcher", "TarskPipe", "CBufferView", "AsyncQueue",
                     "DefaultLogger", "asyncio", "sys", "logger", "setup_socket", "__capi__",
                     "__unpickle_AsyncQueue", "DispatcherStats"}
    assert dravel.DefaultLogger is DefaultLogger
    assert isinstance(dravel.logger, DefaultLogger)
    assert dravel.asyncio is asyncio and dravel.sys is sys
    assert dravel.__doc__ is None


def test_capi_publishes_the_conversion_entries_in_order_named_by_signature():
    assert list(dravel.__capi__) == list(SIGNATURES)
    assert {entry: capsule_name(capsule) for entry, capsule in dravel.__capi__.items()} == SIGNATURES


@pytest.mark.parametrize("class_name, table_name", TABLES.items())
def test_every_class_publishes_its_operation_table(class_name, table_name):
    cls = getattr(dravel, class_name)
    assert capsule_name(vars(cls)["__vtable__"]) == table_name
    assert cls.__module__ == MODULE


def test_importing_again_returns_the_same_module_and_logger():
    logger = dravel.logger
    assert importlib.import_module(MODULE) is dravel
    assert importlib.reload(dravel) is dravel
    assert dravel.logger is logger


def test_documentation_texts_are_the_signatures():
    assert dravel.setup_socket.__doc__ == "setup_socket(bool blocking, int recvbuf)"
    assert dravel.CBufferView.__doc__ == "CBufferView(int msg_kind=4) -> None"
    assert dravel.TarskPipe.__doc__ == (
        "TarskPipe(size_t capacity=16384, size_t slot_size=2048, bool zerocopy=False, bool overwrite=False, "
        "bool block_on_full=False, bool variable_size=False)")
    assert dravel.SyncDispatcher.__doc__ == (
        "SyncDispatcher(callback, size_t capacity=16384, size_t slot_size=2048, bool zerocopy=False, "
        "bool overwrite=False, bool block_on_full=False, bool variable_size=False, bool detach=True, "
        "bool nonblocking=True)")
    assert dravel.SyncDispatcher.setup.__doc__ == (
        "SyncDispatcher.setup(self, str host='127.0.0.1', int recvbuf=16777216) -> void")
    assert dravel.SyncDispatcher.close.__doc__ == "SyncDispatcher.close(self) -> void"


@pytest.mark.parametrize("make", [
    lambda: dravel.CBufferView(),
    lambda: dravel.TarskPipe(),
    lambda: dravel.SyncDispatcher(print),
], ids=["CBufferView", "TarskPipe", "SyncDispatcher"])
def test_classes_holding_native_resources_refuse_pickling(make):
    obj = make()
    for attempt in (lambda: pickle.dumps(obj), obj.__reduce__, lambda: obj.__setstate__(())):
        with pytest.raises(TypeError, match=r"^no default __reduce__ due to non-trivial __cinit__$"):
            attempt()


# Each case breaks one neighbour before the first import, in a fresh
# interpreter, then repairs it and imports again.
FAILING_IMPORTS = {
    "package without DefaultLogger": (
        "import types; broken = types.ModuleType('tarsk.pontil'); broken.__path__ = []; "
        "saved = sys.modules.get('tarsk.pontil'); sys.modules['tarsk.pontil'] = broken",
        "sys.modules['tarsk.pontil'] = saved",
        "ImportError: cannot import name DefaultLogger"),
    "SPSCQueue that is not a type": (
        "import tarsk.ringel.ringel as ringel; saved = ringel.SPSCQueue; ringel.SPSCQueue = 5",
        "ringel.SPSCQueue = saved",
        "TypeError: tarsk.ringel.ringel.SPSCQueue is not a type object"),
    "no slot queue module": (
        "sys.modules['tarsk.ringel.ringel'] = None",
        "del sys.modules['tarsk.ringel.ringel']",
        "ModuleNotFoundError"),
}


@pytest.mark.parametrize("break_it, repair, error", FAILING_IMPORTS.values(), ids=FAILING_IMPORTS.keys())
def test_failed_import_reports_the_cause_and_leaves_no_module(break_it, repair, error):
    result = run_python(f"""
        import sys
        import tarsk.pontil
        {break_it}
        try:
            import tarsk.utils.dravel.dravel
        except Exception as e:
            print(type(e).__name__ + ": " + str(e))
        print("left behind:", "tarsk.utils.dravel.dravel" in sys.modules)
        {repair}
        import tarsk.utils.dravel.dravel as dravel
        print("second import:", sorted(dravel.__capi__))
    """)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0].startswith(error), lines
    assert lines[1:] == ["left behind: False",
                         "second import: ['buf_to_cbuf', 'bytes_to_cbuf', 'obj_to_cbuf', 'str_to_cbuf']"]


def test_a_failing_default_logger_fails_the_import():
    result = run_python("""
        import tarsk.pontil
        class Refusing:
            def __init__(self):
                raise RuntimeError("no logger today")
        saved, tarsk.pontil.DefaultLogger = tarsk.pontil.DefaultLogger, Refusing
        try:
            import tarsk.utils.dravel.dravel
        except RuntimeError as e:
            print(e)
    """)
    assert result.stdout == "no logger today\n", result.stderr
