"""Logging on spdlog: loggers, handler configurations and the standard-logging bridge."""
