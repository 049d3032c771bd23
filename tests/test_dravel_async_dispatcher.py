"""AsyncDispatcher: records pushed by native producer threads reach a
coroutine callback on an asyncio event loop, and `close` stops the reader
from any thread."""

from __future__ import annotations

import asyncio
import gc
import itertools
import socket
import sys
import threading

import pytest

from dravel_support import CLOSED, TIMEOUT, is_coroutine_function, producer_client
from native_build import build_module
from tarsk.utils.dravel.dravel import AsyncDispatcher

NO_QUEUE = r"^AsyncDispatcher.__init__\(\) has not been called$"


@pytest.fixture(scope="module")
def producer():
    return producer_client()


@pytest.fixture(scope="module")
def probe():
    """tests/native/dravel_async_probe.cpp: calls through the operation tables."""
    return build_module("dravel_async_probe", "dravel_async_probe.cpp")


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, TIMEOUT))


async def settle(rounds: int = 5) -> None:
    for _ in range(rounds):
        await asyncio.sleep(0)


def reader_tasks() -> list[asyncio.Task]:
    """The pending reader tasks of the running loop."""
    return [task for task in asyncio.all_tasks() if "AsyncDispatcher.__reader" in repr(task.get_coro())]


def reader_task() -> asyncio.Task:
    (task,) = reader_tasks()
    return task


def wake_up_socket(dispatcher: AsyncDispatcher) -> socket.socket:
    # The socket is not an attribute; the cycle collector's view shows it.
    (sock,) = [item for item in gc.get_referents(dispatcher) if isinstance(item, socket.socket)]
    return sock


class Received:
    """A coroutine callback that keeps what it receives and can be waited on."""

    def __init__(self, expected: int):
        self.messages: list[bytes] = []
        self.expected = expected
        self.complete = asyncio.Event()

    async def __call__(self, message: bytes) -> None:
        self.messages.append(message)
        if len(self.messages) >= self.expected:
            self.complete.set()

    async def wait(self) -> list[bytes]:
        await asyncio.wait_for(self.complete.wait(), TIMEOUT)
        return self.messages


async def ignore(message: bytes) -> None:
    pass


SHAPES = {
    "fixed size": (dict(), 64, False),
    "variable size": (dict(variable_size=True, slot_size=64, capacity=64), 1000, True),
}


@pytest.mark.parametrize("args, size, varying", SHAPES.values(), ids=SHAPES.keys())
def test_every_record_arrives_once_in_order_and_intact(producer, probe, args, size, varying):
    count, early = 20_000, 50

    async def main():
        received = Received(early + count)
        dispatcher = AsyncDispatcher(received, **args)
        # Pushed before setup: stored without a wake-up, delivered at the first pass.
        for number in range(early):
            assert probe.dispatcher_push(dispatcher, b"early %d" % number, "push_fn") == 1
        dispatcher.setup()
        pusher = producer.produce(dispatcher, count, size=size, varying=varying)
        messages = await received.wait()
        assert pusher.join(timeout=TIMEOUT) == (count, 1)
        dispatcher.close()
        return messages

    messages = run(main())
    assert messages[:early] == [b"early %d" % number for number in range(early)]
    records = messages[early:]
    assert [producer.record_number(record, size=size, varying=varying) for record in records] == list(range(count))


def test_a_record_larger_than_half_the_ring_is_delivered_after_the_positions_moved(producer):
    # A ring of 288 bytes: the second record fits only by reusing the whole
    # ring once the first was taken. The producer retries while refused.
    messages = [b"a" * 129, b"b" * 137, b"c" * 280]

    async def main():
        received = Received(len(messages))
        dispatcher = AsyncDispatcher(received, capacity=4, slot_size=64, variable_size=True)
        dispatcher.setup()
        pusher = producer.send(dispatcher, messages)
        delivered = await received.wait()
        assert pusher.join(timeout=TIMEOUT) == (3, 1)
        dispatcher.close()
        return delivered

    assert run(main()) == messages


def test_the_reader_yields_after_every_128th_delivery(probe):
    async def main():
        events = []

        async def on_message(message):
            events.append(message)

        async def ticker():
            while True:
                events.append("tick")
                await asyncio.sleep(0)

        dispatcher = AsyncDispatcher(on_message)
        for number in range(300):
            probe.dispatcher_push(dispatcher, b"%d" % number, "push_fn")
        dispatcher.setup()
        ticking = asyncio.ensure_future(ticker())
        while len(events) - events.count("tick") < 300:
            await asyncio.sleep(0)
        # The count runs over the reader's life, not from each wake-up.
        for number in range(300, 400):
            probe.dispatcher_push(dispatcher, b"%d" % number, "push_fn")
        while len(events) - events.count("tick") < 400:
            await asyncio.sleep(0)
        ticking.cancel()
        dispatcher.close()
        runs = [len(list(group)) for is_tick, group in itertools.groupby(events, lambda e: e == "tick") if not is_tick]
        return runs, [event for event in events if event != "tick"]

    runs, messages = run(main())
    assert runs == [128, 128, 44, 84, 16]
    assert messages == [b"%d" % number for number in range(400)]


class RecordingTask(asyncio.Task):
    """Records the threads its `cancel` is called from."""

    cancelled_from: list[int] = []

    def cancel(self, msg=None):
        RecordingTask.cancelled_from.append(threading.get_ident())
        return super().cancel(msg)


def test_close_from_another_thread_cancels_the_reader_on_its_loop(probe):
    async def main():
        loop = asyncio.get_running_loop()
        loop.set_task_factory(lambda loop, coro: RecordingTask(coro, loop=loop))
        never = asyncio.Event()

        async def stuck(message):
            await never.wait()

        dispatcher = AsyncDispatcher(stuck)
        probe.dispatcher_push(dispatcher, b"first", "push_fn")
        dispatcher.setup()
        task = reader_task()
        await settle()
        closer = threading.Thread(target=dispatcher.close)
        closer.start()
        closer.join(TIMEOUT)
        with pytest.raises(asyncio.CancelledError):
            await task
        return RecordingTask.cancelled_from

    assert run(main()) == [threading.get_ident()]


def test_a_callback_that_is_not_a_coroutine_ends_the_reader_with_type_error(probe):
    async def main():
        calls = []
        dispatcher = AsyncDispatcher(calls.append)
        probe.dispatcher_push(dispatcher, b"first", "push_fn")
        probe.dispatcher_push(dispatcher, b"second", "push_fn")
        dispatcher.setup()
        task = reader_task()
        with pytest.raises(TypeError, match="can't be used in 'await' expression"):
            await task
        assert calls == [b"first"]
        # The reader has ended: a new setup starts one, which finds the
        # second record still queued.
        dispatcher.setup()
        with pytest.raises(TypeError):
            await reader_task()
        dispatcher.close()
        return calls

    assert run(main()) == [b"first", b"second"]


def test_setup_outside_a_running_loop_raises_and_starts_nothing(probe):
    received = []

    async def on_message(message):
        received.append(message)

    dispatcher = AsyncDispatcher(on_message)
    with pytest.raises(RuntimeError, match="no running event loop"):
        dispatcher.setup()

    async def main():
        assert not reader_tasks()
        dispatcher.setup()
        probe.dispatcher_push(dispatcher, b"after", "push_fn")
        while not received:
            await asyncio.sleep(0.001)
        dispatcher.close()

    run(main())
    assert received == [b"after"]


def test_setup_while_the_reader_runs_is_refused():
    async def main():
        dispatcher = AsyncDispatcher(ignore)
        dispatcher.setup()
        with pytest.raises(RuntimeError, match="reader task is running"):
            dispatcher.setup()
        dispatcher.close()

    run(main())


SETUP_ERRORS = {
    "host of bytes": (dict(host=b"127.0.0.1"), TypeError,
                      r"^Argument 'host' has incorrect type \(expected str, got bytes\)$"),
    "host of a str subclass": (dict(host=type("Text", (str,), {})("127.0.0.1")), TypeError,
                               "Argument 'host' has incorrect type"),
    "host None reaches bind": (dict(host=None), TypeError, "str, bytes or bytearray expected"),
    "recvbuf not an int": (dict(recvbuf="large"), TypeError, "an integer is required"),
    "three arguments": (dict(host="127.0.0.1", recvbuf=1, extra=1), TypeError, "unexpected keyword argument"),
}


@pytest.mark.parametrize("args, error, text", SETUP_ERRORS.values(), ids=SETUP_ERRORS.keys())
def test_setup_refuses_bad_arguments(args, error, text):
    async def main():
        dispatcher = AsyncDispatcher(ignore)
        with pytest.raises(error, match=text):
            dispatcher.setup(**args)
        dispatcher.close()

    run(main())


def test_after_close_nothing_is_sent_on_the_old_handle(probe):
    async def main():
        dispatcher = AsyncDispatcher(ignore)
        dispatcher.setup()
        sock = wake_up_socket(dispatcher)
        handle, address = sock.fileno(), sock.getsockname()
        dispatcher.close()
        while sock.fileno() != -1:  # closed once the cancelled reader has ended
            await asyncio.sleep(0)
        # A new socket takes the old handle's number and its address.
        successor = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            if successor.fileno() != handle:
                pytest.skip("the system gave the new socket another handle")
            successor.bind(address)
            successor.setblocking(False)
            dispatcher.close()
            assert probe.dispatcher_push(dispatcher, b"late", "push_fn") == CLOSED
            del dispatcher
            gc.collect()
            await settle()
            with pytest.raises(BlockingIOError):
                successor.recv(16)
        finally:
            successor.close()

    run(main())


def test_a_new_dispatcher_set_up_right_after_close_receives(producer):
    # The closed dispatcher's reader still waits on its socket's number; a
    # new socket must not get that number while the loop watches it.
    async def main():
        async def on_message(message):
            pass

        first = AsyncDispatcher(on_message)
        first.setup()
        await settle()
        first.close()
        received = Received(1)
        second = AsyncDispatcher(received)
        second.setup()
        await settle()
        producer.send(second, [b"after the restart"]).join(timeout=TIMEOUT)
        messages = await received.wait()
        second.close()
        return messages

    assert run(main()) == [b"after the restart"]


def test_close_before_setup_and_twice_returns_normally(probe):
    dispatcher = AsyncDispatcher(ignore)
    assert dispatcher.close() is None
    assert dispatcher.close() is None
    assert probe.dispatcher_push(dispatcher, b"x", "push_fn") == CLOSED


def test_with_block_runs_the_reader_and_cancels_it_on_leaving(probe):
    async def main():
        received = Received(2)
        with AsyncDispatcher(received) as dispatcher:
            assert type(dispatcher) is AsyncDispatcher
            dispatcher.setup()
            task = reader_task()
            for message in (b"one", b"two"):
                probe.dispatcher_push(dispatcher, message, "push_fn")
            assert await received.wait() == [b"one", b"two"]
            assert not task.done()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert probe.dispatcher_push(dispatcher, b"late", "push_fn") == CLOSED

    run(main())


def test_an_instance_whose_constructor_never_ran_refuses_everything(probe):
    dispatcher = AsyncDispatcher.__new__(AsyncDispatcher)
    for entry in ("push_fn", "push", "push_var"):
        assert probe.dispatcher_push(dispatcher, b"x", entry) == CLOSED

    async def main():
        with pytest.raises(RuntimeError, match=NO_QUEUE):
            dispatcher.setup()
        loop = asyncio.get_running_loop()
        with pytest.raises(RuntimeError, match=NO_QUEUE):
            await dispatcher._AsyncDispatcher__reader(loop, None)
        dispatcher.close()

    run(main())


def test_setup_calls_the_reader_through_attribute_lookup(probe):
    async def main():
        seen = []

        class Custom(AsyncDispatcher):
            async def _AsyncDispatcher__reader_var(self, loop, sock):
                seen.append((loop is asyncio.get_running_loop(), isinstance(sock, socket.socket)))

        dispatcher = Custom(ignore, variable_size=True)
        dispatcher.setup()
        await settle()
        dispatcher.close()
        return seen

    assert run(main()) == [(True, True)]


def test_setup_runs_through_the_table_and_its_override_unless_skipped(probe):
    calls = []

    class Custom(AsyncDispatcher):
        def setup(self, host="127.0.0.1", recvbuf=16777216):
            calls.append((host, recvbuf))

    async def main():
        dispatcher = Custom(ignore)
        probe.dispatcher_setup(dispatcher, 0, None)
        probe.dispatcher_setup(dispatcher, 0, ("127.0.0.2",))
        assert calls == [("127.0.0.1", 16777216), ("127.0.0.2", 16777216)]
        received = Received(2)
        plain = AsyncDispatcher(received, variable_size=True)
        probe.dispatcher_setup(plain, 1, ("127.0.0.1", 65536))
        assert probe.dispatcher_push(plain, b"fixed", "push") == 1
        assert probe.dispatcher_push(plain, b"variable", "push_var") == 1
        messages = await received.wait()
        plain.close()
        return messages

    assert run(main()) == [b"fixed", b"variable"]


def test_finalisation_closes_through_attribute_lookup_and_reports_failures(monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    closed = []

    class Recording(AsyncDispatcher):
        def close(self):
            closed.append(True)
            super().close()

    class Failing(AsyncDispatcher):
        def close(self):
            raise OSError("cannot close")

    Recording(ignore)
    Failing(ignore)
    gc.collect()
    assert closed == [True]
    assert [(report.object, type(report.exc_value)) for report in reports] == [
        ("tarsk.utils.dravel.dravel.AsyncDispatcher.__dealloc__", OSError)]


def test_a_dispatcher_whose_reader_runs_outlives_its_last_reference(producer):
    async def main():
        received = Received(10)
        dispatcher = AsyncDispatcher(received)
        dispatcher.setup()
        pusher = producer.produce(dispatcher, 10)
        del dispatcher
        gc.collect()
        messages = await received.wait()
        assert pusher.join(timeout=TIMEOUT) == (10, 1)
        reader_task().cancel()
        return len(messages)

    assert run(main()) == 10


def test_garbage_cycles_through_the_callback_are_collected():
    class Holder:
        async def on_message(self, message):
            pass

    holder = Holder()
    holder.dispatcher = AsyncDispatcher(holder.on_message)
    del holder
    assert gc.collect() > 0


def test_constructor_arguments_bind_like_the_signature():
    AsyncDispatcher(ignore, 8, 64, True, False, True)
    AsyncDispatcher(callback=None, capacity=2, slot_size=16, overwrite=[], zerocopy=1, variable_size=None)
    with pytest.raises(OverflowError, match=r"^can't convert negative value to size_t$"):
        AsyncDispatcher(ignore, capacity=-1)
    with pytest.raises(TypeError, match="at most 6 positional arguments"):
        AsyncDispatcher(ignore, 1, 2, 3, 4, 5, 6)
    with pytest.raises(TypeError, match="^no default __reduce__ due to non-trivial __cinit__$"):
        AsyncDispatcher(ignore).__reduce__()


def test_the_readers_are_coroutine_functions_bound_and_unbound():
    dispatcher = AsyncDispatcher(ignore)
    for name in ("_AsyncDispatcher__reader", "_AsyncDispatcher__reader_var"):
        assert is_coroutine_function(getattr(AsyncDispatcher, name))
        assert is_coroutine_function(getattr(dispatcher, name))
    with pytest.raises(TypeError, match=r"__reader\(\) takes exactly 2 positional arguments \(1 given\)"):
        dispatcher._AsyncDispatcher__reader(None)


class CountingLoop(asyncio.SelectorEventLoop):
    """Counts the socket registrations and sock_recv calls of its readers."""

    def __init__(self):
        super().__init__()
        self.calls = {"add_reader": 0, "sock_recv": 0}

    def add_reader(self, fd, callback, *args):
        self.calls["add_reader"] += 1
        return super().add_reader(fd, callback, *args)

    def sock_recv(self, sock, n):
        self.calls["sock_recv"] += 1
        return super().sock_recv(sock, n)


class LoopWithoutAddReader(CountingLoop):
    def add_reader(self, fd, callback, *args):
        raise NotImplementedError


# (loop class, add_reader calls, sock_recv calls for WAKE_UPS waits at least)
LOOPS = {
    "selector loop": (CountingLoop, 1, 0),
    "loop without add_reader": (LoopWithoutAddReader, 0, None),
}
WAKE_UPS = 20


@pytest.mark.parametrize("coalesce", [False, True], ids=["one per record", "coalesced"])
@pytest.mark.parametrize("loop_class, registrations, receives", LOOPS.values(), ids=LOOPS.keys())
def test_an_idle_reader_wakes_for_each_record(producer, loop_class, registrations, receives, coalesce):
    # Each record finds the reader asleep. The reader registers its socket
    # with the loop once for its life; a loop that cannot watch sockets gets
    # a sock_recv per wait instead.
    async def main():
        received = Received(WAKE_UPS)
        dispatcher = AsyncDispatcher(received)
        dispatcher.coalesce_wakeups = coalesce
        dispatcher.setup()
        pusher = producer.produce(dispatcher, WAKE_UPS, burst=1, pause=0.002)
        messages = await received.wait()
        assert pusher.join(timeout=TIMEOUT) == (WAKE_UPS, 1)
        dispatcher.close()
        await settle()
        return messages

    with asyncio.Runner(loop_factory=loop_class) as runner:
        messages = runner.run(asyncio.wait_for(main(), TIMEOUT))
        calls = runner.get_loop().calls
    assert [producer.record_number(message) for message in messages] == list(range(WAKE_UPS))
    assert calls["add_reader"] == registrations
    if receives is None:
        assert calls["sock_recv"] >= WAKE_UPS
    else:
        assert calls["sock_recv"] == receives
