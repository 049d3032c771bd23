"""tarsk: native logging on spdlog and a native-to-Python message bridge."""

from pathlib import Path

__all__ = ["get_include"]


def get_include() -> str:
    """Return the folder of the C++ headers that compiled modules build against.

    Add it to the include path of an extension that calls the native entries
    and operation tables of tarsk's modules.
    """
    return str(Path(__file__).resolve().parent / "include")
