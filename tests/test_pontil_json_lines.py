"""JSON lines: one object per record and per line, whose every text reads
back through `json.loads` as it was given, on every logger class, through
the standard `logging` bridge and from compiled modules."""

from __future__ import annotations

import json
import logging
import re
import threading
from datetime import datetime
from pathlib import Path

import pytest

from logging_support import RootLoggerState, park_default_logger, run_python
from native_build import build_module
from tarsk.pontil.pontil import (BackgroundLogger, DefaultLogger, FileHandler, JsonFileHandler, JsonStdoutHandler,
                                 Level, Logger)

NASTY = {
    "quote and backslash": 'say "hi" \\ bye',
    "line breaks and tab": "one\ntwo\r\nthree\tfour",
    "NUL": "before\0after",
    "control characters": "\x01\x08\x0c\x1b[31m\x1f\x7f",
    "non-ASCII": "grüße, ünïcode 🙂",
    "characters some readers break lines at": "\x85 \x9f \u2028 \u2029 \x0b \x1c",
    "lone surrogates": "a\udcff b\ud800 c\udfff",
    "escape text that is no surrogate": "\\udcff and \\n",
    "empty": "",
    "JSON-looking": '{"level": "fake"}',
}


class JsonLog:
    """A logger of `cls` writing JSON lines to one file, read back parsed."""

    def __init__(self, cls: type, path: Path, **handler_args):
        self.path = path
        handler = JsonFileHandler(str(path), **handler_args)
        if cls is DefaultLogger:
            self.owner = Logger("json", handlers=[handler], set_default=True, intercept_stdlib_logging=False)
            self.logger = DefaultLogger()
        else:
            self.owner = self.logger = cls("json", handlers=[handler])

    def rows(self) -> list[dict]:
        self.owner.flush()
        if isinstance(self.logger, DefaultLogger):
            park_default_logger()
        self.owner = self.logger = None
        return [json.loads(line) for line in self.path.read_text(encoding="utf-8").split("\n")[:-1]]


@pytest.fixture(params=[Logger, BackgroundLogger, DefaultLogger], ids=lambda cls: cls.__name__)
def json_log(request, tmp_path):
    def make(**handler_args):
        return JsonLog(request.param, tmp_path / "app.jsonl", **handler_args)
    return make


def test_every_text_reads_back_as_it_was_given(json_log):
    log = json_log()
    for text in NASTY.values():
        log.logger.info(text)
    rows = log.rows()
    assert [row["message"] for row in rows] == list(NASTY.values())
    # One record per line, whatever a reader takes for a line break.
    assert len(log.path.read_text(encoding="utf-8").splitlines()) == len(NASTY)


def warn(logger) -> None:
    logger.warning("the message")


def test_random_texts_read_back_as_they_were_given(tmp_path):
    # Texts mixing plain runs with every kind of character that needs care, at
    # every offset within the eight bytes the writer looks at together. No
    # high surrogate: one before a low one would read back as the pair's
    # character, in JSON as with Python's own json module.
    import random
    pieces = ["a", "bcdefgh", '"', "\\", "\n", "\x00", "\x1f", "\x7f", "\x80", "\x85", "é", "\u2028", "€", "🙂",
              "\udc80", "\udfff", "\\u0041"]
    chooser = random.Random(18)
    texts = ["".join(chooser.choice(pieces) for _ in range(chooser.randrange(0, 24))) for _ in range(400)]
    log = JsonLog(Logger, tmp_path / "random.jsonl")
    for text in texts:
        log.logger.info(text)
    assert [row["message"] for row in log.rows()] == texts


def test_a_record_has_every_member_with_its_type(json_log):
    log = json_log()
    warn(log.logger)  # @line: records name the caller of the function that logs
    (row,) = log.rows()
    assert list(row) == ["time", "level", "logger", "message", "file", "line", "function", "thread", "process"]
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}[+-]\d\d:\d\d", row["time"])
    assert abs((datetime.fromisoformat(row["time"]) - datetime.now().astimezone()).total_seconds()) < 60
    assert (row["level"], row["logger"], row["message"]) == ("warning", "json", "the message")
    source = Path(__file__).read_text().splitlines()
    assert row["file"] == Path(__file__).name and "# @line" in source[row["line"] - 1]
    assert row["function"] == "test_a_record_has_every_member_with_its_type"
    assert row["thread"] == threading.get_native_id()
    assert isinstance(row["process"], int)


def test_level_names(json_log):
    log = json_log()
    for method in ["trace", "debug", "info", "warn", "error", "critical"]:
        getattr(log.logger, method)(method)
    assert [row["level"] for row in log.rows()] == ["trace", "debug", "info", "warning", "error", "critical"]


def test_exception_is_a_member_of_its_own_and_only_when_there_is_one(json_log, tmp_path):
    log = json_log()
    log.logger.exception("nothing handled \udc80")
    try:
        raise KeyError("missing")
    except KeyError:
        log.logger.exception("lookup failed")
    first, second = log.rows()
    assert "exception" not in first and first["message"] == "nothing handled \udc80"
    assert second["message"] == "lookup failed"
    assert second["exception"].startswith("Traceback (most recent call last):")
    assert second["exception"].endswith("KeyError: 'missing'")


def test_colour_arguments_add_nothing_to_json(json_log):
    log = json_log()
    log.logger.error("plain", 31, 42, 1)
    assert [row["message"] for row in log.rows()] == ["plain"]


def test_handler_level_decides_what_is_written(json_log):
    log = json_log(level=Level.ERROR)
    log.logger.warn("dropped")
    log.logger.error("kept")
    assert [row["message"] for row in log.rows()] == ["kept"]


def test_json_file_rotates_by_size(tmp_path):
    logger = Logger("r", handlers=[JsonFileHandler(str(tmp_path / "app.jsonl"), max_size=2000, max_files=3)])
    for number in range(60):
        logger.info(f"record {number}")
    logger.flush()
    files = sorted(tmp_path.glob("app*.jsonl"))
    assert len(files) == 4 and all(path.stat().st_size <= 2000 for path in files)
    assert json.loads((tmp_path / "app.jsonl").read_text().splitlines()[-1])["message"] == "record 59"


def test_text_sinks_of_the_same_logger_keep_their_patterns(tmp_path):
    logger = Logger("both", handlers=[JsonFileHandler(str(tmp_path / "app.jsonl")),
                                      FileHandler(str(tmp_path / "app.log"), pattern="%l|%v")])
    try:
        raise ValueError("bad")
    except ValueError:
        logger.exception("failed \udcff")
    logger.flush()
    text = (tmp_path / "app.log").read_text()
    assert text.startswith("error|failed \\udcff\nTraceback") and text.endswith("ValueError: bad\n")
    assert json.loads((tmp_path / "app.jsonl").read_text())["message"] == "failed \udcff"


# `extra` values -> what the JSON member reads back as.
EXTRA_FIELDS = {"user": "bob \udcff\n", "count": 3, "ratio": 1.5, "ok": True, "nothing": None,
                "big": 2**70, "other": ("a", 1)}


def test_records_of_the_logging_bridge_carry_their_logger_and_extra_fields(tmp_path):
    root = RootLoggerState()
    path = tmp_path / "bridge.jsonl"
    owner = Logger("native", handlers=[JsonFileHandler(str(path))], set_default=True)
    try:
        logging.getLogger("lib.sub").warning("hello %s", "you", extra=EXTRA_FIELDS)
        logging.getLogger("lib").info("with stack", stack_info=True)
        try:
            1 / 0
        except ZeroDivisionError:
            logging.getLogger("lib").exception("divided")
        owner.flush()
    finally:
        root.restore()
        park_default_logger()
    extra, stacked, failed = (json.loads(line) for line in path.read_text().splitlines())
    assert (extra["logger"], extra["message"], extra["level"]) == ("lib.sub", "hello you", "warning")
    assert {key: extra[key] for key in EXTRA_FIELDS} == dict(EXTRA_FIELDS, other="('a', 1)")
    assert stacked["message"] == "with stack" and stacked["stack"].startswith("Stack (most recent call last):")
    assert failed["message"] == "divided" and failed["exception"].endswith("ZeroDivisionError: division by zero")


def test_records_of_compiled_modules_have_no_location(tmp_path):
    client = build_module("pontil_tables_client", "pontil_tables_client.cpp", link_core=True)
    logger = Logger("native", handlers=[JsonFileHandler(str(tmp_path / "app.jsonl"))])
    client.spd_logger_write(logger, 'from C++ "quoted"')
    (row,) = [json.loads(line) for line in (tmp_path / "app.jsonl").read_text().splitlines()]
    assert row["message"] == 'from C++ "quoted"'
    assert (row["file"], row["line"], row["function"]) == (None, None, None)


def test_json_stdout_lines_parse_and_carry_no_colour(tmp_path):
    result = run_python(tmp_path, """
        from tarsk.pontil.pontil import JsonStdoutHandler, Logger, StdoutHandler
        logger = Logger("out", handlers=[JsonStdoutHandler(), StdoutHandler(color=True, pattern="%^%v%$")])
        logger.info("coloured for the console only", 31, -1, 1)
        logger.error("new\\nline \\udcff")
    """)
    lines = result.stdout.decode().splitlines()
    json_rows = [json.loads(line) for line in lines if line.startswith("{")]
    assert [row["message"] for row in json_rows] == ["coloured for the console only", "new\nline \udcff"]
    assert all("\x1b" not in line for line in lines if line.startswith("{"))
    assert any("\x1b" in line for line in lines if not line.startswith("{"))


# Bad constructor arguments -> the error.
JSON_HANDLER_ERRORS = {
    "file name missing": (lambda: JsonFileHandler(), TypeError, "at least 1 positional argument"),
    "NUL in the file name": (lambda: JsonFileHandler("a\0b"), ValueError, "embedded null byte"),
    "level out of range": (lambda: JsonStdoutHandler(9), ValueError, "9"),
    "pattern is no parameter": (lambda: JsonStdoutHandler(pattern="%v"), TypeError, "unexpected keyword"),
    "negative size": (lambda: JsonFileHandler("a", max_size=-1), OverflowError, "negative"),
}


@pytest.mark.parametrize("make, error, text", JSON_HANDLER_ERRORS.values(), ids=JSON_HANDLER_ERRORS.keys())
def test_json_handlers_refuse_bad_arguments(make, error, text):
    with pytest.raises(error, match=re.escape(text)):
        make()


# ---- bound fields ----

def test_bind_adds_fields_with_their_types_and_later_binds_add_to_them(json_log):
    log = json_log()
    request = log.logger.bind(user="bob \udcff", attempt=1)
    retry = request.bind(attempt=2, ok=True, ratio=0.5, nothing=None, other=("x", 1))
    log.logger.info("base")
    request.info("request")
    retry.info("retry")
    base, first, second = log.rows()
    assert "user" not in base
    assert (first["user"], first["attempt"]) == ("bob \udcff", 1)
    assert list(second)[-6:] == ["user", "attempt", "ok", "ratio", "nothing", "other"]
    assert [second[key] for key in list(second)[-6:]] == ["bob \udcff", 2, True, 0.5, None, "('x', 1)"]


def test_a_bound_logger_is_of_the_same_class_on_the_same_sinks(json_log):
    log = json_log()
    bound = log.logger.bind(k="v")
    assert type(bound) is type(log.logger) and bound is not log.logger
    for number in range(50):
        (bound if number % 2 else log.logger).info(str(number))
    bound.flush()
    del bound
    assert [row["message"] for row in log.rows()] == [str(number) for number in range(50)]


def test_bound_fields_go_with_exception_and_lone_surrogates(json_log):
    log = json_log()
    bound = log.logger.bind(k="v")
    bound.info("x\udcff")
    try:
        raise KeyError("k")
    except KeyError:
        bound.exception("failed")
    del bound
    first, second = log.rows()
    assert (first["message"], first["k"]) == ("x\udcff", "v")
    assert (second["message"], second["k"], "exception" in second) == ("failed", "v", True)


class Service(Logger):
    pass


def test_bind_keeps_a_python_subclass(tmp_path):
    service = Service("s", handlers=[JsonFileHandler(str(tmp_path / "s.jsonl"))])
    assert type(service.bind(k=1)) is Service


# bind(...) arguments -> the error.
BIND_ERRORS = {
    "a record's own member": ((), {"message": "x"}, ValueError,
                              "bind() cannot bind 'message': every record has that member"),
    "positional": ((1,), {}, TypeError, "bind() takes 0 positional arguments but 1 were given"),
}


@pytest.mark.parametrize("cls", [Logger, BackgroundLogger, DefaultLogger], ids=lambda cls: cls.__name__)
@pytest.mark.parametrize("args, kwargs, error, text", BIND_ERRORS.values(), ids=BIND_ERRORS.keys())
def test_bind_refuses(tmp_path, cls, args, kwargs, error, text):
    logger = DefaultLogger() if cls is DefaultLogger else cls("b", handlers=[JsonFileHandler(str(tmp_path / "b"))])
    with pytest.raises(error, match=re.escape(text)):
        logger.bind(*args, **kwargs)


def test_a_default_logger_with_bound_fields_refuses_pickling_and_one_without_pickles():
    import pickle
    assert type(pickle.loads(pickle.dumps(DefaultLogger()))) is DefaultLogger
    with pytest.raises(TypeError, match="cannot pickle a DefaultLogger with bound fields"):
        pickle.dumps(DefaultLogger().bind(k=1))


def test_text_sinks_keep_their_patterns_with_bound_fields(tmp_path):
    logger = Logger("t", handlers=[FileHandler(str(tmp_path / "t.log"), pattern="%n|%v")]).bind(k="v")
    logger.info("text")
    logger.flush()
    assert (tmp_path / "t.log").read_text() == "t|text\n"
