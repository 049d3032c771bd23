"""Run by `make wheel` with the interpreter of a fresh virtual environment
that holds only the wheel, from a folder outside the source tree: the
installed package imports, logs, bridges messages and describes itself."""

import subprocess
import sys
import tempfile
import threading
from pathlib import Path

import tarsk
from tarsk.pontil.pontil import FileHandler, Logger
from tarsk.utils.dravel.dravel import SyncDispatcher

assert Path(tarsk.__file__).resolve().is_relative_to(Path(sys.prefix).resolve()), tarsk.__file__

with tempfile.TemporaryDirectory() as directory:
    path = Path(directory) / "smoke.log"
    logger = Logger("smoke", handlers=[FileHandler(str(path), pattern="%n|%l|%v")])
    logger.info("from the wheel")
    del logger
    assert path.read_text() == "smoke|info|from the wheel\n", path.read_text()

delivered = threading.Event()
dispatcher = SyncDispatcher(lambda message: delivered.set(), detach=False)
dispatcher.close()

for option in ("--includes", "--libs", "--cmakedir"):
    print(option, subprocess.run([sys.executable, "-m", "tarsk", option], check=True, capture_output=True,
                                 text=True).stdout.strip())
assert (Path(tarsk.get_include()) / "spdlog" / "spdlog.h").is_file()
print("tarsk", tarsk.__version__, "works from", Path.cwd())
