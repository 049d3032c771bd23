"""A tour of tarsk's logging, run by `make demo`.

One Logger writes coloured lines to the console and plain lines to a rotating
file; records of a library that uses Python's standard `logging` come out of
the same sinks. Every line names its caller's file, line and function: for
a level method, the code that called the function writing the message; for a
standard `logging` record, the line that logged it.
"""

from __future__ import annotations

import asyncio
import importlib
import logging
import sys
import tempfile
import threading
import time
from pathlib import Path
from typing import Any

from tarsk.pontil.pontil import (ColorScheme, ConsoleHandler, DefaultLogger, FileHandler, Level, Logger,
                                 RotatingFileHandler)

PATTERN = "[%H:%M:%S.%e] [%n] [%^%l%$] [%s:%#:%!] %v"
GREEN, YELLOW, RED, BOLD, UNDERLINE = 32, 33, 31, 1, 4


def inventory_library(item: str, count: int) -> None:
    """Stands in for a third-party library that logs the standard way."""
    log = logging.getLogger("shop.inventory")
    log.info("restocking %d x %s", count, item)
    if count > 100:
        log.warning("unusually large order: %d x %s", count, item)


def take_orders(logger: Logger) -> None:
    logger.info("shop open", fg_color=GREEN)
    logger.debug("three tills ready")
    logger.warn("till 2 is low on change", fg_color=YELLOW, effect=UNDERLINE)
    inventory_library("widgets", 12)
    inventory_library("gears", 500)
    DefaultLogger().info("DefaultLogger writes through the default logger too", fg_color=208)
    logger.error("card reader offline", fg_color=RED, effect=BOLD)


def quieten_default_logger() -> None:
    """The rest of the tour runs quietly: a logger writing nowhere becomes the default."""
    Logger("quiet", handlers=[FileHandler("/dev/null")], set_default=True, intercept_stdlib_logging=False)


def main() -> None:
    log_file = Path(tempfile.mkdtemp(prefix="tarsk-demo-")) / "shop.log"
    logger = Logger(
        "shop",
        level=Level.DEBUG,
        handlers=[
            ConsoleHandler(pattern=PATTERN, max_stdout_level=Level.INFO),  # errors go to stderr
            RotatingFileHandler(str(log_file), pattern=PATTERN, max_size=1 << 20, max_files=3),
        ],
        color_scheme=ColorScheme(debug_color=90),  # grey debug level names
        set_default=True,  # also takes over Python's standard logging
    )
    print("-- console --", flush=True)
    take_orders(logger)

    # The level methods leave records in the file's buffer; flush() writes them out.
    logger.flush()
    quieten_default_logger()
    print(f"-- {log_file} (plain text) --")
    print(log_file.read_text(), end="")


# --- Message bridge -----------------------------------------------------------
#
# A native producer thread pushes messages into a SyncDispatcher without the
# interpreter lock; the dispatcher's reader thread hands each one, as bytes,
# to a Python callback. The producer is the bridge's test client, compiled on
# first use against tarsk's public headers as a user's extension would be.

ORDERS = [b"order 1 filled", b"order 2 filled", b"order 3 cancelled", b"order 4 filled"]


def native_producer() -> Any:
    """The compiled test producer, a module built at run time: untyped."""
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
    native_build = importlib.import_module("native_build")
    return native_build.build_module("dravel_producer", "dravel_producer.cpp")


def bridge_tour() -> None:
    from tarsk.utils.dravel.dravel import SyncDispatcher

    producer = native_producer()
    for nonblocking, how in [(True, "woken by a datagram per message"), (False, "waiting inside the queue")]:
        received = []
        all_there = threading.Event()

        def on_message(message: bytes) -> None:
            received.append(message)
            if len(received) == len(ORDERS):
                all_there.set()

        print(f"-- SyncDispatcher, reader {how} --")
        # Leaving the block closes the dispatcher, which stops its reader.
        with SyncDispatcher(on_message, nonblocking=nonblocking, detach=False) as dispatcher:
            dispatcher.setup()
            producer.send(dispatcher, ORDERS).join(timeout=10)
            all_there.wait(10)
        for message in received:
            print(f"callback received {message!r}")


# --- Message bridge on asyncio ---------------------------------------------
#
# The same native producer feeds an AsyncDispatcher: a reader task on the
# event loop, woken by a datagram per message, awaits a coroutine callback
# with each one. An AsyncQueue then carries messages between coroutines of
# the loop: strings, buffers and any object with bytes() go in, bytes come out.


async def asyncio_tour() -> None:
    from tarsk.utils.dravel.dravel import AsyncDispatcher, AsyncQueue

    print("-- AsyncDispatcher, a reader task on the event loop --")
    received = []
    all_there = asyncio.Event()

    async def on_message(message: bytes) -> None:
        received.append(message)
        if len(received) == len(ORDERS):
            all_there.set()

    with AsyncDispatcher(on_message) as dispatcher:
        dispatcher.setup()
        producer = native_producer().send(dispatcher, ORDERS)
        await asyncio.wait_for(all_there.wait(), 10)
        producer.join(timeout=10)
    for message in received:
        print(f"coroutine received {message!r}")

    print("-- AsyncQueue between coroutines --")
    parcels = AsyncQueue()
    await parcels.push_str("parcel for Zoë")  # its UTF-8 bytes
    print(f"popped {await parcels.pop()!r}")

    delivered = asyncio.Event()

    async def courier(parcel: bytes) -> None:
        print(f"courier took {parcel!r}")
        if parcel.startswith(b"last"):
            delivered.set()

    parcels.start_dispatcher(courier)
    await parcels.push_buf(bytearray(b"a bytearray, through its buffer"))
    await parcels.push_obj(memoryview(b"last: anything bytes() accepts"))
    await asyncio.wait_for(delivered.wait(), 10)
    await parcels.shutdown()


# --- Coalesced wake-ups -------------------------------------------------------
#
# With `coalesce_wakeups`, set before setup(), a producer sends a wake-up
# datagram only when the reader has said it is about to sleep, instead of one
# per message: a busy reader then costs the producer no system call and the
# reader no receive per message. Measured here in one run, side by side.

BURST = 200_000


def messages_per_second(coalesce: bool) -> float:
    from tarsk.utils.dravel.dravel import AsyncDispatcher

    async def run() -> float:
        left = BURST
        all_there = asyncio.Event()

        async def on_message(message: bytes) -> None:
            nonlocal left
            left -= 1
            if not left:
                all_there.set()

        dispatcher = AsyncDispatcher(on_message)
        dispatcher.coalesce_wakeups = coalesce
        dispatcher.setup()
        start = time.perf_counter()
        producer = native_producer().produce(dispatcher, BURST, size=64)
        await asyncio.wait_for(all_there.wait(), 60)
        elapsed = time.perf_counter() - start
        producer.join(timeout=10)
        dispatcher.close()
        return BURST / elapsed

    return asyncio.run(run())


def coalescing_tour() -> None:
    print(f"-- AsyncDispatcher, {BURST:,} messages of 64 bytes from a native thread --")
    one_per_message = messages_per_second(False)
    coalesced = messages_per_second(True)
    print(f"a datagram per message: {one_per_message:>12,.0f} messages/s")
    print(f"coalesce_wakeups=True:  {coalesced:>12,.0f} messages/s ({coalesced / one_per_message:.1f}x)")


if __name__ == "__main__":
    main()
    bridge_tour()
    asyncio.run(asyncio_tour())
    coalescing_tour()
