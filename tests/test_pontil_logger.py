"""Logger and DefaultLogger from Python: construction from handler
configurations, the six level methods, what reaches files and consoles, and
the failures they report."""

from __future__ import annotations

import copy
import os
import pickle
import re

import pytest

from logging_support import DefaultFileLog, FileLog, park_default_logger, run_python
from tarsk.pontil.pontil import (BasicConsoleHandler, ColorScheme, ConsoleHandler, DefaultLogger, FileHandler,
                                 Level, Logger, LogHandler, RotatingFileHandler, StderrHandler, StdoutHandler)

LEVEL_METHODS = ["trace", "debug", "info", "warn", "error", "critical"]
ESC = "\x1b"


@pytest.fixture
def file_log(tmp_path):
    def make(pattern="%v", name="out.log", **logger_args):
        return FileLog(tmp_path / name, pattern, **logger_args)
    return make


# ---- the level methods ----

@pytest.mark.parametrize("cls", [Logger, DefaultLogger])
@pytest.mark.parametrize("method", LEVEL_METHODS)
def test_level_method_doc_is_its_signature(cls, method):
    assert getattr(cls, method).__doc__ == (
        f"{cls.__name__}.{method}(self, str msg, int fg_color=-1, int bg_color=-1, int effect=-1) -> void")


def test_each_method_writes_its_level_with_the_text_as_payload(file_log):
    log = file_log("%l|%v")
    for method in LEVEL_METHODS:
        assert getattr(log.logger, method)(f"{method} ü") is None
    assert log.read() == "".join(f"{name}|{method} ü\n" for name, method in zip(
        ["trace", "debug", "info", "warning", "error", "critical"], LEVEL_METHODS)).encode()


# Message -> payload in a file: no formatting of the text, nothing cut or
# refused: NULs are written, a lone surrogate as its backslash escape.
PAYLOADS = {
    "plain": ("ready", b"ready"),
    "braces and percents are not formatted": ("{} {0} %s %d", b"{} {0} %s %d"),
    "NUL written whole": ("a\0b", b"a\0b"),
    "leading NUL": ("\0b", b"\0b"),
    "lone surrogate as its escape": ("x\udcff y\ud800", b"x\\udcff y\\ud800"),
    "surrogate escape beside non-ASCII": ("\u00fc\udc80", "\u00fc".encode() + b"\\udc80"),
    "empty": ("", b""),
    "non-ASCII as UTF-8": ("grüße 🙂", "grüße 🙂".encode()),
    "embedded newline kept": ("one\ntwo", b"one\ntwo"),
}


@pytest.mark.parametrize("message, payload", PAYLOADS.values(), ids=PAYLOADS.keys())
def test_file_payload_is_the_message_text(file_log, message, payload):
    log = file_log()
    log.logger.info(message)
    assert log.read() == payload + b"\n"


def test_colour_arguments_leave_file_payloads_plain(file_log):
    log = file_log()
    log.logger.info("x", fg_color=31, bg_color=42, effect=1)
    log.logger.warn("y", 200, 100, 4)
    assert log.read() == b"x\ny\n"


def test_long_message_is_written_whole(file_log):
    log = file_log()
    message = "0123456789" * 100_000
    log.logger.error(message)
    assert log.read() == message.encode() + b"\n"


# Logger level, method -> written or not.
LOGGER_LEVELS = {
    "WARN drops info": (Level.WARN, "info", False),
    "WARN writes warn": (Level.WARN, "warn", True),
    "WARN writes critical": (Level.WARN, "critical", True),
    "TRACE writes trace": (Level.TRACE, "trace", True),
    "OFF drops critical": (Level.OFF, "critical", False),
    "plain int level": (4, "warn", False),
}


@pytest.mark.parametrize("level, method, written", LOGGER_LEVELS.values(), ids=LOGGER_LEVELS.keys())
def test_logger_level_decides_what_is_written(file_log, level, method, written):
    log = file_log(level=level)
    getattr(log.logger, method)("m")
    assert log.read() == (b"m\n" if written else b"")


def test_each_sink_admits_by_its_own_level(tmp_path):
    errors, everything = tmp_path / "errors.log", tmp_path / "all.log"
    logger = Logger("two", handlers=[FileHandler(str(errors), pattern="%v", level=Level.ERROR),
                                     FileHandler(str(everything), pattern="%v")])
    logger.warn("w")
    logger.error("e")
    del logger
    assert errors.read_bytes() == b"e\n"
    assert everything.read_bytes() == b"w\ne\n"


# Bad arguments of a level method: (args, kwargs) -> exception type, text.
LEVEL_METHOD_ERRORS = {
    "int message": ((5,), {}, TypeError, "Argument 'msg' has incorrect type (expected str, got int)"),
    "bytes message": ((b"x",), {}, TypeError, "Argument 'msg' has incorrect type (expected str, got bytes)"),
    "str subclass message": ((type("S", (str,), {})("x"),), {}, TypeError,
                             "Argument 'msg' has incorrect type (expected str, got S)"),
    "None message": ((None,), {}, AttributeError, "'NoneType' object has no attribute 'encode'"),
    "text colour": (("x",), {"fg_color": "31"}, TypeError, "an integer is required"),
    "colour out of int range": (("x",), {"effect": 2**31}, OverflowError, "value too large"),
    "too many arguments": (("x", 1, 2, 3, 4), {}, TypeError,
                           "info() takes at most 4 positional arguments (5 given)"),
    "no message": ((), {}, TypeError, "info() takes at least 1 positional argument (0 given)"),
    "unknown keyword": (("x",), {"colour": 1}, TypeError, "info() got an unexpected keyword argument 'colour'"),
    "repeated keyword": (("x", 1), {"fg_color": 2}, TypeError,
                         "info() got multiple values for keyword argument 'fg_color'"),
}


@pytest.mark.parametrize("cls", [Logger, DefaultLogger])
@pytest.mark.parametrize("args, kwargs, error, text", LEVEL_METHOD_ERRORS.values(), ids=LEVEL_METHOD_ERRORS.keys())
def test_level_method_refuses_bad_arguments(file_log, cls, args, kwargs, error, text):
    logger = file_log().logger if cls is Logger else DefaultLogger()
    with pytest.raises(error, match=re.escape(text)):
        logger.info(*args, **kwargs)


def test_message_is_checked_even_when_the_level_drops_it(file_log):
    logger = file_log(level=Level.OFF).logger
    with pytest.raises(AttributeError):
        logger.trace(None)


def test_keyword_message_and_colours(file_log):
    log = file_log()
    log.logger.critical(msg="k", effect=1, fg_color=32)
    assert log.read() == b"k\n"


# A write the sink cannot complete: a message larger than the stream buffer
# goes straight to /dev/full, which refuses it.
def test_sink_failure_while_writing_raises_instead_of_crossing_into_python():
    logger = Logger("full", handlers=[FileHandler("/dev/full", pattern="%v")])
    with pytest.raises(RuntimeError, match="Failed writing to file /dev/full"):
        logger.info("x" * 1_000_000)
    logger.info("small messages stay buffered")


# ---- construction ----

def test_handlers_map_to_their_outputs(tmp_path):
    plain, rotating = tmp_path / "plain.log", tmp_path / "rotating.log"
    logger = Logger("files", handlers=[FileHandler(str(plain), pattern="%n|%l|%v"),
                                       RotatingFileHandler(str(rotating), pattern="%v", level=Level.ERROR)])
    logger.warn("w")
    logger.error("e")
    del logger
    assert plain.read_bytes() == b"files|warning|w\nfiles|error|e\n"
    assert rotating.read_bytes() == b"e\n"


@pytest.mark.parametrize("overwrite, expected", [(False, b"old\nnew\n"), (True, b"new\n")])
def test_file_handler_appends_unless_told_to_overwrite(tmp_path, overwrite, expected):
    path = tmp_path / "app.log"
    path.write_bytes(b"old\n")
    logger = Logger("f", handlers=[FileHandler(str(path), pattern="%v", overwrite=overwrite)])
    logger.info("new")
    del logger
    assert path.read_bytes() == expected


def test_rotating_file_handler_rotates_by_size(tmp_path):
    path = tmp_path / "r.log"
    logger = Logger("r", handlers=[RotatingFileHandler(str(path), pattern="%v", max_size=64, max_files=2)])
    for index in range(20):
        logger.info(f"line {index:02}")
    del logger
    assert (tmp_path / "r.1.log").exists()
    assert path.read_bytes().endswith(b"line 19\n")


def test_handler_subclasses_are_read_through_their_attributes(tmp_path):
    class Redirected(FileHandler):
        @property
        def filename(self):
            return str(tmp_path / "redirected.log")

    logger = Logger("sub", handlers=[Redirected("ignored.log", pattern="%v")])
    logger.info("m")
    del logger
    assert (tmp_path / "redirected.log").read_bytes() == b"m\n"
    assert not (tmp_path / "ignored.log").exists()


# Bad construction arguments: (args, kwargs) -> exception type, text.
def _handler_with(cls, *args, **fields):
    handler = cls(*args)
    for name, value in fields.items():
        setattr(handler, name, value)
    return handler


CONSTRUCTION_ERRORS = {
    "no name": ((), {}, TypeError, "takes at least 1 positional argument (0 given)"),
    "None name": ((None,), {}, AttributeError, "'NoneType' object has no attribute 'encode'"),
    "bytes name": ((b"app",), {}, TypeError, "Argument 'name' has incorrect type (expected str, got bytes)"),
    "text level": (("a",), {"level": "2"}, TypeError, "an integer is required"),
    "tuple of handlers": (("a",), {"handlers": ()}, TypeError,
                          "Argument 'handlers' has incorrect type (expected list, got tuple)"),
    "base configuration": (("a",), {"handlers": [LogHandler()]}, TypeError, "Unknown handler type"),
    "None in handlers": (("a",), {"handlers": [None]}, TypeError, "Unknown handler type"),
    "colour scheme of another type": (("a",), {"color_scheme": 5}, TypeError,
                                      "Argument 'color_scheme' has incorrect type"),
    "None pattern without handlers": (("a",), {"pattern": None}, AttributeError,
                                      "'NoneType' object has no attribute 'encode'"),
    "handler without pattern": (("a",), {"handlers": [_handler_with(StderrHandler, pattern=None)]},
                                AttributeError, "'NoneType' object has no attribute 'encode'"),
    "handler level out of range": (("a",), {"handlers": [_handler_with(StderrHandler, level=9)]},
                                   ValueError, "9 is not a valid Level"),
    "zero rotation size": (("a",), {"handlers": [_handler_with(RotatingFileHandler, "x.log", max_size=0)]},
                               RuntimeError, "max_size arg cannot be zero"),
    "file under a non-folder": (("a",), {"handlers": [FileHandler("/dev/null/x.log")]},
                                RuntimeError, "Failed opening file /dev/null/x.log"),
}


@pytest.mark.parametrize("args, kwargs, error, text", CONSTRUCTION_ERRORS.values(), ids=CONSTRUCTION_ERRORS.keys())
def test_construction_refuses_bad_arguments(args, kwargs, error, text):
    with pytest.raises(error, match=re.escape(text)):
        Logger(*args, **kwargs)


def test_file_name_given_a_nul_after_construction_is_refused_by_the_logger(tmp_path):
    handler = FileHandler(str(tmp_path / "ok.log"))
    handler.filename = str(tmp_path / "t\0x.log")
    with pytest.raises(ValueError, match="embedded null byte"):
        Logger("n", handlers=[handler])
    assert list(tmp_path.iterdir()) == []


def test_unconstructed_logger_cannot_be_made():
    with pytest.raises(TypeError):
        object.__new__(Logger)


@pytest.mark.parametrize("dump", [pickle.dumps, copy.copy, copy.deepcopy])
def test_logger_refuses_pickling(file_log, dump):
    with pytest.raises(TypeError, match="no default __reduce__ due to non-trivial __cinit__"):
        dump(file_log().logger)


def test_logger_refuses_setstate(file_log):
    with pytest.raises(TypeError, match="no default __reduce__ due to non-trivial __cinit__"):
        file_log().logger.__setstate__(())


def test_python_subclass_overrides_a_level_method(tmp_path):
    class Tagged(Logger):
        def info(self, msg, fg_color=-1, bg_color=-1, effect=-1):
            super().info(f"tagged:{msg}", fg_color, bg_color, effect)

    path = tmp_path / "sub.log"
    logger = Tagged("sub", handlers=[FileHandler(str(path), pattern="%v")])
    logger.extra = "subclass instances have a dict"
    logger.info("m")
    logger.warn("w")
    del logger
    assert path.read_bytes() == b"tagged:m\nw\n"


# ---- DefaultLogger ----

def test_default_logger_follows_the_registry(tmp_path):
    default = DefaultLogger("arguments", are="ignored")
    first = DefaultFileLog(tmp_path / "first.log", "%n|%v")
    default.warn("one")
    second = DefaultFileLog(tmp_path / "second.log", "%n|%v")
    default.warn("two")
    assert first.read() == b"test|one\n"
    assert second.read() == b"test|two\n"


def test_default_logger_honours_the_default_loggers_level(tmp_path):
    log = DefaultFileLog(tmp_path / "d.log", level=Level.ERROR)
    DefaultLogger().warn("dropped")
    DefaultLogger().error("kept")
    assert log.read() == b"kept\n"


def test_set_default_registers_without_taking_over_stdlib_logging(tmp_path):
    import logging
    handlers = list(logging.getLogger().handlers)
    log = DefaultFileLog(tmp_path / "d.log")
    assert logging.getLogger().handlers == handlers
    log.read()


# ---- flushing ----

def test_flush_puts_every_written_record_on_disk(tmp_path):
    plain, rotating, default = tmp_path / "plain.log", tmp_path / "rotating.log", tmp_path / "default.log"
    logger = Logger("f", handlers=[FileHandler(str(plain), pattern="%v"),
                                   RotatingFileHandler(str(rotating), pattern="%v")])
    default_log = DefaultFileLog(default)
    expected = b"".join(b"record %d\n" % number for number in range(300))
    for number in range(300):
        logger.error(f"record {number}")
        DefaultLogger().error(f"record {number}")
    # The level methods leave records in the streams' buffers.
    assert plain.stat().st_size < len(expected)
    assert logger.flush() is None and DefaultLogger().flush() is None
    assert (plain.read_bytes(), rotating.read_bytes(), default.read_bytes()) == (expected,) * 3
    assert default_log.read() == expected


def test_flush_raises_what_the_sink_reports():
    logger = Logger("full", handlers=[FileHandler("/dev/full", pattern="%v")])
    logger.info("buffered")
    with pytest.raises(RuntimeError, match="Failed flush to file /dev/full"):
        logger.flush()


# A child that logs one record, then ends at once with os._exit: only what was
# flushed is in the file. argv: how the flush level is set, the record's level.
FLUSH_ON_SCRIPT = """
    import logging, os, sys
    from tarsk.pontil.pontil import DefaultLogger, FileHandler, Level, Logger

    setting, level = sys.argv[1], Level[sys.argv[2]]
    logger = Logger("f", handlers=[FileHandler("flush.log", pattern="%v")], set_default=setting != "logger")
    if setting == "logger":
        logger.flush_on(Level.ERROR)
        logger.info("buffered before")
        getattr(logger, level.name.lower())("the record")
    elif setting == "default logger":
        DefaultLogger().flush_on(Level.ERROR)
        DefaultLogger().info("buffered before")
        getattr(DefaultLogger(), level.name.lower())("the record")
    else:  # the standard logging package, through the bridge into the default logger
        DefaultLogger().flush_on(Level.ERROR)
        logging.getLogger("lib").info("buffered before")
        logging.getLogger("lib").log({"WARN": logging.WARNING}.get(level.name, getattr(logging, level.name)),
                                     "the record")
    os._exit(0)
"""


@pytest.mark.parametrize("setting", ["logger", "default logger", "bridge"])
@pytest.mark.parametrize("level, kept", [("INFO", False), ("WARN", False), ("ERROR", True), ("CRITICAL", True)])
def test_flush_on_puts_records_at_or_above_its_level_on_disk_before_returning(tmp_path, setting, level, kept):
    run_python(tmp_path, FLUSH_ON_SCRIPT, setting, level)
    # A flushing record also pushes out what was buffered before it.
    assert (tmp_path / "flush.log").read_text() == ("buffered before\nthe record\n" if kept else "")


def test_flush_on_is_off_until_set_and_off_turns_it_off_again(tmp_path):
    run_python(tmp_path, """\
import os
from tarsk.pontil.pontil import FileHandler, Level, Logger
never = Logger("n", handlers=[FileHandler("never.log", pattern="%v")])
never.critical("not flushed")
again = Logger("a", handlers=[FileHandler("again.log", pattern="%v")])
again.flush_on(Level.TRACE)
again.trace("flushed")
again.flush_on(Level.OFF)
again.critical("not flushed")
os._exit(0)
""")
    assert (tmp_path / "never.log").read_text() == ""
    assert (tmp_path / "again.log").read_text() == "flushed\n"


def test_default_logger_flush_on_sets_the_logger_that_is_default_now(tmp_path):
    first, later = DefaultFileLog(tmp_path / "first.log"), FileLog(tmp_path / "later.log")
    DefaultLogger().flush_on(Level.WARN)
    DefaultLogger().warn("through the default")
    first.logger.warn("through the logger itself")
    assert (tmp_path / "first.log").read_text() == "through the default\nthrough the logger itself\n"
    # A logger made default afterwards keeps its own flush level.
    later_default = DefaultFileLog(tmp_path / "later-default.log")
    DefaultLogger().error("not flushed")
    assert (tmp_path / "later-default.log").read_text() == ""
    assert later_default.read() == b"not flushed\n"
    first.read(), later.read()


def test_flush_on_takes_a_level(file_log):
    log = file_log()
    assert Logger.flush_on.__doc__ == "Logger.flush_on(self, Level level) -> void"
    assert DefaultLogger.flush_on.__doc__ == "DefaultLogger.flush_on(self, Level level) -> void"
    with pytest.raises(TypeError):
        log.logger.flush_on("error")
    with pytest.raises(TypeError):
        log.logger.flush_on()
    assert log.logger.flush_on(level=Level.ERROR) is None
    log.read()


def test_flush_on_raises_what_the_sink_reports():
    logger = Logger("full", handlers=[FileHandler("/dev/full", pattern="%v")])
    logger.flush_on(Level.ERROR)
    logger.info("buffered")
    with pytest.raises(RuntimeError, match="Failed flush to file /dev/full"):
        logger.error("flushed")


# What holds the logger when the script ends -> the script's last lines.
EXIT_HOLDERS = {
    "a module global": "logger = make()",
    "a reference cycle": "cycle = [make()]\ncycle.append(cycle)",
    "the registry only": "make(set_default=True)\nDefaultLogger().error('through the default logger')",
    "a daemon thread's frame": """\
import threading, time
def hold(logger):
    time.sleep(60)
threading.Thread(target=hold, args=(make(),), daemon=True).start()
""",
}


@pytest.mark.parametrize("hold", EXIT_HOLDERS.values(), ids=EXIT_HOLDERS.keys())
def test_records_reach_the_file_at_a_normal_exit_without_a_flush(tmp_path, hold):
    run_python(tmp_path, """\
from tarsk.pontil.pontil import DefaultLogger, FileHandler, Logger
def make(**args):
    logger = Logger("exit", handlers=[FileHandler("exit.log", pattern="%v")], **args)
    logger.error("from the level method")
    return logger
""" + hold)
    lines = (tmp_path / "exit.log").read_text().splitlines()
    assert lines[0] == "from the level method"
    assert lines[1:] == (["through the default logger"] if "DefaultLogger()" in hold else [])


# ---- consoles (child processes with piped output) ----

COLOUR_SCRIPT = """
    import sys
    from tarsk.pontil.pontil import Logger, StdoutHandler, BasicConsoleHandler, ConsoleHandler, FileHandler

    handlers = {
        "stdout": StdoutHandler(pattern="%v", max_level=5),
        "colour stdout": StdoutHandler(color=True, pattern="%v", max_level=5),
        "basic": BasicConsoleHandler(pattern="%v"),
        "colour basic": BasicConsoleHandler(color=True, pattern="%v"),
        "split": ConsoleHandler(pattern="%v", max_stdout_level=5),
    }
    logger = Logger("c", handlers=[handlers[sys.argv[1]], FileHandler("file.log", pattern="%v")])
    for line in sys.stdin:
        fg, bg, effect = map(int, line.split())
        logger.info(f"x", fg, bg, effect)
"""

# (fg_color, bg_color, effect) -> the SGR code list, None when nothing applies.
COLOURS = {
    "basic foreground": ((31, -1, -1), "31"),
    "bright foreground": ((97, -1, -1), "97"),
    "palette foreground": ((200, -1, -1), "38;5;200"),
    "palette index 0": ((0, -1, -1), "38;5;0"),
    "foreground 256 adds nothing": ((256, -1, -1), None),
    "negative foreground adds nothing": ((-5, -1, -1), None),
    "basic background": ((-1, 42, -1), "42"),
    "bright background": ((-1, 100, -1), "100"),
    "palette background": ((-1, 5, -1), "48;5;5"),
    "effect and foreground": ((31, -1, 1), "1;31"),
    "effect and palette background": ((-1, 5, 2), "2;48;5;5"),
    "all three": ((90, 47, 4), "4;90;47"),
    "effect 9": ((-1, -1, 9), "9"),
    "effect 0 adds nothing": ((-1, -1, 0), None),
    "effect 8 adds nothing": ((-1, -1, 8), None),
    "nothing at all": ((-1, -1, -1), None),
}


@pytest.mark.parametrize("handler", ["stdout", "colour stdout", "basic", "colour basic", "split"])
def test_console_payload_is_coloured_and_file_payload_plain(tmp_path, handler):
    requests = "".join(f"{fg} {bg} {effect}\n" for (fg, bg, effect), _ in COLOURS.values())
    result = run_python(tmp_path, COLOUR_SCRIPT, handler, input=requests.encode())
    expected = "".join(f"{ESC}[{codes}mx{ESC}[0m\n" if codes else "x\n" for _, codes in COLOURS.values())
    assert result.stdout.decode() == expected
    assert (tmp_path / "file.log").read_bytes() == b"x\n" * len(COLOURS)


def test_logger_without_handlers_writes_a_console_line_in_its_pattern(tmp_path):
    result = run_python(tmp_path, """
        from tarsk.pontil.pontil import Logger, Level
        Logger("bare", level=Level.INFO, pattern="%n|%l|%v").debug("hidden")
        Logger("bare", level=Level.INFO, pattern="%n|%l|%v").info("shown", fg_color=33)
        Logger("default pattern").warn("w")
        Logger("empty list", handlers=[]).error("e")
    """)
    lines = result.stdout.decode().splitlines()
    assert lines[0] == f"bare|info|{ESC}[33mshown{ESC}[0m"
    # Day-month-year with microseconds, logger name, level name (coloured by
    # the colour console sink).
    level_colours = re.compile(f"{ESC}\\[[0-9;]*m")
    assert re.fullmatch(r"\[\d\d-\d\d-\d{4} \d\d:\d\d:\d\d\.\d{6}\] \[default pattern\] \[warning\] w",
                        level_colours.sub("", lines[1]))
    assert level_colours.sub("", lines[2]).endswith("[empty list] [error] e")
    assert len(lines) == 3


def test_colour_scheme_is_read_from_its_stored_fields(tmp_path):
    result = run_python(tmp_path, """
        from tarsk.pontil.pontil import BasicConsoleHandler, ColorScheme, Logger

        class Shadowed(ColorScheme):
            info_color = property(lambda self: 36)

        scheme = Shadowed()
        ColorScheme.info_color.__set__(scheme, 35)
        for colors in (scheme, None):
            handler = BasicConsoleHandler(color=True, pattern="%^%l%$|%v")
            Logger("c", handlers=[handler], color_scheme=colors).info("m")
    """)
    # The stored 35, not the attribute's 36; spdlog's green without a scheme.
    assert result.stdout == f"{ESC}[35minfo{ESC}[m|m\n{ESC}[32minfo{ESC}[m|m\n".encode()


def test_console_handler_splits_between_stdout_and_stderr(tmp_path):
    result = run_python(tmp_path, """
        from tarsk.pontil.pontil import Logger, ConsoleHandler, Level
        logger = Logger("split", handlers=[ConsoleHandler(pattern="%v", max_stdout_level=Level.INFO,
                                                          min_level=Level.DEBUG)])
        for method in ("trace", "debug", "info", "warn", "error", "critical"):
            getattr(logger, method)(method, fg_color=31)
    """)
    assert result.stdout == b"".join(f"{ESC}[31m{m}{ESC}[0m\n".encode() for m in ("debug", "info"))
    assert result.stderr == b"".join(f"{ESC}[31m{m}{ESC}[0m\n".encode() for m in ("warn", "error", "critical"))


# NO_COLOR in the environment -> whether console lines carry colour codes.
@pytest.mark.parametrize("no_color, coloured", [(None, True), ("", True), ("1", False), ("anything", False)])
def test_no_color_in_the_environment_turns_every_colour_code_off(tmp_path, no_color, coloured):
    environment = {key: value for key, value in os.environ.items() if key != "NO_COLOR"}
    if no_color is not None:
        environment["NO_COLOR"] = no_color
    result = run_python(tmp_path, """
        from tarsk.pontil.pontil import BasicConsoleHandler, ConsoleHandler, Logger
        Logger("c", handlers=[BasicConsoleHandler(color=True, pattern="%^%l%$ %v")]).error("call", 31, 42, 1)
        Logger("c", handlers=[ConsoleHandler(pattern="%^%l%$ %v", max_stdout_level=5)]).info("split")
        Logger("bare", pattern="%^%l%$ %v").warn("no handlers")
    """, env=environment)
    assert (ESC in result.stdout.decode()) is coloured
    assert re.sub(f"{ESC}\\[[0-9;]*m", "", result.stdout.decode()).splitlines() == [
        "error call", "info split", "warning no handlers"]
