"""Handler configurations and ColorScheme: construction, argument binding and
its error texts, the base-class initialisation, and the typed properties."""

from __future__ import annotations

import gc
import sys
import types

import pytest

from tarsk.pontil.pontil import (
    BasicConsoleHandler,
    ColorScheme,
    ConsoleHandler,
    DailyFileHandler,
    FileHandler,
    Level,
    LogHandler,
    RotatingFileHandler,
    StderrHandler,
    StdoutHandler,
    SyslogHandler,
)

PATTERN = "[%Y-%m-%d %H:%M:%S.%e] [%n] [%^%l%$] %v"
CONFIG_CLASSES = [LogHandler, StdoutHandler, StderrHandler, BasicConsoleHandler, ConsoleHandler,
                  FileHandler, RotatingFileHandler, DailyFileHandler, SyslogHandler, ColorScheme]
COLORS = ["trace_color", "debug_color", "info_color", "warn_color", "error_color", "critical_color"]


class StrSubclass(str):
    pass


class Falsy:
    def __bool__(self):
        raise ZeroDivisionError("no truth value")


def fields(obj) -> dict:
    """The value of every field property of the object's classes, by name."""
    names = [name for cls in type(obj).__mro__ for name, value in vars(cls).items()
             if isinstance(value, types.GetSetDescriptorType) and not name.startswith("__")]
    return {name: getattr(obj, name) for name in names}


CONSTRUCTED = {
    "LogHandler": (LogHandler(), {"color": True, "pattern": PATTERN, "level": Level.TRACE}),
    "StdoutHandler": (StdoutHandler(), {"color": False, "pattern": PATTERN, "level": Level.TRACE,
                                        "max_level": Level.INFO}),
    "StderrHandler": (StderrHandler(), {"color": False, "pattern": PATTERN, "level": Level.WARN}),
    "BasicConsoleHandler": (BasicConsoleHandler(), {"color": False, "pattern": PATTERN, "level": Level.TRACE}),
    "ConsoleHandler": (ConsoleHandler(min_level=Level.DEBUG),
                       {"color": True, "pattern": PATTERN, "level": Level.TRACE,
                        "max_stdout_level": Level.INFO, "min_level": Level.DEBUG}),
    "FileHandler": (FileHandler("app.log"), {"color": False, "pattern": PATTERN, "level": Level.TRACE,
                                             "filename": "app.log", "overwrite": False}),
    "FileHandler without a name": (FileHandler(None), {"color": False, "pattern": PATTERN,
                                                        "level": Level.TRACE, "filename": None,
                                                        "overwrite": False}),
    "RotatingFileHandler": (RotatingFileHandler("app.log"),
                            {"color": False, "pattern": PATTERN, "level": Level.TRACE, "filename": "app.log",
                             "overwrite": False, "max_size": 1048576, "max_files": 3}),
    "DailyFileHandler": (DailyFileHandler("app.log"),
                         {"color": False, "pattern": PATTERN, "level": Level.TRACE, "filename": "app.log",
                          "overwrite": False, "hour": 0, "minute": 0, "max_files": 0}),
    "daily by position": (DailyFileHandler("d.log", 23, 59, 65535, "%v", 4),
                          {"color": False, "pattern": "%v", "level": Level.ERROR, "filename": "d.log",
                           "overwrite": False, "hour": 23, "minute": 59, "max_files": 65535}),
    "SyslogHandler": (SyslogHandler(), {"color": False, "pattern": "%v", "level": Level.TRACE, "host": "127.0.0.1",
                                        "port": 514, "protocol": "udp", "facility": "user", "app_name": None}),
    "syslog by position": (SyslogHandler("::1", 65535, "tcp", "local7", "svc", 3),
                           {"color": False, "pattern": "%v", "level": Level.WARN, "host": "::1", "port": 65535,
                            "protocol": "tcp", "facility": "local7", "app_name": "svc"}),
    "ColorScheme": (ColorScheme(), dict.fromkeys(COLORS, -1)),
    "all by position": (FileHandler("f.log", True, "%v", 4, True),
                        {"color": True, "pattern": "%v", "level": Level.ERROR, "filename": "f.log",
                         "overwrite": True}),
    "rotating by position": (RotatingFileHandler("r.log", "%v", 1, 10, 2),
                             {"color": False, "pattern": "%v", "level": Level.DEBUG, "filename": "r.log",
                              "overwrite": False, "max_size": 10, "max_files": 2}),
    "colours by position": (ColorScheme(1, 2, 3, 4, 5, 6), dict(zip(COLORS, range(1, 7)))),
    "truth values": (LogHandler(color="", pattern=None), {"color": False, "pattern": None, "level": Level.TRACE}),
    "any true object": (StdoutHandler(color="no"), {"color": True, "pattern": PATTERN, "level": Level.TRACE,
                                                    "max_level": Level.INFO}),
    "largest sizes": (RotatingFileHandler("r", max_size=2**64 - 1, max_files=2**64 - 1),
                      {"color": False, "pattern": PATTERN, "level": Level.TRACE, "filename": "r",
                       "overwrite": False, "max_size": 2**64 - 1, "max_files": 2**64 - 1}),
}


@pytest.mark.parametrize("obj, expected", CONSTRUCTED.values(), ids=CONSTRUCTED.keys())
def test_constructed_fields(obj, expected):
    assert fields(obj) == expected
    for name in ("color", "overwrite"):
        if name in expected:
            assert type(getattr(obj, name)) is bool
    for name in ("level", "max_level", "max_stdout_level", "min_level"):
        if name in expected:
            assert type(getattr(obj, name)) is Level


FRESH = {
    LogHandler: {"color": False, "pattern": None, "level": Level.TRACE},
    StdoutHandler: {"color": False, "pattern": None, "level": Level.TRACE, "max_level": Level.TRACE},
    StderrHandler: {"color": False, "pattern": None, "level": Level.TRACE},
    BasicConsoleHandler: {"color": False, "pattern": None, "level": Level.TRACE},
    ConsoleHandler: {"color": False, "pattern": None, "level": Level.TRACE,
                     "max_stdout_level": Level.TRACE, "min_level": Level.TRACE},
    FileHandler: {"color": False, "pattern": None, "level": Level.TRACE, "filename": None, "overwrite": False},
    RotatingFileHandler: {"color": False, "pattern": None, "level": Level.TRACE, "filename": None,
                          "overwrite": False, "max_size": 0, "max_files": 0},
    DailyFileHandler: {"color": False, "pattern": None, "level": Level.TRACE, "filename": None,
                       "overwrite": False, "hour": 0, "minute": 0, "max_files": 0},
    SyslogHandler: {"color": False, "pattern": None, "level": Level.TRACE, "host": None, "port": 514,
                    "protocol": None, "facility": None, "app_name": None},
    ColorScheme: dict.fromkeys(COLORS, 0),
}


@pytest.mark.parametrize("cls", FRESH, ids=lambda cls: cls.__name__)
def test_new_without_init_holds_fresh_values(cls):
    assert fields(cls.__new__(cls)) == FRESH[cls]


DOCS = {
    LogHandler: "LogHandler(bool color=True, str pattern='[%Y-%m-%d %H:%M:%S.%e] [%n] [%^%l%$] %v', "
                "Level level=Level.TRACE)",
    StdoutHandler: "StdoutHandler(bool color=False, str pattern='[%Y-%m-%d %H:%M:%S.%e] [%n] [%^%l%$] %v', "
                   "Level level=Level.TRACE, Level max_level=Level.INFO)",
    StderrHandler: "StderrHandler(bool color=False, str pattern='[%Y-%m-%d %H:%M:%S.%e] [%n] [%^%l%$] %v', "
                   "Level level=Level.WARN)",
    BasicConsoleHandler: "BasicConsoleHandler(bool color=False, "
                         "str pattern='[%Y-%m-%d %H:%M:%S.%e] [%n] [%^%l%$] %v', Level level=Level.TRACE)",
    ConsoleHandler: "ConsoleHandler(bool color=True, str pattern='[%Y-%m-%d %H:%M:%S.%e] [%n] [%^%l%$] %v', "
                    "Level max_stdout_level=Level.INFO, Level min_level=Level.TRACE)",
    FileHandler: "FileHandler(str filename, bool color=False, "
                 "str pattern='[%Y-%m-%d %H:%M:%S.%e] [%n] [%^%l%$] %v', Level level=Level.TRACE, "
                 "bool overwrite=False)",
    RotatingFileHandler: "RotatingFileHandler(str filename, str pattern='[%Y-%m-%d %H:%M:%S.%e] [%n] [%^%l%$] %v', "
                         "Level level=Level.TRACE, size_t max_size=1048576, size_t max_files=3)",
    DailyFileHandler: "DailyFileHandler(str filename, int hour=0, int minute=0, size_t max_files=0, "
                      "str pattern='[%Y-%m-%d %H:%M:%S.%e] [%n] [%^%l%$] %v', Level level=Level.TRACE)",
    SyslogHandler: "SyslogHandler(str host='127.0.0.1', int port=514, str protocol='udp', str facility='user', "
                   "str app_name=None, Level level=Level.TRACE)",
    ColorScheme: "ColorScheme(int trace_color=-1, int debug_color=-1, int info_color=-1, int warn_color=-1, "
                 "int error_color=-1, int critical_color=-1)",
}


@pytest.mark.parametrize("cls", DOCS, ids=lambda cls: cls.__name__)
def test_class_doc_is_its_signature(cls):
    assert cls.__doc__ == DOCS[cls]


PROPERTY_DOCS = {
    (LogHandler, "color"): "color: 'bool'",
    (LogHandler, "pattern"): "pattern: str",
    (LogHandler, "level"): "level: 'Level'",
    (StdoutHandler, "max_level"): "max_level: 'Level'",
    (ConsoleHandler, "max_stdout_level"): "max_stdout_level: 'Level'",
    (ConsoleHandler, "min_level"): "min_level: 'Level'",
    (FileHandler, "filename"): "filename: str",
    (FileHandler, "overwrite"): "overwrite: 'bool'",
    (RotatingFileHandler, "max_size"): "max_size: 'size_t'",
    (RotatingFileHandler, "max_files"): "max_files: 'size_t'",
    (DailyFileHandler, "hour"): "hour: 'int'",
    (DailyFileHandler, "minute"): "minute: 'int'",
    (DailyFileHandler, "max_files"): "max_files: 'size_t'",
    (SyslogHandler, "host"): "host: str",
    (SyslogHandler, "port"): "port: 'int'",
    (SyslogHandler, "protocol"): "protocol: str",
    (SyslogHandler, "facility"): "facility: str",
    (SyslogHandler, "app_name"): "app_name: str",
    **{(ColorScheme, name): f"{name}: 'int'" for name in COLORS},
}


@pytest.mark.parametrize("cls, name", PROPERTY_DOCS, ids=lambda key: str(key))
def test_property_doc(cls, name):
    assert vars(cls)[name].__doc__ == PROPERTY_DOCS[cls, name]


@pytest.mark.parametrize("cls", CONFIG_CLASSES, ids=lambda cls: cls.__name__)
def test_classes_are_named_by_the_module_and_keep_no_instance_state_beyond_fields(cls):
    assert repr(cls) == f"<class 'tarsk.pontil.pontil.{cls.__name__}'>"
    assert cls.__module__ == "tarsk.pontil.pontil"
    obj = cls.__new__(cls)
    assert not hasattr(obj, "__dict__")
    with pytest.raises(AttributeError):
        obj.extra = 1
    assert not gc.is_tracked(obj)


@pytest.mark.parametrize("cls", CONFIG_CLASSES, ids=lambda cls: cls.__name__)
def test_python_subclass_gets_an_attribute_dict_and_keeps_the_fields(cls):
    subclass = type("Sub" + cls.__name__, (cls,), {})
    obj = subclass("x.log") if issubclass(cls, FileHandler) else subclass()
    obj.extra = 1
    assert vars(obj) == {"extra": 1}
    assert fields(obj) == fields(cls("x.log") if issubclass(cls, FileHandler) else cls())


# The interpreter's binding texts, as the constructors raise them.
BINDING_ERRORS = {
    "too many": (lambda: LogHandler(True, "p", 0, 1), TypeError,
                 "__init__() takes at most 3 positional arguments (4 given)"),
    "too many colours": (lambda: ColorScheme(*range(7)), TypeError,
                         "__init__() takes at most 6 positional arguments (7 given)"),
    "file name missing": (lambda: FileHandler(), TypeError,
                          "__init__() takes at least 1 positional argument (0 given)"),
    "rotating file name missing": (lambda: RotatingFileHandler(), TypeError,
                                   "__init__() takes at least 1 positional argument (0 given)"),
    "file name missing among keywords": (lambda: FileHandler(color=True), TypeError,
                                         "__init__() takes at least 1 positional argument (0 given)"),
    "unexpected keyword": (lambda: StdoutHandler(colour=True), TypeError,
                           "__init__() got an unexpected keyword argument 'colour'"),
    "no level on a console handler": (lambda: ConsoleHandler(level=1), TypeError,
                                      "__init__() got an unexpected keyword argument 'level'"),
    "no colour on a rotating file": (lambda: RotatingFileHandler("r", color=True), TypeError,
                                     "__init__() got an unexpected keyword argument 'color'"),
    "repeated keyword": (lambda: LogHandler(True, color=False), TypeError,
                         "__init__() got multiple values for keyword argument 'color'"),
    "repeated file name": (lambda: FileHandler("a", filename="b"), TypeError,
                           "__init__() got multiple values for keyword argument 'filename'"),
    "bytes pattern": (lambda: LogHandler(pattern=b"%v"), TypeError,
                      "Argument 'pattern' has incorrect type (expected str, got bytes)"),
    "str subclass file name": (lambda: FileHandler(StrSubclass("a")), TypeError,
                               "Argument 'filename' has incorrect type (expected str, got StrSubclass)"),
    "negative size": (lambda: RotatingFileHandler("app.log", max_size=-1), OverflowError,
                      "can't convert negative value to size_t"),
    "negative count": (lambda: RotatingFileHandler("app.log", max_files=-3), OverflowError,
                       "can't convert negative value to size_t"),
    "size beyond 64 bits": (lambda: RotatingFileHandler("app.log", max_size=2**64), OverflowError, None),
    "level name": (lambda: ConsoleHandler(min_level="TRACE"), TypeError, "an integer is required"),
    "colour beyond 32 bits": (lambda: ColorScheme(info_color=2**40), OverflowError, None),
    "failing truth value": (lambda: LogHandler(color=Falsy()), ZeroDivisionError, "no truth value"),
    # Numbers and truth values convert first, in parameter order; then the
    # strings are type-tested in parameter order.
    "level before file name": (lambda: FileHandler(5, level="x"), TypeError, "an integer is required"),
    "truth value before level": (lambda: LogHandler(color=Falsy(), level="x"), ZeroDivisionError,
                                 "no truth value"),
    "size before strings": (lambda: RotatingFileHandler(5, pattern=5, max_size=-1), OverflowError,
                            "can't convert negative value to size_t"),
    "file name before pattern": (lambda: FileHandler(5, pattern=5), TypeError,
                                 "Argument 'filename' has incorrect type (expected str, got int)"),
    # The C library would open the file named by the text before the NUL.
    "NUL in a file name": (lambda: FileHandler("t\0x.log"), ValueError, "embedded null byte"),
    "NUL in a rotating file name": (lambda: RotatingFileHandler("t\0x.log"), ValueError, "embedded null byte"),
    "daily file name missing": (lambda: DailyFileHandler(), TypeError,
                                "__init__() takes at least 1 positional argument (0 given)"),
    "no colour on a daily file": (lambda: DailyFileHandler("d", color=True), TypeError,
                                  "__init__() got an unexpected keyword argument 'color'"),
    "negative daily count": (lambda: DailyFileHandler("d", max_files=-1), OverflowError,
                             "can't convert negative value to size_t"),
    "too many syslog arguments": (lambda: SyslogHandler("h", 1, "udp", "user", None, 0, 0), TypeError,
                                  "__init__() takes at most 6 positional arguments (7 given)"),
    "bytes host": (lambda: SyslogHandler(b"localhost"), TypeError,
                   "Argument 'host' has incorrect type (expected str, got bytes)"),
    "port name": (lambda: SyslogHandler(port="514"), TypeError, "an integer is required"),
    "port beyond 32 bits": (lambda: SyslogHandler(port=2**40), OverflowError, None),
}


# Values that no logger could be built from are refused by the constructor
# and by the setter alike, naming the field and what it accepts.
OUT_OF_RANGE = {
    "hour 24": (DailyFileHandler, "hour", 24, "hour must be 0 to 23, not 24"),
    "negative hour": (DailyFileHandler, "hour", -1, "hour must be 0 to 23, not -1"),
    "minute 60": (DailyFileHandler, "minute", 60, "minute must be 0 to 59, not 60"),
    "more files than counted": (DailyFileHandler, "max_files", 65536, "max_files must be at most 65535, not 65536"),
    "port 0": (SyslogHandler, "port", 0, "port must be 1 to 65535, not 0"),
    "port 65536": (SyslogHandler, "port", 65536, "port must be 1 to 65535, not 65536"),
    "unknown protocol": (SyslogHandler, "protocol", "http", "protocol must be 'udp' or 'tcp', not 'http'"),
    "protocol in capitals": (SyslogHandler, "protocol", "UDP", "protocol must be 'udp' or 'tcp', not 'UDP'"),
    "unknown facility": (SyslogHandler, "facility", "local8", "unknown syslog facility 'local8' (kern, user, "
                         "mail, daemon, auth, syslog, lpr, news, uucp, cron, authpriv, ftp, ntp, security, "
                         "console, clock, local0 to local7)"),
    "facility with NUL": (SyslogHandler, "facility", "user\0", None),
}


@pytest.mark.parametrize("cls, name, value, text", OUT_OF_RANGE.values(), ids=OUT_OF_RANGE.keys())
def test_out_of_range_values_are_refused_by_constructor_and_setter(cls, name, value, text):
    args = ("d.log",) if cls is DailyFileHandler else ()
    with pytest.raises(ValueError) as raised:
        cls(*args, **{name: value})
    if text is not None:
        assert str(raised.value) == text
    obj = cls(*args)
    before = getattr(obj, name)
    with pytest.raises(ValueError):
        setattr(obj, name, value)
    assert getattr(obj, name) == before


@pytest.mark.parametrize("facility", ["kern", "user", "daemon", "authpriv", "local0", "local7"])
def test_known_facilities_are_accepted(facility):
    assert SyslogHandler(facility=facility).facility == facility


@pytest.mark.parametrize("make, error, text", BINDING_ERRORS.values(), ids=BINDING_ERRORS.keys())
def test_binding_errors(make, error, text):
    with pytest.raises(error) as raised:
        make()
    if text is not None:
        assert str(raised.value) == text


# Derived classes hand their level to the base `__init__` as a Level member,
# which fails for values outside the enumeration; their own levels are stored
# unchecked.
LEVEL_VALIDATION = {
    "LogHandler stores any level": (lambda: LogHandler(level=42), None),
    "StdoutHandler": (lambda: StdoutHandler(level=42), "42 is not a valid Level"),
    "StderrHandler": (lambda: StderrHandler(level=-1), "-1 is not a valid Level"),
    "BasicConsoleHandler": (lambda: BasicConsoleHandler(level=7), "7 is not a valid Level"),
    "FileHandler": (lambda: FileHandler("f", level=42), "42 is not a valid Level"),
    "RotatingFileHandler": (lambda: RotatingFileHandler("f", level=42), "42 is not a valid Level"),
    "DailyFileHandler": (lambda: DailyFileHandler("f", level=42), "42 is not a valid Level"),
    "SyslogHandler": (lambda: SyslogHandler(level=-1), "-1 is not a valid Level"),
    "max_level unchecked": (lambda: StdoutHandler(max_level=42), None),
    "console levels unchecked": (lambda: ConsoleHandler(max_stdout_level=42, min_level=-5), None),
}


@pytest.mark.parametrize("make, text", LEVEL_VALIDATION.values(), ids=LEVEL_VALIDATION.keys())
def test_level_validation_in_the_base_call(make, text):
    if text is None:
        make()
        return
    with pytest.raises(ValueError) as raised:
        make()
    assert str(raised.value) == text


def test_failing_base_call_leaves_derived_fields_untouched():
    handler = StdoutHandler(max_level=Level.ERROR)
    with pytest.raises(ValueError):
        handler.__init__(True, "%v", 42, Level.DEBUG)
    assert fields(handler) == fields(StdoutHandler(max_level=Level.ERROR))


def test_calling_init_again_stores_again():
    handler = RotatingFileHandler("a.log", level=Level.WARN, max_files=9)
    handler.__init__("b.log")
    assert fields(handler) == fields(RotatingFileHandler("b.log"))


def _recording_base(base, calls):
    def __init__(self, *args, **kwargs):
        calls.append((args, kwargs))
        super(recorder, self).__init__(*args, **kwargs)

    recorder = type("Recorder", (base,), {"__init__": __init__})
    return recorder


# The base part is initialised through the next `__init__` in the class order
# with positional arguments: truth values as bools, levels as members.
BASE_CALLS = {
    "StdoutHandler": (StdoutHandler, LogHandler, ("yes", "%v", 2.5, 4), (True, "%v", Level.INFO)),
    "StderrHandler": (StderrHandler, LogHandler, ((),), (False, PATTERN, Level.WARN)),
    "BasicConsoleHandler": (BasicConsoleHandler, LogHandler, (1, None), (True, None, Level.TRACE)),
    "ConsoleHandler always TRACE": (ConsoleHandler, LogHandler, (0, "%v", 4, 5), (False, "%v", Level.TRACE)),
    "FileHandler": (FileHandler, LogHandler, ("f", 1, "%v", 3, 1), (True, "%v", Level.WARN)),
    "RotatingFileHandler never colours or overwrites": (
        RotatingFileHandler, FileHandler, ("f", "%v", 1, 5, 6), ("f", False, "%v", Level.DEBUG, False)),
    "DailyFileHandler never colours or overwrites": (
        DailyFileHandler, FileHandler, ("f", 1, 2, 3, "%v", 4), ("f", False, "%v", Level.ERROR, False)),
    "SyslogHandler writes the bare message": (
        SyslogHandler, LogHandler, ("h", 1, "tcp", "cron", "a", 2), (False, "%v", Level.INFO)),
}


@pytest.mark.parametrize("cls, base, args, base_args", BASE_CALLS.values(), ids=BASE_CALLS.keys())
def test_base_part_is_initialised_through_the_class_order(cls, base, args, base_args):
    calls = []
    recorder = _recording_base(base, calls)
    combined = type("Combined", (cls, recorder), {})
    assert combined.__mro__.index(recorder) == 2
    combined(*args)
    assert calls == [(base_args, {})]
    assert [type(arg) for arg in calls[0][0]] == [type(arg) for arg in base_args]


def test_base_call_failure_propagates_and_skips_own_fields():
    def refuse(self, *args):
        raise KeyError("base refused")

    refusing = type("Refusing", (LogHandler,), {"__init__": refuse})
    combined = type("Combined", (ConsoleHandler, refusing), {})
    obj = combined.__new__(combined)
    with pytest.raises(KeyError, match="base refused"):
        obj.__init__(max_stdout_level=Level.ERROR)
    assert obj.max_stdout_level is Level.TRACE


# Setting a property converts as the constructor does.
ASSIGNMENTS = {
    "color by truth value": (LogHandler, "color", [1], True),
    "empty string is false": (LogHandler, "color", "", False),
    "pattern": (LogHandler, "pattern", "%v", "%v"),
    "pattern None": (LogHandler, "pattern", None, None),
    "level from float": (LogHandler, "level", 3.7, Level.WARN),
    "max_level": (StdoutHandler, "max_level", Level.OFF, Level.OFF),
    "max_stdout_level": (ConsoleHandler, "max_stdout_level", 1, Level.DEBUG),
    "min_level": (ConsoleHandler, "min_level", 5, Level.CRITICAL),
    "filename": (FileHandler, "filename", "other.log", "other.log"),
    "overwrite": (FileHandler, "overwrite", 2, True),
    "max_size": (RotatingFileHandler, "max_size", 2**64 - 1, 2**64 - 1),
    "max_files": (RotatingFileHandler, "max_files", 0, 0),
    "inherited filename": (RotatingFileHandler, "filename", "r2.log", "r2.log"),
    "inherited color": (RotatingFileHandler, "color", True, True),
    "hour": (DailyFileHandler, "hour", 23, 23),
    "max_files daily": (DailyFileHandler, "max_files", 65535, 65535),
    "host": (SyslogHandler, "host", "logs.example", "logs.example"),
    "protocol": (SyslogHandler, "protocol", "tcp", "tcp"),
    "facility": (SyslogHandler, "facility", "local3", "local3"),
    "app_name None": (SyslogHandler, "app_name", None, None),
    "colour": (ColorScheme, "warn_color", -2**31, -2**31),
    "colour from float": (ColorScheme, "info_color", 31.9, 31),
}


@pytest.mark.parametrize("cls, name, value, read_back", ASSIGNMENTS.values(), ids=ASSIGNMENTS.keys())
def test_assignment(cls, name, value, read_back):
    obj = cls.__new__(cls)
    setattr(obj, name, value)
    assert getattr(obj, name) == read_back
    assert type(getattr(obj, name)) is type(read_back)


REFUSED_ASSIGNMENTS = {
    "int pattern": (LogHandler, "pattern", 5, TypeError, "Expected str, got int"),
    "str subclass pattern": (LogHandler, "pattern", StrSubclass("%v"), TypeError, "Expected str, got StrSubclass"),
    "bytes filename": (RotatingFileHandler, "filename", b"f", TypeError, "Expected str, got bytes"),
    "level name": (StdoutHandler, "max_level", "INFO", TypeError, "an integer is required"),
    "negative size": (RotatingFileHandler, "max_files", -1, OverflowError,
                      "can't convert negative value to size_t"),
    "colour beyond 32 bits": (ColorScheme, "trace_color", 2**31, OverflowError, None),
    "failing truth value": (FileHandler, "overwrite", Falsy(), ZeroDivisionError, "no truth value"),
}


@pytest.mark.parametrize("cls, name, value, error, text", REFUSED_ASSIGNMENTS.values(),
                         ids=REFUSED_ASSIGNMENTS.keys())
def test_refused_assignment_keeps_the_old_value(cls, name, value, error, text):
    obj = cls("keep.log") if issubclass(cls, FileHandler) else cls()
    before = getattr(obj, name)
    with pytest.raises(error) as raised:
        setattr(obj, name, value)
    if text is not None:
        assert str(raised.value) == text
    assert getattr(obj, name) == before


DELETABLE = {(LogHandler, "pattern"), (FileHandler, "filename"), (RotatingFileHandler, "pattern"),
             (SyslogHandler, "host"), (SyslogHandler, "protocol"), (SyslogHandler, "facility"),
             (SyslogHandler, "app_name")}
UNDELETABLE = [(LogHandler, "color"), (LogHandler, "level"), (StdoutHandler, "max_level"),
               (ConsoleHandler, "max_stdout_level"), (ConsoleHandler, "min_level"), (FileHandler, "overwrite"),
               (RotatingFileHandler, "max_size"), (RotatingFileHandler, "max_files"),
               (DailyFileHandler, "hour"), (DailyFileHandler, "minute"), (DailyFileHandler, "max_files"),
               (SyslogHandler, "port"),
               *[(ColorScheme, name) for name in COLORS]]


@pytest.mark.parametrize("cls, name", sorted(DELETABLE, key=str), ids=str)
def test_deleting_a_string_stores_none(cls, name):
    obj = cls("d.log") if issubclass(cls, FileHandler) else cls()
    delattr(obj, name)
    assert getattr(obj, name) is None


@pytest.mark.parametrize("cls, name", UNDELETABLE, ids=str)
def test_deleting_another_field_is_refused(cls, name):
    obj = cls("d.log") if issubclass(cls, FileHandler) else cls()
    before = getattr(obj, name)
    with pytest.raises(NotImplementedError) as raised:
        delattr(obj, name)
    assert str(raised.value) == "__del__"
    assert getattr(obj, name) == before


def test_level_property_stores_unchecked_and_fails_on_read():
    handler = StdoutHandler()
    handler.max_level = 42
    with pytest.raises(ValueError, match="^42 is not a valid Level$"):
        handler.max_level


def test_strings_are_held_by_reference_and_released():
    pattern = "".join(["%", "v"])
    filename = "".join(["a", ".log"])
    base = sys.getrefcount(pattern), sys.getrefcount(filename)
    handler = FileHandler(filename, pattern=pattern)
    assert handler.pattern is pattern and handler.filename is filename
    assert (sys.getrefcount(pattern), sys.getrefcount(filename)) == (base[0] + 1, base[1] + 1)
    handler.pattern = None
    del handler.filename
    assert (sys.getrefcount(pattern), sys.getrefcount(filename)) == base
    handler.pattern, handler.filename = pattern, filename
    del handler
    assert (sys.getrefcount(pattern), sys.getrefcount(filename)) == base
