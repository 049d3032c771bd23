"""What both dispatchers' built-in readers offer beyond delivery: a callback
that raises without ending it (`keep_running_on_error`, set before `setup`),
the counts of what became of the pushed records (`stats`), and waiting until
everything stored has been delivered (`drain`). Native pushes come from the
probe clients, one push per call, so refusals are seen as they are, and from
the producer client's thread."""

from __future__ import annotations

import asyncio
import os
import sys
import threading
import time
from dataclasses import dataclass
from typing import Callable

import pytest

import tarsk.utils.dravel.dravel as dravel
from dravel_support import CLOSED, TIMEOUT, probe_client, producer_client
from native_build import build_module
from tarsk.utils.dravel.dravel import AsyncDispatcher, DispatcherStats, SyncDispatcher


@dataclass
class Kind:
    cls: type
    push_once: Callable[[object, bytes], int]
    coroutine_callback: bool
    misdirect_wakeups: Callable[[object], None]

    async def drain(self, dispatcher, **timeout):
        if self.coroutine_callback:
            return await dispatcher.drain(**timeout)
        return dispatcher.drain(**timeout)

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


@pytest.fixture(scope="module")
def producer():
    return producer_client()


@pytest.fixture(params=["sync", "async"])
def kind(request, sync_probe, async_probe):
    if request.param == "sync":
        return Kind(SyncDispatcher, sync_probe.dispatcher_push, False, sync_probe.misdirect_wakeups)
    return Kind(AsyncDispatcher, lambda dispatcher, data: async_probe.dispatcher_push(dispatcher, data, "push_fn"),
                True, async_probe.misdirect_wakeups)


class RecordingLogger:
    """Keeps the warnings; setup()'s report of the buffer size is dropped."""

    def __init__(self):
        self.warnings = []

    def debug(self, message):
        pass

    def warn(self, message):
        self.warnings.append(message)


@pytest.fixture(autouse=True)
def logger(monkeypatch):
    recording = RecordingLogger()
    monkeypatch.setattr(dravel, "logger", recording)
    return recording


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


# --- batch_size ------------------------------------------------------------------

BATCH_MODES = {  # class, constructor arguments, coalesce_wakeups
    "sync non-blocking fixed": (SyncDispatcher, dict(nonblocking=True, variable_size=False), False),
    "sync non-blocking variable coalesced": (SyncDispatcher, dict(nonblocking=True, variable_size=True), True),
    "sync blocking fixed": (SyncDispatcher, dict(nonblocking=False, variable_size=False), False),
    "sync blocking variable": (SyncDispatcher, dict(nonblocking=False, variable_size=True), False),
    "async fixed": (AsyncDispatcher, dict(variable_size=False), False),
    "async variable coalesced": (AsyncDispatcher, dict(variable_size=True), True),
}


@pytest.mark.parametrize("cls, mode, coalesce", BATCH_MODES.values(), ids=BATCH_MODES.keys())
def test_batches_hold_every_message_in_order_and_are_never_empty(producer, cls, mode, coalesce, monkeypatch):
    count, batch_size = 20_000, 7
    batches = []

    async def scenario(reports):
        if cls is AsyncDispatcher:
            async def callback(batch):
                batches.append(batch)
        else:
            callback = batches.append
        dispatcher = cls(callback, capacity=256, slot_size=64, **mode)
        dispatcher.batch_size = batch_size
        dispatcher.coalesce_wakeups = coalesce
        dispatcher.setup()
        pusher = producer.produce(dispatcher, count, size=64, varying=mode["variable_size"])
        await until(lambda: dispatcher.stats.delivered == count)
        assert pusher.join(timeout=TIMEOUT) == (count, 1)
        stats = dispatcher.stats
        assert (stats.pushed, stats.delivered, stats.errors, stats.queued) == (count, count, 0, 0)
        dispatcher.close()

    run(scenario, monkeypatch)
    assert all(type(batch) is list and 1 <= len(batch) <= batch_size for batch in batches)
    assert any(len(batch) > 1 for batch in batches)
    messages = [message for batch in batches for message in batch]
    assert all(type(message) is bytes for message in messages)
    numbers = [producer.record_number(message, size=64, varying=mode["variable_size"]) for message in messages]
    assert numbers == list(range(count))


def test_a_raising_batch_counts_each_of_its_messages_as_an_error(kind, monkeypatch):
    calls = []

    def body(batch):
        calls.append(batch)
        raise ValueError("bad batch")

    async def scenario(reports):
        dispatcher = kind.cls(kind.callback(body))
        for message in numbered(5):
            assert kind.push_once(dispatcher, message) == 1
        dispatcher.batch_size = 3
        dispatcher.keep_running_on_error = True
        dispatcher.setup()
        await until(lambda: dispatcher.stats.errors == 5 and len(reports) == 2)
        assert dispatcher.stats == (5, 0, 0, 5, 0)
        dispatcher.close()

    run(scenario, monkeypatch)
    assert calls == [numbered(3), [b"3", b"4"]]


# --- the options cannot change under a running reader ------------------------------

@pytest.mark.parametrize("option, default, value", [("keep_running_on_error", False, True),
                                                     ("coalesce_wakeups", False, True), ("batch_size", 0, 64),
                                                     ("wake_channel", "udp", "eventfd")])
def test_an_option_cannot_change_while_the_reader_runs(kind, option, default, value, monkeypatch):
    running = "thread" if kind.cls is SyncDispatcher else "task"
    refusal = (f"^{kind.cls.__name__}.{option} cannot change while its reader {running} is running; "
               r"close\(\) it first$")

    async def scenario(reports):
        dispatcher = kind.cls(kind.callback(lambda message: None))
        assert getattr(dispatcher, option) == default
        setattr(dispatcher, option, value)
        assert getattr(dispatcher, option) == value
        dispatcher.setup()
        await asyncio.sleep(0.01)
        with pytest.raises(RuntimeError, match=refusal):
            setattr(dispatcher, option, default)
        assert getattr(dispatcher, option) == value
        dispatcher.close()
        await asyncio.sleep(0.01)
        setattr(dispatcher, option, default)
        assert getattr(dispatcher, option) == default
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


def test_a_negative_batch_size_is_refused(kind):
    dispatcher = kind.cls(kind.callback(print))
    with pytest.raises(OverflowError, match="^can't convert negative value to size_t$"):
        dispatcher.batch_size = -1
    assert dispatcher.batch_size == 0
    dispatcher.close()


def test_stats_is_a_read_only_named_tuple(kind):
    dispatcher = kind.cls(kind.callback(print))
    assert type(dispatcher.stats) is DispatcherStats
    assert DispatcherStats._fields == ("pushed", "dropped", "delivered", "errors", "queued")
    assert DispatcherStats.__module__ == "tarsk.utils.dravel.dravel"
    with pytest.raises(AttributeError):
        dispatcher.stats = DispatcherStats(0, 0, 0, 0, 0)
    dispatcher.close()


# --- drain ---------------------------------------------------------------------------

def test_drain_returns_once_everything_stored_before_it_was_delivered(kind, producer, monkeypatch):
    early, later = 300, 20_000
    received = []

    async def scenario(reports):
        dispatcher = kind.cls(kind.callback(received.append), capacity=1024)
        for message in numbered(early):
            assert kind.push_once(dispatcher, message) == 1
        dispatcher.setup()
        pusher = producer.produce(dispatcher, later)  # still pushing while drain waits
        stored = dispatcher.stats.pushed
        assert await kind.drain(dispatcher) in (None, True)
        assert len(received) >= stored
        await until(lambda: dispatcher.stats.pushed == early + later)  # the loop keeps running meanwhile
        assert pusher.join(timeout=TIMEOUT) == (later, 1)
        assert await kind.drain(dispatcher) in (None, True)
        stats = dispatcher.stats  # dropped counts the producer's refused tries: it retries on "full"
        assert (stats.pushed, stats.delivered, stats.errors, stats.queued) == (early + later, early + later, 0, 0)
        dispatcher.close()

    run(scenario, monkeypatch)
    assert received[:early] == numbered(early)
    assert [producer.record_number(message) for message in received[early:]] == list(range(later))


NO_READER = r"drain\(\) needs a running reader (thread|task); setup\(\) it first$"


@pytest.mark.parametrize("when", ["before setup", "after close", "never constructed"])
def test_drain_without_a_running_reader_is_refused(kind, when, monkeypatch):
    async def scenario(reports):
        if when == "never constructed":
            dispatcher = kind.cls.__new__(kind.cls)
        else:
            dispatcher = kind.cls(kind.callback(print))
        if when == "after close":
            dispatcher.setup()
            dispatcher.close()
        with pytest.raises(RuntimeError, match=NO_READER):
            await kind.drain(dispatcher)

    run(scenario, monkeypatch)


OWN_CALLBACK = {
    SyncDispatcher: "SyncDispatcher.drain() called from its own callback would wait for ever",
    AsyncDispatcher: "AsyncDispatcher.drain() awaited in its own callback would wait for ever",
}


def test_drain_from_the_callback_itself_is_refused(kind, monkeypatch):
    refused = []

    async def scenario(reports):
        def body(message):
            try:
                dispatcher.drain()
            except RuntimeError as error:
                refused.append(str(error))

        async def async_body(message):
            try:
                await dispatcher.drain()
            except RuntimeError as error:
                refused.append(str(error))

        dispatcher = kind.cls(async_body if kind.coroutine_callback else body)
        dispatcher.setup()
        assert kind.push_once(dispatcher, b"x") == 1
        await until(lambda: refused)
        dispatcher.close()

    run(scenario, monkeypatch)
    assert refused == [OWN_CALLBACK[kind.cls]]


def test_drain_raises_when_the_reader_ends_before_delivering(kind, monkeypatch):
    gate = threading.Event()

    def body(message):
        gate.wait(TIMEOUT)
        raise ValueError("ends the reader")

    async def async_body(message):
        await until(gate.is_set)
        raise ValueError("ends the reader")

    async def scenario(reports):
        dispatcher = kind.cls(async_body if kind.coroutine_callback else body)
        dispatcher.setup()
        for message in numbered(3):
            assert kind.push_once(dispatcher, message) == 1
        threading.Timer(0.05, gate.set).start()
        with pytest.raises(RuntimeError, match=NO_READER):
            await kind.drain(dispatcher)
        assert dispatcher.stats.errors == 1
        dispatcher.close()

    run(scenario, monkeypatch)


def test_a_sync_drain_gives_up_after_its_timeout(sync_probe):
    gate = threading.Event()
    dispatcher = SyncDispatcher(lambda message: gate.wait(TIMEOUT), detach=False)
    dispatcher.setup()
    assert sync_probe.dispatcher_push(dispatcher, b"slow") == 1
    started = time.monotonic()
    assert dispatcher.drain(timeout=0.05) is False
    assert 0.05 <= time.monotonic() - started < 1
    gate.set()
    assert dispatcher.drain(timeout=TIMEOUT) is True
    dispatcher.close()


# --- wake-ups that cannot be sent ---------------------------------------------------------

@pytest.mark.parametrize("coalesce", [False, True], ids=["a datagram per record", "coalesced"])
def test_a_failed_wake_up_is_logged_once_and_the_reader_still_delivers(kind, coalesce, logger, monkeypatch):
    received = []

    async def scenario(reports):
        dispatcher = kind.cls(kind.callback(received.append))
        dispatcher.coalesce_wakeups = coalesce
        dispatcher.setup()
        await asyncio.sleep(0.05)  # the reader sleeps
        kind.misdirect_wakeups(dispatcher)
        for round_ in range(3):
            assert kind.push_once(dispatcher, b"%d" % round_) == 1
            await until(lambda: len(received) == round_ + 1, timeout=5)
        dispatcher.close()

    run(scenario, monkeypatch)
    assert received == numbered(3)
    assert len(logger.warnings) == 1
    assert logger.warnings[0].startswith("a wake-up datagram could not be sent (Permission denied)")


# --- wake_channel="eventfd" ----------------------------------------------------------------

@pytest.mark.parametrize("coalesce", [False, True], ids=["a wake-up per record", "coalesced"])
def test_an_eventfd_wakes_the_reader_for_every_record(kind, producer, coalesce, monkeypatch):
    count = 20_000
    received = []

    async def scenario(reports):
        dispatcher = kind.cls(kind.callback(received.append), capacity=256)
        dispatcher.wake_channel = "eventfd"
        dispatcher.coalesce_wakeups = coalesce
        for message in numbered(3):  # before setup: no channel yet
            assert kind.push_once(dispatcher, message) == 1
        dispatcher.setup()
        for burst in range(4):  # the reader falls asleep between bursts
            pusher = producer.produce(dispatcher, count // 4)
            await until(lambda: len(received) == 3 + (burst + 1) * count // 4)
            assert pusher.join(timeout=TIMEOUT) == (count // 4, 1)
            await asyncio.sleep(0.01)
        dispatcher.close()

    run(scenario, monkeypatch)
    assert received[:3] == numbered(3)
    assert [producer.record_number(message) for message in received[3:]] == list(range(count // 4)) * 4


def open_descriptors() -> int:
    return len(os.listdir("/proc/self/fd"))


def test_eventfd_setup_and_close_cycles_leave_no_descriptor(kind, monkeypatch):
    received = []

    async def scenario(reports):
        before = open_descriptors()
        for cycle in range(3):
            dispatcher = kind.cls(kind.callback(received.append), **({} if kind.coroutine_callback else
                                                                     {"detach": False}))
            dispatcher.wake_channel = "eventfd"
            dispatcher.setup()
            await asyncio.sleep(0.01)  # the reader sleeps on the eventfd
            assert kind.push_once(dispatcher, b"%d" % cycle) == 1
            await until(lambda: len(received) == cycle + 1)
            await asyncio.sleep(0.01)
            dispatcher.close()  # an attached reader has ended when it returns
            await asyncio.sleep(0.01)  # a cancelled reader task ends on the loop
        assert open_descriptors() == before

    run(scenario, monkeypatch)
    assert received == numbered(3)


@pytest.mark.parametrize("value, error, text", [("pipe", ValueError, "^wake_channel must be 'udp' or 'eventfd'$"),
                                                (b"eventfd", TypeError, "^wake_channel must be a str$")])
def test_an_unknown_wake_channel_is_refused(kind, value, error, text):
    dispatcher = kind.cls(kind.callback(print))
    with pytest.raises(error, match=text):
        dispatcher.wake_channel = value
    assert dispatcher.wake_channel == "udp"
    dispatcher.close()
