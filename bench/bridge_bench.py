"""Messages per second, and latency, from a producer thread to a trivial
Python callback.

Every message is 64 bytes and every workload runs in this one process:
  sync_blocking           a native producer thread pushes into a
                          SyncDispatcher in blocking mode; its reader thread
                          calls the callback
  sync_nonblocking        the same in non-blocking mode: one wake-up datagram
                          per message
  sync_coalesced          non-blocking mode with coalesce_wakeups: a datagram
                          only when the reader is about to sleep
  call_soon_threadsafe    a Python thread hands each message to an asyncio
                          event loop, which calls the callback
  call_soon_uvloop        the same on a uvloop event loop
  simple_queue            a Python thread puts each message into a
                          queue.SimpleQueue; a consumer thread calls the
                          callback
  async_dispatcher        a native producer thread pushes into an
                          AsyncDispatcher (one wake-up datagram per message);
                          its reader task awaits a coroutine callback
  async_coalesced         the same with coalesce_wakeups
  async_uvloop, async_coalesced_uvloop
                          both AsyncDispatcher protocols on a uvloop loop
  sync_batched, async_batched, async_batched_uvloop
                          coalesced wake-ups with batch_size=256: the
                          callback gets lists of the queued messages
  *_eventfd               latency only: the same with wake_channel="eventfd"

and, counted in push + pop pairs per second, one coroutine that awaits
AsyncQueue.push_obj then AsyncQueue.pop (async_queue), or asyncio.Queue.put
then asyncio.Queue.get (asyncio_queue), for every message.

Latency is the one-way time from a message's push (or call_soon_threadsafe)
to the callback, for messages sent one at a time, every 0.5 ms, to an idle
reader: median and 99th percentile in microseconds.

The native producer is the bridge's test client (tests/native), compiled on
first use against the installed headers. uvloop comes with `make bench`.
Prints tables with the ratios, or with --json one JSON object mapping each
workload, ratio and latency figure to its value.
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

try:
    import uvloop
except ImportError:  # `make bench` installs it
    uvloop = None

MESSAGE_SIZE = 64
MESSAGE = bytes(range(MESSAGE_SIZE))
TIMEOUT = 120.0
LATENCY_INTERVAL = 0.0005
LATENCY_WARM_UP = 20

# (workload, target in messages per second)
TARGETS = {"sync_blocking": 2_000_000, "sync_nonblocking": 500_000, "sync_coalesced": 2_500_000,
           "async_dispatcher": 500_000}
# (name, faster workload, slower workload, target): how many times faster.
RATIOS = [
    ("blocking_vs_call_soon", "sync_blocking", "call_soon_threadsafe", 3.0),
    ("nonblocking_vs_call_soon", "sync_nonblocking", "call_soon_threadsafe", 3.0),
    ("coalesced_vs_nonblocking", "sync_coalesced", "sync_nonblocking", None),
    ("blocking_vs_simple_queue", "sync_blocking", "simple_queue", None),
    ("nonblocking_vs_simple_queue", "sync_nonblocking", "simple_queue", None),
    ("async_dispatcher_vs_call_soon", "async_dispatcher", "call_soon_threadsafe", 3.0),
    ("async_coalesced_vs_call_soon", "async_coalesced", "call_soon_threadsafe", None),
    ("async_coalesced_vs_uvloop_call_soon", "async_coalesced", "call_soon_uvloop", 2.0),
    ("async_coalesced_uvloop_vs_uvloop_call_soon", "async_coalesced_uvloop", "call_soon_uvloop", 2.0),
    ("async_queue_vs_asyncio_queue", "async_queue", "asyncio_queue", 1.5),
    ("sync_batched_vs_uvloop_call_soon", "sync_batched", "call_soon_uvloop", 8.0),
    ("async_batched_vs_uvloop_call_soon", "async_batched", "call_soon_uvloop", 4.0),
    ("async_batched_uvloop_vs_uvloop_call_soon", "async_batched_uvloop", "call_soon_uvloop", 4.0),
]
BATCH_SIZE = 256
# Each AsyncDispatcher's latency is held against call_soon_threadsafe's on the same loop.
LATENCY_PEERS = {
    "async_dispatcher": "call_soon_threadsafe",
    "async_coalesced": "call_soon_threadsafe",
    "async_uvloop": "call_soon_uvloop",
    "async_coalesced_uvloop": "call_soon_uvloop",
    "async_eventfd": "call_soon_threadsafe",
    "async_coalesced_eventfd": "call_soon_threadsafe",
    "async_eventfd_uvloop": "call_soon_uvloop",
    "async_coalesced_eventfd_uvloop": "call_soon_uvloop",
}


def run_on(loop_factory, coroutine):
    """Runs `coroutine` on a new loop of `loop_factory` (None: asyncio's default)."""
    with asyncio.Runner(loop_factory=loop_factory) as runner:
        return runner.run(coroutine)


def counting_callback(total: int, batched: bool = False):
    """A trivial callback that sets the returned event at the total-th
    message (given one by one, or in lists when `batched`)."""
    done = threading.Event()
    left = total

    def on_message(message):
        nonlocal left
        left -= len(message) if batched else 1
        if not left:
            done.set()

    return on_message, done


def finish(done: threading.Event, start: float) -> float:
    if not done.wait(TIMEOUT):
        raise RuntimeError("messages went missing")
    return time.perf_counter() - start


def sync_dispatcher_seconds(producer, count: int, nonblocking: bool, coalesce: bool = False,
                            batch_size: int = 0) -> float:
    on_message, done = counting_callback(count, batched=batch_size > 0)
    dispatcher = SyncDispatcher(on_message, nonblocking=nonblocking, detach=False)
    dispatcher.coalesce_wakeups = coalesce
    dispatcher.batch_size = batch_size
    dispatcher.setup()
    start = time.perf_counter()
    pusher = producer.produce(dispatcher, count, size=MESSAGE_SIZE)
    elapsed = finish(done, start)
    pusher.join(timeout=TIMEOUT)
    dispatcher.close()
    return elapsed


def call_soon_threadsafe_seconds(count: int, loop_factory=None) -> float:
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

    return run_on(loop_factory, run())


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


def async_dispatcher_seconds(producer, count: int, coalesce: bool = False, loop_factory=None,
                             batch_size: int = 0) -> float:
    async def run() -> float:
        finished = asyncio.get_running_loop().create_future()
        left = count

        async def on_message(message):
            nonlocal left
            left -= len(message) if batch_size else 1
            if not left:
                finished.set_result(None)

        dispatcher = AsyncDispatcher(on_message)
        dispatcher.coalesce_wakeups = coalesce
        dispatcher.batch_size = batch_size
        dispatcher.setup()
        start = time.perf_counter()
        pusher = producer.produce(dispatcher, count, size=MESSAGE_SIZE)
        await asyncio.wait_for(finished, TIMEOUT)
        elapsed = time.perf_counter() - start
        pusher.join(timeout=TIMEOUT)
        dispatcher.close()
        return elapsed

    return run_on(loop_factory, run())


# --- latency: one message at a time to an idle reader ---------------------------


class Latencies:
    """Callback side of a latency run: keeps push-to-callback times in ns."""

    def __init__(self, count: int):
        self.samples: list[int] = []
        self.count = count
        self.done = threading.Event()

    def add(self, pushed_ns: int) -> None:
        self.samples.append(time.monotonic_ns() - pushed_ns)
        if len(self.samples) == self.count:
            self.done.set()

    def result(self) -> list[int]:
        if not self.done.wait(TIMEOUT):
            raise RuntimeError("messages went missing")
        return self.samples[LATENCY_WARM_UP:]


def sync_dispatcher_latency(producer, count: int, nonblocking: bool, coalesce: bool = False,
                            wake_channel: str = "udp") -> list[int]:
    latencies = Latencies(count)
    dispatcher = SyncDispatcher(lambda message: latencies.add(producer.push_time(message)),
                                nonblocking=nonblocking, detach=False)
    dispatcher.coalesce_wakeups = coalesce
    dispatcher.wake_channel = wake_channel
    dispatcher.setup()
    pusher = producer.produce(dispatcher, count, size=MESSAGE_SIZE, burst=1, pause=LATENCY_INTERVAL, stamped=True)
    samples = latencies.result()
    pusher.join(timeout=TIMEOUT)
    dispatcher.close()
    return samples


def call_soon_threadsafe_latency(count: int, loop_factory=None) -> list[int]:
    async def run() -> list[int]:
        loop = asyncio.get_running_loop()
        latencies = Latencies(count)

        def produce():
            for _ in range(count):
                loop.call_soon_threadsafe(latencies.add, time.monotonic_ns())
                time.sleep(LATENCY_INTERVAL)

        thread = threading.Thread(target=produce)
        thread.start()
        await loop.run_in_executor(None, latencies.done.wait, TIMEOUT)
        thread.join()
        return latencies.result()

    return run_on(loop_factory, run())


def async_dispatcher_latency(producer, count: int, coalesce: bool = False, loop_factory=None,
                             wake_channel: str = "udp") -> list[int]:
    async def run() -> list[int]:
        latencies = Latencies(count)

        async def on_message(message):
            latencies.add(producer.push_time(message))

        dispatcher = AsyncDispatcher(on_message)
        dispatcher.coalesce_wakeups = coalesce
        dispatcher.wake_channel = wake_channel
        dispatcher.setup()
        pusher = producer.produce(dispatcher, count, size=MESSAGE_SIZE, burst=1, pause=LATENCY_INTERVAL,
                                  stamped=True)
        await asyncio.get_running_loop().run_in_executor(None, latencies.done.wait, TIMEOUT)
        pusher.join(timeout=TIMEOUT)
        dispatcher.close()
        return latencies.result()

    return run_on(loop_factory, run())


def percentiles_us(samples: list[int]) -> tuple[float, float]:
    ordered = sorted(samples)
    return ordered[len(ordered) // 2] / 1000, ordered[min(len(ordered) - 1, len(ordered) * 99 // 100)] / 1000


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
    workloads = {
        "sync_blocking": lambda n: sync_dispatcher_seconds(producer, n, False),
        "sync_nonblocking": lambda n: sync_dispatcher_seconds(producer, n, True),
        "sync_coalesced": lambda n: sync_dispatcher_seconds(producer, n, True, coalesce=True),
        "call_soon_threadsafe": call_soon_threadsafe_seconds,
        "simple_queue": simple_queue_seconds,
        "async_dispatcher": lambda n: async_dispatcher_seconds(producer, n),
        "async_coalesced": lambda n: async_dispatcher_seconds(producer, n, coalesce=True),
        "sync_batched": lambda n: sync_dispatcher_seconds(producer, n, True, coalesce=True, batch_size=BATCH_SIZE),
        "async_batched": lambda n: async_dispatcher_seconds(producer, n, coalesce=True, batch_size=BATCH_SIZE),
        "async_queue": lambda n: queue_pairs_seconds(AsyncQueue, "push_obj", "pop", n),
        "asyncio_queue": lambda n: queue_pairs_seconds(asyncio.Queue, "put", "get", n),
    }
    if uvloop is not None:
        workloads.update({
            "call_soon_uvloop": lambda n: call_soon_threadsafe_seconds(n, uvloop.new_event_loop),
            "async_uvloop": lambda n: async_dispatcher_seconds(producer, n, loop_factory=uvloop.new_event_loop),
            "async_coalesced_uvloop": lambda n: async_dispatcher_seconds(producer, n, coalesce=True,
                                                                         loop_factory=uvloop.new_event_loop),
            "async_batched_uvloop": lambda n: async_dispatcher_seconds(producer, n, coalesce=True,
                                                                       loop_factory=uvloop.new_event_loop,
                                                                       batch_size=BATCH_SIZE),
        })
    return {name: best_rate(seconds_of_run, count, repeats) for name, seconds_of_run in workloads.items()}


def measure_latency(count: int) -> dict[str, tuple[float, float]]:
    producer = build_module("dravel_producer", "dravel_producer.cpp")
    runs = {
        "sync_blocking": lambda: sync_dispatcher_latency(producer, count, False),
        "sync_nonblocking": lambda: sync_dispatcher_latency(producer, count, True),
        "sync_coalesced": lambda: sync_dispatcher_latency(producer, count, True, coalesce=True),
        "call_soon_threadsafe": lambda: call_soon_threadsafe_latency(count),
        "async_dispatcher": lambda: async_dispatcher_latency(producer, count),
        "async_coalesced": lambda: async_dispatcher_latency(producer, count, coalesce=True),
        "sync_eventfd": lambda: sync_dispatcher_latency(producer, count, True, wake_channel="eventfd"),
        "async_eventfd": lambda: async_dispatcher_latency(producer, count, wake_channel="eventfd"),
        "async_coalesced_eventfd": lambda: async_dispatcher_latency(producer, count, coalesce=True,
                                                                    wake_channel="eventfd"),
    }
    if uvloop is not None:
        runs.update({
            "call_soon_uvloop": lambda: call_soon_threadsafe_latency(count, uvloop.new_event_loop),
            "async_uvloop": lambda: async_dispatcher_latency(producer, count, loop_factory=uvloop.new_event_loop),
            "async_coalesced_uvloop": lambda: async_dispatcher_latency(producer, count, coalesce=True,
                                                                       loop_factory=uvloop.new_event_loop),
            "async_eventfd_uvloop": lambda: async_dispatcher_latency(producer, count, loop_factory=uvloop.new_event_loop,
                                                                     wake_channel="eventfd"),
            "async_coalesced_eventfd_uvloop": lambda: async_dispatcher_latency(
                producer, count, coalesce=True, loop_factory=uvloop.new_event_loop, wake_channel="eventfd"),
        })
    return {name: percentiles_us(samples()) for name, samples in runs.items()}


def with_ratios(results: dict[str, float]) -> dict[str, float]:
    combined = dict(results)
    for name, fast, slow, _ in RATIOS:
        if fast in results and slow in results:
            combined[name] = results[fast] / results[slow]
    return combined


def verdict(value: float, target: float | None) -> str:
    if target is None:
        return ""
    return "  met" if value >= target else "  short"


def print_table(results: dict[str, float], latency: dict[str, tuple[float, float]]) -> None:
    ratio_names = {ratio[0] for ratio in RATIOS}
    print(f"{'workload':<24}{'messages/s':>14}{'target':>14}")
    for name, value in results.items():
        if name in ratio_names:
            continue
        target = TARGETS.get(name)
        target_text = "-" if target is None else f">= {target:,}"
        print(f"{name:<24}{value:>14,.0f}{target_text:>14}{verdict(value, target)}")
    print()
    print(f"{'ratio':<44}{'measured':>10}{'target':>10}")
    for name, fast, slow, target in RATIOS:
        if name not in results:
            continue
        target_text = "-" if target is None else f">= {target:g}x"
        print(f"{name:<44}{results[name]:>9.2f}x{target_text:>10}{verdict(results[name], target)}"
              f"   ({fast} / {slow})")
    if not latency:
        return
    print()
    print(f"{'latency, push to callback':<26}{'median us':>10}{'p99 us':>10}   target: median <= peer's")
    for name, (median, p99) in latency.items():
        peer = LATENCY_PEERS.get(name)
        note = ""
        if peer in latency:
            peer_median = latency[peer][0]
            note = f"   {'met' if median <= peer_median else 'short'} ({peer}: {peer_median:.1f})"
        print(f"{name:<26}{median:>10.1f}{p99:>10.1f}{note}")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--json", action="store_true", help="print one JSON object instead of tables")
    parser.add_argument("--count", type=int, default=300_000, help="messages per timed run (default 300000)")
    parser.add_argument("--repeat", type=int, default=3, help="timed runs per workload; the best counts")
    parser.add_argument("--latency-count", type=int, default=2_000,
                        help="messages per latency run, one every 0.5 ms (default 2000; 0 skips latency)")
    options = parser.parse_args()
    if uvloop is None:
        print("uvloop is not installed (`make bench` installs it): its workloads are left out", file=sys.stderr)
    results = with_ratios(measure(options.count, options.repeat))
    latency = measure_latency(options.latency_count) if options.latency_count > 0 else {}
    if options.json:
        figures = dict(results)
        for name, (median, p99) in latency.items():
            figures[f"latency_median_us.{name}"] = median
            figures[f"latency_p99_us.{name}"] = p99
        print(json.dumps(figures))
    else:
        print_table(results, latency)
    return 0


if __name__ == "__main__":
    sys.exit(main())
