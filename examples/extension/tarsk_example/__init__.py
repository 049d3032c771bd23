"""A compiled module that uses tarsk natively: a producer thread feeding a
SyncDispatcher, and C++ code logging through a logger shared with Python."""

# Loads libpontil.so, the logger core library that _native links: the
# dynamic loader finds it already loaded, wherever tarsk is installed.
import tarsk.pontil  # noqa: F401

from ._native import default_logger_name, log_info, produce

__all__ = ["default_logger_name", "log_info", "produce"]
