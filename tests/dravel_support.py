"""Helpers for the message bridge tests: the compiled test clients, waiting
with a deadline, and Python child processes for what only process exit or a
fresh interpreter can show."""

from __future__ import annotations

import asyncio
import inspect
import os
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
from pathlib import Path

from native_build import build_module

# Result of a queue that refuses a record because it is closed; the entries
# of a dispatcher or pipe without a queue answer the same.
CLOSED = -3
TIMEOUT = 30.0
TESTS_DIR = Path(__file__).resolve().parent


def producer_client():
    """tests/native/dravel_producer.cpp: a native producer thread."""
    return build_module("dravel_producer", "dravel_producer.cpp")


def probe_client():
    """tests/native/dravel_probe.cpp: calls of the native entries and tables."""
    return build_module("dravel_probe", "dravel_probe.cpp", glue=True)


def is_coroutine_function(function) -> bool:
    """Whether asyncio counts `function` as a coroutine function, and so does
    inspect where it can (3.12 on: 3.11's inspect counts only functions
    compiled from `async def`)."""
    if not asyncio.iscoroutinefunction(function):
        return False
    return sys.version_info < (3, 12) or inspect.iscoroutinefunction(function)


def wait_until(predicate, timeout: float = TIMEOUT) -> bool:
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.001)
    return True


class Collector:
    """A callback that keeps what it receives and can be waited on."""

    def __init__(self):
        self.messages: list[bytes] = []
        self.threads: set[int] = set()
        self.changed = threading.Condition()

    def __call__(self, message: bytes) -> None:
        with self.changed:
            self.messages.append(message)
            self.threads.add(threading.get_ident())
            self.changed.notify_all()

    def wait_for(self, count: int, timeout: float = TIMEOUT) -> list[bytes]:
        with self.changed:
            self.changed.wait_for(lambda: len(self.messages) >= count, timeout)
            return list(self.messages)


UNDER_SANITIZER = "libasan" in os.environ.get("LD_PRELOAD", "")


def run_python(source: str, timeout: float = 60.0, leak_checks: bool = True) -> subprocess.CompletedProcess:
    """Runs `source` in a fresh interpreter that can import the test clients.
    Without `leak_checks`, a sanitizer does not report what is left at exit:
    for a child whose objects belong to threads it does not have (those of a
    fork's parent, or a daemon thread the interpreter never finishes)."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [str(TESTS_DIR), os.environ.get("PYTHONPATH")])))
    if not leak_checks and "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    return subprocess.run([sys.executable, "-c", textwrap.dedent(source)], capture_output=True, text=True,
                          timeout=timeout, env=env, cwd=tempfile.gettempdir())
