"""Handlers that name one file share it: every logger of the process writes
through one descriptor and one lock, so lines never tear, and a rotating
file counts every writer's bytes."""

from __future__ import annotations

import os
import re
import threading
from pathlib import Path

import pytest

from logging_support import run_python
from tarsk.pontil.pontil import FileHandler, Logger, RotatingFileHandler


def descriptors_of(path: Path) -> int:
    """How many of this process's descriptors are open on `path` (or its rotations)."""
    count = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        count += target.startswith(str(path.parent)) and Path(target).name.startswith(path.stem)
    return count


def test_many_loggers_on_one_rotating_path_write_whole_lines_and_rotate_together(tmp_path):
    path = tmp_path / "shared.log"
    loggers = [Logger(f"l{n}", handlers=[RotatingFileHandler(str(path), pattern="%n %v", max_size=200_000,
                                                               max_files=50)]) for n in range(64)]
    assert descriptors_of(path) == 1
    line = "x" * 60

    def write(thread: int) -> None:
        for number in range(400):
            loggers[(thread * 7 + number) % 64].info(f"{thread} {number} {line}")

    threads = [threading.Thread(target=write, args=(thread,)) for thread in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for logger in loggers:
        logger.flush()
    files = sorted(tmp_path.glob("shared*.log"))
    lines = [text for file in files for text in file.read_text().splitlines()]
    assert len(lines) == 8 * 400
    assert all(re.fullmatch(rf"l\d+ \d \d+ {line}", text) for text in lines)
    # Rotation counted every writer's bytes: no file grew past the size.
    assert len(files) > 1 and all(file.stat().st_size <= 200_000 for file in files)
    del loggers


def test_links_and_relative_paths_name_the_same_file(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "sub").mkdir()
    os.symlink(tmp_path / "sub", tmp_path / "link")
    spellings = ["sub/app.log", str(tmp_path / "sub" / "app.log"), "link/app.log", "sub/../sub/app.log"]
    loggers = [Logger(f"l{n}", handlers=[FileHandler(name, pattern="%n|%v")]) for n, name in enumerate(spellings)]
    assert descriptors_of(tmp_path / "sub" / "app.log") == 1
    for logger in loggers:
        logger.info("one")
    for logger in loggers:
        logger.flush()
    assert (tmp_path / "sub" / "app.log").read_text().splitlines() == [f"l{n}|one" for n in range(4)]


def test_each_handler_keeps_its_own_pattern_and_level_on_a_shared_file(tmp_path):
    path = str(tmp_path / "app.log")
    first = Logger("first", handlers=[FileHandler(path, pattern="A %v")])
    second = Logger("second", handlers=[FileHandler(path, pattern="B %l %v", level=3)])
    first.info("1")
    second.info("dropped by the handler's level")
    second.warn("2")
    first.flush()
    assert Path(path).read_text() == "A 1\nB warning 2\n"


def test_overwrite_truncates_only_when_the_file_is_first_opened(tmp_path):
    path = tmp_path / "app.log"
    path.write_text("old\n")
    first = Logger("first", handlers=[FileHandler(str(path), pattern="%v", overwrite=True)])
    first.info("1")
    second = Logger("second", handlers=[FileHandler(str(path), pattern="%v", overwrite=True)])
    second.info("2")
    second.flush()
    assert path.read_text() == "1\n2\n"


# The handler already open on a path -> another that would write it otherwise.
CONFLICTS = {
    "plain, then rotating": (lambda p: FileHandler(p), lambda p: RotatingFileHandler(p)),
    "rotating, then plain": (lambda p: RotatingFileHandler(p), lambda p: FileHandler(p)),
    "another size": (lambda p: RotatingFileHandler(p, max_size=100), lambda p: RotatingFileHandler(p, max_size=200)),
    "another count": (lambda p: RotatingFileHandler(p, max_files=1), lambda p: RotatingFileHandler(p, max_files=2)),
}


@pytest.mark.parametrize("first, second", CONFLICTS.values(), ids=CONFLICTS.keys())
def test_a_conflicting_configuration_for_an_open_file_is_refused(tmp_path, first, second):
    path = str(tmp_path / "app.log")
    kept = Logger("kept", handlers=[first(path)])
    with pytest.raises(ValueError, match=re.escape(f"log file '{path}' is already open")):
        Logger("refused", handlers=[second(path)])
    # Once no logger holds it, the file may be opened anew in another mode.
    del kept
    Logger("later", handlers=[second(path)])


def test_many_loggers_on_one_path_hold_one_descriptor_in_a_fresh_process(tmp_path):
    result = run_python(tmp_path, """
        import os
        from tarsk.pontil.pontil import FileHandler, Logger
        loggers = [Logger(str(n), handlers=[FileHandler("app.log")]) for n in range(3000)]
        print(sum(os.readlink(f"/proc/self/fd/{fd}").endswith("app.log") for fd in os.listdir("/proc/self/fd")
                  if os.path.exists(f"/proc/self/fd/{fd}")))
    """)
    assert result.stdout.decode().strip() == "1"
