"""examples/extension, built as a user builds it: `pip install` of the folder
into a fresh virtual environment that already sees the installed tarsk, then
run from outside the source tree."""

from __future__ import annotations

import subprocess
import sys
import sysconfig
import textwrap
import venv
from pathlib import Path

import pytest

from native_build import compiler_environment

EXAMPLE_DIR = Path(__file__).resolve().parent.parent / "examples" / "extension"


@pytest.fixture(scope="module")
def example_python(tmp_path_factory) -> Path:
    environment = tmp_path_factory.mktemp("example-venv")
    venv.create(environment, with_pip=False)
    python = environment / "bin" / "python"
    # The new environment sees this one's packages (tarsk and the build tools)
    # through a path file, as if they had been installed into it.
    site = subprocess.run([str(python), "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
                          capture_output=True, text=True, check=True).stdout.strip()
    (Path(site) / "outer.pth").write_text(sysconfig.get_paths()["purelib"] + "\n")
    install = subprocess.run(
        [sys.executable, "-m", "pip", "--python", str(python), "install", "--no-build-isolation", "--no-deps",
         "--quiet", "--disable-pip-version-check", str(EXAMPLE_DIR)],
        capture_output=True, text=True, timeout=600, cwd=environment, env=compiler_environment())
    assert install.returncode == 0, install.stdout + install.stderr
    return python


def run_in_example_environment(python: Path, directory: Path, source: str) -> str:
    result = subprocess.run([str(python), "-c", textwrap.dedent(source)], capture_output=True, text=True,
                            timeout=120, cwd=directory)
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout


def test_native_producer_feeds_a_sync_dispatcher(example_python, tmp_path):
    output = run_in_example_environment(example_python, tmp_path, """
        import threading
        from tarsk.utils.dravel.dravel import SyncDispatcher
        import tarsk_example

        received = []
        done = threading.Event()

        def on_message(message):
            received.append(message)
            if len(received) == 5000:
                done.set()

        dispatcher = SyncDispatcher(on_message, detach=False)
        dispatcher.setup()
        print(tarsk_example.produce(dispatcher, 5000))
        assert done.wait(60)
        dispatcher.close()
        assert received == [b"message %d" % i for i in range(5000)]
        try:
            tarsk_example.produce(object(), 1)
        except TypeError as error:
            print(error)
    """)
    assert output.splitlines() == ["5000", "produce() needs a SyncDispatcher"]


def test_native_code_logs_through_a_logger_shared_with_python(example_python, tmp_path):
    # Making a logger default registers it under its name for other modules.
    run_in_example_environment(example_python, tmp_path, """
        from tarsk.pontil.pontil import FileHandler, Logger
        import tarsk_example

        main = Logger("main", handlers=[FileHandler("main.log", pattern="%n|%l|%v")], set_default=True,
                      intercept_stdlib_logging=False)
        main.info("from Python")
        tarsk_example.log_info("main", "by name")
        tarsk_example.log_info("", "to the default logger")
        assert tarsk_example.default_logger_name() == "main"
        del main
    """)
    assert (tmp_path / "main.log").read_text().splitlines() == [
        "main|info|from Python", "main|info|by name (from C++)", "main|info|to the default logger (from C++)"]
