"""tools/pythons.py: which interpreters `make test-all` and `make wheels` run
with, and how a run over them reports. The candidates are small shell scripts
that answer the script's question about themselves as an interpreter would."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parent.parent / "tools" / "pythons.py"
RUNNING = f"CPython {'.'.join(map(str, sys.version_info[:3]))} ({sys.executable})"


def write_script(path: Path, body: str) -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(f"#!/bin/sh\n{body}\n")
    path.chmod(0o755)
    return path


def fake_python(path: Path, version: str, implementation: str = "cpython", abiflags: str = "",
                free_threaded: int = 0) -> Path:
    # The answer to the probe: name, version, ABI flags, free-threaded, the
    # executable and its real path.
    return write_script(path, f'printf "%s\\n" {implementation} {version} "{abiflags}" {free_threaded} '
                              f'"$0" "$(/usr/bin/realpath "$0")"')


@pytest.fixture
def machine(tmp_path) -> dict[str, Path]:
    """A PATH folder and a pyenv root with interpreters worth keeping and
    others to leave out."""
    bin_dir = tmp_path / "bin"
    versions = tmp_path / "pyenv" / "versions"
    fake_python(bin_dir / "python3.20", "3.20.0")
    (bin_dir / "python3").symlink_to(bin_dir / "python3.20")
    found = {
        # Found first as python3, the name of the default interpreter.
        "python3": bin_dir / "python3",
        "pyenv 3.21": fake_python(versions / "3.21.0" / "bin" / "python3", "3.21.0"),
        "pyenv 3.21 debug": fake_python(versions / "3.21.0-debug" / "bin" / "python3", "3.21.0", abiflags="d"),
    }
    write_script(bin_dir / "python3.19", 'echo "pyenv: python3.19: command not found" >&2; exit 127')
    fake_python(bin_dir / "python3.10", "3.10.13")
    fake_python(versions / "3.20.1" / "bin" / "python3", "3.20.1")
    fake_python(versions / "3.21.0t" / "bin" / "python3", "3.21.0", abiflags="t", free_threaded=1)
    fake_python(versions / "pypy3.20" / "bin" / "python3", "3.20.0", implementation="pypy")
    write_script(bin_dir / "pyenv", f'echo "{tmp_path / "pyenv"}"')
    return found | {"bin": bin_dir}


def run(machine: dict[str, Path], *arguments: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, str(SCRIPT), *arguments], capture_output=True, text=True,
                          env={"PATH": str(machine["bin"])}, timeout=120)


def test_one_interpreter_per_version_and_flavour(machine):
    result = run(machine, "--describe")
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        RUNNING,
        f"CPython 3.20.0 ({machine['python3']})",
        f"CPython 3.21.0 ({machine['pyenv 3.21']})",
        f"CPython 3.21.0 debug ({machine['pyenv 3.21 debug']})",
    ]
    left_out = result.stderr
    for name, reason in [
        ("python3.19", "does not run: pyenv: python3.19: command not found"),
        ("python3.10", "CPython 3.10.13, older than 3.11"),
        ("3.20.1/bin/python3", f"already covered by {machine['python3']}"),
        ("3.21.0t/bin/python3", "free-threaded"),
        ("pypy3.20/bin/python3", "pypy, not CPython"),
    ]:
        assert any(name in line and reason in line for line in left_out.splitlines()), (name, left_out)
    # python3.20 is the file python3 links to: not probed a second time.
    assert f"{machine['bin'] / 'python3.20'}:" not in left_out


def test_a_run_over_every_interpreter_reports_each_and_fails_if_one_failed(machine):
    # Fails for both 3.21 builds, passes for the rest.
    result = run(machine, "each", "/bin/sh", "-c", 'case "$0" in *3.21*) exit 3;; esac', "{}")
    assert result.returncode == 1
    lines = result.stdout.splitlines()
    assert [line for line in lines if line.startswith("== CPython")] == [
        f"== {RUNNING}",
        f"== CPython 3.20.0 ({machine['python3']})",
        f"== CPython 3.21.0 ({machine['pyenv 3.21']})",
        f"== CPython 3.21.0 debug ({machine['pyenv 3.21 debug']})",
    ]
    outcomes = [line.split(": ", 1)[1].split(" in ")[0] for line in lines if line.startswith("   CPython")]
    assert outcomes == ["passed", "passed", "FAILED (exit 3)", "FAILED (exit 3)"]
    assert lines[-1] == "== 2 passed, 2 failed"


@pytest.mark.parametrize("arguments, code, last_line", [
    (["--require", "3.20,3.21", "each", "/bin/true"], 0, "== 4 passed, 0 failed"),
    (["--require", "3.20,3.22", "each", "/bin/true"], 1, "== 4 passed, 1 failed"),
    (["--require", "3.22", "--describe"], 1, "required but not found: CPython 3.22"),
])
def test_a_required_version_that_is_missing_fails_the_run(machine, arguments, code, last_line):
    result = run(machine, *arguments)
    assert result.returncode == code, result.stdout + result.stderr
    assert (result.stdout + result.stderr).strip().splitlines()[-1] == last_line
