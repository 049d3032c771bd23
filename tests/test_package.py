"""The package as compiled modules and other machines meet it: spdlog and fmt
compiled in and hidden, the headers and flags that match the build, and the
version the package reports."""

from __future__ import annotations

import importlib.metadata
import re
import subprocess
import sys
from pathlib import Path

import pytest

import tarsk
from native_build import compiler_environment
from tarsk.__main__ import compile_flags

PACKAGE_DIR = Path(tarsk.__file__).resolve().parent
BUILT_FILES = sorted(PACKAGE_DIR.rglob("*.so"))


def test_every_module_and_the_core_library_were_built():
    names = {path.name.split(".")[0] for path in BUILT_FILES}
    assert names == {"libpontil", "pontil", "ringel", "dravel", "ostrel"}


@pytest.mark.parametrize("path", BUILT_FILES, ids=lambda path: path.name)
def test_no_built_file_needs_spdlog_or_fmt_at_run_time(path):
    needed = subprocess.run(["ldd", str(path)], capture_output=True, text=True, check=True).stdout
    assert "not found" not in needed
    assert not re.search(r"lib(spdlog|fmt)\.so", needed), needed


@pytest.mark.parametrize("path", BUILT_FILES, ids=lambda path: path.name)
def test_no_built_file_exports_spdlog_or_fmt(path):
    # Exported or imported, a name of spdlog or fmt could bind to another copy
    # of them loaded into the same process.
    symbols = subprocess.run(["nm", "-D", "-C", str(path)], capture_output=True, text=True, check=True).stdout
    clashing = [line for line in symbols.splitlines() if re.search(r" [A-Za-z] (spdlog|fmt)::", line)]
    assert clashing == []


def test_version_is_the_distributions():
    assert tarsk.__version__ == importlib.metadata.version("tarsk")


def run_tarsk(*options: str) -> str:
    # Run away from the source tree, whose tarsk folder would shadow the installed one.
    result = subprocess.run([sys.executable, "-m", "tarsk", *options], capture_output=True, text=True,
                            timeout=60, check=True, cwd=PACKAGE_DIR.parent)
    return result.stdout.strip()


def test_includes_name_the_headers_installed_with_the_package():
    includes = run_tarsk("--includes").split()
    assert includes[0] == f"-I{tarsk.get_include()}"
    include_dir = Path(tarsk.get_include())
    for header in ("tarsk/logger_core.hpp", "tarsk/engine_version.hpp", "spdlog/spdlog.h", "fmt/format-inl.h",
                   "spdlog/LICENSE", "fmt/LICENSE"):
        assert (include_dir / header).is_file(), header


def test_cflags_add_the_definitions_to_the_includes():
    assert run_tarsk("--cflags").split() == run_tarsk("--includes").split() + ["-DFMT_HEADER_ONLY=1"]


def test_libs_link_the_installed_core_library():
    flags = run_tarsk("--libs").split()
    library_dir = Path(flags[0].removeprefix("-L"))
    assert (library_dir / "libpontil.so").is_file()
    assert "-l:libpontil.so" in flags


def test_cmakedir_holds_the_package_configuration():
    cmake_dir = Path(run_tarsk("--cmakedir"))
    assert (cmake_dir / "tarskConfig.cmake").is_file()
    assert (cmake_dir / "tarskConfigVersion.cmake").is_file()


def test_without_an_option_the_usage_is_printed_and_the_exit_status_is_1():
    result = subprocess.run([sys.executable, "-m", "tarsk"], capture_output=True, text=True, timeout=60,
                            cwd=PACKAGE_DIR.parent)
    assert result.returncode == 1
    assert "--cmakedir" in result.stdout


# A header that stands in for another version, found before the package's.
WRONG_VERSIONS = {
    "another spdlog": ("spdlog/version.h",
                       "#define SPDLOG_VER_MAJOR 1\n#define SPDLOG_VER_MINOR 12\n#define SPDLOG_VER_PATCH 0\n"
                       "#define SPDLOG_VERSION 11200\n",
                       r"tarsk was built with spdlog \d+\.\d+\.\d+: compile against that version"),
    "another fmt": ("fmt/core.h", "#define FMT_VERSION 100201\n",
                    r"tarsk was built with fmt \d+\.\d+\.\d+: compile against that version"),
}


@pytest.mark.parametrize("header, content, message", WRONG_VERSIONS.values(), ids=WRONG_VERSIONS.keys())
def test_logger_core_header_refuses_other_versions(tmp_path, header, content, message):
    (tmp_path / header).parent.mkdir()
    (tmp_path / header).write_text(content)
    result = compile_logger_core_user(tmp_path, ["-I", str(tmp_path), *compile_flags()])
    assert result.returncode != 0
    assert re.search(message, result.stderr), result.stderr


def test_logger_core_header_refuses_fmt_compiled_as_a_library(tmp_path):
    flags = [flag for flag in compile_flags() if not flag.startswith("-DFMT_HEADER_ONLY")]
    result = compile_logger_core_user(tmp_path, flags)
    assert result.returncode != 0
    assert "tarsk compiles fmt in: define FMT_HEADER_ONLY" in result.stderr


def test_logger_core_header_compiles_with_the_packages_flags(tmp_path):
    result = compile_logger_core_user(tmp_path, compile_flags())
    assert result.returncode == 0, result.stderr


def compile_logger_core_user(directory: Path, flags: list[str]) -> subprocess.CompletedProcess:
    source = directory / "user.cpp"
    source.write_text("#include <tarsk/logger_core.hpp>\nint main() { return 0; }\n")
    return subprocess.run(["g++", "-std=c++20", "-fsyntax-only", *flags, str(source)], capture_output=True,
                          text=True, timeout=300, env=compiler_environment())
