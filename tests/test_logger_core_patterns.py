"""The factory's sinks format records with their date and time text made once
per second and rows of record fields written by one formatter call: the
lines must be byte for byte those of spdlog's own pattern formatter, for any
pattern, across second, day and year boundaries, when time goes back, and
for records with and without a source location. A native program formats
the same records both ways."""

from __future__ import annotations

import os
import subprocess

import pytest

from native_build import build_program

# What each pattern exercises -> the pattern.
PATTERNS = {
    "FileHandler's default": "[%Y-%m-%d %H:%M:%S.%e] [%n] [%^%l%$] %v",
    "Logger's console default": "[%d-%m-%Y %H:%M:%S.%f] [%n] [%^%l%$] %v",
    "caller's file and line": "[%Y-%m-%d %H:%M:%S.%e] [%n] [%^%l%$] [%s:%#] %v",
    "spdlog's full formatter": "%+",
    "no time at all": "%l|%v",
    "every second-only flag": "%a %A %b %h %B %c %C %Y %D %x %m %d %H %I %M %S %p %r %R %T %X|%v",
    "second-only flags between finer ones": "%Y%e%m%f%d%F%H%E%M%z%S%s:%#%!%P%t",
    "each fraction of the second after a stretch": "[%T.%F] [%T.%f] [%T.%e]%%%v",
    "fractions not right after a stretch, or padded": "%e %S.%5e %H%-e %M%e%e %v",
    "record flags in a row": "%n|%l|%v|%s|%#|%^x%$|%%|%v%v",
    "record flags padded, and ones written by spdlog itself": "%10n|%-5l|%=8v|%3!s|%4#|%!|%g|%@|%L|%t %v",
    "padded and truncated": "[%-10Y|%=6m|%8!H|%3!B|%12a] %v",
    "pad side without width": "%-Y %=m %v",
    "percent signs": "%%Y %Y%% 100%% %S",
    "ends with a lone percent": "%Y-%m %",
    "ends inside a pad spec": "%Y-%m %-12",
    "the flag letters the cache uses, unknown here": "%Q %Y %G %j %y|%v",
    "more stretches than free letters": "%Y%e" * 20,
    "funcname truncation marker": "%3!!%Y %v",
    "colour range around the date": "%^%Y-%m-%d%$ %v",
    "empty pattern": "",
}

# POSIX rules, so no time zone files are needed: one with summer time.
TIME_ZONES = ["UTC0", "CET-1CEST,M3.5.0,M10.5.0/3", "NZST-12NZDT,M9.5.0,M4.1.0/3"]


@pytest.fixture(scope="module")
def compare():
    program = build_program("cached_time_pattern_test", "cached_time_pattern_test.cpp")

    def run(time_zone: str) -> list[str]:
        result = subprocess.run([str(program), *PATTERNS.values()], capture_output=True, text=True, timeout=120,
                                env=dict(os.environ, TZ=time_zone))
        assert result.returncode == 0, result.stderr
        return [line[2:] for line in result.stdout.splitlines() if line.startswith("> ")]

    return run


@pytest.mark.parametrize("time_zone", TIME_ZONES)
def test_cached_date_text_gives_spdlogs_lines(compare, time_zone):
    outcomes = dict(zip(PATTERNS, compare(time_zone)))
    assert {name: outcome for name, outcome in outcomes.items() if not outcome.startswith("same ")} == {}
    assert len(outcomes) == len(PATTERNS)
