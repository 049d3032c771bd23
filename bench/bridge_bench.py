"""Messages per second from a producer thread to a trivial Python callback.

Every message is 64 bytes and every workload runs in this one process:
  sync_blocking         a native producer thread pushes into a SyncDispatcher
                        in blocking mode; its reader thread calls the callback
  sync_nonblocking      the same in non-blocking mode: one wake-up datagram
                        per message
  call_soon_threadsafe  a Python thread hands each message to an asyncio
                        event loop, which calls the callback
  simple_queue          a Python thread puts each message into a
                        queue.SimpleQueue; a consumer thread calls the callback
  async_dispatcher      a native producer thread pushes into an
                        AsyncDispatcher (one wake-up datagram per message);
                        its reader task awaits a coroutine callback

and, counted in push + pop pairs per second, one coroutine that awaits
AsyncQueue.push_obj then AsyncQueue.pop (async_queue), or asyncio.Queue.put
then asyncio.Queue.get (asyncio_queue), for every message.

The native producer is the bridge's test client (tests/native), compiled on
first use against the installed headers. Prints a table with the ratios
against call_soon_threadsafe, or with --json one JSON object mapping each
workload and each ratio to its value.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import queue
import sys
import threading
import time
from pathlib import Path

from tarsk.utils.dravel.dravel import AsyncDispatcher, AsyncQueue, SyncDispatcher

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from native_build import build_module  # noqa: E402

MESSAGE_SIZE = 64
MESSAGE = bytes(range(MESSAGE_SIZE))
TIMEOUT = 120.0

# (workload, target in messages per second)
TARGETS = {"sync_blocking": 2_000_000, "sync_nonblocking": 500_000, "async_dispatcher": 500_000}
# (name, faster workload, slower workload, target): how many times faster.
RATIOS = [
    ("blocking_vs_call_soon", "sync_blocking", "call_soon_threadsafe", 3.0),
    ("nonblocking_vs_call_soon", "sync_nonblocking", "call_soon_threadsafe", 3.0),
    ("blocking_vs_simple_queue", "sync_blocking", "simple_queue", None),
    ("nonblocking_vs_simple_queue", "sync_nonblocking", "simple_queue", None),
    ("async_dispatcher_vs_call_soon", "async_dispatcher", "call_soon_threadsafe", 3.0),
    ("async_queue_vs_asyncio_queue", "async_queue", "asyncio_queue", 1.5),
]


def counting_callback(total: int):
    """A trivial callback that sets the returned event at the total-th call."""
    done = threading.Event()
    left = total

    def on_message(message):
        nonlocal left
        left -= 1
        if not left:
            done.set()

    return on_message, done


def finish(done: threading.Event, start: float) -> float:
    if not done.wait(TIMEOUT):
        raise RuntimeError("messages went missing")
    return time.perf_counter() - start


def sync_dispatcher_seconds(producer, count: int, nonblocking: bool) -> float:
    on_message, done = counting_callback(count)
    dispatcher = SyncDispatcher(on_message, nonblocking=nonblocking, detach=False)
    dispatcher.setup()
    start = time.perf_counter()
    pusher = producer.produce(dispatcher, count, size=MESSAGE_SIZE)
    elapsed = finish(done, start)
    pusher.join(timeout=TIMEOUT)
    dispatcher.close()
    return elapsed


def call_soon_threadsafe_seconds(count: int) -> float:
    async def run() -> float:
        loop = asyncio.get_running_loop()
        finished = loop.create_future()
        left = count

        def on_message(message):
            nonlocal left
            left -= 1
            if not left:
                finished.set_result(None)

        def produce():
            for _ in range(count):
                loop.call_soon_threadsafe(on_message, MESSAGE)

        thread = threading.Thread(target=produce)
        start = time.perf_counter()
        thread.start()
        await asyncio.wait_for(finished, TIMEOUT)
        elapsed = time.perf_counter() - start
        thread.join()
        return elapsed

    return asyncio.run(run())


def simple_queue_seconds(count: int) -> float:
    on_message, done = counting_callback(count)
    messages: queue.SimpleQueue = queue.SimpleQueue()

    def consume():
        while (message := messages.get()) is not None:
            on_message(message)

    def produce():
        for _ in range(count):
            messages.put(MESSAGE)
        messages.put(None)

    consumer = threading.Thread(target=consume)
    consumer.start()
    producer = threading.Thread(target=produce)
    start = time.perf_counter()
    producer.start()
    elapsed = finish(done, start)
    producer.join()
    consumer.join()
    return elapsed


def async_dispatcher_seconds(producer, count: int) -> float:
    async def run() -> float:
        finished = asyncio.get_running_loop().create_future()
        left = count

        async def on_message(message):
            nonlocal left
            left -= 1
            if not left:
                finished.set_result(None)

        dispatcher = AsyncDispatcher(on_message)
        dispatcher.setup()
        start = time.perf_counter()
        pusher = producer.produce(dispatcher, count, size=MESSAGE_SIZE)
        await asyncio.wait_for(finished, TIMEOUT)
        elapsed = time.perf_counter() - start
        pusher.join(timeout=TIMEOUT)
        dispatcher.close()
        return elapsed

    return asyncio.run(run())


def queue_pairs_seconds(make_queue, push: str, pop: str, count: int) -> float:
    """One coroutine pushes a message and pops it again, `count` times."""

    async def run() -> float:
        queue = make_queue()
        push_message, pop_message = getattr(queue, push), getattr(queue, pop)
        start = time.perf_counter()
        for _ in range(count):
            await push_message(MESSAGE)
            await pop_message()
        return time.perf_counter() - start

    return asyncio.run(run())


def best_rate(seconds_of_run, count: int, repeats: int) -> float:
    return max(count / seconds_of_run(count) for _ in range(repeats))


def measure(count: int, repeats: int) -> dict[str, float]:
    producer = build_module("dravel_producer", "dravel_producer.cpp")
    return {
        "sync_blocking": best_rate(lambda n: sync_dispatcher_seconds(producer, n, False), count, repeats),
        "sync_nonblocking": best_rate(lambda n: sync_dispatcher_seconds(producer, n, True), count, repeats),
        "call_soon_threadsafe": best_rate(call_soon_threadsafe_seconds, count, repeats),
        "simple_queue": best_rate(simple_queue_seconds, count, repeats),
        "async_dispatcher": best_rate(lambda n: async_dispatcher_seconds(producer, n), count, repeats),
        "async_queue": best_rate(lambda n: queue_pairs_seconds(AsyncQueue, "push_obj", "pop", n), count, repeats),
        "asyncio_queue": best_rate(lambda n: queue_pairs_seconds(asyncio.Queue, "put", "get", n), count, repeats),
    }


def with_ratios(results: dict[str, float]) -> dict[str, float]:
    combined = dict(results)
    for name, fast, slow, _ in RATIOS:
        combined[name] = results[fast] / results[slow]
    return combined


def verdict(value: float, target: float | None) -> str:
    if target is None:
        return ""
    return "  met" if value >= target else "  short"


def print_table(results: dict[str, float]) -> None:
    print(f"{'workload':<22}{'messages/s':>14}{'target':>14}")
    for name, value in results.items():
        if name in dict.fromkeys(ratio[0] for ratio in RATIOS):
            continue
        target = TARGETS.get(name)
        target_text = "-" if target is None else f">= {target:,}"
        print(f"{name:<22}{value:>14,.0f}{target_text:>14}{verdict(value, target)}")
    print()
    print(f"{'ratio':<30}{'measured':>10}{'target':>10}")
    for name, fast, slow, target in RATIOS:
        target_text = "-" if target is None else f">= {target:g}x"
        print(f"{name:<30}{results[name]:>9.1f}x{target_text:>10}{verdict(results[name], target)}"
              f"   ({fast} / {slow})")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--json", action="store_true", help="print one JSON object instead of a table")
    parser.add_argument("--count", type=int, default=200_000, help="messages per timed run (default 200000)")
    parser.add_argument("--repeat", type=int, default=3, help="timed runs per workload; the best counts")
    options = parser.parse_args()
    results = with_ratios(measure(options.count, options.repeat))
    if options.json:
        print(json.dumps(results))
    else:
        print_table(results)
    return 0


if __name__ == "__main__":
    sys.exit(main())
