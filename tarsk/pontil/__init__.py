"""Logging on spdlog: loggers, handler configurations and the standard-logging bridge."""

from .pontil import DefaultLogger

__all__ = ["DefaultLogger"]
