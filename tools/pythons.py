#!/usr/bin/env python3
"""Finds every CPython 3.11 or later on this machine, and runs a command with each.

    tools/pythons.py              one interpreter a line: its executable
    tools/pythons.py --describe   the same as "CPython 3.12.1 (/path/to/python3.12)",
                                  and on standard error the ones left out and why
    tools/pythons.py each CMD...  runs CMD once per interpreter, with every "{}"
                                  in it replaced by the executable; prints a
                                  heading before each run and a summary after the
                                  last, and fails if any run failed

With --require 3.11,3.12,3.13 (before `each`), a listed version that is not
found fails the run too, after the others have run: a machine that lost an
interpreter does not pass by testing fewer.

Candidates, in order of preference: the interpreter running this script,
`python3` and every `python3.N` on PATH, then `$(pyenv root)/versions/*/bin/python3`
when pyenv is installed. Each is asked for its version, so a pyenv shim of a
version that is not active (it exits with an error) drops out. One interpreter
is kept per minor version and build flavour, the first found: running this
script with the default interpreter keeps it for its version, so its virtual
environment and build tree are the ones used.

Free-threaded builds (3.13t and later) are left out: the extension modules do
not declare that they run without the GIL, so such an interpreter turns the
GIL back on when importing them, and their wheels would need an ABI (cp313t)
that the package does not publish. Debug builds are kept, as a flavour of
their own: the package builds for them as for any other interpreter.
"""

from __future__ import annotations

import glob
import os
import re
import shutil
import subprocess
import sys
import time
from typing import NamedTuple

MINIMUM = (3, 11)

# Printed by each candidate about itself, one field a line.
PROBE = """\
import os, sys, sysconfig
print(sys.implementation.name)
print(".".join(map(str, sys.version_info[:3])))
print(sys.abiflags)
print(int(bool(sysconfig.get_config_var("Py_GIL_DISABLED"))))
print(sys.executable)
print(os.path.realpath(sys.executable))
"""


class Interpreter(NamedTuple):
    executable: str
    real_path: str
    version: tuple[int, ...]
    abiflags: str

    @property
    def description(self) -> str:
        flavour = " debug" if "d" in self.abiflags else ""
        return f"CPython {'.'.join(map(str, self.version))}{flavour} ({self.executable})"


def candidates() -> list[str]:
    found = [sys.executable]
    for folder in os.environ.get("PATH", "").split(os.pathsep):
        if not folder or not os.path.isdir(folder):
            continue
        names = sorted(name for name in os.listdir(folder) if re.fullmatch(r"python3(\.\d+)?", name))
        found += [os.path.join(folder, name) for name in names]
    root = ""
    pyenv = shutil.which("pyenv")
    if pyenv:
        root = subprocess.run([pyenv, "root"], capture_output=True, text=True).stdout.strip()
    root = root or os.environ.get("PYENV_ROOT", "")
    if root:
        found += sorted(glob.glob(os.path.join(root, "versions", "*", "bin", "python3")))
    return found


def probe(executable: str) -> tuple[Interpreter | None, str]:
    """The interpreter behind `executable`, or None and why it is left out."""
    try:
        result = subprocess.run([executable, "-c", PROBE], capture_output=True, text=True, timeout=60,
                                stdin=subprocess.DEVNULL)
    except (OSError, subprocess.TimeoutExpired) as error:
        return None, f"does not run: {error}"
    lines = result.stdout.splitlines()
    if result.returncode != 0 or len(lines) != 6:
        first_error = (result.stderr.strip().splitlines() or ["no output"])[0]
        return None, f"does not run: {first_error}"
    name, version, abiflags, free_threaded, reported, real_path = lines
    numbers = tuple(int(part) for part in version.split("."))
    if name != "cpython":
        return None, f"{name}, not CPython"
    if numbers[:2] < MINIMUM:
        return None, f"CPython {version}, older than {'.'.join(map(str, MINIMUM))}"
    if free_threaded == "1":
        return None, f"CPython {version} free-threaded: the modules need the GIL"
    return Interpreter(reported, real_path, numbers, abiflags), ""


def discover() -> tuple[list[Interpreter], list[str]]:
    kept: dict[tuple[object, ...], Interpreter] = {}
    seen: set[str] = set()
    left_out: list[str] = []
    for executable in candidates():
        real = os.path.realpath(executable)
        if real in seen:
            continue
        seen.add(real)
        interpreter, reason = probe(executable)
        if interpreter is None:
            left_out.append(f"{executable}: {reason}")
            continue
        seen.add(interpreter.real_path)
        key = (interpreter.version[:2], interpreter.abiflags)
        if key in kept:
            left_out.append(f"{executable}: {interpreter.description} already covered by "
                            f"{kept[key].executable}")
            continue
        kept[key] = interpreter
    return sorted(kept.values(), key=lambda found: (found.version, found.abiflags)), left_out


def missing(required: list[str], interpreters: list[Interpreter]) -> list[str]:
    found = {".".join(map(str, interpreter.version[:2])) for interpreter in interpreters}
    return [version for version in required if version not in found]


def run_each(command: list[str], interpreters: list[Interpreter], absent: list[str]) -> int:
    results = []
    for interpreter in interpreters:
        print(f"== {interpreter.description}", flush=True)
        started = time.monotonic()
        code = subprocess.run([part.replace("{}", interpreter.executable) for part in command]).returncode
        results.append((interpreter, code, time.monotonic() - started))
    print(f"== summary of: {' '.join(command)}")
    for interpreter, code, seconds in results:
        outcome = "passed" if code == 0 else f"FAILED (exit {code})"
        print(f"   {interpreter.description}: {outcome} in {int(seconds) // 60}m{int(seconds) % 60:02d}s")
    for version in absent:
        print(f"   CPython {version}: FAILED (required, not found)")
    passed = sum(code == 0 for _, code, _ in results)
    failed = len(results) - passed + len(absent)
    print(f"== {passed} passed, {failed} failed", flush=True)
    return 1 if failed else 0


def main(argv: list[str]) -> int:
    required: list[str] = []
    if argv[:1] == ["--require"] and len(argv) > 1:
        required = [version for version in argv[1].split(",") if version]
        argv = argv[2:]
    interpreters, left_out = discover()
    absent = missing(required, interpreters)
    if not interpreters:
        print("no CPython 3.11 or later found", file=sys.stderr)
        for line in left_out:
            print(f"   left out {line}", file=sys.stderr)
        return 1
    if argv[:1] == ["each"]:
        if len(argv) < 2:
            print("usage: tools/pythons.py [--require X.Y,...] each COMMAND...", file=sys.stderr)
            return 2
        return run_each(argv[1:], interpreters, absent)
    if absent:
        print(f"required but not found: CPython {', '.join(absent)}", file=sys.stderr)
        return 1
    if argv == ["--describe"]:
        for interpreter in interpreters:
            print(interpreter.description)
        for line in left_out:
            print(f"left out {line}", file=sys.stderr)
        return 0
    if argv:
        print(__doc__, file=sys.stderr)
        return 2
    for interpreter in interpreters:
        print(interpreter.executable)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
