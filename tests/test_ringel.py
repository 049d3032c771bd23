"""tarsk.ringel.ringel: construction of SPSCQueue, its Python methods and the
operation table that compiled modules use."""

from __future__ import annotations

import copy
import ctypes
import importlib
import os
import pickle
import threading
import time

import pytest

import tarsk.ringel.ringel as ringel
from dravel_support import run_python
from native_build import build_module
from tarsk.ringel.ringel import SPSCQueue

STORED, FULL, TOO_LARGE, CLOSED = 1, 0, -2, -3
CONFIGURATION = ("slot_size", "capacity", "overwrite", "zerocopy", "block_on_full", "variable_size")


def configuration(queue: SPSCQueue) -> tuple:
    return tuple(getattr(queue, name) for name in CONFIGURATION)


def capsule_name(capsule) -> str:
    get_name = ctypes.pythonapi.PyCapsule_GetName
    get_name.restype = ctypes.c_char_p
    get_name.argtypes = [ctypes.py_object]
    return get_name(capsule).decode()


def wait_until_blocked(thread: threading.Thread) -> None:
    """Gives `thread` time to reach its wait; it must still be running then."""
    time.sleep(0.1)
    assert thread.is_alive()


class Background(threading.Thread):
    """Runs `call` on a thread and keeps its result."""

    def __init__(self, call):
        super().__init__(daemon=True)
        self.call = call
        self.result = None

    def run(self):
        self.result = self.call()

    def outcome(self):
        self.join(timeout=10)
        assert not self.is_alive()
        return self.result


# --- the module ---------------------------------------------------------------


def test_module_registers_under_its_full_name_and_imports_once():
    assert ringel.__name__ == "tarsk.ringel.ringel"
    assert importlib.import_module("tarsk.ringel.ringel") is ringel
    assert importlib.reload(ringel) is ringel
    assert SPSCQueue.__module__ == "tarsk.ringel.ringel"


def test_class_publishes_its_operation_table():
    assert capsule_name(vars(SPSCQueue)["__vtable__"]) == "tarsk::ringel::SPSCQueueTable"


def test_documentation_texts_are_the_signatures():
    assert SPSCQueue.__doc__ == (
        "SPSCQueue(size_t slot_size=2048, size_t capacity=16384, bool overwrite=False, "
        "bool zerocopy=False, bool block_on_full=False, bool variable_size=False)")
    assert SPSCQueue.push.__doc__.startswith("SPSCQueue.push(self, data) -> int")
    assert SPSCQueue.try_pop.__doc__.startswith("SPSCQueue.try_pop(self) -> bytes | None")


# --- construction -------------------------------------------------------------

CONSTRUCTIONS = {
    "defaults": ((), {}, (2048, 16384, False, False, False, False)),
    "all by position": ((64, 8, True, True, True, True), {}, (64, 8, True, True, True, True)),
    "the five the bridge passes, by position": ((64, 8, False, True, False), {}, (64, 8, False, True, False, False)),
    "all by keyword": ((), dict(variable_size=True, block_on_full=True, zerocopy=True, overwrite=True,
                                capacity=8, slot_size=64), (64, 8, True, True, True, True)),
    "position then keyword": ((64,), dict(overwrite=1), (64, 16384, True, False, False, False)),
    "flags by truth value": ((1, 1, [], "yes", 0.0, (0,)), {}, (1, 1, False, True, False, True)),
}


@pytest.mark.parametrize("args, kwargs, expected", CONSTRUCTIONS.values(), ids=CONSTRUCTIONS.keys())
def test_construction_stores_its_configuration(args, kwargs, expected):
    queue = SPSCQueue(*args, **kwargs)
    assert configuration(queue) == expected
    assert (len(queue), queue.closed, queue.pushed, queue.popped, queue.dropped) == (0, False, 0, 0, 0)


REFUSED = {
    "negative slot_size": ((-1,), {}, OverflowError, "can't convert negative value to size_t"),
    "negative capacity": ((), dict(capacity=-1), OverflowError, "can't convert negative value to size_t"),
    "slot_size beyond size_t": ((2**64,), {}, OverflowError, "value too large to convert to size_t"),
    "zero slot_size": ((0,), {}, ValueError, "slot_size must be at least 1"),
    "zero capacity": ((), dict(capacity=0), ValueError, "capacity must be at least 1"),
    "slot_size beyond a record header": ((2**40,), {}, ValueError, "slot_size is too large"),
    "ring beyond the address space": ((2048, 2**60), {}, ValueError, "slot_size * capacity is too large"),
    "size that is no integer": (("8",), {}, TypeError, "an integer is required"),
    "too many arguments": ((1, 1, 0, 0, 0, 0, 0), {}, TypeError,
                           "SPSCQueue() takes at most 6 positional arguments (7 given)"),
    "unknown keyword": ((), dict(size=1), TypeError, "SPSCQueue() got an unexpected keyword argument 'size'"),
    "keyword repeating a position": ((8,), dict(slot_size=8), TypeError,
                                     "SPSCQueue() got multiple values for keyword argument 'slot_size'"),
}


@pytest.mark.parametrize("args, kwargs, error, message", REFUSED.values(), ids=REFUSED.keys())
def test_construction_refuses_bad_arguments(args, kwargs, error, message):
    with pytest.raises(error) as raised:
        SPSCQueue(*args, **kwargs)
    assert str(raised.value) == message


@pytest.mark.skipif(bool(os.environ.get("TARSK_TEST_CXXFLAGS")),
                    reason="a sanitizer's allocator aborts instead of failing the allocation")
def test_a_ring_that_cannot_be_allocated_raises_memory_error():
    with pytest.raises(MemoryError):
        SPSCQueue(2**31, 2**30)


@pytest.mark.parametrize("attempt", [
    lambda queue: queue.__reduce__(),
    lambda queue: queue.__reduce_ex__(2),
    lambda queue: queue.__setstate__(()),
    lambda queue: pickle.dumps(queue),
    lambda queue: copy.copy(queue),
], ids=["__reduce__", "__reduce_ex__", "__setstate__", "pickle.dumps", "copy.copy"])
def test_pickling_is_refused(attempt):
    with pytest.raises(TypeError, match=r"^no default __reduce__ due to non-trivial __cinit__$"):
        attempt(SPSCQueue(8, 1))


@pytest.mark.parametrize("name", CONFIGURATION + ("closed", "pushed", "popped", "dropped"))
def test_properties_are_read_only(name):
    with pytest.raises(AttributeError):
        setattr(SPSCQueue(8, 1), name, 1)


# --- the Python methods -------------------------------------------------------


def test_records_come_out_whole_and_in_order():
    queue = SPSCQueue(16, 4)
    records = [b"", b"a", bytes(range(16)), b"x" * 7]
    assert [queue.push(record) for record in records] == [STORED] * 4
    assert len(queue) == 4
    assert [queue.try_pop() for _ in range(5)] == records + [None]
    assert (len(queue), queue.pushed, queue.popped) == (0, 4, 4)


@pytest.mark.parametrize("data", [bytearray(b"abc"), memoryview(b"xabcx")[1:4], b"abc"],
                         ids=["bytearray", "memoryview", "bytes"])
def test_push_takes_any_contiguous_bytes_like_object(data):
    queue = SPSCQueue(8, 1)
    assert queue.push(data) == STORED
    assert queue.try_pop() == b"abc"


@pytest.mark.parametrize("data, error", [
    ("text", TypeError),
    (None, TypeError),
    (memoryview(b"abcdef")[::2], BufferError),
], ids=["str", "None", "strided memoryview"])
def test_push_refuses_what_is_not_contiguous_bytes(data, error):
    queue = SPSCQueue(8, 1)
    with pytest.raises(error):
        queue.push(data)
    assert len(queue) == 0


def test_push_into_a_full_queue_returns_zero_and_keeps_what_is_stored():
    queue = SPSCQueue(8, 2)
    assert [queue.push(b"1"), queue.push(b"2"), queue.push(b"3")] == [STORED, STORED, FULL]
    assert queue.try_pop() == b"1"
    assert queue.push(b"3") == STORED
    assert [queue.try_pop(), queue.try_pop(), queue.try_pop()] == [b"2", b"3", None]


def test_fixed_records_are_limited_by_slot_size_variable_ones_by_the_ring():
    fixed = SPSCQueue(8, 4)
    assert fixed.push(b"x" * 9) == TOO_LARGE
    variable = SPSCQueue(8, 4, variable_size=True)  # a ring of 4 x 16 bytes
    assert variable.push(b"y" * 56) == STORED
    assert variable.try_pop() == b"y" * 56
    assert variable.push(b"z" * 57) == TOO_LARGE
    assert len(variable) == 0


def push_with_time_limit(queue: SPSCQueue, data: bytes) -> int:
    pusher = Background(lambda: queue.push(data))
    pusher.start()
    return pusher.outcome()


@pytest.mark.parametrize("policy", [{}, {"block_on_full": True}, {"overwrite": True}], ids=str)
def test_a_drained_queue_stores_any_record_an_empty_one_takes(policy):
    # A ring of 4 x 72 bytes. The first record moves the positions off 0;
    # the second then fits only by starting over at offset 0 and reusing
    # the whole ring. A waiting push would wait for ever if it did not.
    queue = SPSCQueue(slot_size=64, capacity=4, variable_size=True, **policy)
    assert queue.push(b"a" * 129) == STORED
    assert queue.try_pop() == b"a" * 129
    assert queue.try_pop() is None
    assert push_with_time_limit(queue, b"b" * 137) == STORED
    assert queue.try_pop() == b"b" * 137
    assert queue.try_pop() is None
    assert push_with_time_limit(queue, b"c" * 280) == STORED
    assert queue.push(b"d" * 281) == TOO_LARGE  # refused at once, even with block_on_full
    assert (queue.try_pop(), queue.dropped) == (b"c" * 280, 0)


def test_overwrite_replaces_the_oldest_records_and_counts_them():
    queue = SPSCQueue(8, 3, overwrite=True)
    assert [queue.push(bytes([n])) for n in range(5)] == [STORED] * 5
    assert (queue.dropped, len(queue)) == (2, 3)
    assert [queue.try_pop() for _ in range(4)] == [b"\x02", b"\x03", b"\x04", None]


def test_close_refuses_pushes_but_keeps_stored_records():
    queue = SPSCQueue(8, 2)
    queue.push(b"kept")
    queue.close()
    assert queue.closed
    assert queue.push(b"late") == CLOSED
    assert [queue.try_pop(), queue.try_pop()] == [b"kept", None]
    queue.close()


def test_a_waiting_push_lets_other_threads_run_and_stores_once_there_is_room():
    queue = SPSCQueue(8, 1, block_on_full=True)
    queue.push(b"first")
    pusher = Background(lambda: queue.push(b"second"))
    pusher.start()
    wait_until_blocked(pusher)
    assert queue.try_pop() == b"first"
    assert pusher.outcome() == STORED
    assert queue.try_pop() == b"second"


def test_close_ends_a_waiting_push():
    queue = SPSCQueue(8, 1, block_on_full=True)
    queue.push(b"first")
    pusher = Background(lambda: queue.push(b"second"))
    pusher.start()
    wait_until_blocked(pusher)
    queue.close()
    assert pusher.outcome() == CLOSED
    assert queue.try_pop() == b"first"


def test_a_second_python_thread_cannot_push_while_one_waits():
    queue = SPSCQueue(8, 1, block_on_full=True)
    queue.push(b"first")
    pusher = Background(lambda: queue.push(b"second"))
    pusher.start()
    wait_until_blocked(pusher)
    with pytest.raises(RuntimeError, match="^another thread is pushing into this SPSCQueue$"):
        queue.push(b"third")
    queue.try_pop()
    assert pusher.outcome() == STORED
    assert [queue.try_pop(), queue.try_pop()] == [b"second", None]


INTERRUPTED_PUSH = """
import os, signal, threading
from tarsk.ringel.ringel import SPSCQueue

queue = SPSCQueue(8, 2, block_on_full=True, variable_size=VARIABLE_SIZE)
queue.push(b"first")
queue.push(b"second")
if SIGNAL == "SIGINT":
    threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT)).start()
else:
    def on_alarm(signum, frame):
        if SIGNAL == "alarm that raises":
            raise TimeoutError("alarm")
        print("handler popped", queue.try_pop())

    signal.signal(signal.SIGALRM, on_alarm)
    signal.setitimer(signal.ITIMER_REAL, 0.2)
try:
    print("push returned", queue.push(b"third"))
except BaseException as error:
    print("push raised", type(error).__name__)
print("left", [queue.try_pop() for _ in range(len(queue))])
"""

INTERRUPTIONS = {
    "Ctrl-C": ("SIGINT", False, ["push raised KeyboardInterrupt", "left [b'first', b'second']"]),
    "Ctrl-C, variable size": ("SIGINT", True, ["push raised KeyboardInterrupt", "left [b'first', b'second']"]),
    "handler raises": ("alarm that raises", False, ["push raised TimeoutError", "left [b'first', b'second']"]),
    # A handler that returns lets the push go on waiting; this one makes room.
    "handler makes room": ("alarm that pops", False,
                           ["handler popped b'first'", "push returned 1", "left [b'second', b'third']"]),
}


@pytest.mark.parametrize("signal_name, variable_size, expected", INTERRUPTIONS.values(), ids=INTERRUPTIONS.keys())
def test_a_signal_reaches_a_push_waiting_for_room(signal_name, variable_size, expected):
    # In a child process: a push that never looks for signals waits for ever.
    source = f"SIGNAL = {signal_name!r}\nVARIABLE_SIZE = {variable_size}\n" + INTERRUPTED_PUSH
    result = run_python(source, timeout=20)
    assert (result.returncode, result.stdout.splitlines()) == (0, expected), result.stderr


# --- the operation table ------------------------------------------------------


@pytest.fixture(scope="module")
def client():
    module = build_module("ringel_client", "ringel_client.cpp")
    assert module.bind() is SPSCQueue
    return module


PAIRS = [(push, pop) for push in ("push_blocking", "push", "push_var_blocking", "push_var")
         for pop in ("pop_blocking", "try_pop", "pop_var_blocking", "try_pop_var")]


@pytest.mark.parametrize("push, pop", PAIRS)
def test_every_push_slot_reaches_every_pop_slot(client, push, pop):
    queue = SPSCQueue(16, 2)
    assert client.push(queue, push, b"record") == STORED
    assert client.pop(queue, pop) == (STORED, b"record")
    assert client.pop(queue, "try_pop") == (0, None)


@pytest.mark.parametrize("push, expected", [
    ("push_blocking", TOO_LARGE), ("push", TOO_LARGE), ("push_var_blocking", STORED), ("push_var", STORED),
])
def test_only_variable_size_pushes_take_records_larger_than_a_slot(client, push, expected):
    queue = SPSCQueue(8, 4)
    assert client.push(queue, push, b"z" * 20) == expected


def test_unused_slot_is_null(client):
    assert client.unused_slot_is_null(SPSCQueue(8, 1))


def test_release_gives_the_held_record_back_once(client):
    queue = SPSCQueue(8, 1)
    client.push(queue, "push_blocking", b"a")
    assert client.pop(queue, "pop_blocking") == (STORED, b"a")
    assert client.push(queue, "push_blocking", b"b") == FULL
    assert client.release(queue) == 1
    assert client.release(queue) == 0
    assert client.push(queue, "push_blocking", b"b") == STORED


@pytest.mark.parametrize("pop", ["pop_blocking", "pop_var_blocking"])
def test_a_blocking_pop_waits_without_the_gil_until_a_push(client, pop):
    queue = SPSCQueue(8, 2)
    popper = Background(lambda: client.pop(queue, pop))
    popper.start()
    wait_until_blocked(popper)
    assert client.push(queue, "push", b"wake") == STORED
    assert popper.outcome() == (STORED, b"wake")


@pytest.mark.parametrize("pop", ["pop_blocking", "pop_var_blocking"])
def test_close_ends_a_blocking_pop_and_later_ones_return_at_once(client, pop):
    queue = SPSCQueue(8, 2)
    popper = Background(lambda: client.pop(queue, pop))
    popper.start()
    wait_until_blocked(popper)
    assert client.close(queue) == 0
    assert popper.outcome() == (CLOSED, None)
    assert client.pop(queue, pop) == (CLOSED, None)


def test_import_helper_refuses_a_class_that_is_not_a_type(client):
    saved = ringel.SPSCQueue
    ringel.SPSCQueue = 5
    try:
        with pytest.raises(TypeError, match=r"^tarsk\.ringel\.ringel\.SPSCQueue is not a type object$"):
            client.bind()
    finally:
        ringel.SPSCQueue = saved
    assert client.bind() is SPSCQueue
