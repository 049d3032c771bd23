"""BackgroundLogger: records captured on the calling thread and written by
one worker thread per process, in call order, with nothing lost at flush,
exit or fork, and a bounded queue that waits or drops when full."""

from __future__ import annotations

import os
import pickle
import re
import threading
from pathlib import Path

import pytest

from logging_support import DefaultFileLog, FileLog, park_default_logger, run_python
from native_build import build_module
from tarsk.pontil.pontil import BackgroundLogger, DefaultLogger, FileHandler, Level, Logger


@pytest.fixture(scope="module")
def client():
    return build_module("pontil_tables_client", "pontil_tables_client.cpp", link_core=True)


def background_log(path: Path, pattern: str = "%v", **logger_args) -> FileLog:
    return FileLog(path, pattern, cls=BackgroundLogger, **logger_args)


# ---- construction ----

def test_constructor_is_loggers_with_keyword_only_queue_settings():
    assert BackgroundLogger.__doc__ == Logger.__doc__.replace("Logger(", "BackgroundLogger(").replace(
        ")", ", *, size_t queue_size=8192, str overflow='block')")
    assert issubclass(BackgroundLogger, Logger)


# Arguments -> the error construction raises.
CONSTRUCTION_ERRORS = {
    "queue size by position": ((Level.INFO, "%v", [], None, False, True, 16), {}, TypeError,
                               "at most 7 positional arguments (8 given)"),
    "unknown overflow": ((), {"overflow": "wait"}, ValueError, "overflow must be 'block' or 'drop', not 'wait'"),
    "overflow not a str": ((), {"overflow": 1}, TypeError, "overflow"),
    "empty queue": ((), {"queue_size": 0}, ValueError, "queue_size must be at least 1"),
    "negative queue": ((), {"queue_size": -1}, OverflowError, "negative"),
    "queue size not an int": ((), {"queue_size": "8"}, TypeError, "integer"),
}


@pytest.mark.parametrize("args, kwargs, error, text", CONSTRUCTION_ERRORS.values(), ids=CONSTRUCTION_ERRORS.keys())
def test_construction_refuses_bad_queue_settings(args, kwargs, error, text):
    with pytest.raises(error, match=re.escape(text)):
        BackgroundLogger("b", *args, **kwargs)


def test_background_logger_refuses_pickling(tmp_path):
    log = background_log(tmp_path / "b.log")
    with pytest.raises(TypeError):
        pickle.dumps(log.logger)
    log.read()


def test_dropped_is_read_only_and_starts_at_zero(tmp_path):
    log = background_log(tmp_path / "b.log", overflow="drop")
    assert log.logger.dropped == 0
    with pytest.raises(AttributeError):
        log.logger.dropped = 1
    log.read()


# ---- what is written ----

# Patterns whose output must be the calling thread's record, not the worker's:
# the caller's location, thread and time, and the console/file payload rules.
SAME_OUTPUT_PATTERNS = ["%v", "%l|%n|%v", "%s:%#:%! %v", "%t %v", "%P %v", "[%Y-%m-%d %H:%M:%S] %v", "%^%v%$"]


@pytest.mark.parametrize("pattern", SAME_OUTPUT_PATTERNS)
def test_output_is_what_logger_writes(tmp_path, pattern):
    logs = [FileLog(tmp_path / "sync.log", pattern), background_log(tmp_path / "background.log", pattern)]
    for log in logs:
        log.logger.info("one")
        log.logger.error("two", 31)
        log.logger.debug("three\0cut")
    assert logs[0].read() == logs[1].read()


def test_records_keep_the_time_and_thread_they_were_logged_at(tmp_path):
    log = background_log(tmp_path / "b.log", "%t %E")
    log.logger.info("now")
    thread_line = log.read().decode().split()
    assert int(thread_line[0]) == threading.get_native_id()
    assert abs(int(thread_line[1]) - int(os.path.getmtime(tmp_path / "b.log"))) <= 2


def test_records_of_each_thread_keep_their_order(tmp_path):
    log = background_log(tmp_path / "b.log", queue_size=64)

    def write(thread: int) -> None:
        for number in range(5000):
            log.logger.info(f"{thread} {number}")

    threads = [threading.Thread(target=write, args=(thread,)) for thread in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    seen: dict[str, list[int]] = {}
    for line in log.lines():
        thread, number = line.split()
        seen.setdefault(thread, []).append(int(number))
    assert seen == {str(thread): list(range(5000)) for thread in range(8)}


def test_native_threads_without_the_interpreter_lock_log_in_order(client, tmp_path):
    log = background_log(tmp_path / "b.log", queue_size=32)
    client.spd_logger_write_on_threads(log.logger, 4, 3000)
    seen: dict[str, list[int]] = {}
    for line in log.lines():
        thread, number = line.split()
        seen.setdefault(thread, []).append(int(number))
    assert seen == {str(thread): list(range(3000)) for thread in range(4)}


def test_flush_returns_with_every_record_on_disk(tmp_path):
    path = tmp_path / "b.log"
    log = background_log(path)
    for number in range(1000):
        log.logger.info(f"record {number}")
    assert log.logger.flush() is None
    assert path.read_text().splitlines() == [f"record {number}" for number in range(1000)]
    log.read()


def test_default_logger_and_logging_bridge_write_through_a_background_default(tmp_path):
    import logging
    path = tmp_path / "default.log"
    logger = BackgroundLogger("d", handlers=[FileHandler(str(path), pattern="%n|%l|%v")], set_default=True)
    try:
        DefaultLogger().warn("through DefaultLogger")
        logging.getLogger("lib").error("through logging")
        DefaultLogger().flush()
        assert path.read_text().splitlines() == ["d|warning|through DefaultLogger", "d|error|through logging"]
    finally:
        logging.getLogger().handlers.clear()
        park_default_logger()
        del logger


# ---- a full queue ----

# The worker writes into a pipe nobody reads until the test says so: once it is
# stuck on a record bigger than the pipe, every later record stays queued.
STUCK_WORKER = """
    import os, sys, threading, time
    from tarsk.pontil.pontil import BackgroundLogger, FileHandler

    os.mkfifo("pipe")
    reader = os.open("pipe", os.O_RDONLY | os.O_NONBLOCK)
    log = BackgroundLogger("q", handlers=[FileHandler("pipe", pattern="%v")], queue_size=8,
                           overflow=sys.argv[1])
    log.info("x" * (1 << 20))
    while True:  # the worker has taken the big record once its first bytes arrive
        try:
            first = os.read(reader, 1)
            break
        except BlockingIOError:
            time.sleep(0.01)

    def drain():
        os.set_blocking(reader, True)
        received = bytearray(first)
        while chunk := os.read(reader, 1 << 16):
            received += chunk
        sys.stdout.write(received[(1 << 20) + 1:].decode())
"""


def test_drop_counts_exactly_the_records_that_found_no_room(tmp_path):
    result = run_python(tmp_path, STUCK_WORKER + """
    for number in range(20):
        log.info(f"record {number}")
    print(log.dropped, file=sys.stderr)
    thread = threading.Thread(target=drain)
    thread.start()
    log.flush()
    del log
    thread.join()
    """, "drop")
    # The record being written keeps its place in the queue until it is out.
    assert result.stderr.decode().strip() == "13"
    assert result.stdout.decode().splitlines() == [f"record {number}" for number in range(7)]


def test_block_waits_for_room_without_holding_up_other_threads(tmp_path):
    result = run_python(tmp_path, STUCK_WORKER + """
    def write():
        for number in range(20):
            log.info(f"record {number}")

    writer = threading.Thread(target=write)
    writer.start()
    writer.join(0.5)
    assert writer.is_alive()  # waiting for room, and this thread still runs
    thread = threading.Thread(target=drain)
    thread.start()
    writer.join()
    assert log.dropped == 0
    log.flush()
    del log
    thread.join()
    """, "block")
    assert result.stdout.decode().splitlines() == [f"record {number}" for number in range(20)]


# ---- exit and fork ----

# What holds the logger when the script ends -> nothing may be lost.
EXIT_HOLDERS = {
    "a module global": "logger = make()",
    "a reference cycle": "cycle = [make()]\ncycle.append(cycle)",
    "the registry only": "make(set_default=True)",
    "a daemon thread's frame": """\
import threading, time
threading.Thread(target=lambda logger: time.sleep(60), args=(make(),), daemon=True).start()
""",
    "sys.exit from a thread's logging": """\
import sys, threading
logger = make()
threading.Thread(target=lambda: [logger.info("from a thread") for _ in range(1000)]).start()
sys.exit(0)
""",
}


@pytest.mark.parametrize("hold", EXIT_HOLDERS.values(), ids=EXIT_HOLDERS.keys())
def test_every_record_reaches_the_file_at_exit_without_a_flush(tmp_path, hold):
    run_python(tmp_path, """\
from tarsk.pontil.pontil import BackgroundLogger, FileHandler
def make(**args):
    logger = BackgroundLogger("exit", handlers=[FileHandler("exit.log", pattern="%v")], **args)
    for number in range(20000):
        logger.info(f"record {number}")
    return logger
""" + hold)
    lines = (tmp_path / "exit.log").read_text().splitlines()
    assert lines[:20000] == [f"record {number}" for number in range(20000)]
    assert lines[20000:] == (["from a thread"] * 1000 if '"from a thread"' in hold else [])


def test_flush_on_writes_and_flushes_before_the_call_returns(tmp_path):
    run_python(tmp_path, """\
import os
from tarsk.pontil.pontil import BackgroundLogger, FileHandler, Level
logger = BackgroundLogger("f", handlers=[FileHandler("flush.log", pattern="%v")])
logger.flush_on(Level.ERROR)
logger.info("queued before")
logger.error("the record")
logger.info("queued after")
os._exit(0)
""")
    assert (tmp_path / "flush.log").read_text().splitlines()[:2] == ["queued before", "the record"]


# Parent and child append to one file through their own stdio buffers, which
# would interleave mid-line if both wrote at once: the child logs only after
# the parent has written and flushed what it logged across the fork.
FORK_SCRIPT = """
    import os, sys, threading
    from tarsk.pontil.pontil import BackgroundLogger, FileHandler

    log = BackgroundLogger("f", handlers=[FileHandler("fork.log", pattern="%v")], queue_size=256)
    stop = threading.Event()

    def keep_logging():  # a thread that logs while the process forks
        number = 0
        while not stop.is_set():
            log.info(f"thread {number}")
            number += 1
        print(number, flush=True)

    thread = threading.Thread(target=keep_logging)
    thread.start()
    for number in range(2000):
        log.info(f"parent before {number}")
    go_read, go_write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.read(go_read, 1)
        for number in range(2000):
            log.info(f"child after {number}")
        log.flush()
        os._exit(0)  # the leak checker of sanitizer builds would report the parent's threads
    stop.set()
    thread.join()
    log.flush()
    os.write(go_write, b"!")
    assert os.waitpid(pid, 0)[1] == 0
    for number in range(2000):
        log.info(f"parent after {number}")
"""


def test_fork_while_logging_loses_and_repeats_nothing(tmp_path):
    result = run_python(tmp_path, FORK_SCRIPT)
    thread_records = int(result.stdout.decode())
    lines = (tmp_path / "fork.log").read_text().splitlines()
    expected = {f"{who} {number}" for who in ("parent before", "parent after", "child after")
                for number in range(2000)}
    expected |= {f"thread {number}" for number in range(thread_records)}
    assert len(lines) == len(expected) and set(lines) == expected
    assert [line for line in lines if line.startswith("child")] == [f"child after {n}" for n in range(2000)]


def test_fork_finds_no_worker_thread_to_warn_about(tmp_path):
    # Interpreters from 3.12 warn when a process with other threads forks; the
    # worker is stopped before the fork and started again after it.
    result = run_python(tmp_path, """\
import os, warnings
from tarsk.pontil.pontil import BackgroundLogger, FileHandler
warnings.simplefilter("error")
log = BackgroundLogger("f", handlers=[FileHandler("fork.log", pattern="%v")])
log.info("before")
pid = os.fork()
if pid == 0:
    log.info("child")
    log.flush()
    os._exit(0)
assert os.waitpid(pid, 0)[1] == 0
log.info("parent")
""")
    assert sorted((tmp_path / "fork.log").read_text().splitlines()) == ["before", "child", "parent"]
