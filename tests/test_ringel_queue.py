"""The slot queue's C++ core (tarsk/spsc_queue.hpp) on its own, through two
native programs: single-threaded cases with the waits that close ends, and
two threads moving records in every mode (see each program's header)."""

from __future__ import annotations

import os
import subprocess

from native_build import build_program

# Sanitizer builds run several times slower.
RECORDS_PER_MODE = 200_000 if os.environ.get("TARSK_TEST_CXXFLAGS") else 1_000_000


def run(program, *args: str) -> None:
    result = subprocess.run([str(program), *args], capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr


def test_queue_cases():
    run(build_program("ringel_queue_test", "ringel_queue_test.cpp"))


def test_two_threads_in_every_mode_lose_nothing():
    run(build_program("ringel_stress", "ringel_stress.cpp"), str(RECORDS_PER_MODE))
