import logging
import logging as py_logging
import traceback as traceback
from enum import IntEnum
from typing import Any, ClassVar, Literal, NoReturn, Self

from typing_extensions import disjoint_base

class Level(IntEnum):
    TRACE = 0
    DEBUG = 1
    INFO = 2
    WARN = 3
    ERROR = 4
    CRITICAL = 5
    OFF = 6

# ---- handler configurations ----

@disjoint_base
class LogHandler:
    def __init__(
        self, color: bool = True, pattern: str = "[%Y-%m-%d %H:%M:%S.%e] [%n] [%^%l%$] %v", level: int = Level.TRACE
    ) -> None: ...
    @property
    def color(self) -> bool: ...
    @color.setter
    def color(self, value: object) -> None: ...
    @property
    def pattern(self) -> str: ...
    @pattern.setter
    def pattern(self, value: str) -> None: ...
    @property
    def level(self) -> Level: ...
    @level.setter
    def level(self, value: int) -> None: ...
    def __reduce__(self) -> tuple[Any, ...]: ...
    def __setstate__(self, state: tuple[Any, ...], /) -> None: ...

@disjoint_base
class StdoutHandler(LogHandler):
    def __init__(
        self,
        color: bool = False,
        pattern: str = "[%Y-%m-%d %H:%M:%S.%e] [%n] [%^%l%$] %v",
        level: int = Level.TRACE,
        max_level: int = Level.INFO,
    ) -> None: ...
    @property
    def max_level(self) -> Level: ...
    @max_level.setter
    def max_level(self, value: int) -> None: ...

class StderrHandler(LogHandler):
    def __init__(
        self, color: bool = False, pattern: str = "[%Y-%m-%d %H:%M:%S.%e] [%n] [%^%l%$] %v", level: int = Level.WARN
    ) -> None: ...

class BasicConsoleHandler(LogHandler):
    def __init__(
        self, color: bool = False, pattern: str = "[%Y-%m-%d %H:%M:%S.%e] [%n] [%^%l%$] %v", level: int = Level.TRACE
    ) -> None: ...

@disjoint_base
class ConsoleHandler(LogHandler):
    def __init__(
        self,
        color: bool = True,
        pattern: str = "[%Y-%m-%d %H:%M:%S.%e] [%n] [%^%l%$] %v",
        max_stdout_level: int = Level.INFO,
        min_level: int = Level.TRACE,
    ) -> None: ...
    @property
    def max_stdout_level(self) -> Level: ...
    @max_stdout_level.setter
    def max_stdout_level(self, value: int) -> None: ...
    @property
    def min_level(self) -> Level: ...
    @min_level.setter
    def min_level(self, value: int) -> None: ...

@disjoint_base
class FileHandler(LogHandler):
    def __init__(
        self,
        filename: str,
        color: bool = False,
        pattern: str = "[%Y-%m-%d %H:%M:%S.%e] [%n] [%^%l%$] %v",
        level: int = Level.TRACE,
        overwrite: bool = False,
    ) -> None: ...
    @property
    def filename(self) -> str: ...
    @filename.setter
    def filename(self, value: str) -> None: ...
    @property
    def overwrite(self) -> bool: ...
    @overwrite.setter
    def overwrite(self, value: object) -> None: ...

@disjoint_base
class RotatingFileHandler(FileHandler):
    def __init__(
        self,
        filename: str,
        pattern: str = "[%Y-%m-%d %H:%M:%S.%e] [%n] [%^%l%$] %v",
        level: int = Level.TRACE,
        max_size: int = 1048576,
        max_files: int = 3,
    ) -> None: ...
    @property
    def max_size(self) -> int: ...
    @max_size.setter
    def max_size(self, value: int) -> None: ...
    @property
    def max_files(self) -> int: ...
    @max_files.setter
    def max_files(self, value: int) -> None: ...

@disjoint_base
class DailyFileHandler(FileHandler):
    def __init__(
        self,
        filename: str,
        hour: int = 0,
        minute: int = 0,
        max_files: int = 0,
        pattern: str = "[%Y-%m-%d %H:%M:%S.%e] [%n] [%^%l%$] %v",
        level: int = Level.TRACE,
    ) -> None: ...
    @property
    def hour(self) -> int: ...
    @hour.setter
    def hour(self, value: int) -> None: ...
    @property
    def minute(self) -> int: ...
    @minute.setter
    def minute(self, value: int) -> None: ...
    @property
    def max_files(self) -> int: ...
    @max_files.setter
    def max_files(self, value: int) -> None: ...

@disjoint_base
class SyslogHandler(LogHandler):
    def __init__(
        self,
        host: str = "127.0.0.1",
        port: int = 514,
        protocol: Literal["udp", "tcp"] = "udp",
        facility: str = "user",
        app_name: str | None = None,
        level: int = Level.TRACE,
    ) -> None: ...
    @property
    def host(self) -> str: ...
    @host.setter
    def host(self, value: str) -> None: ...
    @property
    def port(self) -> int: ...
    @port.setter
    def port(self, value: int) -> None: ...
    @property
    def protocol(self) -> str: ...
    @protocol.setter
    def protocol(self, value: str) -> None: ...
    @property
    def facility(self) -> str: ...
    @facility.setter
    def facility(self, value: str) -> None: ...
    @property
    def app_name(self) -> str | None: ...
    @app_name.setter
    def app_name(self, value: str | None) -> None: ...

@disjoint_base
class ColorScheme:
    def __init__(
        self,
        trace_color: int = -1,
        debug_color: int = -1,
        info_color: int = -1,
        warn_color: int = -1,
        error_color: int = -1,
        critical_color: int = -1,
    ) -> None: ...
    trace_color: int
    debug_color: int
    info_color: int
    warn_color: int
    error_color: int
    critical_color: int
    def __reduce__(self) -> tuple[Any, ...]: ...
    def __setstate__(self, state: tuple[Any, ...], /) -> None: ...

# ---- loggers ----

@disjoint_base
class Logger:
    __vtable__: ClassVar[object]
    def __new__(
        cls,
        name: str,
        level: int = Level.TRACE,
        pattern: str = "[%d-%m-%Y %H:%M:%S.%f] [%n] [%^%l%$] %v",
        handlers: list[LogHandler] | None = [],
        color_scheme: ColorScheme | None = None,
        set_default: bool = False,
        intercept_stdlib_logging: bool = True,
    ) -> Self: ...
    def trace(self, msg: str, fg_color: int = -1, bg_color: int = -1, effect: int = -1) -> None: ...
    def debug(self, msg: str, fg_color: int = -1, bg_color: int = -1, effect: int = -1) -> None: ...
    def info(self, msg: str, fg_color: int = -1, bg_color: int = -1, effect: int = -1) -> None: ...
    def warn(self, msg: str, fg_color: int = -1, bg_color: int = -1, effect: int = -1) -> None: ...
    def error(self, msg: str, fg_color: int = -1, bg_color: int = -1, effect: int = -1) -> None: ...
    def critical(self, msg: str, fg_color: int = -1, bg_color: int = -1, effect: int = -1) -> None: ...
    def flush(self) -> None: ...
    def flush_on(self, level: int) -> None: ...
    def __reduce__(self) -> NoReturn: ...
    def __setstate__(self, state: object, /) -> NoReturn: ...

class BackgroundLogger(Logger):
    def __new__(
        cls,
        name: str,
        level: int = Level.TRACE,
        pattern: str = "[%d-%m-%Y %H:%M:%S.%f] [%n] [%^%l%$] %v",
        handlers: list[LogHandler] | None = [],
        color_scheme: ColorScheme | None = None,
        set_default: bool = False,
        intercept_stdlib_logging: bool = True,
        *,
        queue_size: int = 8192,
        overflow: Literal["block", "drop"] = "block",
    ) -> Self: ...
    @property
    def dropped(self) -> int: ...

@disjoint_base
class DefaultLogger:
    __vtable__: ClassVar[object]
    def __new__(cls) -> Self: ...
    def trace(self, msg: str, fg_color: int = -1, bg_color: int = -1, effect: int = -1) -> None: ...
    def debug(self, msg: str, fg_color: int = -1, bg_color: int = -1, effect: int = -1) -> None: ...
    def info(self, msg: str, fg_color: int = -1, bg_color: int = -1, effect: int = -1) -> None: ...
    def warn(self, msg: str, fg_color: int = -1, bg_color: int = -1, effect: int = -1) -> None: ...
    def error(self, msg: str, fg_color: int = -1, bg_color: int = -1, effect: int = -1) -> None: ...
    def critical(self, msg: str, fg_color: int = -1, bg_color: int = -1, effect: int = -1) -> None: ...
    def flush(self) -> None: ...
    def flush_on(self, level: int) -> None: ...
    def __reduce__(self) -> tuple[Any, ...]: ...
    def __setstate__(self, state: tuple[Any, ...], /) -> None: ...

# ---- the bridge from standard logging ----

class PyLogHandler(logging.Handler):
    _debug: int
    _info: int
    _warn: int
    _error: int
    _critical: int
    def __init__(self, level: int) -> None: ...
    def emit(self, record: logging.LogRecord) -> None: ...

# ---- native entries and pickling ----

__capi__: dict[str, object]

def __unpickle_LogHandler(__type: type[LogHandler], __checksum: int, __state: tuple[Any, ...]) -> LogHandler: ...
def __unpickle_StdoutHandler(__type: type[StdoutHandler], __checksum: int, __state: tuple[Any, ...]) -> StdoutHandler: ...
def __unpickle_StderrHandler(__type: type[StderrHandler], __checksum: int, __state: tuple[Any, ...]) -> StderrHandler: ...
def __unpickle_BasicConsoleHandler(
    __type: type[BasicConsoleHandler], __checksum: int, __state: tuple[Any, ...]
) -> BasicConsoleHandler: ...
def __unpickle_ConsoleHandler(
    __type: type[ConsoleHandler], __checksum: int, __state: tuple[Any, ...]
) -> ConsoleHandler: ...
def __unpickle_FileHandler(__type: type[FileHandler], __checksum: int, __state: tuple[Any, ...]) -> FileHandler: ...
def __unpickle_RotatingFileHandler(
    __type: type[RotatingFileHandler], __checksum: int, __state: tuple[Any, ...]
) -> RotatingFileHandler: ...
def __unpickle_DailyFileHandler(
    __type: type[DailyFileHandler], __checksum: int, __state: tuple[Any, ...]
) -> DailyFileHandler: ...
def __unpickle_SyslogHandler(
    __type: type[SyslogHandler], __checksum: int, __state: tuple[Any, ...]
) -> SyslogHandler: ...
def __unpickle_ColorScheme(__type: type[ColorScheme], __checksum: int, __state: tuple[Any, ...]) -> ColorScheme: ...
def __unpickle_DefaultLogger(
    __type: type[DefaultLogger], __checksum: int, __state: tuple[Any, ...]
) -> DefaultLogger: ...
