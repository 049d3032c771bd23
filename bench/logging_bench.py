"""The cost of one logging call: tarsk's loggers beside the standard library,
picologging, loguru and spydlog, measured side by side in one run.

Every workload that writes produces the same line: the default pattern of
tarsk's FileHandler, "[%Y-%m-%d %H:%M:%S.%e] [%n] [%^%l%$] %v", which in a
file reads

    [2026-12-13 07:55:48.251] [bench] [info] order 1234 filled at 56.78 ...

spydlog gets spdlog's default pattern, which writes exactly these bytes and
is its cheapest way to do so, and, as a second workload, the same pattern
text as tarsk's side. The standard library uses the equivalent `logging`
format with its level names lowercased as spdlog writes them; picologging
the same format, but with the level name in capitals (it has no table of
level names to change) and without the milliseconds (its `msecs` field
prints a wrong number and takes no width); loguru its equivalent format, also with capitals
(lowercasing would need a formatting function of its own). The logger name
is "bench" everywhere. With --callgrind the report shows each workload's first
line, so the claim can be checked.

Workloads (a peer's are left out when it is not installed):
  tarsk_file             Logger.info into a file, FileHandler's default pattern
  tarsk_file_location    the same with the caller's file and line in the pattern
                         ("... [%s:%#] %v"): spydlog has no caller location
  tarsk_filtered         Logger.info dropped by the logger's level
  tarsk_json_file        Logger.info into a JsonFileHandler: a JSON line with the
                         same record's time, level, logger, message, file, line,
                         function, thread and process (the only workload whose
                         output differs; it is compared with tarsk_file alone)
  tarsk_default          DefaultLogger.info, the default logger writing to a file
  tarsk_bridged          logging calls routed through PyLogHandler into a file sink
  stdlib_file            logging with a FileHandler: a flush per record
  stdlib_file_buffered   the same with flushing off, buffered as spdlog's file sink is
  stdlib_filtered        logging's info dropped by the logger's level
  stdlib_floor           logging into a handler that does nothing: the least any
                         bridged call can cost
  picologging_file       picologging's FileHandler, same output
  picologging_filtered   picologging's info dropped by the logger's level
  loguru_file            loguru into a file, equivalent output
  loguru_filtered        loguru's info dropped by its sink's level
  spydlog_file           spydlog (spdlog bound with nanobind, no caller location)
                         into a file, spdlog's default pattern: the same output
  spydlog_file_pattern   the same with tarsk's pattern text set explicitly
  spydlog_filtered       spydlog's info dropped by the logger's level

Background workloads: the calling thread captures the record and a thread of
the logger's formats and writes it, same output as above:
  tarsk_background       BackgroundLogger.info into a file, FileHandler's default pattern
  stdlib_queue           logging through a QueueHandler; a QueueListener writes
                         with the buffered FileHandler of stdlib_file_buffered
  loguru_enqueue         loguru_file's sink with enqueue=True
  spydlog_async          spydlog's async_logger (spdlog's thread pool, queue of
                         8192) over a file sink, spdlog's default pattern
For these, timing measures the calling thread in bursts of 4096 calls, which
fit every queue; the wait for the writer after each burst is not timed. With
--callgrind only the calling thread's instructions count (callgrind's
--separate-threads=yes), and the child ends without waiting for the writer.

The headline is "file vs spydlog": tarsk_file against spydlog_file, the same
output at each side's default pattern.

By default each workload is timed (best of several loops, ns/call). With
--callgrind each runs in its own interpreter under valgrind's callgrind,
twice with different call counts, and the difference gives the instructions
of one call: stable on a busy machine. Ratios follow, with their targets.
"""

from __future__ import annotations

import argparse
import json
import logging
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

MESSAGE = "order 1234 filled at 56.78 on venue XNAS"
NAME = "bench"
# FileHandler's default pattern; spdlog's default pattern writes the same bytes.
PATTERN = "[%Y-%m-%d %H:%M:%S.%e] [%n] [%^%l%$] %v"
LOCATION_PATTERN = "[%Y-%m-%d %H:%M:%S.%e] [%n] [%^%l%$] [%s:%#] %v"
STDLIB_FORMAT = "[%(asctime)s.%(msecs)03d] [%(name)s] [%(levelname)s] %(message)s"
STDLIB_DATE_FORMAT = "%Y-%m-%d %H:%M:%S"
PICOLOGGING_FORMAT = "[%(asctime)s] [%(name)s] [%(levelname)s] %(message)s"
LOGURU_FORMAT = "[{time:YYYY-MM-DD HH:mm:ss.SSS}] [bench] [{level}] {message}"
# spdlog's level names, which the standard library and picologging are given.
LEVEL_NAMES = {logging.DEBUG: "debug", logging.INFO: "info", logging.WARNING: "warning",
               logging.ERROR: "error", logging.CRITICAL: "critical"}

# ---- workloads: each builds its logger in `directory` and returns the call ----


def tarsk_file(directory: Path):
    from tarsk.pontil.pontil import FileHandler, Logger
    return Logger(NAME, handlers=[FileHandler(str(directory / "tarsk.log"))]).info


def tarsk_file_location(directory: Path):
    from tarsk.pontil.pontil import FileHandler, Logger
    handler = FileHandler(str(directory / "tarsk-location.log"), pattern=LOCATION_PATTERN)
    return Logger(NAME, handlers=[handler]).info


def tarsk_json_file(directory: Path):
    from tarsk.pontil.pontil import JsonFileHandler, Logger
    return Logger(NAME, handlers=[JsonFileHandler(str(directory / "tarsk-json.log"))]).info


def tarsk_filtered(directory: Path):
    from tarsk.pontil.pontil import FileHandler, Level, Logger
    return Logger(NAME, level=Level.WARN, handlers=[FileHandler(str(directory / "never.log"))]).info


def tarsk_default(directory: Path):
    from tarsk.pontil.pontil import DefaultLogger, FileHandler, Logger
    global _kept_default
    _kept_default = Logger(NAME, handlers=[FileHandler(str(directory / "default.log"))], set_default=True,
                           intercept_stdlib_logging=False)
    return DefaultLogger().info


def tarsk_bridged(directory: Path):
    from tarsk.pontil.pontil import FileHandler, Logger
    global _kept_default
    # Made default, the logger also takes over the standard root logger; the
    # line names the tarsk logger, not the standard one.
    _kept_default = Logger(NAME, handlers=[FileHandler(str(directory / "bridged.log"))], set_default=True)
    return logging.getLogger("bridged").info


def _lowercase_level_names(module) -> None:
    if not hasattr(module, "addLevelName"):  # picologging has no table of names to change
        return
    for level, name in LEVEL_NAMES.items():
        module.addLevelName(level, name)


def _stdlib_logger(handler: logging.Handler | None, level: int = logging.DEBUG) -> logging.Logger:
    """The standard logger named NAME, with `handler` only (workloads run one after another)."""
    _lowercase_level_names(logging)
    logger = logging.getLogger(NAME)
    logger.propagate = False
    logger.setLevel(level)
    for old in list(logger.handlers):
        logger.removeHandler(old)
        old.close()
    if handler is not None:
        handler.setFormatter(logging.Formatter(STDLIB_FORMAT, STDLIB_DATE_FORMAT))
        logger.addHandler(handler)
    return logger


class BufferedFileHandler(logging.FileHandler):
    """A FileHandler that leaves flushing to the stream's buffer."""

    def flush(self):
        pass


class NullHandler(logging.Handler):
    def emit(self, record):
        pass


def stdlib_file(directory: Path):
    return _stdlib_logger(logging.FileHandler(directory / "stdlib.log")).info


def stdlib_file_buffered(directory: Path):
    return _stdlib_logger(BufferedFileHandler(directory / "buffered.log")).info


def stdlib_filtered(directory: Path):
    return _stdlib_logger(None, logging.WARNING).info


def stdlib_floor(directory: Path):
    return _stdlib_logger(NullHandler()).info


def _picologging_logger(path: Path | None, level: int):
    import picologging
    _lowercase_level_names(picologging)
    logger = picologging.getLogger(NAME)
    logger.propagate = False
    logger.setLevel(level)
    for old in list(logger.handlers):
        logger.removeHandler(old)
    if path is not None:
        handler = picologging.FileHandler(str(path))
        handler.setFormatter(picologging.Formatter(PICOLOGGING_FORMAT, STDLIB_DATE_FORMAT))
        logger.addHandler(handler)
    return logger


def picologging_file(directory: Path):
    return _picologging_logger(directory / "picologging.log", logging.DEBUG).info


def picologging_filtered(directory: Path):
    return _picologging_logger(None, logging.WARNING).info


def _loguru_logger(path: Path, level: str):
    from loguru import logger
    logger.remove()
    logger.add(str(path), format=LOGURU_FORMAT, level=level)
    return logger


def loguru_file(directory: Path):
    return _loguru_logger(directory / "loguru.log", "DEBUG").info


def loguru_filtered(directory: Path):
    return _loguru_logger(directory / "loguru-never.log", "WARNING").info


def _spydlog_logger(path: Path, level_name: str, pattern: str | None):
    """spydlog's file logger named NAME, replacing an earlier one of that name."""
    import spydlog
    spydlog.drop(NAME)
    logger = spydlog.basic_logger_mt(NAME, str(path))
    if pattern is not None:
        logger.set_pattern(pattern)
    logger.set_level(getattr(spydlog.level, level_name))
    return logger


def spydlog_file(directory: Path):
    return _spydlog_logger(directory / "spydlog.log", "trace", None).info


def spydlog_file_pattern(directory: Path):
    return _spydlog_logger(directory / "spydlog-pattern.log", "trace", PATTERN).info


def spydlog_filtered(directory: Path):
    return _spydlog_logger(directory / "spydlog-never.log", "warn", None).info


class Background:
    """A background workload: the logging call, and a wait until its writer
    has written everything logged so far."""

    def __init__(self, call, settle):
        self.call = call
        self.settle = settle


def tarsk_background(directory: Path):
    from tarsk.pontil.pontil import BackgroundLogger, FileHandler
    logger = BackgroundLogger(NAME, handlers=[FileHandler(str(directory / "tarsk-background.log"))])
    return Background(logger.info, logger.flush)


def stdlib_queue(directory: Path):
    import logging.handlers
    import queue
    records: queue.Queue = queue.Queue()
    file_handler = logging.FileHandler(directory / "stdlib-queue.log", delay=True)
    file_handler.flush = lambda: None
    file_handler.setFormatter(logging.Formatter(STDLIB_FORMAT, STDLIB_DATE_FORMAT))
    _lowercase_level_names(logging)
    logging.handlers.QueueListener(records, file_handler).start()
    queue_handler = logging.handlers.QueueHandler(records)
    logger = _stdlib_logger(queue_handler)
    queue_handler.setFormatter(logging.Formatter("%(message)s"))  # the listener's handler adds the rest
    return Background(logger.info, records.join)


def loguru_enqueue(directory: Path):
    from loguru import logger
    logger.remove()
    logger.add(directory / "loguru-enqueue.log", format=LOGURU_FORMAT, level="DEBUG", enqueue=True)
    return Background(logger.info, logger.complete)


def _wait_until_file_stops_growing(path: Path) -> None:
    size = -1
    while size != (size := path.stat().st_size if path.exists() else 0):
        time.sleep(0.02)


def spydlog_async(directory: Path):
    import spydlog
    spydlog.drop(NAME)
    path = directory / "spydlog-async.log"
    logger = spydlog.async_logger(NAME, spydlog.basic_file_sink_mt(str(path)))
    logger.set_level(spydlog.level.trace)

    def settle() -> None:
        logger.flush()  # asynchronous: a flush request queued behind the records
        _wait_until_file_stops_growing(path)

    return Background(logger.info, settle)


_kept_default = None

# In measuring order: those that make a default logger last, as the bridge
# takes over the standard root logger.
WORKLOADS = {workload.__name__: workload for workload in [
    tarsk_file, tarsk_file_location, tarsk_json_file, tarsk_filtered, stdlib_file, stdlib_file_buffered, stdlib_filtered,
    stdlib_floor, picologging_file, picologging_filtered, loguru_file, loguru_filtered, spydlog_file,
    spydlog_file_pattern, spydlog_filtered, tarsk_background, loguru_enqueue, spydlog_async,
    tarsk_default, tarsk_bridged, stdlib_queue,
]}
PEERS = {"picologging": "picologging", "loguru": "loguru", "spydlog": "spydlog"}

# (name, slower workload, faster workload, {mode: target}): how many times
# cheaper the faster one is.
RATIOS = [
    ("file vs stdlib", "stdlib_file", "tarsk_file", {}),
    ("file vs stdlib buffered", "stdlib_file_buffered", "tarsk_file", {"time": 25.0}),
    ("file vs picologging", "picologging_file", "tarsk_file", {}),
    ("file vs loguru", "loguru_file", "tarsk_file", {}),
    ("file vs spydlog", "spydlog_file", "tarsk_file", {"callgrind": 1.18}),
    ("file vs spydlog same text", "spydlog_file_pattern", "tarsk_file", {}),
    ("location vs spydlog", "spydlog_file", "tarsk_file_location", {"callgrind": 1.0}),
    # A JSON line may cost at most 1.5 times a text line: text/json >= 1/1.5.
    ("text vs json line", "tarsk_file", "tarsk_json_file", {"callgrind": 0.67}),
    ("filtered vs stdlib", "stdlib_filtered", "tarsk_filtered", {}),
    ("filtered vs picologging", "picologging_filtered", "tarsk_filtered", {"time": 1.5}),
    ("filtered vs spydlog", "spydlog_filtered", "tarsk_filtered", {}),
    ("default vs stdlib buffered", "stdlib_file_buffered", "tarsk_default", {}),
    ("bridged vs stdlib buffered", "stdlib_file_buffered", "tarsk_bridged", {}),
    ("background vs spydlog sync", "spydlog_file", "tarsk_background", {"time": 3.0}),
    ("background vs spydlog async", "spydlog_async", "tarsk_background", {}),
    ("background vs stdlib queue", "stdlib_queue", "tarsk_background", {}),
    ("background vs loguru enqueue", "loguru_enqueue", "tarsk_background", {}),
]


def available(name: str) -> bool:
    peer = name.split("_")[0]
    if peer not in PEERS:
        return True
    try:
        __import__(PEERS[peer])
    except ImportError:
        return False
    return True


# ---- timing ----


def ns_per_call(call, seconds: float, repeats: int) -> float:
    """Best of `repeats` timed loops of `call(MESSAGE)`, each about `seconds` long."""
    count = 1
    while True:  # calibrate the loop length
        start = time.perf_counter_ns()
        for _ in range(count):
            call(MESSAGE)
        elapsed = time.perf_counter_ns() - start
        if elapsed > seconds * 1e9 / 10:
            break
        count *= 2
    count = max(1, int(count * seconds * 1e9 / max(elapsed, 1)))
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter_ns()
        for _ in range(count):
            call(MESSAGE)
        best = min(best, (time.perf_counter_ns() - start) / count)
    return best


BURST = 4096


def ns_per_background_call(workload: Background, seconds: float, repeats: int) -> float:
    """Best of `repeats` loops of bursts of BURST calls, each burst timed alone
    and followed by an untimed wait for the writer; about `seconds` of calls a loop."""
    best = float("inf")
    call = workload.call
    for _ in range(repeats):
        elapsed = calls = 0
        while elapsed < seconds * 1e9:
            start = time.perf_counter_ns()
            for _ in range(BURST):
                call(MESSAGE)
            elapsed += time.perf_counter_ns() - start
            calls += BURST
            workload.settle()
        best = min(best, elapsed / calls)
    return best


def measure_time(names: list[str], directory: Path, seconds: float, repeats: int) -> dict[str, float]:
    results = {}
    for name in names:
        workload = WORKLOADS[name](directory)
        if isinstance(workload, Background):
            results[name] = ns_per_background_call(workload, seconds, repeats)
        else:
            results[name] = ns_per_call(workload, seconds, repeats)
    return results


# ---- instruction counts ----

CALLGRIND_WARMUP = 200


def run_calls(name: str, directory: Path, calls: int) -> None:
    """The child's work under callgrind: set up, warm up, then `calls` calls.
    A background workload's warm-up is written out before the calls, and the
    child ends without waiting for the rest, which only the writer's thread
    would count."""
    workload = WORKLOADS[name](directory)
    if not isinstance(workload, Background):
        for _ in range(CALLGRIND_WARMUP + calls):
            workload(MESSAGE)
        return
    call = workload.call
    for _ in range(CALLGRIND_WARMUP):
        call(MESSAGE)
    workload.settle()
    for _ in range(calls):
        call(MESSAGE)
    sys.stdout.flush()
    os._exit(0)


def first_line(run_dir: Path) -> str | None:
    """The first line any log file of a workload's run holds, None when all are empty."""
    for path in sorted(run_dir.glob("*.log")):
        with path.open(encoding="utf-8", errors="replace") as file:
            line = file.readline().rstrip("\n")
        if line:
            return line
    return None


def instructions(name: str, directory: Path, calls: int) -> tuple[int, str | None]:
    """The instructions of one run of `calls` calls, and the first line the run wrote."""
    run_dir = directory / f"{name}-{calls:08d}"
    run_dir.mkdir()
    out_file = run_dir / "callgrind.out"
    command = ["valgrind", "--tool=callgrind", "--separate-threads=yes", f"--callgrind-out-file={out_file}",
               sys.executable, __file__, "--child", name, "--calls", str(calls), "--directory", str(run_dir)]
    environment = dict(os.environ, PYTHONHASHSEED="0")
    subprocess.run(command, check=True, capture_output=True, env=environment)
    # The calling thread is the process's first.
    calling_thread = run_dir / "callgrind.out-01"
    for line in calling_thread.read_text().splitlines():
        if line.startswith(("summary:", "totals:")):
            return int(line.split()[1]), first_line(run_dir)
    raise RuntimeError(f"no instruction total in {calling_thread}")


def measure_instructions(names: list[str], directory: Path, calls: int,
                         lines: dict[str, str | None]) -> dict[str, float]:
    """Instructions of one call: the difference of two runs that differ only in calls.
    Each workload's first written line goes into `lines`."""
    results = {}
    for name in names:
        (few, lines[name]), (many, _) = instructions(name, directory, calls), instructions(name, directory, 2 * calls)
        results[name] = (many - few) / calls
    return results


# ---- report ----


def ratios(results: dict[str, float], mode: str) -> list[tuple[str, float, float | None, str, str]]:
    rows = []
    for name, slow, fast, targets in RATIOS:
        if slow in results and fast in results:
            rows.append((name, results[slow] / results[fast], targets.get(mode), slow, fast))
    return rows


def print_table(results: dict[str, float], mode: str) -> None:
    unit = "instr/call" if mode == "callgrind" else "ns/call"
    print(f"{'workload':<24}{unit:>12}")
    for name, value in results.items():
        print(f"{name:<24}{value:>12.1f}")
    print()
    print(f"{'ratio (times cheaper)':<28}{'measured':>10}{'target':>10}")
    for name, value, target, slow, fast in ratios(results, mode):
        verdict = "" if target is None else ("  met" if value >= target else "  short")
        target_text = "-" if target is None else f">= {target:g}x"
        print(f"{name:<28}{value:>9.2f}x{target_text:>10}{verdict:<7} ({slow} / {fast})")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--json", action="store_true", help="print one JSON object instead of a table")
    parser.add_argument("--callgrind", action="store_true", help="count instructions under valgrind's callgrind")
    parser.add_argument("--calls", type=int, default=5000, help="calls of the shorter callgrind run (default 5000)")
    parser.add_argument("--seconds", type=float, default=0.25, help="length of one timed loop (default 0.25)")
    parser.add_argument("--repeat", type=int, default=5, help="timed loops per workload; the best counts")
    parser.add_argument("--only", nargs="+", choices=WORKLOADS, help="measure only these workloads")
    parser.add_argument("--child", choices=WORKLOADS, help=argparse.SUPPRESS)
    parser.add_argument("--directory", type=Path, help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.child:
        run_calls(options.child, options.directory, options.calls)
        return 0
    names = [name for name in (options.only or WORKLOADS) if available(name)]
    mode = "callgrind" if options.callgrind else "time"
    if options.callgrind and shutil.which("valgrind") is None:
        parser.error("--callgrind needs valgrind (make bench-callgrind installs it)")
    with tempfile.TemporaryDirectory(prefix="tarsk-bench-") as directory:
        lines: dict[str, str | None] = {}
        if options.callgrind:
            results = measure_instructions(names, Path(directory), options.calls, lines)
        else:
            results = measure_time(names, Path(directory), options.seconds, options.repeat)
    if options.json:
        combined = dict(results)
        combined.update({name: value for name, value, *_ in ratios(results, mode)})
        print(json.dumps(combined))
    else:
        print_table(results, mode)
        if lines:
            print()
            print("first line written (empty: nothing written)")
            for name, line in lines.items():
                print(f"{name:<24}{line or ''}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
