"""SyncDispatcher: records pushed by native producer threads reach a Python
callback on the dispatcher's reader thread, and `close` stops it cleanly."""

from __future__ import annotations

import gc
import os
import socket
import sys
import threading
import time
import weakref

import pytest

import tarsk.utils.dravel.dravel as dravel
from dravel_support import (CLOSED, TIMEOUT, UNDER_SANITIZER, Collector, probe_client, producer_client, run_python,
                            wait_until)
from tarsk.utils.dravel.dravel import SyncDispatcher


@pytest.fixture(scope="module")
def producer():
    return producer_client()


@pytest.fixture(scope="module")
def probe():
    return probe_client()


class RecordingLogger:
    def __init__(self):
        self.calls = []

    def debug(self, message):
        self.calls.append(("debug", message))

    def warn(self, message):
        self.calls.append(("warn", message))


@pytest.fixture(autouse=True)
def logger(monkeypatch):
    """setup() logs the granted buffer size; keep it out of the test output."""
    recording = RecordingLogger()
    monkeypatch.setattr(dravel, "logger", recording)
    return recording


MODES = {
    "non-blocking fixed": dict(nonblocking=True, variable_size=False),
    "non-blocking variable": dict(nonblocking=True, variable_size=True),
    "blocking fixed": dict(nonblocking=False, variable_size=False),
    "blocking variable": dict(nonblocking=False, variable_size=True),
}
EARLY, LATER, SIZE = 300, 20000, 200


@pytest.mark.parametrize("detach", [True, False], ids=["detached", "attached"])
@pytest.mark.parametrize("mode", MODES.values(), ids=MODES.keys())
def test_every_record_arrives_once_in_order_and_intact(producer, mode, detach):
    received = Collector()
    # A small queue, so the producer keeps filling it and waiting for room.
    dispatcher = SyncDispatcher(received, capacity=EARLY, slot_size=SIZE, detach=detach, **mode)
    varying = mode["variable_size"]
    assert producer.produce(dispatcher, EARLY, size=SIZE, varying=varying).join(timeout=TIMEOUT) == (EARLY, 1)
    dispatcher.setup()
    pusher = producer.produce(dispatcher, LATER, size=SIZE, varying=varying)
    messages = received.wait_for(EARLY + LATER)
    assert pusher.join(timeout=TIMEOUT) == (LATER, 1)
    dispatcher.close()
    numbers = [producer.record_number(message, size=SIZE, varying=varying) for message in messages]
    assert numbers == list(range(EARLY)) + list(range(LATER))
    assert all(type(message) is bytes for message in messages)
    assert received.threads.isdisjoint({threading.get_ident()})


@pytest.mark.parametrize("mode", [MODES["non-blocking variable"], MODES["blocking variable"]],
                         ids=["non-blocking", "blocking"])
def test_a_record_larger_than_half_the_ring_is_delivered_after_the_positions_moved(producer, mode):
    # A ring of 288 bytes: the second record fits only by reusing the whole
    # ring once the first was taken. The producer retries while refused.
    received = Collector()
    dispatcher = SyncDispatcher(received, capacity=4, slot_size=64, detach=False, **mode)
    dispatcher.setup()
    messages = [b"a" * 129, b"b" * 137, b"c" * 280]
    assert producer.send(dispatcher, messages).join(timeout=10) == (3, 1)
    assert received.wait_for(3) == messages
    dispatcher.close()


def test_records_pushed_before_setup_wait_in_the_queue(producer):
    received = Collector()
    dispatcher = SyncDispatcher(received)
    producer.produce(dispatcher, 3).join(timeout=TIMEOUT)
    time.sleep(0.05)
    assert received.messages == []
    dispatcher.setup()
    assert len(received.wait_for(3)) == 3
    dispatcher.close()


def test_default_setup_binds_a_blocking_wake_up_socket_to_loopback(monkeypatch, logger, probe):
    bound = []

    class Recording(socket.socket):
        def bind(self, address):
            bound.append((address, self.getblocking()))
            super().bind(address)

    monkeypatch.setattr(socket, "socket", Recording)
    dispatcher = SyncDispatcher(print)
    dispatcher.setup()
    assert bound == [(("127.0.0.1", 0), True)]
    assert [kind for kind, message in logger.calls] == ["debug"]
    assert probe.dispatcher_state(dispatcher)[2] >= 0
    dispatcher.close()


HOST_ERRORS = {
    "bytes": (dict(host=b"127.0.0.1"), TypeError,
              r"^Argument 'host' has incorrect type \(expected str, got bytes\)$"),
    "str subclass": (dict(host=type("Host", (str,), {})("127.0.0.1")), TypeError,
                     r"^Argument 'host' has incorrect type \(expected str, got Host\)$"),
    "None reaches bind": (dict(host=None), TypeError, None),
    "not an address": (dict(host="not an address"), OSError, None),
    "recvbuf not an int": (dict(recvbuf="big"), TypeError, None),
}


@pytest.mark.parametrize("args, error, text", HOST_ERRORS.values(), ids=HOST_ERRORS.keys())
def test_setup_refuses_bad_arguments_without_starting_a_reader(args, error, text):
    dispatcher = SyncDispatcher(print)
    with pytest.raises(error, match=text):
        dispatcher.setup(**args)
    dispatcher.close()


def test_blocking_mode_ignores_the_host(producer):
    received = Collector()
    dispatcher = SyncDispatcher(received, nonblocking=False)
    dispatcher.setup("not an address")
    producer.produce(dispatcher, 5).join(timeout=TIMEOUT)
    assert len(received.wait_for(5)) == 5
    dispatcher.close()


def test_a_raising_callback_is_reported_with_its_routine_and_stops_deliveries(monkeypatch, producer):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    for mode, routine in [(MODES["non-blocking fixed"], "try_pop"), (MODES["non-blocking variable"], "try_pop_var"),
                          (MODES["blocking fixed"], "pop"), (MODES["blocking variable"], "pop_var")]:
        calls = []

        def callback(message):
            calls.append(message)
            raise KeyError("bad record")

        dispatcher = SyncDispatcher(callback, detach=False, **mode)
        dispatcher.setup()
        producer.produce(dispatcher, 5).join(timeout=TIMEOUT)
        assert wait_until(lambda: len(reports) == 1)
        report = reports.pop()
        assert report.object == f"tarsk.utils.dravel.dravel.SyncDispatcher._SyncDispatcher__{routine}"
        assert type(report.exc_value) is KeyError
        time.sleep(0.05)
        assert len(calls) == 1
        dispatcher.close()


def test_close_before_setup_and_twice_returns_normally():
    dispatcher = SyncDispatcher(print)
    assert dispatcher.close() is None
    dispatcher.setup()
    dispatcher.close()
    dispatcher.close()


def test_with_block_runs_the_reader_and_closes_on_leaving(producer, probe):
    received = Collector()
    with SyncDispatcher(received, detach=False) as dispatcher:
        assert type(dispatcher) is SyncDispatcher
        dispatcher.setup()
        assert producer.produce(dispatcher, 3).join(timeout=TIMEOUT) == (3, 1)
        assert len(received.wait_for(3)) == 3
        assert probe.dispatcher_state(dispatcher)[:2] == (True, True)
    assert probe.dispatcher_state(dispatcher) == (False, False, -1, False)


def test_close_joins_a_reader_that_waits_for_the_interpreter_lock():
    # The main thread keeps the lock (a long switch interval) while the
    # reader, holding a popped record, waits for it; close must release it.
    result = run_python("""
        import sys, time
        from dravel_support import probe_client
        from tarsk.utils.dravel.dravel import SyncDispatcher
        probe = probe_client()
        calls = []
        for nonblocking in (True, False):
            dispatcher = SyncDispatcher(calls.append, detach=False, nonblocking=nonblocking)
            dispatcher.setup()
            time.sleep(0.1)  # the reader is waiting for records
            sys.setswitchinterval(1000)
            probe.dispatcher_push(dispatcher, b"waiting")
            end = time.perf_counter() + 0.2
            while time.perf_counter() < end:
                pass
            dispatcher.close()
            sys.setswitchinterval(0.005)
        print(calls)
    """)
    assert result.stdout == "[b'waiting', b'waiting']\n", result.stderr


def test_close_from_the_callback_on_the_reader_thread(probe):
    closed = threading.Event()

    def callback(message):
        dispatcher.close()
        closed.set()

    dispatcher = SyncDispatcher(callback, detach=False)
    dispatcher.setup()
    probe.dispatcher_push(dispatcher, b"close now")
    assert closed.wait(TIMEOUT)
    assert wait_until(lambda: probe.dispatcher_state(dispatcher)[1] is False)
    dispatcher.close()


def test_setup_while_the_reader_runs_is_refused():
    dispatcher = SyncDispatcher(print, detach=False)
    dispatcher.setup()
    with pytest.raises(RuntimeError, match="reader thread is running"):
        dispatcher.setup()
    with pytest.raises(RuntimeError, match="called only once"):
        dispatcher.__init__(print)
    dispatcher.close()


def test_setup_again_after_the_reader_ended_by_itself(monkeypatch, producer, probe):
    monkeypatch.setattr(sys, "unraisablehook", lambda report: None)
    received = Collector()

    def callback(message):
        received(message)
        if len(received.messages) == 1:
            raise ValueError("first one")

    dispatcher = SyncDispatcher(callback, detach=False)
    dispatcher.setup()
    producer.produce(dispatcher, 1).join(timeout=TIMEOUT)
    assert received.wait_for(1)
    assert wait_until(lambda: probe.dispatcher_state(dispatcher)[1] is False)
    producer.produce(dispatcher, 2).join(timeout=TIMEOUT)
    dispatcher.setup()
    assert len(received.wait_for(3)) == 3
    dispatcher.close()


class Referable(SyncDispatcher):
    """A subclass, so that weak references to instances are possible."""


def test_a_detached_reader_keeps_its_dispatcher_alive_until_it_ends(probe):
    received = Collector()
    dispatcher = Referable(received)
    dispatcher.setup()
    probe.dispatcher_push(dispatcher, b"before")
    alive = weakref.ref(dispatcher)
    del dispatcher
    gc.collect()
    assert alive() is not None
    probe.dispatcher_push(alive(), b"after")
    assert received.wait_for(2) == [b"before", b"after"]
    alive().close()
    assert wait_until(lambda: alive() is None)


def test_dropping_an_attached_dispatcher_from_its_own_callback(probe):
    holder = []
    received = Collector()

    def callback(message):
        received(message)
        holder.clear()  # the reader thread drops the last outside reference

    holder.append(Referable(callback, detach=False))
    alive = weakref.ref(holder[0])
    holder[0].setup()
    probe.dispatcher_push(holder[0], b"one")
    assert received.wait_for(1) == [b"one"]
    assert wait_until(lambda: alive() is None)


@pytest.mark.skipif(UNDER_SANITIZER, reason="the address sanitizer reserves more address space than the limit allows")
def test_a_reader_thread_that_cannot_start_raises_and_leaves_the_dispatcher_usable():
    # An address-space limit just above what the process uses leaves no room
    # for the thread's stack.
    result = run_python("""
        import os, resource
        from tarsk.utils.dravel.dravel import SyncDispatcher
        dispatcher = SyncDispatcher(print, detach=False, nonblocking=False)
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        with open("/proc/self/statm") as statm:
            used = int(statm.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
        resource.setrlimit(resource.RLIMIT_AS, (used + 4 * 2**20, hard))
        try:
            dispatcher.setup()
        except RuntimeError as e:
            print(e)
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        dispatcher.setup()
        dispatcher.close()
        print("usable")
    """)
    assert result.stdout == "can't start new thread\nusable\n", result.stderr


def test_finalising_a_subclass_whose_close_skips_the_base_stops_the_reader(producer):
    received = Collector()

    class Forgetful(SyncDispatcher):
        def close(self):
            received.messages.append(b"override ran")

    dispatcher = Forgetful(received, detach=False)
    dispatcher.setup()
    producer.produce(dispatcher, 1).join(timeout=TIMEOUT)
    assert received.wait_for(1)
    del dispatcher
    gc.collect()
    assert received.messages[-1] == b"override ran"


def test_finalisation_reports_a_failing_close(monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)

    class Failing(SyncDispatcher):
        def close(self):
            raise OSError("cannot close")

    dispatcher = Failing(print)
    del dispatcher
    gc.collect()
    assert [(r.object, type(r.exc_value)) for r in reports] == [
        ("tarsk.utils.dravel.dravel.SyncDispatcher.__dealloc__", OSError)]
    # The traceback keeps the failing close's `self`: the instance lives on.
    revived = reports[0].exc_traceback.tb_frame.f_locals["self"]
    assert type(revived) is Failing
    reports.clear()
    del revived
    gc.collect()


def test_overrides_run_through_the_table_unless_skipped(probe):
    calls = []

    class Custom(SyncDispatcher):
        def setup(self, host, recvbuf):
            calls.append(("setup", host, recvbuf))

        def close(self):
            calls.append(("close",))

    dispatcher = Custom(print)
    probe.dispatcher_setup(dispatcher, 0, None)
    probe.dispatcher_setup(dispatcher, 0, ("10.0.0.1",))
    probe.dispatcher_close(dispatcher, 0)
    assert calls == [("setup", "127.0.0.1", 16777216), ("setup", "10.0.0.1", 16777216), ("close",)]
    probe.dispatcher_setup(dispatcher, 1, ("127.0.0.1", 4096))
    probe.dispatcher_close(dispatcher, 1)
    assert len(calls) == 3


def test_an_instance_whose_constructor_never_ran(probe):
    dispatcher = SyncDispatcher.__new__(SyncDispatcher)
    assert probe.dispatcher_push(dispatcher, b"x") == CLOSED
    with pytest.raises(RuntimeError, match="__init__"):
        dispatcher.setup()
    dispatcher.close()


@pytest.mark.parametrize("mode", MODES.values(), ids=MODES.keys())
def test_close_stops_the_reader_and_invalidates_the_wake_up_handle(probe, mode):
    dispatcher = SyncDispatcher(print, detach=False, **mode)
    dispatcher.setup()
    assert probe.dispatcher_state(dispatcher)[:2] == (True, True)
    dispatcher.close()
    assert probe.dispatcher_state(dispatcher) == (False, False, -1, False)
    assert probe.dispatcher_push(dispatcher, b"late") == CLOSED


def test_close_while_a_producer_pushes_is_safe(producer):
    for _ in range(20):
        dispatcher = SyncDispatcher(lambda message: None, detach=False)
        dispatcher.setup()
        pusher = producer.produce(dispatcher, 10**9)
        time.sleep(0.002)
        dispatcher.close()
        stored, result = pusher.join(timeout=TIMEOUT)
        assert result == CLOSED


def test_constructor_arguments_bind_like_the_signature():
    with pytest.raises(TypeError):
        SyncDispatcher()
    with pytest.raises(OverflowError, match="can't convert negative value to size_t"):
        SyncDispatcher(print, -1)
    with pytest.raises(TypeError, match="at most 9 positional arguments"):
        SyncDispatcher(print, 1, 2, 3, 4, 5, 6, 7, 8, 9)
    SyncDispatcher("not callable", 8, 64, 0, 0, 0, 0, 0, 0).close()


def test_garbage_cycles_through_the_callback_are_collected():
    class Owner:
        pass

    owner = Owner()
    owner.dispatcher = SyncDispatcher(lambda message, owner=owner: None)
    del owner
    assert gc.collect() > 0


EXIT_SCRIPTS = {
    "detached reader never closed": "dispatcher = SyncDispatcher(callback)",
    "attached reader never closed": "dispatcher = SyncDispatcher(callback, detach=False)",
}


@pytest.mark.parametrize("make", EXIT_SCRIPTS.values(), ids=EXIT_SCRIPTS.keys())
def test_interpreter_exit_with_a_running_reader_and_producer(make):
    result = run_python(f"""
        import threading
        from dravel_support import producer_client
        from tarsk.utils.dravel.dravel import SyncDispatcher
        producer = producer_client()
        busy = threading.Event()
        def callback(message):
            busy.set()
        {make}
        dispatcher.setup()
        pushing = producer.produce(dispatcher, 10**9)
        busy.wait(10)
        print("leaving")
    """)
    assert (result.returncode, result.stdout) == (0, "leaving\n"), result.stderr
