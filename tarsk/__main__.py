"""Build flags for compiled modules that use tarsk's native interfaces.

    python -m tarsk --includes   include flags: tarsk's headers (with spdlog's
                                 and fmt's) and Python's
    python -m tarsk --cflags     the include flags and the definitions the
                                 headers need
    python -m tarsk --libs       link flags for the logger core library
    python -m tarsk --cmakedir   the CMake package folder, for CMAKE_PREFIX_PATH
"""

import argparse
import shlex
import sys
import sysconfig

import tarsk

# spdlog is compiled in header-only (its default) and fmt with this definition.
DEFINITIONS = ["FMT_HEADER_ONLY=1"]


def include_flags() -> list[str]:
    folders = [tarsk.get_include(), sysconfig.get_paths()["include"]]
    platform_include = sysconfig.get_paths()["platinclude"]
    if platform_include not in folders:
        folders.append(platform_include)
    return [f"-I{folder}" for folder in folders]


def compile_flags() -> list[str]:
    return include_flags() + [f"-D{definition}" for definition in DEFINITIONS]


def link_flags() -> list[str]:
    # The run path lets programs find the library; an extension module finds
    # it already loaded once tarsk.pontil has been imported.
    library_dir = tarsk.get_library_dir()
    return [f"-L{library_dir}", "-l:libpontil.so", f"-Wl,-rpath,{library_dir}"]


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m tarsk", description=__doc__.splitlines()[0])
    parser.add_argument("--version", action="version", version=tarsk.__version__)
    parser.add_argument("--includes", action="store_true", help="include flags")
    parser.add_argument("--cflags", action="store_true", help="include flags and definitions")
    parser.add_argument("--libs", action="store_true", help="link flags of the logger core library")
    parser.add_argument("--cmakedir", action="store_true", help="folder of the CMake package")
    args = parser.parse_args(argv)
    words: list[str] = []
    if args.cflags:
        words += compile_flags()
    elif args.includes:
        words += include_flags()
    if args.libs:
        words += link_flags()
    if args.cmakedir:
        words.append(tarsk.get_cmake_dir())
    if not words:
        parser.print_help()
        return 1
    print(shlex.join(words))
    return 0


if __name__ == "__main__":
    sys.exit(main())
