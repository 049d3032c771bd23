"""The logger core library (libpontil.so), driven by a native probe program.

Each case runs tests/native/logger_core_probe.cpp with a list of operations
and checks what reached stdout, stderr and files; see the probe for the
operation syntax. Report lines of the probe start with "> ".
"""

from __future__ import annotations

import subprocess

import pytest

from native_build import build_program

ESC = "\x1b"
ALL_LEVELS = [f"log:{level}:{level}" for level in range(6)]


@pytest.fixture(scope="module")
def probe():
    program = build_program("logger_core_probe", "logger_core_probe.cpp", link_core=True)

    def run(*ops: str) -> subprocess.CompletedProcess:
        result = subprocess.run([str(program), *ops], capture_output=True, text=True, timeout=120)
        assert result.returncode == 0, result.stderr
        return result

    return run


def reports(result: subprocess.CompletedProcess) -> list[str]:
    return [line[2:] for line in result.stdout.splitlines() if line.startswith("> ")]


def records(text: str) -> list[str]:
    return [line for line in text.splitlines() if not line.startswith("> ")]


# Which of the records at levels 0..5 each handler lets through, and where.
ROUTING = {
    "stdout handler bounds both ends": (["stdout:0:1:3"], "123", ""),
    "colour stdout handler bounds both ends": (["stdout:1:2:2"], "2", ""),
    "stdout handler with max below level passes nothing": (["stdout:0:4:2"], "", ""),
    "stderr handler": (["stderr:0:3"], "", "345"),
    "colour stderr handler": (["stderr:1:5"], "", "5"),
    "basic console handler": (["basic:0:2"], "2345", ""),
    "console handler splits at max stdout level": (["console:0:2:1"], "12", "345"),
    "colour console handler": (["console:1:2:0"], "012", "345"),
    "console handler with min above the split": (["console:0:1:3"], "", "345"),
    "console handler with everything on stdout": (["console:0:6:0"], "012345", ""),
    "console handler with the largest max level": (["console:0:2147483647:0"], "012345", ""),
    "console handler with a negative max level": (["console:0:-1:-5"], "", "012345"),
    "level beyond off passes nothing": (["basic:0:42"], "", ""),
    "logger level drops records before the sinks": (["level:3", "basic:0:0"], "345", ""),
}


@pytest.mark.parametrize("ops, stdout, stderr", ROUTING.values(), ids=ROUTING.keys())
def test_records_reach_the_streams_each_handler_admits(probe, ops, stdout, stderr):
    result = probe("pattern:%v", *ops, "build:app", *ALL_LEVELS)
    assert "".join(records(result.stdout)) == stdout
    assert "".join(records(result.stderr)) == stderr


SINKS = {
    "stdout": (["stdout:0:1:3"], ["max3(stdout) level=1"]),
    "colour stdout": (["stdout:1:0:4"], ["max4(color-stdout) level=0"]),
    "stderr": (["stderr:0:3"], ["stderr level=3"]),
    "colour stderr": (["stderr:1:4"], ["color-stderr level=4"]),
    "basic console": (["basic:0:2"], ["stdout level=2"]),
    "colour basic console": (["basic:1:0"], ["color-stdout level=0"]),
    "console": (["console:1:2:1"], ["max2(color-stdout) level=1", "color-stderr level=3"]),
    "console with min above the split": (["console:0:1:4"], ["max1(stdout) level=4", "stderr level=4"]),
    "sinks in call order": (
        ["stderr:0:5", "basic:0:1", "stdout:0:2:3"],
        ["stderr level=5", "stdout level=1", "max3(stdout) level=2"],
    ),
}


@pytest.mark.parametrize("ops, sinks", SINKS.values(), ids=SINKS.keys())
def test_console_handlers_make_the_sinks_callers_recognise(probe, ops, sinks):
    # The probe tells the sink classes apart with dynamic_cast from outside
    # the library, as the logging module does to pick coloured payloads.
    result = probe(*ops, "build:app", "sinks")
    assert reports(result) == ["built 'app' level=0"] + [f"sink {sink}" for sink in sinks]


def test_build_gives_the_name_and_level(probe):
    result = probe("level:4", "basic:0:0", "build:worker", "sinks")
    assert reports(result) == ["built 'worker' level=4", "sink stdout level=0"]


def test_each_handler_keeps_its_own_pattern(probe):
    result = probe(
        "pattern:[%n] %l: %v", "stdout:0:0:6",
        "pattern:%L|%v", "stderr:0:0",
        "build:app", "log:2:ready",
    )
    assert records(result.stdout) == ["[app] info: ready"]
    assert records(result.stderr) == ["I|ready"]


def colored(escape: str, text: str) -> str:
    return f"{ESC}[{escape}m{text}{ESC}[m"


# Colour sinks paint the pattern's %^..%$ range; set_colors replaces a level's
# colour, and codes outside 0-255 keep spdlog's own.
COLORS = {
    "spdlog's colour without a scheme": ([], "32"),
    "basic colour code": (["colors:-1,-1,31,-1,-1,-1"], "31"),
    "bright colour code": (["colors:-1,-1,91,-1,-1,-1"], "91"),
    "palette colour code": (["colors:-1,-1,200,-1,-1,-1"], "38;5;200"),
    "palette colour zero": (["colors:-1,-1,0,-1,-1,-1"], "38;5;0"),
    "code above 255 keeps the default": (["colors:-1,-1,256,-1,-1,-1"], "32"),
    "negative code keeps the default": (["colors:-1,-1,-5,-1,-1,-1"], "32"),
    "other levels' codes leave info alone": (["colors:31,31,-1,31,31,31"], "32"),
}


@pytest.mark.parametrize("colors, escape", COLORS.values(), ids=COLORS.keys())
def test_colour_sinks_paint_the_level_name(probe, colors, escape):
    result = probe("pattern:%^%l%$ %v", "basic:1:0", *colors, "build:app", "log:2:m")
    assert records(result.stdout) == [colored(escape, "info") + " m"]


def test_colours_reach_every_colour_sink_of_the_logger(probe):
    result = probe(
        "pattern:%^%l%$ %v", "console:1:2:0", "stdout:1:0:6", "colors:-1,-1,34,-1,33,-1",
        "build:app", "log:2:i", "log:4:e",
    )
    assert records(result.stdout) == [colored("34", "info") + " i"] * 2 + [colored("33", "error") + " e"]
    assert records(result.stderr) == [colored("33", "error") + " e"]


def test_plain_sinks_ignore_colours(probe):
    result = probe("pattern:%^%l%$ %v", "basic:0:0", "stderr:0:0", "colors:31,31,31,31,31,31",
                   "build:app", "log:2:m")
    assert records(result.stdout) == ["info m"]
    assert records(result.stderr) == ["info m"]


def test_file_handler_appends_unless_told_to_overwrite(probe, tmp_path):
    path = tmp_path / "app.log"
    probe("pattern:%l %v", f"file:0:0:{path}", "build:app", "log:2:first")
    probe("pattern:%l %v", f"file:0:0:{path}", "build:app", "log:3:second")
    assert path.read_text().splitlines() == ["info first", "warning second"]
    probe("pattern:%l %v", f"file:0:1:{path}", "build:app", "log:4:third")
    assert path.read_text().splitlines() == ["error third"]


def test_file_handler_writes_plain_text_from_its_level(probe, tmp_path):
    path = tmp_path / "logs" / "app.log"
    probe("pattern:%^%l%$ %v", f"file:3:0:{path}", "colors:1,1,1,1,1,1", "build:app", *ALL_LEVELS)
    assert path.read_text().splitlines() == ["warning 3", "error 4", "critical 5"]


def test_unopenable_file_fails_that_handler_only(probe, tmp_path):
    blocker = tmp_path / "not-a-dir"
    blocker.write_text("")
    result = probe("pattern:%v", f"file:0:0:{blocker}/app.log", "basic:0:0", "build:app", "sinks",
                   "log:2:still here")
    first, *rest = reports(result)
    assert first.startswith("spdlog_ex: Failed opening file")
    assert rest == ["built 'app' level=0", "sink stdout level=0"]
    assert records(result.stdout) == ["still here"]


def test_rotating_file_handler_keeps_max_files_old_files(probe, tmp_path):
    path = tmp_path / "app.log"
    lines = [f"log:2:line {n:02}" for n in range(12)]
    result = probe("pattern:%v", f"rotating:0:24:2:{path}", "build:app", "sinks", *lines)
    assert reports(result)[1:] == ["sink rotating level=0"]
    kept = [tmp_path / name for name in ("app.2.log", "app.1.log", "app.log")]
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(p.name for p in kept)
    # Each file holds three 8-byte lines; the oldest lines were rotated away.
    assert [line for p in kept for line in p.read_text().splitlines()] == [
        f"line {n:02}" for n in range(3, 12)
    ]


def test_rotating_file_handler_refuses_zero_size(probe, tmp_path):
    result = probe(f"rotating:0:0:3:{tmp_path / 'app.log'}")
    assert reports(result) == ["spdlog_ex: rotating sink constructor: max_size arg cannot be zero"]


REGISTRY = {
    "spdlog's default stands until one is chosen": (
        ["get::1", "get::0"],
        ["get '' -> ''", "get '' -> ''"],
    ),
    "set_default chooses the default, in spdlog too": (
        ["build:app", "set-default", "get::1", "spdlog-default", "get:app:0"],
        ["built 'app' level=0", "get '' -> 'app'", "spdlog default 'app'", "get 'app' -> 'app'"],
    ),
    "the latest set_default wins": (
        ["build:a", "set-default", "build:b", "set-default", "get::1"],
        ["built 'a' level=0", "built 'b' level=0", "get '' -> 'b'"],
    ),
    "unknown name falls back to the default only when asked": (
        ["build:app", "set-default", "get:nobody:1", "get:nobody:0"],
        ["built 'app' level=0", "get 'nobody' -> 'app'", "get 'nobody' -> none"],
    ),
    "a built logger is not registered by name": (
        ["build:app", "get:app:0"],
        ["built 'app' level=0", "get 'app' -> none"],
    ),
    "a registered logger is found by name": (
        ["build-registered:app", "get:app:0"],
        ["built 'app' level=0", "get 'app' -> 'app'"],
    ),
    "a name registers once": (
        ["build-registered:app", "build-registered:app"],
        ["built 'app' level=0", "spdlog_ex: logger with name 'app' already exists"],
    ),
    "an empty default is refused and the old one stays": (
        ["build:app", "set-default", "set-default-empty", "get::1"],
        ["built 'app' level=0", "invalid_argument: the default logger cannot be empty", "get '' -> 'app'"],
    ),
    "the chosen default outlives spdlog dropping its loggers": (
        ["build:app", "set-default", "drop-all", "spdlog-default", "get::1"],
        ["built 'app' level=0", "spdlog default none", "get '' -> 'app'"],
    ),
    "a logger stands in when spdlog has no default": (
        ["drop-all", "spdlog-default", "get::1", "get:nobody:1"],
        ["spdlog default none", "get '' -> ''", "get 'nobody' -> ''"],
    ),
}


@pytest.mark.parametrize("ops, expected", REGISTRY.values(), ids=REGISTRY.keys())
def test_registry_answers(probe, ops, expected):
    assert reports(probe(*ops)) == expected


def test_stand_in_default_logger_writes_to_stdout(probe):
    result = probe("drop-all", "log-default:2:hello", "log-default:3:again")
    first, second = records(result.stdout)
    assert first.endswith("] [info] hello")
    assert second.endswith("] [warning] again")


def test_default_logger_swaps_safely_under_readers(probe):
    assert reports(probe("race:20000")) == ["race ok"]


def test_max_sink_level_refuses_an_empty_sink(probe):
    assert reports(probe("wrap-empty")) == ["invalid_argument: MaxSinkLevel needs a sink to wrap"]
