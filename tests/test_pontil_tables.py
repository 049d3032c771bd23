"""The operation tables of Logger and DefaultLogger, called from a compiled
client module built against the public headers: the level entries with and
without ColorOptions, override dispatch to Python subclasses, and
get_spd_logger."""

from __future__ import annotations

import re
from pathlib import Path

import pytest

from logging_support import DefaultFileLog, FileLog, run_python
from native_build import build_module
from tarsk.pontil.pontil import BackgroundLogger, DefaultLogger, Logger

LEVEL_NAMES = ["trace", "debug", "info", "warning", "error", "critical"]
ESC = "\x1b"


@pytest.fixture(scope="module")
def client():
    return build_module("pontil_tables_client", "pontil_tables_client.cpp", link_core=True)


class Target:
    """An instance of `cls` (Logger, DefaultLogger or a subclass) whose
    records end up as "%l|%v" lines in one file."""

    def __init__(self, cls: type, path: Path):
        if issubclass(cls, Logger):
            self.log = FileLog(path, "%l|%v", cls=cls)
            self.default = None
        else:
            self.log = DefaultFileLog(path, "%l|%v")
            self.default = cls()

    @property
    def logger(self):
        return self.default if self.default is not None else self.log.logger

    def lines(self) -> list[str]:
        return self.log.lines()


@pytest.fixture(params=[Logger, BackgroundLogger, DefaultLogger], ids=["Logger", "BackgroundLogger", "DefaultLogger"])
def base(request):
    return request.param


# ColorOptions given to the entry: None is a null record.
COLOR_OPTIONS = {"no record": None, "count 0": (), "foreground": (31,), "two": (31, 42), "three": (31, 42, 1)}


@pytest.mark.parametrize("skip_override", [0, 1])
@pytest.mark.parametrize("colors", COLOR_OPTIONS.values(), ids=COLOR_OPTIONS.keys())
def test_each_level_entry_writes_at_its_level(client, tmp_path, base, colors, skip_override):
    target = Target(base, tmp_path / "t.log")
    for level in range(6):
        client.call_level(target.logger, level, f"entry {level}", skip_override, colors)
    assert target.lines() == [f"{name}|entry {level}" for level, name in enumerate(LEVEL_NAMES)]


# Bad messages through an entry -> the exception it leaves set.
ENTRY_ERRORS = {
    "int message": (5, TypeError, "Argument 'msg' has incorrect type (expected str, got int)"),
    "None message": (None, AttributeError, "'NoneType' object has no attribute 'encode'"),
}


@pytest.mark.parametrize("msg, error, text", ENTRY_ERRORS.values(), ids=ENTRY_ERRORS.keys())
def test_entry_failures_leave_the_exception_set(client, tmp_path, base, msg, error, text):
    target = Target(base, tmp_path / "t.log")
    with pytest.raises(error, match=re.escape(text)):
        client.call_level(target.logger, 2, msg, 1, None)
    assert target.lines() == []


def test_entry_writes_nul_and_lone_surrogates_instead_of_failing(client, tmp_path, base):
    target = Target(base, tmp_path / "t.log")
    client.call_level(target.logger, 2, "a\0b \udc80", 1, None)
    assert target.lines() == ["info|a\0b \\udc80"]


def overriding(base: type) -> type:
    class Overriding(base):
        calls: list = []

        def warn(self, *args):
            self.calls.append(args)
            if args[0] == "raise":
                raise LookupError("from the override")
            super().warn(f"override:{args[0]}", *args[1:])

    return Overriding


# (message, skip_override, colors) -> the override's arguments (None: not
# called), the line written. The override passes the message on as text.
DISPATCH = {
    "override runs": ("m", 0, None, ("m", -1, -1, -1), "warning|override:m"),
    "override gets the supplied colours": ("m", 0, (31,), ("m", 31, -1, -1), "warning|override:m"),
    "override gets all three": ("m", 0, (1, 2, 3), ("m", 1, 2, 3), "warning|override:m"),
    "override gets any message": (5, 0, None, (5, -1, -1, -1), "warning|override:5"),
    "skipped override": ("m", 1, (31,), None, "warning|m"),
}


@pytest.mark.parametrize("msg, skip_override, colors, call, line", DISPATCH.values(), ids=DISPATCH.keys())
def test_entry_dispatches_to_a_python_override(client, tmp_path, base, msg, skip_override, colors, call, line):
    cls = overriding(base)
    target = Target(cls, tmp_path / "t.log")
    client.call_level(target.logger, 3, msg, skip_override, colors)
    assert cls.calls == ([call] if call else [])
    assert target.lines() == [line]


def test_override_exception_propagates_and_native_body_does_not_run(client, tmp_path, base):
    target = Target(overriding(base), tmp_path / "t.log")
    with pytest.raises(LookupError, match="from the override"):
        client.call_level(target.logger, 3, "raise", 0, None)
    assert target.lines() == []


def test_subclass_without_override_runs_the_native_body(client, tmp_path, base):
    target = Target(type("Plain", (base,), {}), tmp_path / "t.log")
    client.call_level(target.logger, 3, "native", 0, (31,))
    assert target.lines() == ["warning|native"]


def test_get_spd_logger_hands_out_the_loggers_own_spdlog_logger(client, tmp_path):
    log = FileLog(tmp_path / "t.log", "%n|%l|%v")
    log.logger.info("through the level method")
    # The Logger's two fields hold it, and so does the copy handed out.
    assert client.spd_logger_write(log.logger, "straight through spdlog") == ("test", 3)
    assert log.lines() == ["test|info|through the level method", "test|info|straight through spdlog"]


# Colours through the entries, seen on a console: a child process whose
# stdout is a pipe imports the client module from where it was built.
CONSOLE_SCRIPT = """
    import sys
    sys.path.insert(0, sys.argv[1])
    import pontil_tables_client as client
    from tarsk.pontil.pontil import DefaultLogger, Logger, StdoutHandler

    logger = Logger("c", handlers=[StdoutHandler(pattern="%v", max_level=5)], set_default=True,
                    intercept_stdlib_logging=False)
    for target in (logger, DefaultLogger()):
        client.call_level(target, 2, "none", 0, None)
        client.call_level(target, 2, "fg", 0, (31,))
        client.call_level(target, 2, "fg bg", 0, (31, 42))
        client.call_level(target, 2, "all", 1, (31, 42, 1))
    client.set_bounded_default("stderr", "")
    client.call_level(DefaultLogger(), 4, "bounded stderr", 0, (33,))
    client.set_bounded_default("file", "bounded.log")
    client.call_level(DefaultLogger(), 4, "bounded file", 0, (33,))
"""


def test_console_sinks_get_the_colours_of_the_options(client, tmp_path):
    result = run_python(tmp_path, CONSOLE_SCRIPT, str(Path(client.__file__).parent))
    expected = f"none\n{ESC}[31mfg{ESC}[0m\n{ESC}[31;42mfg bg{ESC}[0m\n{ESC}[1;31;42mall{ESC}[0m\n"
    assert result.stdout.decode() == expected * 2
    # A MaxSinkLevel counts as a console sink exactly when what it wraps does.
    assert result.stderr.decode() == f"{ESC}[33mbounded stderr{ESC}[0m\n"
    assert (tmp_path / "bounded.log").read_text() == "bounded file\n"
