"""The classes of the message bridge that run something are context managers:
`with` hands out the object and calls its `close()` on leaving. What each
one's close stops is tested with the class."""

from __future__ import annotations

import pytest

from tarsk.utils.dravel.dravel import AsyncDispatcher, AsyncQueue, SyncDispatcher, TarskPipe


async def ignore(message: bytes) -> None:
    pass


# class -> its constructor arguments
CLASSES = {SyncDispatcher: (print,), AsyncDispatcher: (ignore,), TarskPipe: ()}


@pytest.fixture(params=CLASSES, ids=lambda cls: cls.__name__)
def make(request):
    """Makes instances of a subclass that records its close calls (keeping the
    instances, so no finalisation closes them) and can make close fail."""
    class Recording(request.param):
        closes: list = []
        failure: Exception | None = None

        def close(self):
            self.closes.append(self)
            super().close()
            if self.failure:
                raise self.failure

    return lambda: Recording(*CLASSES[request.param])


def test_leaving_the_block_closes_through_attribute_lookup(make):
    with make() as entered:
        assert type(entered).__base__ in CLASSES and entered.closes == []
    assert entered.closes == [entered]


def test_a_raising_body_is_closed_and_its_error_passes_through(make):
    with pytest.raises(ZeroDivisionError):
        with make() as entered:
            1 / 0
    assert entered.closes == [entered]


def test_a_failing_close_raises_from_the_with_statement(make):
    instance = make()
    instance.failure = OSError("close failed")
    with pytest.raises(OSError, match="close failed"):
        with instance:
            pass
    instance.failure = None  # finalisation closes it again


def test_exit_takes_the_three_exception_values(make):
    instance = make()
    with pytest.raises(TypeError, match="__exit__ expected 3 arguments, got 1"):
        instance.__exit__(None)
    assert instance.__exit__(None, None, None) is None
    assert instance.closes == [instance]


def test_the_asynchronous_queue_is_no_async_context_manager():
    assert not hasattr(AsyncQueue, "__aenter__") and not hasattr(AsyncQueue, "__aexit__")
