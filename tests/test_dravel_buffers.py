"""Native buffers: the four conversion entries and CBufferView, driven by a
compiled client through `__capi__` and the view's operation table."""

from __future__ import annotations

import array
import gc

import pytest

from dravel_support import probe_client
from tarsk.utils.dravel.dravel import CBufferView

UNCHANGED = b"sentinel"  # what the probe reads when an entry left data and size alone
LONE_SURROGATE = "a\ud800"


@pytest.fixture(scope="module")
def probe():
    return probe_client()


class WithBytes:
    def __bytes__(self):
        return b"from __bytes__"


class RaisingBytes:
    def __bytes__(self):
        raise ValueError("refused")


# obj -> expected (status, data) per entry; an exception type stands for
# status -1 with that exception.
OBJECTS = {
    "bytes": (b"abc", {"obj": b"abc", "buf": b"abc", "bytes": b"abc", "str": TypeError}),
    "empty bytes": (b"", {"obj": b"", "buf": b"", "bytes": b"", "str": TypeError}),
    "str": ("\u00e9t\u00e9", {"obj": TypeError, "buf": TypeError, "bytes": TypeError, "str": "\u00e9t\u00e9".encode()}),
    "lone surrogate": (LONE_SURROGATE, {"obj": TypeError, "buf": TypeError, "bytes": TypeError,
                                        "str": UnicodeEncodeError}),
    "bytearray": (bytearray(b"xy"), {"obj": b"xy", "buf": b"xy", "bytes": TypeError, "str": TypeError}),
    "memoryview": (memoryview(b"mv"), {"obj": b"mv", "buf": b"mv", "bytes": TypeError, "str": TypeError}),
    "array": (array.array("B", [1, 2]), {"obj": b"\x01\x02", "buf": b"\x01\x02", "bytes": TypeError,
                                         "str": TypeError}),
    "int": (5, {"obj": TypeError, "buf": TypeError, "bytes": TypeError, "str": TypeError}),
    "__bytes__": (WithBytes(), {"obj": b"from __bytes__", "buf": TypeError, "bytes": TypeError, "str": TypeError}),
    "raising __bytes__": (RaisingBytes(), {"obj": ValueError, "buf": TypeError, "bytes": TypeError,
                                           "str": TypeError}),
    "None": (None, {"obj": TypeError, "buf": TypeError, "bytes": TypeError, "str": TypeError}),
}
CASES = [(name, entry, obj, expected[entry]) for name, (obj, expected) in OBJECTS.items() for entry in expected]


@pytest.mark.parametrize("name, entry, obj, expected", CASES, ids=[f"{c[1]}_to_cbuf-{c[0]}" for c in CASES])
def test_conversion_entries_on_every_kind_of_object(probe, name, entry, obj, expected):
    status, data, extra = probe.convert(f"{entry}_to_cbuf", obj)
    if isinstance(expected, bytes):
        assert (status, data) == (0, expected)
    else:
        assert status == -1
        assert type(extra) is expected
        # A failed str_to_cbuf leaves data null; the others leave it alone.
        assert data == (None if entry == "str" else UNCHANGED)


def test_obj_to_cbuf_hands_back_a_bytes_object_itself_without_copying(probe):
    data = b"no copy"
    assert probe.convert("obj_to_cbuf", data)[2] is data
    copied = bytearray(b"copy")
    assert probe.convert("obj_to_cbuf", copied)[2] == b"copy"


# msg_kind given -> (stored msg_kind, the load its loader performs)
KINDS = {"default": ((), 4), "bytes": ((0,), 0), "str": ((1,), 1), "buffer": ((2,), 2), "object": ((3,), 3),
         "automatic": ((4,), 4), "out of range": ((7,), 7), "negative": ((-1,), -1)}


@pytest.mark.parametrize("args, msg_kind", KINDS.values(), ids=KINDS.keys())
def test_constructor_stores_the_kind_and_selects_its_loader(probe, args, msg_kind):
    view = CBufferView(*args)
    assert probe.view_state(view)[0] == msg_kind
    loads_like = msg_kind if msg_kind in (0, 1, 2, 3) else "auto"
    for obj, behaviour in [(b"by", {0, 2, 3, "auto"}), ("st", {1, "auto"}), (bytearray(b"ba"), {2, 3, "auto"})]:
        status, data, _ = probe.view_load(view, "loader", obj)
        assert (status == 0) == (loads_like in behaviour), (obj, msg_kind)


def test_constructor_takes_msg_kind_by_keyword_and_refuses_bad_arguments():
    assert CBufferView(msg_kind=1) is not None
    with pytest.raises(TypeError, match="at most 1 positional argument"):
        CBufferView(1, 2)
    with pytest.raises(TypeError):
        CBufferView("1")
    with pytest.raises(OverflowError):
        CBufferView(2**40)


def test_running_the_constructor_again_reselects_the_loader(probe):
    view = CBufferView(0)
    view.__init__(1)
    assert probe.view_state(view)[0] == 1
    assert probe.view_load(view, "loader", "text")[:2] == (0, b"text")


AUTOMATIC = {
    "bytes in place": (b"raw", b"raw", (False, False)),
    "str as UTF-8": ("\u00e9", b"\xc3\xa9", (False, False)),
    "bytearray through an export": (bytearray(b"ba"), b"ba", (True, False)),
    "int through bytes()": (3, None, (False, False)),
    "object through bytes()": (WithBytes(), b"from __bytes__", (False, True)),
}


@pytest.mark.parametrize("obj, data, holds", AUTOMATIC.values(), ids=AUTOMATIC.keys())
def test_automatic_kind_chooses_the_load_by_type(probe, obj, data, holds):
    view = CBufferView()
    status, loaded, error = probe.view_load(view, "loader", obj)
    assert loaded == data
    assert (status == 0) == (data is not None)
    assert probe.view_state(view)[1:] == holds


def test_empty_bytes_load_as_size_zero_with_a_valid_pointer(probe):
    assert probe.view_load(CBufferView(), "load_bytes", b"")[:2] == (0, b"")


# operation, a good object, an object it refuses
FAILING_LOADS = {
    "load_bytes": (b"good", "not bytes", TypeError),
    "load_buf": (bytearray(b"good"), 5, TypeError),
    "load_str": ("good", LONE_SURROGATE, UnicodeEncodeError),
    "load_obj": (b"good", RaisingBytes(), ValueError),
}


@pytest.mark.parametrize("operation, good, bad, error", [(name, *case) for name, case in FAILING_LOADS.items()],
                         ids=FAILING_LOADS.keys())
def test_a_failed_load_leaves_data_null(probe, operation, good, bad, error):
    view = CBufferView()
    assert probe.view_load(view, operation, good)[:2] == (0, b"good")
    status, data, exception = probe.view_load(view, operation, bad)
    assert (status, data, type(exception)) == (-1, None, error)


def test_a_failed_load_buf_releases_the_previous_export(probe):
    view = CBufferView()
    data = bytearray(b"held")
    probe.view_load(view, "load_buf", data)
    probe.view_load(view, "load_buf", 5)
    data.extend(b" and grown")
    assert probe.view_state(view)[1] is False


def test_an_export_stays_held_until_the_next_load_buf_or_finalisation(probe):
    view = CBufferView(2)
    data = bytearray(b"held")
    probe.view_load(view, "loader", data)
    with pytest.raises(BufferError):
        data.extend(b"!")
    probe.view_load(view, "load_obj", b"other")  # an object load keeps the export
    with pytest.raises(BufferError):
        data.extend(b"!")
    probe.view_load(view, "loader", bytearray(b"next"))
    data.extend(b"!")

    probe.view_load(view, "loader", data)
    del view
    gc.collect()
    data.extend(b"!")
    assert data == b"held!!"


def test_load_and_object_load_can_hold_an_export_and_a_holder_together(probe):
    view = CBufferView()
    probe.view_load(view, "load_buf", bytearray(b"a"))
    probe.view_load(view, "load_obj", WithBytes())
    assert probe.view_state(view)[1:] == (True, True)


def test_a_view_whose_constructor_never_ran_refuses_its_loader(probe):
    view = CBufferView.__new__(CBufferView)
    assert probe.view_state(view) == (0, False, False)
    status, data, exception = probe.view_load(view, "loader", b"x")
    assert (status, data, type(exception)) == (-1, None, RuntimeError)
    assert "__init__" in str(exception)
    assert probe.view_load(view, "load", b"x")[:2] == (0, b"x")


def test_subclasses_are_views_with_the_same_table(probe):
    class Named(CBufferView):
        pass

    assert probe.view_load(Named(1), "loader", "sub")[:2] == (0, b"sub")
