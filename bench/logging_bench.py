"""The cost of one logging call: tarsk's loggers beside the standard library,
picologging, loguru and spydlog, measured side by side in one run.

Workloads (a peer's are left out when it is not installed):
  tarsk_file             Logger.info into a plain file sink, default pattern
  tarsk_filtered         Logger.info dropped by the logger's level
  tarsk_default          DefaultLogger.info, the default logger writing to a file
  tarsk_bridged          logging calls routed through PyLogHandler into a file sink
  stdlib_file            logging with a FileHandler: a flush per record
  stdlib_file_buffered   the same with flushing off, buffered as spdlog's file sink is
  stdlib_filtered        logging's info dropped by the logger's level
  stdlib_floor           logging into a handler that does nothing: the least any
                         bridged call can cost
  picologging_file       picologging's FileHandler, same format
  picologging_filtered   picologging's info dropped by the logger's level
  loguru_file            loguru into a file, same format
  loguru_filtered        loguru's info dropped by its sink's level
  spydlog_file           spydlog (spdlog bound with nanobind, no caller location)
                         into a file sink, same pattern
  spydlog_filtered       spydlog's info dropped by the logger's level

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
SPDLOG_PATTERN = "[%d-%m-%Y %H:%M:%S.%f] [%n] [%l] %v"
STDLIB_FORMAT = "[%(asctime)s.%(msecs)03d] [%(name)s] [%(levelname)s] %(message)s"
STDLIB_DATE_FORMAT = "%d-%m-%Y %H:%M:%S"
LOGURU_FORMAT = "[{time:DD-MM-YYYY HH:mm:ss.SSSSSS}] [bench] [{level}] {message}"

# ---- workloads: each builds its logger in `directory` and returns the call ----


def tarsk_file(directory: Path):
    from tarsk.pontil.pontil import FileHandler, Logger
    return Logger("bench", handlers=[FileHandler(str(directory / "tarsk.log"))]).info


def tarsk_filtered(directory: Path):
    from tarsk.pontil.pontil import FileHandler, Level, Logger
    return Logger("bench", level=Level.WARN, handlers=[FileHandler(str(directory / "never.log"))]).info


def tarsk_default(directory: Path):
    from tarsk.pontil.pontil import DefaultLogger, FileHandler, Logger
    global _kept_default
    _kept_default = Logger("bench", handlers=[FileHandler(str(directory / "default.log"))], set_default=True,
                           intercept_stdlib_logging=False)
    return DefaultLogger().info


def tarsk_bridged(directory: Path):
    from tarsk.pontil.pontil import FileHandler, Logger
    global _kept_default
    # Made default, the logger also takes over the standard root logger.
    _kept_default = Logger("bench", handlers=[FileHandler(str(directory / "bridged.log"))], set_default=True)
    return logging.getLogger("bench.bridged").info


def _stdlib_logger(name: str, handler: logging.Handler | None, level: int = logging.DEBUG) -> logging.Logger:
    logger = logging.getLogger(name)
    logger.propagate = False
    logger.setLevel(level)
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
    return _stdlib_logger("bench.file", logging.FileHandler(directory / "stdlib.log")).info


def stdlib_file_buffered(directory: Path):
    return _stdlib_logger("bench.buffered", BufferedFileHandler(directory / "buffered.log")).info


def stdlib_filtered(directory: Path):
    return _stdlib_logger("bench.filtered", None, logging.WARNING).info


def stdlib_floor(directory: Path):
    return _stdlib_logger("bench.floor", NullHandler()).info


def _picologging_logger(name: str, path: Path | None, level: int):
    import picologging
    logger = picologging.getLogger(name)
    logger.propagate = False
    logger.setLevel(level)
    if path is not None:
        handler = picologging.FileHandler(str(path))
        handler.setFormatter(picologging.Formatter(STDLIB_FORMAT, STDLIB_DATE_FORMAT))
        logger.addHandler(handler)
    return logger


def picologging_file(directory: Path):
    return _picologging_logger("bench.file", directory / "picologging.log", logging.DEBUG).info


def picologging_filtered(directory: Path):
    return _picologging_logger("bench.filtered", None, logging.WARNING).info


def _loguru_logger(path: Path, level: str):
    from loguru import logger
    logger.remove()
    logger.add(str(path), format=LOGURU_FORMAT, level=level)
    return logger


def loguru_file(directory: Path):
    return _loguru_logger(directory / "loguru.log", "DEBUG").info


def loguru_filtered(directory: Path):
    return _loguru_logger(directory / "loguru-never.log", "WARNING").info


def _spydlog_logger(name: str, path: Path, level_name: str):
    import spydlog
    logger = spydlog.basic_logger_mt(name, str(path))
    logger.set_pattern(SPDLOG_PATTERN)
    logger.set_level(getattr(spydlog.level, level_name))
    return logger


def spydlog_file(directory: Path):
    return _spydlog_logger("bench.file", directory / "spydlog.log", "trace").info


def spydlog_filtered(directory: Path):
    return _spydlog_logger("bench.filtered", directory / "spydlog-never.log", "warn").info


_kept_default = None

# In measuring order: those that make a default logger last, as the bridge
# takes over the standard root logger.
WORKLOADS = {workload.__name__: workload for workload in [
    tarsk_file, tarsk_filtered, stdlib_file, stdlib_file_buffered, stdlib_filtered, stdlib_floor,
    picologging_file, picologging_filtered, loguru_file, loguru_filtered, spydlog_file, spydlog_filtered,
    tarsk_default, tarsk_bridged,
]}
PEERS = {"picologging": "picologging", "loguru": "loguru", "spydlog": "spydlog"}

# (name, slower workload, faster workload, {mode: target}): how many times
# cheaper the faster one is.
RATIOS = [
    ("file vs stdlib", "stdlib_file", "tarsk_file", {}),
    ("file vs stdlib buffered", "stdlib_file_buffered", "tarsk_file", {"time": 25.0}),
    ("file vs picologging", "picologging_file", "tarsk_file", {}),
    ("file vs loguru", "loguru_file", "tarsk_file", {}),
    ("file vs spydlog", "spydlog_file", "tarsk_file", {"callgrind": 1.0}),
    ("filtered vs stdlib", "stdlib_filtered", "tarsk_filtered", {}),
    ("filtered vs picologging", "picologging_filtered", "tarsk_filtered", {"time": 1.5}),
    ("filtered vs spydlog", "spydlog_filtered", "tarsk_filtered", {}),
    ("default vs stdlib buffered", "stdlib_file_buffered", "tarsk_default", {}),
    ("bridged vs stdlib buffered", "stdlib_file_buffered", "tarsk_bridged", {}),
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


def measure_time(names: list[str], directory: Path, seconds: float, repeats: int) -> dict[str, float]:
    return {name: ns_per_call(WORKLOADS[name](directory), seconds, repeats) for name in names}


# ---- instruction counts ----

CALLGRIND_WARMUP = 200


def run_calls(name: str, directory: Path, calls: int) -> None:
    """The child's work under callgrind: set up, warm up, then `calls` calls."""
    call = WORKLOADS[name](directory)
    for _ in range(CALLGRIND_WARMUP + calls):
        call(MESSAGE)


def instructions(name: str, directory: Path, calls: int) -> int:
    run_dir = directory / f"{name}-{calls:08d}"
    run_dir.mkdir()
    out_file = run_dir / "callgrind.out"
    command = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out_file}", sys.executable,
               __file__, "--child", name, "--calls", str(calls), "--directory", str(run_dir)]
    environment = dict(os.environ, PYTHONHASHSEED="0")
    subprocess.run(command, check=True, capture_output=True, env=environment)
    for line in out_file.read_text().splitlines():
        if line.startswith(("summary:", "totals:")):
            return int(line.split()[1])
    raise RuntimeError(f"no instruction total in {out_file}")


def measure_instructions(names: list[str], directory: Path, calls: int) -> dict[str, float]:
    """Instructions of one call: the difference of two runs that differ only in calls."""
    results = {}
    for name in names:
        few, many = instructions(name, directory, calls), instructions(name, directory, 2 * calls)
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
        if options.callgrind:
            results = measure_instructions(names, Path(directory), options.calls)
        else:
            results = measure_time(names, Path(directory), options.seconds, options.repeat)
    if options.json:
        combined = dict(results)
        combined.update({name: value for name, value, *_ in ratios(results, mode)})
        print(json.dumps(combined))
    else:
        print_table(results, mode)
    return 0


if __name__ == "__main__":
    sys.exit(main())
