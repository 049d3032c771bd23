"""Options of both dispatchers' built-in readers, set before `setup`: a
callback that raises without ending delivery (`keep_running_on_error`), and
the counts of what became of the pushed records (`stats`). Native pushes come
from the probe clients, one push per call, so refusals are seen as they are."""

from __future__ import annotations

import asyncio
import sys
import time
from dataclasses import dataclass
from typing import Callable

import pytest

import tarsk.utils.dravel.dravel as dravel
from dravel_support import CLOSED, TIMEOUT, probe_client
from native_build import build_module
from tarsk.utils.dravel.dravel import AsyncDispatcher, DispatcherStats, SyncDispatcher


@dataclass
class Kind:
    cls: type
    push_once: Callable[[object, bytes], int]
    coroutine_callback: bool

    def callback(self, body):
        if not self.coroutine_callback:
            return body

        async def callback(message):
            return body(message)

        return callback


@pytest.fixture(scope="module")
def sync_probe():
    return probe_client()


@pytest.fixture(scope="module")
def async_probe():
    return build_module("dravel_async_probe", "dravel_async_probe.cpp")


@pytest.fixture(params=["sync", "async"])
def kind(request, sync_probe, async_probe):
    if request.param == "sync":
        return Kind(SyncDispatcher, sync_probe.dispatcher_push, False)
    return Kind(AsyncDispatcher, lambda dispatcher, data: async_probe.dispatcher_push(dispatcher, data, "push_fn"),
                True)


@pytest.fixture(autouse=True)
def quiet_logger(monkeypatch):
    """setup() logs the granted buffer size; keep it out of the test output."""
    class Silent:
        def debug(self, message):
            pass

        warn = debug

    monkeypatch.setattr(dravel, "logger", Silent())


async def until(predicate, timeout: float = TIMEOUT) -> None:
    """Waits on the loop, so that an asynchronous reader runs meanwhile."""
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, "timed out"
        await asyncio.sleep(0.001)


def run(scenario, monkeypatch) -> list:
    """Runs `scenario(reports)` on a new event loop; `reports` collects what
    the unraisable hook and the loop's exception handler are given."""
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)

    async def main():
        asyncio.get_running_loop().set_exception_handler(lambda loop, context: reports.append(context))
        await scenario(reports)

    asyncio.run(asyncio.wait_for(main(), TIMEOUT))
    return reports


def numbered(count: int) -> list[bytes]:
    return [b"%d" % n for n in range(count)]


# --- keep_running_on_error ------------------------------------------------------

@pytest.mark.parametrize("keep", [True, False], ids=["keeps running", "stops"])
def test_a_raising_callback_loses_only_its_own_message_when_the_reader_keeps_running(kind, keep, monkeypatch):
    calls = []
    failing = {b"2", b"5"}

    def body(message):
        calls.append(message)
        if message in failing:
            raise ValueError(message)

    found = {}

    async def scenario(reports):
        dispatcher = kind.cls(kind.callback(body))
        dispatcher.keep_running_on_error = keep
        dispatcher.setup()
        for message in numbered(10):
            assert kind.push_once(dispatcher, message) == 1
        if keep:
            await until(lambda: len(calls) == 10 and len(reports) == 2)
        else:
            await until(lambda: dispatcher.stats.errors == 1)
            await asyncio.sleep(0.05)
        found["stats"], found["dispatcher"], found["callback"] = dispatcher.stats, dispatcher, dispatcher
        dispatcher.close()

    reports = run(scenario, monkeypatch)
    if not keep:
        assert calls == numbered(3)
        assert found["stats"] == (10, 0, 2, 1, 7)
        return
    assert calls == numbered(10)
    assert found["stats"] == DispatcherStats(pushed=10, dropped=0, delivered=8, errors=2, queued=0)
    if kind.coroutine_callback:
        assert [set(context) for context in reports] == [{"message", "exception", "dispatcher"}] * 2
        assert all(context["dispatcher"] is found["dispatcher"] for context in reports)
        raised = [context["exception"] for context in reports]
    else:
        assert all(report.object is body for report in reports)
        raised = [report.exc_value for report in reports]
    assert [(type(error), error.args) for error in raised] == [(ValueError, (b"2",)), (ValueError, (b"5",))]


@pytest.mark.parametrize("exit_exception", [SystemExit, KeyboardInterrupt])
def test_exit_exceptions_still_end_a_reader_that_keeps_running(sync_probe, exit_exception, monkeypatch):
    calls = []

    def body(message):
        calls.append(message)
        if message == b"1":
            raise exit_exception()

    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    dispatcher = SyncDispatcher(body, detach=False)
    dispatcher.keep_running_on_error = True
    dispatcher.setup()
    for message in numbered(5):
        assert sync_probe.dispatcher_push(dispatcher, message) == 1
    deadline = time.monotonic() + TIMEOUT
    while not reports and time.monotonic() < deadline:
        time.sleep(0.001)
    time.sleep(0.05)
    assert calls == numbered(2)
    assert [type(report.exc_value) for report in reports] == [exit_exception]
    assert reports[0].object == "tarsk.utils.dravel.dravel.SyncDispatcher._SyncDispatcher__try_pop"
    assert dispatcher.stats == (5, 0, 1, 1, 3)
    dispatcher.close()


@pytest.mark.parametrize("exit_exception", [SystemExit, KeyboardInterrupt])
def test_exit_exceptions_still_end_an_asynchronous_reader_that_keeps_running(async_probe, exit_exception):
    calls = []
    made = []

    async def callback(message):
        calls.append(message)
        if message == b"1":
            raise exit_exception()

    async def main():
        dispatcher = AsyncDispatcher(callback)
        made.append(dispatcher)
        dispatcher.keep_running_on_error = True
        dispatcher.setup()
        for message in numbered(5):
            assert async_probe.dispatcher_push(dispatcher, message, "push_fn") == 1
        await asyncio.sleep(TIMEOUT)

    with pytest.raises(exit_exception):
        asyncio.run(main())
    assert calls == numbered(2)
    assert made[0].stats == (5, 0, 1, 1, 3)
    made[0].close()


# --- the options cannot change under a running reader ------------------------------

@pytest.mark.parametrize("option", ["keep_running_on_error", "coalesce_wakeups"])
def test_an_option_cannot_change_while_the_reader_runs(kind, option, monkeypatch):
    running = "thread" if kind.cls is SyncDispatcher else "task"
    refusal = (f"^{kind.cls.__name__}.{option} cannot change while its reader {running} is running; "
               r"close\(\) it first$")

    async def scenario(reports):
        dispatcher = kind.cls(kind.callback(lambda message: None))
        assert getattr(dispatcher, option) is False
        setattr(dispatcher, option, 1)
        assert getattr(dispatcher, option) is True
        dispatcher.setup()
        await asyncio.sleep(0.01)
        with pytest.raises(RuntimeError, match=refusal):
            setattr(dispatcher, option, False)
        assert getattr(dispatcher, option) is True
        dispatcher.close()
        await asyncio.sleep(0.01)
        setattr(dispatcher, option, False)
        assert getattr(dispatcher, option) is False
        with pytest.raises(NotImplementedError):
            delattr(dispatcher, option)

    run(scenario, monkeypatch)


# --- stats ------------------------------------------------------------------------------

def test_stats_count_a_scripted_run(kind, monkeypatch):
    received = []

    async def scenario(reports):
        dispatcher = kind.cls(kind.callback(received.append), capacity=4)
        # Before setup: stored, and refused once the queue is full.
        assert [kind.push_once(dispatcher, message) for message in numbered(6)] == [1, 1, 1, 1, 0, 0]
        assert dispatcher.stats == DispatcherStats(pushed=4, dropped=2, delivered=0, errors=0, queued=4)
        dispatcher.setup()
        await until(lambda: dispatcher.stats.delivered == 4)
        assert dispatcher.stats == (4, 2, 4, 0, 0)
        assert kind.push_once(dispatcher, b"again") == 1
        await until(lambda: dispatcher.stats.delivered == 5)
        dispatcher.close()
        # A push refused by the closed queue was never stored nor refused for room.
        assert kind.push_once(dispatcher, b"late") == CLOSED
        assert dispatcher.stats == (5, 2, 5, 0, 0)

    run(scenario, monkeypatch)
    assert received == numbered(4) + [b"again"]


@pytest.mark.parametrize("closes", [1, 2])
def test_records_still_queued_at_close_count_as_dropped_once(kind, closes):
    dispatcher = kind.cls(kind.callback(print), capacity=8)
    for message in numbered(3):
        assert kind.push_once(dispatcher, message) == 1
    for _ in range(closes):
        dispatcher.close()
    assert dispatcher.stats == (3, 3, 0, 0, 0)


def test_overwritten_records_count_as_dropped(kind):
    dispatcher = kind.cls(kind.callback(print), capacity=2, overwrite=True)
    assert [kind.push_once(dispatcher, message) for message in numbered(5)] == [1] * 5
    assert dispatcher.stats == (5, 3, 0, 0, 2)
    dispatcher.close()


def test_stats_is_a_read_only_named_tuple(kind):
    dispatcher = kind.cls(kind.callback(print))
    assert type(dispatcher.stats) is DispatcherStats
    assert DispatcherStats._fields == ("pushed", "dropped", "delivered", "errors", "queued")
    assert DispatcherStats.__module__ == "tarsk.utils.dravel.dravel"
    with pytest.raises(AttributeError):
        dispatcher.stats = DispatcherStats(0, 0, 0, 0, 0)
    dispatcher.close()
