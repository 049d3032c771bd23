"""The calls people type first, on every logger class: `warning`,
`exception`, `log` and `is_enabled_for`."""

from __future__ import annotations

import re
import traceback

import pytest

from logging_support import DefaultFileLog, FileLog
from tarsk.pontil.pontil import BackgroundLogger, DefaultLogger, Level, Logger


class Target:
    """A logger of `cls` at `level` whose records end up as "%l|%v" lines in one file."""

    def __init__(self, cls: type, path, level=Level.TRACE):
        if cls is DefaultLogger:
            self.log = DefaultFileLog(path, "%l|%v", level=level)
            self.logger = DefaultLogger()
        else:
            self.log = FileLog(path, "%l|%v", cls=cls, level=level)
            self.logger = self.log.logger

    def lines(self) -> list[str]:
        self.logger = None
        return self.log.lines()


@pytest.fixture(params=[Logger, BackgroundLogger, DefaultLogger], ids=lambda cls: cls.__name__)
def target(request, tmp_path):
    def make(level=Level.TRACE):
        return Target(request.param, tmp_path / "calls.log", level)
    return make


# Method -> its doc line after the class name.
DOC_LINES = {
    "warning": "warning(self, str msg, int fg_color=-1, int bg_color=-1, int effect=-1) -> void",
    "exception": "exception(self, str msg, int fg_color=-1, int bg_color=-1, int effect=-1) -> void",
    "log": "log(self, Level level, str msg, int fg_color=-1, int bg_color=-1, int effect=-1) -> void",
    "is_enabled_for": "is_enabled_for(self, Level level) -> bool",
}


@pytest.mark.parametrize("cls", [Logger, BackgroundLogger, DefaultLogger], ids=lambda cls: cls.__name__)
@pytest.mark.parametrize("method", DOC_LINES)
def test_doc_line_is_the_signature(cls, method):
    assert getattr(cls, method).__doc__ == f"{cls.__name__}.{DOC_LINES[method]}"


def test_warning_is_warn(target):
    t = target()
    t.logger.warning("one", 31)
    t.logger.warn("two")
    assert t.lines() == ["warning|one", "warning|two"]


def failing(depth: int) -> None:
    if depth == 0:
        raise KeyError("missing")
    failing(depth - 1)


def test_exception_writes_the_handled_exception_as_the_standard_library_does(target):
    t = target()
    try:
        failing(2)
    except KeyError as error:
        expected = "".join(traceback.format_exception(error)).rstrip("\n")
        t.logger.exception("lookup failed")
    assert t.lines() == f"error|lookup failed\n{expected}".splitlines()


def test_exception_without_a_handled_exception_is_error(target):
    t = target()
    try:
        failing(0)
    except KeyError:
        pass
    t.logger.exception("nothing handled now")
    assert t.lines() == ["error|nothing handled now"]


def test_exception_below_the_level_formats_nothing(target, monkeypatch):
    import tarsk.pontil.pontil as pontil
    t = target(Level.CRITICAL)
    monkeypatch.setattr(pontil, "traceback", None)  # a format would fail
    try:
        failing(0)
    except KeyError:
        t.logger.exception("dropped")
    assert t.lines() == []


@pytest.mark.parametrize("level, name", [(Level.TRACE, "trace"), (Level.WARN, "warning"), (5, "critical")])
def test_log_writes_at_the_given_level(target, level, name):
    t = target()
    t.logger.log(level, "text")
    t.logger.log(msg="keywords", level=level)
    assert t.lines() == [f"{name}|text", f"{name}|keywords"]


# log(level, ...) with a level no record can have, or of the wrong type.
LOG_ERRORS = {
    "OFF": ((Level.OFF, "x"), ValueError, "level must be a Level from TRACE to CRITICAL, not 6"),
    "negative": ((-1, "x"), ValueError, "not -1"),
    "above critical": ((50, "x"), ValueError, "not 50"),
    "name": (("ERROR", "x"), TypeError, "integer"),
    "no message": ((Level.INFO,), TypeError, "log() takes at least 2 positional arguments (1 given)"),
}


@pytest.mark.parametrize("args, error, text", LOG_ERRORS.values(), ids=LOG_ERRORS.keys())
def test_log_refuses_levels_a_record_cannot_have(target, args, error, text):
    t = target()
    with pytest.raises(error, match=re.escape(text)):
        t.logger.log(*args)
    assert t.lines() == []


@pytest.mark.parametrize("level, enabled", [(Level.DEBUG, False), (Level.INFO, True), (Level.CRITICAL, True),
                                            (Level.OFF, False), (-1, False), (99, False)])
def test_is_enabled_for_follows_the_loggers_level(target, level, enabled):
    t = target(Level.INFO)
    assert t.logger.is_enabled_for(level) is enabled
    t.lines()
