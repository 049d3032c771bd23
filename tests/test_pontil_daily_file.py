"""DailyFileHandler writing: file names by date, the change of file at the
configured local time, the number of files kept, and the errors of a
configuration no logger can be built from. Each case writes from a child
process; the cases that cross a rotation time run under libfaketime with the
clock set just before it."""

from __future__ import annotations

import datetime
import os
from pathlib import Path

import pytest

from logging_support import run_python
from tarsk.pontil.pontil import DailyFileHandler, Logger

FAKETIME = Path("/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1")

# Logs "before", waits until the faked clock has passed the rotation time,
# logs "after"; argv: file name, hour, minute, max_files, seconds to wait.
WRITER = """
    import sys, time
    from tarsk.pontil.pontil import DailyFileHandler, Logger

    name, hour, minute, max_files, wait = sys.argv[1], *map(int, sys.argv[2:5]), float(sys.argv[5])
    log = Logger("daily", handlers=[DailyFileHandler(name, hour, minute, max_files, pattern="%v")])
    log.info("before")
    time.sleep(wait)
    log.info("after")
"""


def run_writer(directory: Path, filename: str, hour=0, minute=0, max_files=0, wait=0.0, start=None):
    env = dict(os.environ, TZ="UTC")
    if start is not None:
        if not FAKETIME.exists():
            pytest.skip("libfaketime is not installed (Debian package faketime)")
        if "asan" in env.get("LD_PRELOAD", ""):
            pytest.skip("libfaketime hangs a process that runs AddressSanitizer's runtime")
        env["LD_PRELOAD"] = " ".join(filter(None, [env.get("LD_PRELOAD"), str(FAKETIME)]))
        env["FAKETIME"] = "@" + start
    run_python(directory, WRITER, filename, str(hour), str(minute), str(max_files), str(wait), env=env)


def files_in(directory: Path) -> dict[str, str]:
    return {str(path.relative_to(directory)): path.read_text()
            for path in sorted(directory.rglob("*")) if path.is_file() and path.suffix != ".py"}


# (file name, hour, minute, max_files, files there before, start of the
# faked clock, files afterwards). The clock starts 2 s before the rotation
# time and the writer waits 3 s between its two records.
ROTATIONS = {
    "midnight starts the next day's file": (
        "app.log", 0, 0, 0, {}, "2026-12-13 23:59:58",
        {"app_2026-12-13.log": "before\n", "app_2026-12-14.log": "after\n"}),
    # The day's first rotation reopens the file opened at start: it is one
    # file, and with one file kept it must not be deleted.
    "a later rotation time on the day of start keeps the file written": (
        "app.log", 6, 30, 1, {}, "2026-12-13 06:29:58", {"app_2026-12-13.log": "before\nafter\n"}),
    "files of earlier days beyond the count go at the rotation": (
        "app.log", 0, 0, 2,
        {"app_2026-12-10.log": "old\n", "app_2026-12-11.log": "old\n", "app_2026-12-12.log": "old\n"},
        "2026-12-13 23:59:58", {"app_2026-12-13.log": "before\n", "app_2026-12-14.log": "after\n"}),
    "a day's file is appended to": (
        "app.log", 0, 0, 0, {"app_2026-12-13.log": "earlier\n"}, "2026-12-13 23:59:58",
        {"app_2026-12-13.log": "earlier\nbefore\n", "app_2026-12-14.log": "after\n"}),
    "a name without extension, in a dotted folder": (
        "logs.d/app", 0, 0, 0, {}, "2026-12-13 23:59:58",
        {"logs.d/app_2026-12-13": "before\n", "logs.d/app_2026-12-14": "after\n"}),
}


@pytest.mark.parametrize("filename, hour, minute, max_files, existing, start, expected", ROTATIONS.values(),
                         ids=ROTATIONS.keys())
def test_rotation(tmp_path, filename, hour, minute, max_files, existing, start, expected):
    for name, text in existing.items():
        (tmp_path / name).write_text(text)
    run_writer(tmp_path, filename, hour, minute, max_files, wait=3.0, start=start)
    assert files_in(tmp_path) == expected


def test_file_is_named_by_todays_local_date(tmp_path):
    run_writer(tmp_path, "svc.log")
    today = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d")
    found = files_in(tmp_path)
    # The date may have turned between the child's records and this line.
    assert found in ({f"svc_{today}.log": "before\nafter\n"},
                     {f"svc_{today}.log": "before\n", f"svc_{today}.log".replace(today, _tomorrow(today)): "after\n"})


def _tomorrow(day: str) -> str:
    return (datetime.date.fromisoformat(day) + datetime.timedelta(days=1)).isoformat()


# A Python subclass may answer with values the setters would refuse; the
# logger construction refuses them too instead of wrapping or crashing.
class Overriding(DailyFileHandler):
    def __init__(self, filename, **answers):
        super().__init__(filename)
        for name, value in answers.items():
            setattr(type(self), name, property(lambda self, value=value: value))


BUILD_ERRORS = {
    "hour": ({"hour": 24}, "hour must be 0 to 23, not 24"),
    "minute": ({"minute": -1}, "minute must be 0 to 59, not -1"),
    "file count": ({"max_files": 70000}, "max_files must be at most 65535, not 70000"),
}


def test_nul_in_the_file_name_is_refused(tmp_path):
    with pytest.raises(ValueError, match="embedded null byte"):
        Logger("daily", handlers=[DailyFileHandler(str(tmp_path / "a\0b.log"))])
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("answers, text", BUILD_ERRORS.values(), ids=BUILD_ERRORS.keys())
def test_logger_refuses_values_out_of_range(tmp_path, answers, text):
    handler_class = type("Answering", (Overriding,), {})
    with pytest.raises(ValueError) as raised:
        Logger("daily", handlers=[handler_class(str(tmp_path / "x.log"), **answers)])
    assert str(raised.value) == text
    assert list(tmp_path.iterdir()) == []
