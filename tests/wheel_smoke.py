"""Run by `make wheel` with the interpreter of a fresh virtual environment
that holds only the wheel, from a folder outside the source tree: the
installed package imports, logs, bridges messages and describes itself, and
the process holds one logger core library, the one compiled modules link."""

import subprocess
import sys
import tempfile
import threading
from pathlib import Path

import tarsk
from tarsk.pontil.pontil import FileHandler, Logger
from tarsk.utils.dravel.dravel import SyncDispatcher

assert Path(tarsk.__file__).resolve().is_relative_to(Path(sys.prefix).resolve()), tarsk.__file__

# A repaired wheel whose modules load a grafted copy of libpontil.so would give
# compiled modules, which link the file in tarsk.get_library_dir(), a logger
# registry of their own.
if sys.platform.startswith("linux"):
    with open("/proc/self/maps") as maps:
        loaded = {Path(line.split()[-1]).resolve() for line in maps if "libpontil" in line}
    assert loaded == {(Path(tarsk.get_library_dir()) / "libpontil.so").resolve()}, loaded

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
