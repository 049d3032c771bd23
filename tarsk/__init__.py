"""tarsk: native logging on spdlog and a native-to-Python message bridge."""

from pathlib import Path

__version__ = "0.1.0"

__all__ = ["__version__", "get_include", "get_cmake_dir", "get_library_dir"]

_PACKAGE_DIR = Path(__file__).resolve().parent


def get_include() -> str:
    """Return the folder of the C++ headers that compiled modules build against.

    It holds tarsk's public headers and the spdlog and fmt headers the package
    was built with. Add it to the include path of an extension that calls the
    native entries and operation tables of tarsk's modules.
    """
    return str(_PACKAGE_DIR / "include")


def get_cmake_dir() -> str:
    """Return the folder of tarsk's CMake package (``find_package(tarsk CONFIG)``)."""
    return str(_PACKAGE_DIR / "share" / "cmake" / "tarsk")


def get_library_dir() -> str:
    """Return the folder of the logger core library ``libpontil.so``."""
    return str(_PACKAGE_DIR / "pontil")
