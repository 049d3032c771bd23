"""Coroutine methods written in C++ behave like `async def` methods."""

import asyncio
import gc
import inspect
import sys
import warnings

import pytest

from dravel_support import run_python
from native_build import build_module


@pytest.fixture(scope="module")
def client():
    return build_module("coroutine_client", "coroutine_client.cpp", glue=True).Client()


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, 5))


async def value_later(value):
    await asyncio.sleep(0)
    return value


class Parked:
    """Yields until something is thrown in, and records being closed."""

    def __init__(self):
        self.closed = False

    def __await__(self):
        try:
            while True:
                yield
        except GeneratorExit:
            self.closed = True
            raise
        except ValueError as error:
            return f"caught {error}"


class Failing:
    def __await__(self):
        yield from asyncio.sleep(0).__await__()
        raise KeyError("inner")


# Who tells coroutine functions apart: asyncio by its own marker; inspect,
# from 3.12 on, by the marker of inspect.markcoroutinefunction (3.11's inspect
# counts only functions compiled from `async def`).
COROUTINE_FUNCTION_TESTS = {"asyncio": asyncio.iscoroutinefunction}
if sys.version_info >= (3, 12):
    COROUTINE_FUNCTION_TESTS["inspect"] = inspect.iscoroutinefunction


@pytest.mark.parametrize("is_coroutine_function", COROUTINE_FUNCTION_TESTS.values(),
                         ids=COROUTINE_FUNCTION_TESTS.keys())
@pytest.mark.parametrize("bound", [True, False], ids=["bound", "unbound"])
def test_methods_count_as_coroutine_functions(client, is_coroutine_function, bound):
    assert is_coroutine_function(client.echo if bound else type(client).echo)


def test_a_method_makes_coroutines(client):
    assert type(client).echo.__doc__ == "Client.echo(self, value)"
    coroutine = client.echo(1)
    assert asyncio.iscoroutine(coroutine)
    coroutine.close()


@pytest.mark.parametrize(
    "make_awaitable, expected",
    [
        (lambda: asyncio.sleep(0, "slept"), "slept"),
        (lambda: value_later(7), 7),
        (lambda: asyncio.ensure_future(value_later("task")), "task"),
    ],
    ids=["sleep", "async-def", "task"],
)
def test_relay_returns_what_the_awaitable_returns(client, make_awaitable, expected):
    async def main():
        return await client.relay(make_awaitable())

    assert run(main()) == expected


def test_echo_completes_without_suspending(client):
    coroutine = client.echo("now")
    with pytest.raises(StopIteration) as stop:
        coroutine.send(None)
    assert stop.value.value == "now"
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coroutine.send(None)


def test_a_loop_of_awaits_keeps_its_state_across_suspensions(client):
    async def main():
        return await client.relay_all([value_later(i) for i in range(50)])

    assert run(main()) == list(range(50))


def test_exception_of_the_awaitable_propagates(client):
    with pytest.raises(KeyError, match="inner"):
        run(client.relay(Failing()))


def test_a_non_awaitable_raises_type_error(client):
    with pytest.raises(TypeError, match="can't be used in 'await' expression"):
        run(client.relay(5))


def test_cancellation_arrives_at_the_await(client):
    async def main():
        future = asyncio.get_running_loop().create_future()
        task = asyncio.ensure_future(client.relay(future))
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return future.cancelled()

    assert run(main())


# `nested_within` awaits `within` run as a coroutine object of its own.
WITHIN_METHODS = pytest.mark.parametrize("method", ["within", "nested_within"])


@WITHIN_METHODS
def test_cancelled_wait_inside_async_with_leaves_the_condition_unlocked(client, method):
    async def main():
        condition = asyncio.Condition()
        task = asyncio.ensure_future(getattr(client, method)(condition, condition.wait()))
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return condition.locked(), len(condition._waiters)

    assert run(main()) == (False, 0)


@WITHIN_METHODS
def test_async_with_returns_the_result_and_releases(client, method):
    async def main():
        lock = asyncio.Lock()
        result = await getattr(client, method)(lock, value_later("inside"))
        return result, lock.locked()

    assert run(main()) == ("inside", False)


def test_close_of_an_unstarted_coroutine_warns_nothing(client):
    coroutine = client.relay(Parked())
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        coroutine.close()
        coroutine.close()


def test_a_coroutine_never_awaited_warns(client):
    with pytest.warns(RuntimeWarning, match="coroutine 'Client.echo' was never awaited"):
        client.echo(1)
        gc.collect()


def test_close_of_a_suspended_coroutine_closes_what_it_awaits(client):
    parked = Parked()
    coroutine = client.relay(parked)
    coroutine.send(None)
    coroutine.close()
    assert parked.closed


def test_throw_into_a_suspended_coroutine_reaches_the_awaitable(client):
    coroutine = client.relay(Parked())
    coroutine.send(None)
    with pytest.raises(StopIteration) as stop:
        coroutine.throw(ValueError("x"))
    assert stop.value.value == "caught x"


RE_ENTERING_CHILD = """
from native_build import build_module

client = build_module("coroutine_client", "coroutine_client.cpp", glue=True).Client()


class ReEntering:
    # Awaited by a coroutine: applies `re_enter` to that coroutine while it
    # runs, at one moment, and keeps the ValueError text the attempt raised.
    def __init__(self, re_enter, moment):
        self.re_enter = re_enter
        self.moment = moment
        self.coroutine = None
        self.refusal = None

    def attempt(self, moment):
        if moment != self.moment:
            return
        try:
            self.re_enter(self.coroutine)
        except ValueError as error:
            self.refusal = str(error)

    def __await__(self):
        self.attempt("first send")
        try:
            yield "suspended"
        except KeyError:
            self.attempt("throw")
            return "finished"
        self.attempt("later send")
        return "finished"


RE_ENTRIES = {
    "send": lambda coroutine: coroutine.send(None),
    "next": next,
    "throw": lambda coroutine: coroutine.throw(KeyError("re-entered")),
    "close": lambda coroutine: coroutine.close(),
}

for name, re_enter in RE_ENTRIES.items():
    for moment in ("first send", "later send", "throw"):
        awaitable = ReEntering(re_enter, moment)
        coroutine = awaitable.coroutine = client.relay(awaitable)
        suspended = coroutine.send(None)
        try:
            if moment == "throw":
                coroutine.throw(KeyError("from outside"))
            else:
                coroutine.send(None)
        except StopIteration as stop:
            print(f"{name} in {moment}: {suspended}, {stop.value}, {awaitable.refusal}", flush=True)
"""


def test_a_running_coroutine_refuses_to_be_resumed_from_inside():
    # In a child process: resuming a body that is not suspended crashes.
    result = run_python(RE_ENTERING_CHILD)
    # Each refused attempt leaves the coroutine intact: it finishes normally.
    expected = [f"{name} in {moment}: suspended, finished, coroutine already executing"
                for name in ("send", "next", "throw", "close")
                for moment in ("first send", "later send", "throw")]
    assert (result.returncode, result.stdout.splitlines()) == (0, expected), result.stderr


def test_send_non_none_into_a_fresh_coroutine_is_refused(client):
    coroutine = client.echo(1)
    with pytest.raises(TypeError, match="just-started"):
        coroutine.send(5)
    coroutine.close()


def test_argument_errors_are_raised_at_call_time(client):
    with pytest.raises(TypeError, match=r"relay\(\) takes exactly 1 positional argument \(2 given\)"):
        client.relay(1, 2)


def test_an_unbound_call_refuses_a_foreign_self(client):
    with pytest.raises(TypeError, match="descriptor 'echo' for 'coroutine_client.Client' objects doesn't apply to a 'int' object"):
        type(client).echo(5, 1)
    assert run(type(client).echo(client, "bound by hand")) == "bound by hand"


def test_many_awaits_do_not_grow_memory(client):
    import tracemalloc

    async def main():
        for _ in range(2000):
            await client.relay(asyncio.sleep(0))

    run(main())
    tracemalloc.start()
    before = tracemalloc.take_snapshot()
    run(main())
    gc.collect()
    after = tracemalloc.take_snapshot()
    tracemalloc.stop()
    growth = sum(stat.size_diff for stat in after.compare_to(before, "filename"))
    assert growth < 200_000
