"""Coalesced wake-ups (`coalesce_wakeups`): producers wake a dispatcher's
built-in reader only when it is about to sleep. Without the property, and
for readers that replace the built-in ones, every stored record keeps its
own wake-up datagram."""

from __future__ import annotations

import asyncio
import gc
import socket
import threading
import time

import pytest

from dravel_support import TIMEOUT, Collector, probe_client, producer_client, wait_until
from native_build import build_module
from tarsk.utils.dravel.dravel import AsyncDispatcher, SyncDispatcher


@pytest.fixture(scope="module")
def producer():
    return producer_client()


@pytest.fixture(scope="module")
def probe():
    return probe_client()


@pytest.fixture(scope="module")
def async_probe():
    return build_module("dravel_async_probe", "dravel_async_probe.cpp")


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, TIMEOUT))


async def ignore(message: bytes) -> None:
    pass


def wake_up_socket(dispatcher) -> socket.socket:
    (sock,) = [item for item in gc.get_referents(dispatcher) if isinstance(item, socket.socket)]
    return sock


def pending_datagrams(sock: socket.socket) -> int:
    """Takes every datagram waiting in the socket and counts them."""
    count = 0
    while True:
        try:
            sock.recv(16, socket.MSG_DONTWAIT)
        except BlockingIOError:
            return count
        count += 1


# --- the property --------------------------------------------------------------


@pytest.mark.parametrize("cls, callback", [(SyncDispatcher, print), (AsyncDispatcher, ignore)],
                         ids=["SyncDispatcher", "AsyncDispatcher"])
def test_the_property_is_off_by_default_takes_truth_values_and_is_no_constructor_argument(cls, callback):
    dispatcher = cls(callback)
    assert dispatcher.coalesce_wakeups is False
    dispatcher.coalesce_wakeups = 1
    assert dispatcher.coalesce_wakeups is True
    dispatcher.coalesce_wakeups = []
    assert dispatcher.coalesce_wakeups is False
    with pytest.raises(NotImplementedError):
        del dispatcher.coalesce_wakeups
    with pytest.raises(TypeError):
        cls(callback, coalesce_wakeups=True)
    assert "coalesce_wakeups" not in cls.__doc__


def test_a_running_sync_reader_refuses_a_change():
    dispatcher = SyncDispatcher(print, detach=False)
    dispatcher.setup()
    with pytest.raises(RuntimeError, match=r"^SyncDispatcher.coalesce_wakeups cannot change while its reader "
                                           r"thread is running; close\(\) it first$"):
        dispatcher.coalesce_wakeups = True
    assert dispatcher.coalesce_wakeups is False
    dispatcher.close()
    dispatcher.coalesce_wakeups = True
    assert dispatcher.coalesce_wakeups is True


def test_a_running_async_reader_refuses_a_change():
    async def main():
        dispatcher = AsyncDispatcher(ignore)
        dispatcher.setup()
        with pytest.raises(RuntimeError, match=r"^AsyncDispatcher.coalesce_wakeups cannot change while its reader "
                                               r"task is running; close\(\) it first$"):
            dispatcher.coalesce_wakeups = True
        assert dispatcher.coalesce_wakeups is False
        dispatcher.close()
        dispatcher.coalesce_wakeups = True
        assert dispatcher.coalesce_wakeups is True

    run(main())


# --- delivery ------------------------------------------------------------------

SHAPES = {
    "fixed size": (dict(), 64, False),
    "variable size": (dict(variable_size=True, slot_size=64, capacity=64), 1000, True),
}

# (records, burst, pause): bursts separated by gaps in which the reader falls
# asleep, then single records each finding the reader asleep or falling asleep.
RUNS = [(20_000, 2_000, 0.003), (300, 1, 0.0003)]


def expected_numbers() -> list[int]:
    return [number for count, _, _ in RUNS for number in range(count)]


@pytest.mark.parametrize("nonblocking", [True, False], ids=["non-blocking", "blocking"])
@pytest.mark.parametrize("args, size, varying", SHAPES.values(), ids=SHAPES.keys())
def test_sync_dispatcher_delivers_every_record_across_idle_gaps(producer, args, size, varying, nonblocking):
    collector = Collector()
    dispatcher = SyncDispatcher(collector, detach=False, nonblocking=nonblocking, **args)
    dispatcher.coalesce_wakeups = True
    dispatcher.setup()
    try:
        for count, burst, pause in RUNS:
            pusher = producer.produce(dispatcher, count, size=size, varying=varying, burst=burst, pause=pause)
            assert pusher.join(timeout=TIMEOUT) == (count, 1)
        messages = collector.wait_for(sum(run[0] for run in RUNS))
    finally:
        dispatcher.close()
    numbers = [producer.record_number(message, size=size, varying=varying) for message in messages]
    assert numbers == expected_numbers()


@pytest.mark.parametrize("args, size, varying", SHAPES.values(), ids=SHAPES.keys())
def test_async_dispatcher_delivers_every_record_across_idle_gaps(producer, args, size, varying):
    async def main():
        messages = []
        arrived = asyncio.Event()

        async def on_message(message):
            messages.append(message)
            arrived.set()

        async def received(count):
            while len(messages) < count:
                arrived.clear()
                await arrived.wait()

        dispatcher = AsyncDispatcher(on_message, **args)
        dispatcher.coalesce_wakeups = True
        dispatcher.setup()
        total = 0
        for count, burst, pause in RUNS:
            pusher = producer.produce(dispatcher, count, size=size, varying=varying, burst=burst, pause=pause)
            total += count
            await received(total)
            assert pusher.join(timeout=TIMEOUT) == (count, 1)
        dispatcher.close()
        return messages

    messages = run(main())
    numbers = [producer.record_number(message, size=size, varying=varying) for message in messages]
    assert numbers == expected_numbers()


# --- which pushes send a datagram ----------------------------------------------

PUSHES = 20
CAPACITY = 8  # so that some of the pushes are refused, and send nothing


@pytest.mark.parametrize("coalesce", [False, True], ids=["one per record", "coalesced"])
def test_sync_datagrams_while_the_reader_is_busy(probe, coalesce):
    entered, release = threading.Event(), threading.Event()
    messages = []

    def on_message(message):
        messages.append(message)
        if len(messages) == 1:
            entered.set()
            release.wait(TIMEOUT)

    dispatcher = SyncDispatcher(on_message, capacity=CAPACITY, detach=False)
    dispatcher.coalesce_wakeups = coalesce
    # Stored before setup, without a datagram: the reader takes it first and
    # stays in the callback.
    assert probe.dispatcher_push(dispatcher, b"first") == 1
    dispatcher.setup()
    try:
        assert entered.wait(TIMEOUT)
        results = [probe.dispatcher_push(dispatcher, b"%d" % number) for number in range(PUSHES)]
        stored = results.count(1)
        assert 0 < stored < PUSHES
        assert pending_datagrams(wake_up_socket(dispatcher)) == (0 if coalesce else stored)
        release.set()
        assert wait_until(lambda: len(messages) == 1 + stored)
    finally:
        release.set()
        dispatcher.close()


@pytest.mark.parametrize("coalesce", [False, True], ids=["one per record", "coalesced"])
def test_async_datagrams_while_the_reader_is_busy(async_probe, coalesce):
    async def main():
        entered, release = asyncio.Event(), asyncio.Event()
        messages = []

        async def on_message(message):
            messages.append(message)
            if len(messages) == 1:
                entered.set()
                await release.wait()

        dispatcher = AsyncDispatcher(on_message, capacity=CAPACITY)
        dispatcher.coalesce_wakeups = coalesce
        assert async_probe.dispatcher_push(dispatcher, b"first", "push_fn") == 1
        dispatcher.setup()
        await entered.wait()
        results = [async_probe.dispatcher_push(dispatcher, b"%d" % number, "push_fn") for number in range(PUSHES)]
        stored = results.count(1)
        assert 0 < stored < PUSHES
        datagrams = pending_datagrams(wake_up_socket(dispatcher))
        release.set()
        while len(messages) < 1 + stored:
            await asyncio.sleep(0.001)
        dispatcher.close()
        return datagrams, stored

    datagrams, stored = run(main())
    assert datagrams == (0 if coalesce else stored)


def test_a_python_reader_of_an_async_subclass_gets_a_datagram_per_record(async_probe):
    class CountingReader(AsyncDispatcher):
        datagrams = 0

        async def _AsyncDispatcher__reader(self, loop, sock):
            while True:
                await loop.sock_recv(sock, 1)
                self.datagrams += 1

    async def main():
        dispatcher = CountingReader(ignore)
        dispatcher.coalesce_wakeups = True
        dispatcher.setup()
        await asyncio.sleep(0)
        for number in range(PUSHES):
            assert async_probe.dispatcher_push(dispatcher, b"%d" % number, "push_fn") == 1
        while dispatcher.datagrams < PUSHES:
            await asyncio.sleep(0.001)
        await asyncio.sleep(0.01)
        dispatcher.close()
        return dispatcher.datagrams

    assert run(main()) == PUSHES


def test_a_sync_reader_replaced_through_the_table_gets_a_datagram_per_record(probe, producer):
    collector = Collector()
    dispatcher = SyncDispatcher(collector, detach=False)
    dispatcher.coalesce_wakeups = True
    # The replaced reader counts PUSHES datagrams, then the built-in one
    # delivers the records.
    probe.replace_reader(dispatcher, PUSHES)
    dispatcher.setup()
    try:
        messages = [b"%d" % number for number in range(PUSHES)]
        assert producer.send(dispatcher, messages).join(timeout=TIMEOUT) == (PUSHES, 1)
        assert wait_until(lambda: probe.counted_datagrams() == PUSHES)
        assert collector.wait_for(PUSHES) == messages
    finally:
        dispatcher.close()


# --- an idle reader ------------------------------------------------------------

IDLE_SECONDS = 1.0
IDLE_CPU_LIMIT = 0.05


def test_an_idle_coalescing_sync_reader_burns_no_cpu(probe):
    collector = Collector()
    dispatcher = SyncDispatcher(collector, detach=False)
    dispatcher.coalesce_wakeups = True
    dispatcher.setup()
    try:
        assert probe.dispatcher_push(dispatcher, b"wake up once") == 1
        collector.wait_for(1)
        start = time.process_time()
        time.sleep(IDLE_SECONDS)
        assert time.process_time() - start < IDLE_CPU_LIMIT
    finally:
        dispatcher.close()


def test_an_idle_coalescing_async_reader_burns_no_cpu(async_probe):
    async def main():
        arrived = asyncio.Event()

        async def on_message(message):
            arrived.set()

        dispatcher = AsyncDispatcher(on_message)
        dispatcher.coalesce_wakeups = True
        dispatcher.setup()
        assert async_probe.dispatcher_push(dispatcher, b"wake up once", "push_fn") == 1
        await arrived.wait()
        start = time.process_time()
        await asyncio.sleep(IDLE_SECONDS)
        used = time.process_time() - start
        dispatcher.close()
        return used

    assert run(main()) < IDLE_CPU_LIMIT
