"""Builds C++ test programs and test extension modules at test time.

They compile against the installed package's public headers
(``tarsk.get_include()``) exactly as a user's compiled module would, and are
cached under build/tests by a digest of their sources, their flags and the
interpreter they are built for.
"""

from __future__ import annotations

import concurrent.futures
import hashlib
import importlib.util
import os
import shlex
import subprocess
import sys
import sysconfig
from pathlib import Path

import tarsk
from tarsk.__main__ import compile_flags, link_flags

REPO_DIR = Path(__file__).resolve().parent.parent
CACHE_DIR = REPO_DIR / "build" / "tests"
NATIVE_DIR = REPO_DIR / "tests" / "native"
GLUE_DIR = REPO_DIR / "native"


def _extra_flags() -> list[str]:
    # `make sanitize` builds the test clients with the same sanitizers.
    return shlex.split(os.environ.get("TARSK_TEST_CXXFLAGS", ""))


def compiler_environment() -> dict[str, str]:
    # Under `make sanitize` the sanitizer runtime is preloaded into the test
    # process; the compiler must not inherit it.
    return {key: value for key, value in os.environ.items() if key != "LD_PRELOAD"}


def _compile(sources: list[Path], output: Path, flags: list[str]) -> Path:
    digest = hashlib.sha256()
    for source in sources:
        digest.update(source.read_bytes())
    digest.update(" ".join(flags).encode())
    # Modules of one interpreter do not load into another; runs with several
    # interpreters share this cache.
    digest.update(f"{sys.implementation.cache_tag}{sys.abiflags} {sys.version}".encode())
    source_dirs = sorted({source.parent for source in sources})
    # The logger core's own headers too: a test program may include one to
    # compare it with spdlog.
    for folder in (Path(tarsk.get_include()), GLUE_DIR / "glue", GLUE_DIR / "logger_core", NATIVE_DIR,
                   *source_dirs):
        for header in sorted(folder.rglob("*.hpp")):
            digest.update(header.read_bytes())
    target_dir = CACHE_DIR / digest.hexdigest()[:16]
    target = target_dir / output.name
    if target.exists():
        return target
    target_dir.mkdir(parents=True, exist_ok=True)
    partial = target_dir / (output.name + ".partial")
    inputs = _objects(sources, target_dir, flags) if len(sources) > 1 else sources
    _run_compiler([*map(str, inputs), "-o", str(partial), *flags], output.name)
    partial.rename(target)
    return target


def _objects(sources: list[Path], target_dir: Path, flags: list[str]) -> list[Path]:
    """Compiles each source on its own, as many at once as there are cores."""
    objects = [target_dir / f"{index}-{source.stem}.o" for index, source in enumerate(sources)]
    with concurrent.futures.ThreadPoolExecutor(os.cpu_count()) as pool:
        compiled = [pool.submit(_run_compiler, ["-c", str(source), "-o", str(obj), *flags], source.name)
                    for source, obj in zip(sources, objects)]
        for future in compiled:
            future.result()
    return objects


def _run_compiler(arguments: list[str], what: str) -> None:
    command = ["g++", *arguments]
    result = subprocess.run(command, capture_output=True, text=True, env=compiler_environment())
    if result.returncode != 0:
        raise RuntimeError(f"compiling {what} failed:\n{shlex.join(command)}\n{result.stderr}")


def _common_flags(link_core: bool) -> list[str]:
    # The flags `python -m tarsk --cflags` and `--libs` print.
    flags = ["-std=c++20", "-O2", "-g", "-Wall", "-Wextra", "-pthread", *compile_flags(), *_extra_flags()]
    if link_core:
        flags += link_flags()
    return flags


def build_program(name: str, *sources: str, link_core: bool = False) -> Path:
    """Compiles tests/native/<sources> into an executable and returns its path."""
    paths = [NATIVE_DIR / source for source in sources]
    return _compile(paths, Path(name), _common_flags(link_core))


def build_logging_module_with_portable_frames() -> Path:
    """Compiles the logging module from its own sources with the build switch
    that walks the interpreter's frames through the public frame API, and
    returns the file. A child process loads it under the module's full name
    before anything imports `tarsk.pontil` (see logging_support)."""
    sources = sorted((REPO_DIR / "tarsk" / "pontil").rglob("*.cpp"))
    flags = ["-shared", "-fPIC", "-fvisibility=hidden", *_common_flags(link_core=True), "-I", str(GLUE_DIR),
             "-DGLUE_PORTABLE_FRAMES=1"]
    return _compile(sources, Path("pontil" + sysconfig.get_config_var("EXT_SUFFIX")), flags)


def build_module(name: str, *sources: str, link_core: bool = False, glue: bool = False):
    """Compiles tests/native/<sources> into the extension module `name` and imports it.

    With `glue`, the module may also use the private glue layer, for tests of the
    glue itself.
    """
    paths = [NATIVE_DIR / source for source in sources]
    flags = ["-shared", "-fPIC", *_common_flags(link_core)]
    if glue:
        flags += ["-I", str(GLUE_DIR)]
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    path = _compile(paths, Path(name + suffix), flags)
    if name in sys.modules:
        return sys.modules[name]
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    spec.loader.exec_module(module)
    return module
