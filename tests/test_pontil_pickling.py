"""Pickling of the handler configurations, ColorScheme and DefaultLogger:
`__reduce__` shapes, layout checksums, reconstructors and `__setstate__`."""

from __future__ import annotations

import copy
import hashlib
import pickle

import pytest

from logging_support import run_python
import tarsk.pontil.pontil as pontil
from tarsk.pontil.pontil import (
    BasicConsoleHandler,
    ColorScheme,
    ConsoleHandler,
    DailyFileHandler,
    DefaultLogger,
    FileHandler,
    JsonFileHandler,
    JsonStdoutHandler,
    Level,
    LogHandler,
    RotatingFileHandler,
    StderrHandler,
    StdoutHandler,
    SyslogHandler,
)

# State members of each class: its field names, sorted.
MEMBERS = {
    LogHandler: ["color", "level", "pattern"],
    StdoutHandler: ["color", "level", "max_level", "pattern"],
    StderrHandler: ["color", "level", "pattern"],
    BasicConsoleHandler: ["color", "level", "pattern"],
    ConsoleHandler: ["color", "level", "max_stdout_level", "min_level", "pattern"],
    FileHandler: ["color", "filename", "level", "overwrite", "pattern"],
    RotatingFileHandler: ["color", "filename", "level", "max_files", "max_size", "overwrite", "pattern"],
    JsonFileHandler: ["filename", "level", "max_files", "max_size", "overwrite"],
    JsonStdoutHandler: ["level"],
    DailyFileHandler: ["color", "filename", "hour", "level", "max_files", "minute", "overwrite", "pattern"],
    SyslogHandler: ["app_name", "color", "facility", "host", "level", "pattern", "port", "protocol"],
    ColorScheme: ["critical_color", "debug_color", "error_color", "info_color", "trace_color", "warn_color"],
    DefaultLogger: [],
}


def layout_checksums(members: list[str]) -> list[int]:
    """The checksum written, then the two also accepted: the leading 28 bits
    of the SHA-256, SHA-1 and MD5 digests of the names joined by spaces."""
    text = " ".join(members).encode()
    return [int(hashlib.new(name, text).hexdigest()[:7], 16) for name in ("sha256", "sha1", "md5")]


def reconstructor(cls):
    return getattr(pontil, f"__unpickle_{cls.__name__}")


def sample(cls):
    """An instance with every field away from its default."""
    if cls is DefaultLogger:
        return DefaultLogger()
    if cls is ColorScheme:
        return ColorScheme(1, 2, 3, 4, 5, 255)
    if cls is RotatingFileHandler:
        obj = RotatingFileHandler("r.log", "%v", Level.ERROR, 123, 7)
        obj.color = obj.overwrite = True
        return obj
    if cls is DailyFileHandler:
        obj = DailyFileHandler("d.log", 6, 30, 14, "%v", Level.WARN)
        obj.color = obj.overwrite = True
        return obj
    if cls is SyslogHandler:
        return SyslogHandler("logs.example", 6514, "tcp", "local4", "svc", Level.INFO)
    if cls is FileHandler:
        return FileHandler("app.log", True, "%l %v", Level.WARN, True)
    if cls is JsonFileHandler:
        return JsonFileHandler("app.jsonl", Level.WARN, True, 4096, 5)
    if cls is JsonStdoutHandler:
        return JsonStdoutHandler(Level.ERROR)
    if cls is ConsoleHandler:
        return ConsoleHandler(False, "%v", Level.WARN, Level.DEBUG)
    if cls is StdoutHandler:
        return StdoutHandler(True, "%v", Level.DEBUG, Level.WARN)
    return cls(True, "%v", Level.CRITICAL)


def state_of(obj) -> tuple:
    cls = next(cls for cls in type(obj).__mro__ if cls in MEMBERS)
    return tuple(getattr(obj, name) for name in MEMBERS[cls])


class PlainConsole(ConsoleHandler):
    pass


class PlainLogger(DefaultLogger):
    pass


@pytest.mark.parametrize("cls", MEMBERS, ids=lambda cls: cls.__name__)
def test_reduce_names_the_reconstructor_class_and_checksum(cls):
    obj = sample(cls)
    reduced = obj.__reduce__()
    assert reduced[0] is reconstructor(cls)
    assert reduced[1][:2] == (cls, layout_checksums(MEMBERS[cls])[0])
    state = reduced[2] if len(reduced) == 3 else reduced[1][2]
    assert state == state_of(obj)


@pytest.mark.parametrize("cls", MEMBERS, ids=lambda cls: cls.__name__)
@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_round_trip_through_pickle(cls, protocol):
    obj = sample(cls)
    data = pickle.dumps(obj, protocol)
    assert b"tarsk.pontil.pontil" in data and f"__unpickle_{cls.__name__}".encode() in data
    restored = pickle.loads(data)
    assert type(restored) is cls and restored is not obj
    assert state_of(restored) == state_of(obj)


@pytest.mark.parametrize("cls", MEMBERS, ids=lambda cls: cls.__name__)
def test_fresh_instance_round_trips(cls):
    # Fields whose setters check their values hold acceptable ones when fresh.
    obj = cls.__new__(cls)
    restored = pickle.loads(pickle.dumps(obj))
    assert type(restored) is cls and state_of(restored) == state_of(obj)


@pytest.mark.parametrize("cls", MEMBERS, ids=lambda cls: cls.__name__)
def test_copies_keep_the_fields(cls):
    obj = sample(cls)
    for duplicate in (copy.copy(obj), copy.deepcopy(obj)):
        assert type(duplicate) is cls and state_of(duplicate) == state_of(obj)


SHAPES = {
    "colours alone: the reconstructor stores the state": (
        lambda: ColorScheme(), 2, (-1, -1, -1, -1, -1, -1)),
    "no strings set: two items": (
        lambda: _with(LogHandler(), pattern=None), 2, (True, Level.TRACE, None)),
    "a pattern: through __setstate__": (
        lambda: StderrHandler(), 3, (False, Level.WARN, "[%Y-%m-%d %H:%M:%S.%e] [%n] [%^%l%$] %v")),
    "a file name alone": (
        lambda: _with(FileHandler("app.log", overwrite=True), pattern=None), 3,
        (False, "app.log", Level.TRACE, True, None)),
    "neither file name nor pattern": (
        lambda: _with(FileHandler(None), pattern=None), 2, (False, None, Level.TRACE, False, None)),
    "DefaultLogger": (lambda: DefaultLogger(), 2, ()),
}


def _with(obj, **values):
    for name, value in values.items():
        setattr(obj, name, value)
    return obj


@pytest.mark.parametrize("make, items, state", SHAPES.values(), ids=SHAPES.keys())
def test_reduce_shape(make, items, state):
    reduced = make().__reduce__()
    assert len(reduced) == items
    if items == 3:
        assert reduced[1][2] is None and reduced[2] == state
    else:
        assert reduced[1][2] == state


@pytest.mark.parametrize("cls, args", [(PlainConsole, (True, None)), (PlainLogger, ())],
                         ids=["configuration", "DefaultLogger"])
def test_subclass_instance_keeps_its_class_and_attributes(cls, args):
    obj = cls(*args)
    obj.extra = [1, 2]
    reduced = obj.__reduce__()
    assert len(reduced) == 3 and reduced[1][0] is cls and reduced[2][-1] == {"extra": [1, 2]}
    restored = pickle.loads(pickle.dumps(obj))
    assert type(restored) is cls and restored.extra == [1, 2]
    assert state_of(restored) == state_of(obj)


def test_subclass_with_empty_attribute_dict_still_goes_through_setstate():
    reduced = PlainConsole(True, None).__reduce__()
    assert len(reduced) == 3 and reduced[2][-1] == {}


def test_state_is_read_from_the_fields_not_a_subclass_override():
    class Shadowing(LogHandler):
        level = property(lambda self: "shadowed")

    assert Shadowing(level=Level.INFO).__reduce__()[2][1] is Level.INFO


def test_reduce_fails_on_a_stored_level_outside_the_enumeration():
    with pytest.raises(ValueError, match="^42 is not a valid Level$"):
        pickle.dumps(LogHandler(level=42))


def test_reduce_looks_the_reconstructor_up_in_the_module_at_each_call(monkeypatch):
    replacement = object()
    monkeypatch.setattr(pontil, "__unpickle_LogHandler", replacement)
    assert LogHandler().__reduce__()[0] is replacement
    monkeypatch.delattr(pontil, "__unpickle_LogHandler")
    with pytest.raises(NameError, match="^name '__unpickle_LogHandler' is not defined$"):
        LogHandler().__reduce__()


@pytest.mark.parametrize("cls", MEMBERS, ids=lambda cls: cls.__name__)
def test_reconstructor_accepts_each_of_the_three_checksums(cls):
    fresh = cls.__new__(cls)
    for checksum in layout_checksums(MEMBERS[cls]):
        obj = reconstructor(cls)(cls, checksum, None)
        assert type(obj) is cls and state_of(obj) == state_of(fresh)


@pytest.mark.parametrize("cls", MEMBERS, ids=lambda cls: cls.__name__)
def test_reconstructor_refuses_another_checksum(cls):
    accepted = layout_checksums(MEMBERS[cls])
    with pytest.raises(pickle.PickleError) as raised:
        reconstructor(cls)(cls, 0, None)
    assert str(raised.value) == (
        f"Incompatible checksums (0x0 vs (0x{accepted[0]:x}, 0x{accepted[1]:x}, 0x{accepted[2]:x}) "
        f"= ({', '.join(MEMBERS[cls])}))")


def test_checksum_error_text_for_log_handler_and_a_negative_checksum():
    with pytest.raises(pickle.PickleError) as raised:
        pontil.__unpickle_LogHandler(LogHandler, -1, None)
    assert str(raised.value) == (
        "Incompatible checksums (0x-1 vs (0xed0a034, 0x898f195, 0xda882a8) = (color, level, pattern))")


def test_reconstructor_with_state_of_a_fresh_stdout_handler():
    obj = pontil.__unpickle_StdoutHandler(StdoutHandler, 0xABD6EE, None)
    assert (obj.color, obj.pattern, obj.level, obj.max_level) == (False, None, Level.TRACE, Level.TRACE)
    obj = pontil.__unpickle_StdoutHandler(StdoutHandler, 0xABD6EE, (1, 2, 3.5, "%v"))
    assert (obj.color, obj.pattern, obj.level, obj.max_level) == (True, "%v", Level.INFO, Level.WARN)


def test_reconstructor_by_keyword_and_its_doc():
    obj = pontil.__unpickle_ColorScheme(__type=ColorScheme, __checksum=0x1F3EB33, __state=(1, 2, 3, 4, 5, 6))
    assert (obj.critical_color, obj.warn_color) == (1, 6)
    assert pontil.__unpickle_ColorScheme.__doc__ == "__unpickle_ColorScheme(__type, long __checksum, tuple __state)"


RECONSTRUCTOR_ERRORS = {
    "too few": (lambda f: f(LogHandler, 0xED0A034), TypeError,
                "__unpickle_LogHandler() takes exactly 3 positional arguments (2 given)"),
    "state not a tuple": (lambda f: f(LogHandler, 0xED0A034, [True, 0, None]), TypeError,
                          "Argument '__state' has incorrect type (expected tuple, got list)"),
    "checksum converted before the state is tested": (lambda f: f(LogHandler, "x", []), TypeError,
                                                       "an integer is required"),
    "checksum beyond 32 bits": (lambda f: f(LogHandler, 2**40, None), OverflowError, None),
    "not a class": (lambda f: f(None, 0xED0A034, None), TypeError, None),
    "an unrelated class": (lambda f: f(int, 0xED0A034, None), TypeError, None),
    "a base class": (lambda f: f(LogHandler.__base__, 0xED0A034, None), TypeError, None),
    "state item refused": (lambda f: f(LogHandler, 0xED0A034, (True, 0, 5)), TypeError,
                           "Expected str, got int"),
}


@pytest.mark.parametrize("call, error, text", RECONSTRUCTOR_ERRORS.values(), ids=RECONSTRUCTOR_ERRORS.keys())
def test_reconstructor_errors(call, error, text):
    with pytest.raises(error) as raised:
        call(pontil.__unpickle_LogHandler)
    if text is not None:
        assert str(raised.value) == text


def test_reconstructor_makes_an_instance_of_a_subclass():
    obj = pontil.__unpickle_ConsoleHandler(PlainConsole, 0x657EA3E, (True, 0, 4, 1, "%v", {"extra": 1}))
    assert type(obj) is PlainConsole and obj.extra == 1 and obj.max_stdout_level is Level.ERROR


# A base class's reconstructor given a native subclass makes that subclass,
# fresh, then stores the base's members: the interpreter lets
# `Base.__new__(Derived)` through only when both share their tp_new.
NATIVE_SUBCLASSES = [
    (LogHandler, StdoutHandler, {"max_level": Level.TRACE}),
    (LogHandler, StderrHandler, {}),
    (LogHandler, BasicConsoleHandler, {}),
    (LogHandler, ConsoleHandler, {"max_stdout_level": Level.TRACE, "min_level": Level.TRACE}),
    (LogHandler, FileHandler, {"filename": None, "overwrite": False}),
    (LogHandler, RotatingFileHandler, {"filename": None, "max_size": 0, "max_files": 0}),
    (FileHandler, RotatingFileHandler, {"max_size": 0, "max_files": 0}),
]


@pytest.mark.parametrize("base, subclass, fresh", NATIVE_SUBCLASSES,
                         ids=[f"{base.__name__}-{sub.__name__}" for base, sub, _ in NATIVE_SUBCLASSES])
def test_base_reconstructor_makes_a_native_subclass(base, subclass, fresh):
    assert type(base.__new__(subclass)) is subclass
    values = {"color": True, "level": 2, "pattern": "%v", "filename": "a.log", "overwrite": True}
    given = {member: values[member] for member in MEMBERS[base]}
    state = tuple(given.values())
    obj = getattr(pontil, f"__unpickle_{base.__name__}")(subclass, layout_checksums(MEMBERS[base])[0], state)
    assert type(obj) is subclass
    assert {member: getattr(obj, member) for member in MEMBERS[base]} == given
    assert {field: getattr(obj, field) for field in fresh} == fresh


@pytest.mark.parametrize("base, other", [(StdoutHandler, LogHandler), (StdoutHandler, StderrHandler),
                                         (LogHandler, ColorScheme), (object, LogHandler)])
def test_new_refuses_what_is_not_its_subclass(base, other):
    with pytest.raises(TypeError):
        base.__new__(other)


def test_reconstructors_keep_their_classes_when_every_name_of_them_is_gone(tmp_path):
    # In a child: the classes are deleted from the module and the package and
    # collected, which a reconstructor holding a class it does not own would
    # survive only by reading freed memory.
    checksums = {cls.__name__: layout_checksums(members)[0] for cls, members in MEMBERS.items()}
    result = run_python(tmp_path, f"""
        import gc
        import weakref
        import tarsk.pontil as package
        import tarsk.pontil.pontil as pontil

        classes = {{}}
        for name in {list(checksums)!r}:
            classes[name] = weakref.ref(getattr(pontil, name))
            delattr(pontil, name)
        del package.DefaultLogger
        gc.collect()
        for name, checksum in {checksums!r}.items():
            cls = classes[name]()
            assert cls is not None, name
            assert type(getattr(pontil, "__unpickle_" + name)(cls, checksum, None)) is cls, name
        print("kept")
    """)
    assert result.stdout == b"kept\n"


SETSTATE_ERRORS = {
    "a list": (LogHandler, [True, 0, None], TypeError, "Expected tuple, got list"),
    "None": (LogHandler, None, TypeError,
             "cannot pass None into a C function argument that is declared 'not None'"),
    "too short": (LogHandler, (False,), IndexError, "tuple index out of range"),
    "a negative size": (RotatingFileHandler, (False, "f", 0, -1, 5, False, None), OverflowError,
                        "can't convert negative value to size_t"),
    "a bytes file name": (FileHandler, (False, b"f", 0, False, None), TypeError, "Expected str, got bytes"),
}


@pytest.mark.parametrize("cls, state, error, text", SETSTATE_ERRORS.values(), ids=SETSTATE_ERRORS.keys())
def test_setstate_refusals(cls, state, error, text):
    obj = cls.__new__(cls)
    with pytest.raises(error) as raised:
        obj.__setstate__(state)
    assert str(raised.value) == text


def test_setstate_stores_items_up_to_the_one_that_fails():
    obj = LogHandler(True, "%v", Level.INFO)
    with pytest.raises(IndexError):
        obj.__setstate__((False,))
    assert (obj.color, obj.level, obj.pattern) == (False, Level.INFO, "%v")
    with pytest.raises(TypeError, match="an integer is required"):
        obj.__setstate__((True, "DEBUG", None))
    assert (obj.color, obj.level, obj.pattern) == (True, Level.INFO, "%v")


def test_setstate_stores_a_level_unchecked():
    obj = LogHandler()
    obj.__setstate__((True, 42, "%v"))
    with pytest.raises(ValueError, match="^42 is not a valid Level$"):
        obj.level


def test_setstate_argument_binding():
    obj = LogHandler()
    assert obj.__setstate__(__state=(False, 1, None)) is None
    assert (obj.color, obj.level, obj.pattern) == (False, Level.DEBUG, None)
    with pytest.raises(TypeError, match=r"^__setstate__\(\) takes exactly 1 positional argument \(0 given\)$"):
        obj.__setstate__()


EXTRA_ITEMS = {
    "a dict merges": ({"a": 1}, {"kept": 0, "a": 1}),
    "pairs merge as dict.update takes them": ([("b", 2)], {"kept": 0, "b": 2}),
    "an empty dict is skipped": ({}, {"kept": 0}),
    "a false item is skipped": (0, {"kept": 0}),
}


@pytest.mark.parametrize("extra, attributes", EXTRA_ITEMS.values(), ids=EXTRA_ITEMS.keys())
def test_item_after_the_members_merges_into_the_attribute_dict(extra, attributes):
    obj = PlainLogger()
    obj.kept = 0
    obj.__setstate__((extra, "ignored"))
    assert vars(obj) == attributes


def test_attribute_item_for_an_instance_without_attribute_dict():
    with pytest.raises(AttributeError):
        ColorScheme().__setstate__((0, 0, 0, 0, 0, 0, {"a": 1}))
    ColorScheme().__setstate__((0, 0, 0, 0, 0, 0, {}))
