"""Nanoseconds per logging call: tarsk's loggers against the standard library.

Workloads, each measured in this one run:
  tarsk_file        Logger.info into a plain file sink, default pattern
  stdlib_file       logging with a FileHandler and the equivalent format
  tarsk_filtered    Logger.info dropped by the logger's level
  stdlib_filtered   logging's info dropped by the logger's level
  default_logger    DefaultLogger.info, the default logger writing to a file
  bridged           logging calls routed through PyLogHandler into a file sink
  stdlib_floor      logging calls into a handler that does nothing: what the
                    standard library spends before any handler's emit, and so
                    the least any bridged call can cost

Prints a table with the ratios against the standard library, or with --json
one JSON object mapping each workload and each ratio to its value.
"""

from __future__ import annotations

import argparse
import json
import logging
import sys
import tempfile
import time
from pathlib import Path

from tarsk.pontil.pontil import DefaultLogger, FileHandler, Level, Logger

MESSAGE = "order 1234 filled at 56.78 on venue XNAS"
STDLIB_FORMAT = "[%(asctime)s.%(msecs)03d] [%(name)s] [%(levelname)s] %(message)s"
STDLIB_DATE_FORMAT = "%Y-%m-%d %H:%M:%S"

# (name, numerator workload, denominator workload, target): how many times
# faster the denominator is than the numerator.
RATIOS = [
    ("file_speedup", "stdlib_file", "tarsk_file", 15.0),
    ("filtered_speedup", "stdlib_filtered", "tarsk_filtered", 1.5),
    ("default_logger_speedup", "stdlib_file", "default_logger", None),
    ("bridged_speedup", "stdlib_file", "bridged", 2.0),
]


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
    count = max(1, int(count * seconds * 1e9 / max(elapsed, 1) / 1))
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter_ns()
        for _ in range(count):
            call(MESSAGE)
        best = min(best, (time.perf_counter_ns() - start) / count)
    return best


def stdlib_logger(name: str, path: Path | None, level: int = logging.DEBUG) -> logging.Logger:
    logger = logging.getLogger(name)
    logger.propagate = False
    logger.setLevel(level)
    if path is not None:
        handler = logging.FileHandler(path)
        handler.setFormatter(logging.Formatter(STDLIB_FORMAT, STDLIB_DATE_FORMAT))
        logger.addHandler(handler)
    return logger


class NullHandler(logging.Handler):
    def emit(self, record):
        pass


def measure(directory: Path, seconds: float, repeats: int) -> dict[str, float]:
    results: dict[str, float] = {}

    tarsk_file = Logger("bench", handlers=[FileHandler(str(directory / "tarsk.log"))])
    results["tarsk_file"] = ns_per_call(tarsk_file.info, seconds, repeats)
    results["stdlib_file"] = ns_per_call(stdlib_logger("bench.file", directory / "stdlib.log").info,
                                         seconds, repeats)

    filtered = Logger("bench.filtered", level=Level.WARN, handlers=[FileHandler(str(directory / "never.log"))])
    results["tarsk_filtered"] = ns_per_call(filtered.info, seconds, repeats)
    results["stdlib_filtered"] = ns_per_call(stdlib_logger("bench.filtered", None, logging.WARNING).info,
                                             seconds, repeats)

    floor = stdlib_logger("bench.floor", None)
    floor.addHandler(NullHandler())
    results["stdlib_floor"] = ns_per_call(floor.info, seconds, repeats)

    # The default logger writes to a file; it also takes over the root logger.
    default = Logger("bench.default", handlers=[FileHandler(str(directory / "default.log"))], set_default=True)
    results["default_logger"] = ns_per_call(DefaultLogger().info, seconds, repeats)
    bridged = logging.getLogger("bench.bridged")
    results["bridged"] = ns_per_call(bridged.info, seconds, repeats)
    del default
    return results


def with_ratios(results: dict[str, float]) -> dict[str, float]:
    combined = dict(results)
    for name, slow, fast, _ in RATIOS:
        combined[name] = results[slow] / results[fast]
    return combined


def print_table(results: dict[str, float]) -> None:
    print(f"{'workload':<18}{'ns/call':>12}")
    for name, value in results.items():
        if not name.endswith("_speedup"):
            print(f"{name:<18}{value:>12.1f}")
    print()
    print(f"{'ratio':<24}{'measured':>10}{'target':>10}")
    for name, slow, fast, target in RATIOS:
        verdict = "" if target is None else ("  met" if results[name] >= target else "  short")
        target_text = "-" if target is None else f">= {target:g}x"
        print(f"{name:<24}{results[name]:>9.1f}x{target_text:>10}{verdict}   ({slow} / {fast})")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--json", action="store_true", help="print one JSON object instead of a table")
    parser.add_argument("--seconds", type=float, default=0.25, help="length of one timed loop (default 0.25)")
    parser.add_argument("--repeat", type=int, default=5, help="timed loops per workload; the best counts")
    options = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="tarsk-bench-") as directory:
        results = with_ratios(measure(Path(directory), options.seconds, options.repeat))
    if options.json:
        print(json.dumps(results))
    else:
        print_table(results)
    return 0


if __name__ == "__main__":
    sys.exit(main())
