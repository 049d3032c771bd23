"""The source location each record carries: the Python caller's file, line and
function, walking past module-level frames and the import machinery's and,
for standard `logging` records, past the `logging` package. Run as a main
script, so that its top-level code has no frames outside it; once with the
installed module, which reads the interpreter's frame records in place, and
once with the module built to walk the public frame API instead: both must
give every record the same location."""

from __future__ import annotations

import os

import pytest

import tarsk.pontil.pontil
from logging_support import environment_with_logging_module, run_python
from native_build import build_logging_module_with_portable_frames, build_module

# Each line that a record should point at ends in a marker comment.
SCRIPT = """\
import asyncio
import logging
import sys
from tarsk.pontil.pontil import DefaultLogger, FileHandler, Level, Logger
import pontil_tables_client

logging.getLogger("asyncio").setLevel(logging.WARNING)

logger = Logger("loc", handlers=[FileHandler("loc.log", pattern="%s:%#:%!|%v")], set_default=True)
default = DefaultLogger()


def f(message, write):
    write(message)  # @f


def g():
    f("f called by g", logger.info)  # @g
    f("DefaultLogger: f called by g", default.warn)  # @g-default


def h():
    logging.getLogger("a.b").warning("%s from %s", "warning", "h")  # @h


def nested():
    def inner():
        logger.error("inner called by nested")
    inner()  # @nested


def generator():
    yield f("f called by a generator", logger.info)  # @generator


def traced():
    f("f called by traced code", logger.info)  # @traced


def tracer(frame, event, arg):
    return tracer


async def coroutine():
    await asyncio.sleep(0)
    f("f called by a coroutine", logger.info)  # @coroutine


class Body:
    f("f called by a class body", logger.info)  # @class-body


g()
list(generator())
sys.settrace(tracer)  # the traced frames keep their line in their frame objects
traced()
sys.settrace(None)
f("f called by top-level code", logger.info)
logger.info("top-level code")  # @top
default.critical("DefaultLogger: top-level code")  # @top-default
h()
logging.getLogger("lib").error("logging from top-level code")  # @top-logging
nested()
exec("f('f called by exec at top level', logger.info)")
import imported_at_top


def load():
    import imported_by_function  # @load


load()
asyncio.run(coroutine())
pontil_tables_client.call_level_on_new_thread(logger, Level.INFO, "a thread without Python frames")
print(sys.modules["tarsk.pontil.pontil"].__file__)
"""

# The top-level code of an imported module runs below the import machinery's
# frames, which a record must not point into.
IMPORTED = """\
import logging
from tarsk.pontil.pontil import DefaultLogger

DefaultLogger().info("module imported by {importer}")  # @imported
logging.getLogger("lib").warning("logging from module imported by {importer}")  # @imported-logging
"""

SOURCES = {
    "script.py": SCRIPT,
    "imported_at_top.py": IMPORTED.format(importer="top-level code"),
    "imported_by_function.py": IMPORTED.format(importer="function"),
}

# Message -> (file, marker of the line, function name) the record must carry.
EXPECTED = {
    "f called by g": ("script.py", "@g", "g"),
    "DefaultLogger: f called by g": ("script.py", "@g-default", "g"),
    "f called by a generator": ("script.py", "@generator", "generator"),
    "f called by traced code": ("script.py", "@traced", "traced"),
    "f called by top-level code": ("script.py", "@f", "f"),
    "top-level code": ("script.py", "@top", "<module>"),
    "DefaultLogger: top-level code": ("script.py", "@top-default", "<module>"),
    "warning from h": ("script.py", "@h", "h"),
    "logging from top-level code": ("script.py", "@top-logging", "<module>"),
    "inner called by nested": ("script.py", "@nested", "nested"),
    "f called by exec at top level": ("script.py", "@f", "f"),
    # Only module-level code imports it: the walk runs out, the module's own line.
    "module imported by top-level code": ("imported_at_top.py", "@imported", "<module>"),
    "logging from module imported by top-level code": ("imported_at_top.py", "@imported-logging", "<module>"),
    "module imported by function": ("script.py", "@load", "load"),
    "logging from module imported by function": ("script.py", "@load", "load"),
    "f called by a coroutine": ("script.py", "@coroutine", "coroutine"),
    "f called by a class body": ("script.py", "@class-body", "Body"),
    # No Python frame at all: no location.
    "a thread without Python frames": (None, None, None),
}


def line_of(file: str, marker: str) -> int:
    for number, line in enumerate(SOURCES[file].splitlines(), start=1):
        if line.endswith(f"# {marker}"):
            return number
    raise LookupError(marker)


def expected_location(message: str) -> str:
    file, marker, function = EXPECTED[message]
    if file is None:
        return "::"
    return f"{file}:{line_of(file, marker)}:{function}"


@pytest.fixture(scope="module", params=["frame records", "public frame API"])
def records(request, tmp_path_factory):
    client = build_module("pontil_tables_client", "pontil_tables_client.cpp", link_core=True)
    directory = tmp_path_factory.mktemp("location")
    for name, source in SOURCES.items():
        if name != "script.py":
            (directory / name).write_text(source)
    if request.param == "frame records":
        module_file = tarsk.pontil.pontil.__file__
        env = environment_with_extra_path(client.__file__)
    else:
        module_file = str(build_logging_module_with_portable_frames())
        env = environment_with_logging_module(module_file, directory / "portable")
        env = environment_with_extra_path(client.__file__, env)
    result = run_python(directory, SCRIPT, env=env)
    assert result.stdout.decode().strip() == module_file
    lines = (directory / "loc.log").read_text().splitlines()
    return {message: location for location, message in (line.split("|", 1) for line in lines)}


def environment_with_extra_path(module_file: str, env: dict[str, str] | None = None) -> dict[str, str]:
    """`env` (by default this process's) with the folder of `module_file` on PYTHONPATH."""
    env = dict(os.environ if env is None else env)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [os.path.dirname(module_file), env.get("PYTHONPATH")]))
    return env


def test_every_record_was_written(records):
    assert sorted(records) == sorted(EXPECTED)


@pytest.mark.parametrize("message", EXPECTED)
def test_record_carries_its_callers_location(records, message):
    assert records[message] == expected_location(message)
