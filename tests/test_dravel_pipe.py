"""TarskPipe: two native threads exchange records through the entries the
constructor selects; Python only creates the pipe."""

from __future__ import annotations

import gc

import pytest

from dravel_support import CLOSED, TIMEOUT, probe_client
from tarsk.utils.dravel.dravel import TarskPipe


@pytest.fixture(scope="module")
def probe():
    return probe_client()


SHAPES = {
    "fixed size": (dict(), 64, False),
    "fixed size, records up to the slot": (dict(slot_size=256, capacity=8), 256, False),
    "variable size": (dict(variable_size=True), 3000, True),
    "variable size, small ring": (dict(variable_size=True, slot_size=64, capacity=16), 500, True),
}


@pytest.mark.parametrize("args, size, varying", SHAPES.values(), ids=SHAPES.keys())
def test_two_native_threads_exchange_every_record_in_order(probe, args, size, varying):
    count = 50_000
    assert probe.pipe_exchange(TarskPipe(**args), count, size, varying, TIMEOUT) == (count, None)


def test_defaults_select_the_fixed_size_entries(probe):
    # A 2048-byte record fits a default slot; a larger one only a variable-size ring.
    assert probe.pipe_exchange(TarskPipe(), 10, 2048, False, TIMEOUT) == (10, None)
    received, problem = probe.pipe_exchange(TarskPipe(), 1, 2049, False, 1.0)
    assert (received, problem) == (0, "push result -2")


def test_arguments_bind_like_the_signature():
    TarskPipe(8, 64, True, False, True, True)
    TarskPipe(zerocopy=[], overwrite=1, block_on_full=None)
    with pytest.raises(OverflowError, match=r"^can't convert negative value to size_t$"):
        TarskPipe(capacity=-1)
    with pytest.raises(OverflowError, match=r"^can't convert negative value to size_t$"):
        TarskPipe(slot_size=-1)
    with pytest.raises(TypeError, match="at most 6 positional arguments"):
        TarskPipe(1, 2, 3, 4, 5, 6, 7)


def test_a_pipe_whose_constructor_never_ran_answers_like_a_closed_one(probe):
    pipe = TarskPipe.__new__(TarskPipe)
    assert probe.pipe_entries(pipe) == (CLOSED, CLOSED, 0)


def test_a_refused_construction_keeps_the_earlier_queue(probe):
    pipe = TarskPipe(variable_size=True)
    with pytest.raises(RuntimeError, match="called only once"):
        pipe.__init__(capacity=0)
    assert probe.pipe_exchange(pipe, 100, 3000, True, TIMEOUT) == (100, None)


def test_pipes_in_reference_cycles_are_collected():
    class Holder:
        pass

    holder = Holder()
    holder.pipe = type("Sub", (TarskPipe,), {})()
    holder.pipe.holder = holder
    del holder
    assert gc.collect() > 0
