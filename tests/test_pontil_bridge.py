"""The bridge from Python's standard `logging`: PyLogHandler's level mapping
and message assembly, what its failures do to the `logging` call, and
redirect_pylog's take-over of the root logger (through Logger's
set_default and intercept_stdlib_logging)."""

from __future__ import annotations

import logging
import re
import sys
import traceback

import pytest

from logging_support import DefaultFileLog, RootLoggerState, run_python
from tarsk.pontil import pontil
from tarsk.pontil.pontil import FileHandler, Level, Logger, PyLogHandler


@pytest.fixture
def root_logger():
    state = RootLoggerState()
    yield state.root
    state.restore()


@pytest.fixture
def default_log(tmp_path, root_logger):
    """The default logger writes "%l|%v" lines into a file; nothing is redirected yet."""
    def make(**logger_args):
        return DefaultFileLog(tmp_path / "default.log", "%l|%v", **logger_args)
    return make


@pytest.fixture
def redirected(tmp_path, root_logger):
    """A default logger writing "%l|%v" lines that has taken over the root logger."""
    return DefaultFileLog(tmp_path / "redirected.log", "%l|%v", intercept_stdlib_logging=True)


def record(levelno=logging.INFO, msg="m", args=(), exc_info=None, stack_info=None):
    return logging.LogRecord("t", levelno, __file__, 1, msg, args, exc_info, None, sinfo=stack_info)


# ---- the class ----

def test_class_shape():
    assert type(PyLogHandler) is type(logging.Handler)
    assert PyLogHandler.__bases__ == (logging.Handler,)
    assert (PyLogHandler.__module__, PyLogHandler.__qualname__) == ("tarsk.pontil.pontil", "PyLogHandler")
    assert PyLogHandler.__init__.__doc__ == "PyLogHandler.__init__(self, int level) -> None"
    assert PyLogHandler.emit.__doc__ == "PyLogHandler.emit(self, record)"


def test_construction_runs_the_base_initialiser_and_copies_the_level_numbers():
    handler = PyLogHandler(level=15.7)
    assert handler.level == 15
    assert handler.formatter is None and handler.filters == []
    assert [handler._debug, handler._info, handler._warn, handler._error, handler._critical] == [10, 20, 30, 40, 50]


# (call, exception type, text)
BINDING_ERRORS = {
    "level name": (lambda: PyLogHandler("DEBUG"), TypeError, "an integer is required"),
    "no level": (lambda: PyLogHandler(), TypeError, "__init__() takes exactly 2 positional arguments (1 given)"),
    "two levels": (lambda: PyLogHandler(1, 2), TypeError,
                   "__init__() takes exactly 2 positional arguments (3 given)"),
    "no record": (lambda: PyLogHandler(10).emit(), TypeError,
                  "emit() takes exactly 2 positional arguments (1 given)"),
    "unknown keyword": (lambda: PyLogHandler(10).emit(record(), extra=1), TypeError,
                        "emit() got an unexpected keyword argument 'extra'"),
}


@pytest.mark.parametrize("call, error, text", BINDING_ERRORS.values(), ids=BINDING_ERRORS.keys())
def test_binding_errors(call, error, text):
    with pytest.raises(error, match=re.escape(text)):
        call()


# ---- emit ----

# levelno -> native level name in the sink.
LEVEL_MAPPING = {5: "trace", 9: "trace", 10: "debug", 15: "debug", 20: "info", 35: "warning", 45: "error",
                 50: "critical", 60: "critical", -3: "trace"}


def test_level_numbers_map_to_native_levels(default_log):
    log = default_log()
    handler = PyLogHandler(0)
    for levelno in LEVEL_MAPPING:
        handler.emit(record(levelno, f"at {levelno}"))
    assert log.lines() == [f"{name}|at {levelno}" for levelno, name in LEVEL_MAPPING.items()]


def test_moved_boundaries_of_one_instance(default_log):
    log = default_log()
    handler = PyLogHandler(0)
    handler._warn = 25
    handler.emit(record(27, "moved"))
    PyLogHandler(0).emit(record(27, "standard"))
    assert log.lines() == ["warning|moved", "info|standard"]


def test_keyword_record_and_levelno_converted_through_int(default_log):
    class Levelno:
        def __int__(self):
            return 45

    log = default_log()
    converted = record()
    converted.levelno = Levelno()
    PyLogHandler(level=0).emit(record=converted)
    assert log.read() == b"error|m\n"


def exc_info_of(error):
    try:
        raise error
    except type(error):
        return sys.exc_info()


def test_traceback_and_stack_follow_the_message(default_log):
    log = default_log()
    info = exc_info_of(ValueError("bad"))
    handler = PyLogHandler(0)
    handler.emit(record(logging.ERROR, "with %s", ("both",), exc_info=info, stack_info="Stack (most recent):"))
    handler.emit(record(logging.ERROR, "list exc_info", exc_info=list(info)))
    handler.emit(record(logging.ERROR, "stack object", stack_info=42))
    formatted = "".join(traceback.format_exception(*info))
    assert log.read().decode() == (
        f"error|with both\n{formatted}\nStack (most recent):\n"
        f"error|list exc_info\n{formatted}\n"
        "error|stack object\n42\n")


def test_false_exc_info_is_written_like_none(redirected):
    logging.getLogger("x").warning("exc_info False", exc_info=False)
    logging.getLogger("x").warning("exc_info 0", exc_info=0)
    PyLogHandler(0).emit(record(logging.ERROR, "exc_info empty tuple", exc_info=()))
    assert redirected.read() == b"warning|exc_info False\nwarning|exc_info 0\nerror|exc_info empty tuple\n"


def test_message_with_a_nul_is_written_whole(default_log):
    log = default_log()
    PyLogHandler(0).emit(record(logging.INFO, "a\0b"))
    assert log.read() == b"info|a\0b\n"


def test_record_below_the_default_loggers_level_is_dropped(default_log):
    log = default_log(level=Level.ERROR)
    handler = PyLogHandler(0)
    handler.emit(record(logging.WARNING, "dropped"))
    handler.emit(record(logging.ERROR, "kept"))
    assert log.read() == b"error|kept\n"


class Message:
    """A getMessage() result whose encode() returns `encoded`."""

    def __init__(self, encoded):
        self.encoded = encoded

    def encode(self):
        return self.encoded


# A record whose parts misbehave -> the exception emit raises.
EMIT_ERRORS = {
    "getMessage raises": (lambda r: setattr(r, "getMessage", lambda: 1 / 0), ZeroDivisionError, "division"),
    "encode gives text": (lambda r: setattr(r, "getMessage", lambda: Message("s")), TypeError,
                          "Expected bytes, got str"),
    "encode gives None": (lambda r: setattr(r, "getMessage", lambda: Message(None)), TypeError,
                          "expected bytes, NoneType found"),
    "message not encodable": (lambda r: setattr(r, "msg", "\ud800"), UnicodeEncodeError, "surrogates"),
    "level number not a number": (lambda r: setattr(r, "levelno", "10"), TypeError, "an integer is required"),
    "exc_info not a sequence": (lambda r: setattr(r, "exc_info", 5), TypeError, "not iterable"),
    "no levelno": (lambda r: delattr(r, "levelno"), AttributeError, "levelno"),
}


@pytest.mark.parametrize("spoil, error, text", EMIT_ERRORS.values(), ids=EMIT_ERRORS.keys())
def test_emit_failures_propagate_and_write_nothing(default_log, spoil, error, text):
    log = default_log()
    bad = record()
    spoil(bad)
    with pytest.raises(error, match=re.escape(text)):
        PyLogHandler(0).emit(bad)
    assert log.read() == b""


# ---- through the standard logging package ----

def test_logging_calls_reach_the_default_loggers_sinks_with_their_location(tmp_path, root_logger):
    log = DefaultFileLog(tmp_path / "loc.log", "%l|%s:%!|%v", intercept_stdlib_logging=True)

    def library_function():
        logging.getLogger("a.b").warning("%s of %d", "one", 2)
        logging.getLogger("a.b").debug("debug passes")
        logging.getLogger("a.b").log(5, "below DEBUG never reaches the handler")

    library_function()
    assert log.lines() == ["warning|test_pontil_bridge.py:library_function|one of 2",
                           "debug|test_pontil_bridge.py:library_function|debug passes"]


def test_logging_call_raises_when_getMessage_fails(redirected, capsys):
    with pytest.raises(TypeError, match="not enough arguments for format string"):
        logging.getLogger("x").warning("%s and %s", 1)
    assert "Logging error" not in capsys.readouterr().err
    assert redirected.read() == b""


def test_sink_failure_propagates_out_of_the_logging_call(root_logger):
    full = Logger("full", handlers=[FileHandler("/dev/full", pattern="%v")], set_default=True)
    try:
        with pytest.raises(RuntimeError, match="Failed writing to file /dev/full"):
            logging.getLogger("x").error("y" * 1_000_000)
    finally:
        Logger("parked", handlers=[FileHandler("/dev/null")], set_default=True, intercept_stdlib_logging=False)
        del full


def test_redirect_replaces_every_root_handler_each_time(tmp_path, root_logger):
    class Recording(logging.Handler):
        closed = False

        def close(self):
            self.closed = True

    earlier = Recording()
    root_logger.addHandler(earlier)
    root_logger.setLevel(logging.CRITICAL)
    first = DefaultFileLog(tmp_path / "a.log", intercept_stdlib_logging=True)
    second = DefaultFileLog(tmp_path / "b.log", intercept_stdlib_logging=True)
    [handler] = root_logger.handlers
    assert type(handler) is PyLogHandler and handler.level == logging.DEBUG
    assert root_logger.level == logging.DEBUG
    assert not earlier.closed
    logging.getLogger().info("to the latest default")
    assert first.read() == b""
    assert second.read() == b"to the latest default\n"


def test_redirect_never_leaves_other_threads_without_a_root_handler(tmp_path):
    # A record that meets an empty handler list goes to logging.lastResort,
    # which prints it to stderr.
    result = run_python(tmp_path, """\
        import logging, os, sys, threading
        from tarsk.pontil.pontil import FileHandler, Logger

        def redirect():
            Logger("sink", handlers=[FileHandler(os.devnull)], set_default=True)

        def log_until_stopped():
            while not stop.is_set():
                logging.getLogger("other.thread").warning("met no handler")

        sys.setswitchinterval(1e-6)
        redirect()
        stop = threading.Event()
        thread = threading.Thread(target=log_until_stopped)
        thread.start()
        for _ in range(3000):
            redirect()
        stop.set()
        thread.join()
        """)
    assert b"met no handler" not in result.stderr


def test_redirect_uses_the_module_globals_of_the_moment(tmp_path, root_logger, monkeypatch):
    class Marked(PyLogHandler):
        pass

    monkeypatch.setattr(pontil, "PyLogHandler", Marked)
    log = DefaultFileLog(tmp_path / "m.log", intercept_stdlib_logging=True)
    assert [type(handler) for handler in root_logger.handlers] == [Marked]
    log.read()


def test_failing_redirect_fails_the_construction_after_registering(tmp_path, root_logger, monkeypatch):
    handlers = list(root_logger.handlers)
    monkeypatch.setattr(pontil, "PyLogHandler", None)
    with pytest.raises(TypeError, match="'NoneType' object is not callable"):
        Logger("half", handlers=[FileHandler(str(tmp_path / "h.log"), pattern="%n|%v")], set_default=True)
    monkeypatch.undo()
    log = DefaultFileLog(tmp_path / "after.log", "%n|%v")
    pontil.DefaultLogger().info("registry moved on")
    assert log.read() == b"test|registry moved on\n"
    # The handler is made before the root logger is touched.
    assert root_logger.handlers == handlers
