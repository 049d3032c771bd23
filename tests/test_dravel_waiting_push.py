"""The waiting push of both dispatchers' operation tables: a native producer
that would otherwise spin on "full" waits for room, without the GIL, up to a
timeout. Called through the probe clients, each call with the GIL released,
from a Python thread of its own."""

from __future__ import annotations

import asyncio
import threading
import time

import pytest

import tarsk.utils.dravel.dravel as dravel
from dravel_support import CLOSED, TIMEOUT, probe_client
from native_build import build_module
from tarsk.utils.dravel.dravel import AsyncDispatcher, SyncDispatcher

FULL, TOO_LARGE, NO_LIMIT = 0, -2, -1


@pytest.fixture(scope="module")
def sync_probe():
    return probe_client()


@pytest.fixture(scope="module")
def async_probe():
    return build_module("dravel_async_probe", "dravel_async_probe.cpp")


@pytest.fixture(autouse=True)
def quiet_logger(monkeypatch):
    class Silent:
        def debug(self, message):
            pass

        warn = debug

    monkeypatch.setattr(dravel, "logger", Silent())


KINDS = {
    "sync non-blocking": (SyncDispatcher, dict(nonblocking=True)),
    "sync blocking variable": (SyncDispatcher, dict(nonblocking=False, variable_size=True)),
    "async": (AsyncDispatcher, dict()),
    "async variable": (AsyncDispatcher, dict(variable_size=True)),
}


@pytest.fixture(params=KINDS.values(), ids=KINDS.keys())
def kind(request, sync_probe, async_probe):
    cls, arguments = request.param
    probe = sync_probe if cls is SyncDispatcher else async_probe
    return cls, arguments, probe.dispatcher_push_waiting


class Pusher(threading.Thread):
    """Pushes `messages` one after the other with the waiting push."""

    def __init__(self, push_waiting, dispatcher, messages, timeout_ns=NO_LIMIT):
        super().__init__(daemon=True)
        self.push_waiting, self.dispatcher, self.messages, self.timeout_ns = push_waiting, dispatcher, messages, timeout_ns
        self.results = []

    def run(self):
        for message in self.messages:
            self.results.append(self.push_waiting(self.dispatcher, message, self.timeout_ns))

    def outcome(self):
        self.join(TIMEOUT)
        assert not self.is_alive()
        return self.results


def test_a_waiting_push_keeps_pace_with_a_slow_consumer(kind):
    cls, arguments, push_waiting = kind
    messages = [b"%d" % n for n in range(30)]
    received = []

    async def main():
        if cls is AsyncDispatcher:
            async def callback(message):
                await asyncio.sleep(0.002)
                received.append(message)
        else:
            def callback(message):
                time.sleep(0.002)
                received.append(message)
        dispatcher = cls(callback, capacity=4, **arguments)
        dispatcher.setup()
        pusher = Pusher(push_waiting, dispatcher, messages)
        pusher.start()
        deadline = time.monotonic() + TIMEOUT
        while len(received) < len(messages) and time.monotonic() < deadline:
            await asyncio.sleep(0.002)
        assert pusher.outcome() == [1] * len(messages)
        stats = dispatcher.stats
        dispatcher.close()
        return stats

    stats = asyncio.run(main())
    assert received == messages
    assert (stats.pushed, stats.dropped, stats.delivered) == (30, 0, 30)


def test_a_waiting_push_gives_up_on_a_full_queue_after_its_timeout(kind):
    cls, arguments, push_waiting = kind
    dispatcher = cls(print, capacity=2, slot_size=64, **arguments)  # no reader: nothing frees room
    whole_slot = [bytes([n]) * 64 for n in range(4)]  # two fill the queue, fixed or variable
    assert [push_waiting(dispatcher, message, NO_LIMIT) for message in whole_slot[:2]] == [1, 1]
    started = time.monotonic()
    assert push_waiting(dispatcher, whole_slot[2], 50_000_000) == FULL
    assert 0.05 <= time.monotonic() - started < 2
    assert push_waiting(dispatcher, whole_slot[3], 0) == FULL
    assert dispatcher.stats == (2, 2, 0, 0, 2)  # each give-up counts once
    dispatcher.close()


def test_close_ends_a_waiting_push(kind):
    cls, arguments, push_waiting = kind
    dispatcher = cls(print, capacity=1, slot_size=64, **arguments)
    assert push_waiting(dispatcher, b"f" * 64, NO_LIMIT) == 1  # fills the queue
    pusher = Pusher(push_waiting, dispatcher, [b"w" * 64])
    pusher.start()
    time.sleep(0.05)
    assert pusher.is_alive()
    dispatcher.close()
    assert pusher.outcome() == [CLOSED]


def test_a_record_that_can_never_fit_is_refused_at_once(kind):
    cls, arguments, push_waiting = kind
    dispatcher = cls(print, capacity=2, slot_size=64, **arguments)
    too_large = b"x" * (64 + 1 if not arguments.get("variable_size") else 2 * (64 + 8))
    started = time.monotonic()
    assert push_waiting(dispatcher, too_large, NO_LIMIT) == TOO_LARGE
    assert time.monotonic() - started < 1
    dispatcher.close()
