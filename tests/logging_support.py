"""Helpers for the logger tests: loggers that write into files the tests can
read back byte for byte, and Python child processes whose output is a pipe.

A file sink keeps its output buffered until its logger is destroyed, so the
helpers read a file only after they have dropped every holder of its logger.
"""

from __future__ import annotations

import gc
import logging
import os
import subprocess
import sys
import textwrap
from pathlib import Path

from tarsk.pontil.pontil import FileHandler, Logger


class FileLog:
    """A Logger writing to one file through `pattern`, read back once."""

    def __init__(self, path: Path, pattern: str = "%v", cls: type = Logger, **logger_args):
        self.path = path
        self.logger = cls("test", handlers=[FileHandler(str(path), pattern=pattern)], **logger_args)

    def read(self) -> bytes:
        """Destroys the logger (which flushes its file) and returns the file."""
        self.logger = None
        gc.collect()
        return self.path.read_bytes()

    def lines(self) -> list[str]:
        return self.read().decode().splitlines()


def park_default_logger() -> None:
    """Makes a logger writing nowhere the default, releasing the previous one."""
    Logger("parked", handlers=[FileHandler(os.devnull)], set_default=True, intercept_stdlib_logging=False)


class DefaultFileLog(FileLog):
    """A FileLog whose logger is also the registry's default logger."""

    def __init__(self, path: Path, pattern: str = "%v", **logger_args):
        logger_args.setdefault("intercept_stdlib_logging", False)
        super().__init__(path, pattern, set_default=True, **logger_args)

    def read(self) -> bytes:
        park_default_logger()
        return super().read()


class RootLoggerState:
    """Saves the standard root logger's handlers and level, and restores them."""

    def __init__(self):
        self.root = logging.getLogger()
        self.handlers = list(self.root.handlers)
        self.level = self.root.level

    def restore(self) -> None:
        self.root.handlers[:] = self.handlers
        self.root.setLevel(self.level)


def run_python(directory: Path, source: str, *args: str, name: str = "script.py",
               input: bytes = b"", env: dict[str, str] | None = None) -> subprocess.CompletedProcess:
    """Runs `source` as the main script `name` in `directory`, output piped.
    The child's environment is ours without NO_COLOR unless `env` is given."""
    script = directory / name
    if env is None:
        env = {key: value for key, value in os.environ.items() if key != "NO_COLOR"}
    script.write_text(textwrap.dedent(source))
    result = subprocess.run([sys.executable, str(script), *args], cwd=directory, input=input,
                            capture_output=True, timeout=120, env=env)
    assert result.returncode == 0, result.stderr.decode(errors="replace")
    return result


# Loaded by the interpreter at start-up, before the script: the logging
# module built elsewhere takes the installed one's place.
_LOADER = """\
import importlib.util
import sys

spec = importlib.util.spec_from_file_location("tarsk.pontil.pontil", {path!r})
module = importlib.util.module_from_spec(spec)
sys.modules[spec.name] = module
spec.loader.exec_module(module)
import tarsk.pontil
tarsk.pontil.pontil = module
"""


def environment_with_logging_module(module_file: Path, folder: Path) -> dict[str, str]:
    """An environment in which child interpreters use the logging module in
    `module_file` instead of the installed one."""
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "sitecustomize.py").write_text(_LOADER.format(path=str(module_file)))
    paths = [str(folder), os.environ.get("PYTHONPATH", "")]
    return dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, paths)))
