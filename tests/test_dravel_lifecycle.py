"""The bridge's dispatchers across the process's life: interpreter exit with
readers still running, fork() with readers running, a constructor run again
while a producer pushes, setup right after close, and memory over many
create/close cycles. Each scenario runs in a child process with a time limit,
several times where the fault it guards against is timing-dependent."""

from __future__ import annotations

import pytest

from dravel_support import UNDER_SANITIZER, run_python

# Each child ends well within this; a crash or a hang fails the test instead
# of stalling the run.
CHILD_TIMEOUT = 60.0


def assert_clean_exit(result, stdout="leaving\n"):
    assert (result.returncode, result.stdout, result.stderr) == (0, stdout, "")


def test_exit_with_ten_default_readers_never_closed():
    for _ in range(8):
        result = run_python("""
            from tarsk.utils.dravel.dravel import SyncDispatcher
            for _ in range(10):
                dispatcher = SyncDispatcher(lambda message: None)
                dispatcher.setup()
            del dispatcher
            print("leaving")
        """, timeout=CHILD_TIMEOUT)
        assert_clean_exit(result)


@pytest.mark.parametrize("wake_channel", ["udp", "eventfd"])
def test_exit_with_busy_readers_of_every_mode_never_closed(wake_channel):
    """Every SyncDispatcher mode, attached and detached, each fed by a native
    producer when the interpreter exits."""
    for _ in range(4):
        result = run_python(f"""
            import itertools, threading
            from dravel_support import producer_client
            from tarsk.utils.dravel.dravel import SyncDispatcher
            producer = producer_client()
            producers = []
            delivered = threading.Semaphore(0)
            def callback(message):
                delivered.release()
            for nonblocking, variable_size, detach in itertools.product([True, False], repeat=3):
                dispatcher = SyncDispatcher(callback, capacity=64, variable_size=variable_size,
                                            detach=detach, nonblocking=nonblocking)
                dispatcher.wake_channel = "{wake_channel}"
                dispatcher.setup()
                producers.append(producer.produce(dispatcher, 10**9, varying=variable_size))
                del dispatcher
            for _ in range(1000):
                delivered.acquire(timeout=10)
            print("leaving")
        """, timeout=CHILD_TIMEOUT)
        assert_clean_exit(result)


@pytest.mark.parametrize("wake_channel", ["udp", "eventfd"])
def test_exit_with_busy_async_readers_on_a_loop_in_a_daemon_thread(wake_channel):
    """The interpreter ends the loop's thread by unwinding its stack while
    the reader coroutines run callbacks: nothing of ours may stop that."""
    for _ in range(6):
        result = run_python(f"""
            import asyncio, threading
            from dravel_support import producer_client
            from tarsk.utils.dravel.dravel import AsyncDispatcher
            producer = producer_client()
            producers = []
            delivered = threading.Semaphore(0)
            async def on_message(message):
                delivered.release()
            async def start_readers():
                for variable_size in (False, True):
                    dispatcher = AsyncDispatcher(on_message, capacity=64, variable_size=variable_size)
                    dispatcher.wake_channel = "{wake_channel}"
                    dispatcher.setup()
                    producers.append(producer.produce(dispatcher, 10**9, varying=variable_size))
            def run_loop():
                loop = asyncio.new_event_loop()
                loop.run_until_complete(start_readers())
                loop.run_forever()
            threading.Thread(target=run_loop, daemon=True).start()
            for _ in range(1000):
                delivered.acquire(timeout=10)
            print("leaving")
        """, timeout=CHILD_TIMEOUT, leak_checks=False)
        assert_clean_exit(result)


def test_a_dispatcher_set_up_at_interpreter_exit_starts_no_reader():
    result = run_python("""
        import atexit
        def late_setup():
            dispatcher = SyncDispatcher(print)
            try:
                dispatcher.setup()
            except RuntimeError as error:
                print(error)
        atexit.register(late_setup)  # registered first, so it runs after the bridge's own hook
        from tarsk.utils.dravel.dravel import SyncDispatcher
    """, timeout=CHILD_TIMEOUT)
    assert_clean_exit(result, "can't start a reader thread at interpreter shutdown\n")


# The parent forks while a native producer feeds a running reader; the child
# has none of the parent's threads.
FORK_DISPATCHERS = {
    "sync detached non-blocking": "SyncDispatcher(callback)",
    "sync attached non-blocking": "SyncDispatcher(callback, detach=False)",
    "sync detached blocking": "SyncDispatcher(callback, nonblocking=False)",
    "sync attached blocking": "SyncDispatcher(callback, detach=False, nonblocking=False)",
    "async": "AsyncDispatcher(on_message)",
    "sync attached eventfd": "with_eventfd(SyncDispatcher(callback, detach=False))",
    "async eventfd": "with_eventfd(AsyncDispatcher(on_message))",
}


# This sanitizer runtime takes no lock of its allocator across fork(): a
# child forked while another thread allocates may wait for ever on it.
fork_with_allocating_threads = pytest.mark.skipif(
    UNDER_SANITIZER, reason="the sanitizer's allocator is not fork-safe while other threads allocate")


# From 3.12 on, CPython warns when a process with other threads forks; these
# tests fork such processes on purpose.
IGNORE_FORK_WARNING = ('import warnings; '
                       'warnings.filterwarnings("ignore", "This process .* is multi-threaded", DeprecationWarning)')


@fork_with_allocating_threads
@pytest.mark.parametrize("make", FORK_DISPATCHERS.values(), ids=FORK_DISPATCHERS.keys())
def test_fork_with_a_running_reader(make):
    result = run_python(f"""
        {IGNORE_FORK_WARNING}
        import asyncio, os, threading, time
        from dravel_support import Collector, producer_client
        from tarsk.utils.dravel.dravel import AsyncDispatcher, SyncDispatcher
        producer = producer_client()
        delivered = threading.Semaphore(0)
        def callback(message):
            delivered.release()
        async def on_message(message):
            delivered.release()
        def with_eventfd(dispatcher):
            dispatcher.wake_channel = "eventfd"
            return dispatcher
        loop = asyncio.new_event_loop()
        loop_thread = threading.Thread(target=loop.run_forever, daemon=True)
        loop_thread.start()
        def on_loop(function):
            async def call():
                return function()
            return asyncio.run_coroutine_threadsafe(call(), loop).result()
        def set_up():
            dispatcher = {make}
            dispatcher.setup()
            return dispatcher
        inherited = on_loop(set_up)
        pushing = producer.produce(inherited, 10**9)
        for round in range(3):
            for _ in range(100):
                assert delivered.acquire(timeout=10)
            forked = time.monotonic()
            pid = os.fork()
            if pid == 0:
                inherited.close()
                inherited.close()
                mine = Collector()
                own = SyncDispatcher(mine, detach=False)
                own.setup()
                producer.send(own, [b"child"] * 3).join(10)
                assert mine.wait_for(3, 10) == [b"child"] * 3
                own.close()
                raise SystemExit(0)
            _, status = os.waitpid(pid, 0)
            assert os.waitstatus_to_exitcode(status) == 0, status
            assert time.monotonic() - forked < 3.0, "the child waited for threads it does not have"
        for _ in range(100):
            assert delivered.acquire(timeout=10)
        on_loop(inherited.close)
        pushing.join(10)
        loop.call_soon_threadsafe(loop.stop)
        loop_thread.join()
        print("leaving")
    """, timeout=CHILD_TIMEOUT, leak_checks=False)
    assert_clean_exit(result)


@fork_with_allocating_threads
def test_fork_while_another_thread_logs():
    result = run_python(f"""
        {IGNORE_FORK_WARNING}
        import os, tempfile, threading
        from tarsk.pontil.pontil import FileHandler, Logger
        path = os.path.join(tempfile.mkdtemp(), "log.txt")
        log = Logger("forked", handlers=[FileHandler(path)])
        stop = threading.Event()
        def keep_logging():
            while not stop.is_set():
                log.info("parent")
        thread = threading.Thread(target=keep_logging)
        thread.start()
        for _ in range(20):
            pid = os.fork()
            if pid == 0:
                log.info("child")
                os._exit(0)
            _, status = os.waitpid(pid, 0)
            assert os.waitstatus_to_exitcode(status) == 0, status
        stop.set()
        thread.join()
        print("leaving")
    """, timeout=CHILD_TIMEOUT)
    assert_clean_exit(result)


CONSTRUCTORS = {
    "SyncDispatcher": ("SyncDispatcher(callback)", "dispatcher.__init__(callback, capacity=8)"),
    "AsyncDispatcher": ("AsyncDispatcher(on_message)", "dispatcher.__init__(on_message, capacity=8)"),
}


@pytest.mark.parametrize("make, again", CONSTRUCTORS.values(), ids=CONSTRUCTORS.keys())
def test_a_second_init_never_replaces_the_queue_a_producer_pushes_into(make, again):
    result = run_python(f"""
        import asyncio
        from dravel_support import producer_client
        from tarsk.utils.dravel.dravel import AsyncDispatcher, SyncDispatcher
        producer = producer_client()
        callback = print
        async def on_message(message):
            pass
        dispatcher = {make}
        pushing = producer.produce(dispatcher, 200000)
        refused = 0
        for _ in range(2000):
            try:
                {again}
            except RuntimeError as error:
                assert "called only once" in str(error), error
                refused += 1
        dispatcher.close()
        pushing.join(10)
        print("refused", refused)
    """, timeout=CHILD_TIMEOUT)
    assert_clean_exit(result, "refused 2000\n")


def test_setup_right_after_close_of_a_detached_reader():
    result = run_python("""
        import threading
        from tarsk.utils.dravel.dravel import SyncDispatcher
        for _ in range(200):
            dispatcher = SyncDispatcher(print)
            dispatcher.setup()
            dispatcher.close()
            dispatcher.setup()
            dispatcher.close()
        print("leaving")
    """, timeout=CHILD_TIMEOUT)
    assert_clean_exit(result)


@pytest.mark.skipif(UNDER_SANITIZER, reason="the address sanitizer holds freed memory in quarantine")
def test_memory_levels_off_over_create_setup_close_cycles():
    """0.3 KB a cycle would show as 6 MB over the measured cycles."""
    result = run_python("""
        import asyncio
        from tarsk.utils.dravel.dravel import AsyncDispatcher, SyncDispatcher
        def resident_kb():
            with open("/proc/self/status") as status:
                return next(int(line.split()[1]) for line in status if line.startswith("VmRSS"))
        def sync_cycles(count):
            for _ in range(count):
                dispatcher = SyncDispatcher(print)
                dispatcher.setup()
                dispatcher.close()
        async def on_message(message):
            pass
        async def async_cycles(count):
            for number in range(count):
                dispatcher = AsyncDispatcher(on_message)
                dispatcher.setup()
                dispatcher.close()
                if number % 64 == 0:
                    await asyncio.sleep(0)
            await asyncio.sleep(0.05)
        for name, cycles in [("sync", sync_cycles), ("async", lambda n: asyncio.run(async_cycles(n)))]:
            cycles(5000)
            start = resident_kb()
            cycles(20000)
            print(name, resident_kb() - start < 2048, resident_kb() - start)
    """, timeout=120)
    assert result.returncode == 0, result.stderr
    assert [line.split()[:2] for line in result.stdout.splitlines()] == [["sync", "True"], ["async", "True"]], \
        result.stdout


def test_ctrl_c_interrupts_close_waiting_for_a_long_callback():
    result = run_python("""
        import os, signal, threading
        from dravel_support import producer_client
        from tarsk.utils.dravel.dravel import SyncDispatcher
        producer = producer_client()
        entered, release = threading.Event(), threading.Event()
        def callback(message):
            entered.set()
            release.wait(30)
        dispatcher = SyncDispatcher(callback, detach=False)
        dispatcher.setup()
        producer.send(dispatcher, [b"slow"]).join(10)
        assert entered.wait(10)
        threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT)).start()
        try:
            dispatcher.close()
        except KeyboardInterrupt:
            print("interrupted")
        release.set()
        dispatcher.close()
        print("leaving")
    """, timeout=CHILD_TIMEOUT)
    assert_clean_exit(result, "interrupted\nleaving\n")
