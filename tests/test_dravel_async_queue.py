"""AsyncQueue: coroutines of one event loop push buffers, strings and objects
and pop them as bytes, or a dispatch task hands each message to a coroutine
callback; shutdown stops the dispatch task; the queue pickles."""

from __future__ import annotations

import array
import asyncio
import gc
import pickle
import warnings
import weakref

import pytest

import tarsk.utils.dravel.dravel as dravel
from dravel_support import is_coroutine_function, run_python
from native_build import build_module
from tarsk.utils.dravel.dravel import AsyncQueue

TIMEOUT = 10.0
CHECKSUM = 0xB5FB52F
NO_QUEUE = r"^AsyncQueue.__init__\(\) has not been called$"


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, TIMEOUT))


async def settle(rounds: int = 5) -> None:
    """Lets every ready task run a few steps."""
    for _ in range(rounds):
        await asyncio.sleep(0)


def condition_of(queue: AsyncQueue) -> asyncio.Condition:
    # The fields are not attributes; the pickled state carries them out.
    return queue.__reduce__()[2][3]


PUSHES = {
    "buffer of bytes": ("push_buf", b"abc", b"abc"),
    "buffer of bytearray": ("push_buf", bytearray(b"\x00\xff"), b"\x00\xff"),
    "buffer of an array": ("push_buf", array.array("H", [1]), array.array("H", [1]).tobytes()),
    "object bytes": ("push_obj", b"xyz", b"xyz"),
    "object bytearray": ("push_obj", bytearray(b"ba"), b"ba"),
    "object memoryview": ("push_obj", memoryview(b"mv"), b"mv"),
    "str as UTF-8": ("push_str", "\u00e9", b"\xc3\xa9"),
    "empty str": ("push_str", "", b""),
}


@pytest.mark.parametrize("method, value, expected", PUSHES.values(), ids=PUSHES.keys())
def test_every_push_kind_pops_as_bytes(method, value, expected):
    async def main():
        queue = AsyncQueue()
        assert await getattr(queue, method)(value) is None
        return await queue.pop()

    assert run(main()) == expected


@pytest.mark.parametrize("method", ["push_buf", "push_obj", "push_str"])
def test_a_waiting_pop_completes_with_the_next_push(method):
    async def main():
        queue = AsyncQueue()
        pop = asyncio.ensure_future(queue.pop())
        await settle()
        assert not pop.done()
        await getattr(queue, method)("m" if method == "push_str" else b"m")
        return await pop

    assert run(main()) == b"m"


def test_messages_pop_in_order():
    async def main():
        queue = AsyncQueue()
        for number in range(1000):
            await queue.push_obj(number.to_bytes(2, "little"))
        return [int.from_bytes(await queue.pop(), "little") for _ in range(1000)]

    assert run(main()) == list(range(1000))


CONVERSION_FAILURES = {
    "buffer of an int": ("push_buf", 5, TypeError),
    "object of a str": ("push_obj", "text", TypeError),
    "str of bytes": ("push_str", b"bytes", TypeError),
    "str with a lone surrogate": ("push_str", "\ud800", UnicodeEncodeError),
}


@pytest.mark.parametrize("method, value, error", CONVERSION_FAILURES.values(), ids=CONVERSION_FAILURES.keys())
def test_a_value_that_does_not_convert_raises_and_stores_nothing(method, value, error):
    async def main():
        queue = AsyncQueue()
        with pytest.raises(error):
            await getattr(queue, method)(value)
        await queue.push_obj(b"next")
        return await queue.pop()

    assert run(main()) == b"next"


def test_a_refused_push_returns_none_and_a_waiting_pop_keeps_waiting():
    async def main():
        queue = AsyncQueue(slot_size=4, capacity=1)
        pop = asyncio.ensure_future(queue.pop())
        await settle()
        assert await queue.push_obj(b"too large") is None
        await settle()
        assert not pop.done()
        await queue.push_obj(b"fits")
        await queue.push_obj(b"full")  # the only slot is taken
        assert await pop == b"fits"
        pop = asyncio.ensure_future(queue.pop())
        await settle()
        assert not pop.done()
        pop.cancel()

    run(main())


def test_with_block_on_full_a_push_waits_on_the_loop_for_room():
    async def main():
        queue = AsyncQueue(capacity=2, block_on_full=True)
        await queue.push_obj(b"1")
        await queue.push_obj(b"2")
        third = asyncio.ensure_future(queue.push_obj(b"3"))
        fourth = asyncio.ensure_future(queue.push_obj(b"4"))
        await settle()
        # The loop runs on while the pushes wait.
        assert not third.done() and not fourth.done()
        popped = [await queue.pop() for _ in range(4)]
        await asyncio.gather(third, fourth)
        return popped

    assert run(main()) == [b"1", b"2", b"3", b"4"]


def test_with_block_on_full_a_dispatcher_drains_many_waiting_pushes():
    async def main():
        queue = AsyncQueue(capacity=1, block_on_full=True)
        received = []

        async def on_message(message):
            received.append(message)

        queue.start_dispatcher(on_message)
        await asyncio.gather(*(queue.push_obj(bytes([n])) for n in range(50)))
        while len(received) < 50:
            await asyncio.sleep(0)
        await queue.shutdown()
        return received

    assert sorted(run(main())) == [bytes([n]) for n in range(50)]


def test_a_cancelled_waiting_push_stores_nothing():
    async def main():
        queue = AsyncQueue(capacity=1, block_on_full=True)
        await queue.push_obj(b"kept")
        waiting = asyncio.ensure_future(queue.push_obj(b"dropped"))
        await settle()
        waiting.cancel()
        await settle()
        assert await queue.pop() == b"kept"
        await queue.push_obj(b"after")
        return await queue.pop(), waiting.cancelled()

    assert run(main()) == (b"after", True)


def test_without_block_on_full_a_full_queue_refuses_at_once():
    async def main():
        queue = AsyncQueue(capacity=1)
        await queue.push_obj(b"kept")
        await queue.push_obj(b"refused")
        assert await queue.pop() == b"kept"
        return await asyncio.wait_for(asyncio.shield(queue.pop()), 0.05)

    with pytest.raises(asyncio.TimeoutError):
        run(main())


def test_the_dispatcher_awaits_the_callback_for_every_message_in_order():
    async def main():
        queue = AsyncQueue()
        received = []

        async def on_message(message):
            await asyncio.sleep(0)
            received.append(message)

        await queue.push_obj(b"before")
        assert queue.start_dispatcher(on_message) is None
        for number in range(100):
            await queue.push_obj(bytes([number]))
        while len(received) < 101:
            await asyncio.sleep(0)
        await queue.shutdown()
        return received

    assert run(main()) == [b"before"] + [bytes([n]) for n in range(100)]


def test_a_dispatch_callback_that_is_not_a_coroutine_ends_the_task_with_type_error():
    async def main():
        queue = AsyncQueue()
        calls = []
        queue.start_dispatcher(calls.append)
        await queue.push_obj(b"first")
        await queue.push_obj(b"second")
        await settle()
        with pytest.raises(TypeError, match="can't be used in 'await' expression"):
            await queue.shutdown()
        # The message after the failed one stays in the queue.
        return calls, await queue.pop()

    assert run(main()) == ([b"first"], b"second")


RE_ENTERING_CALLBACK = """
import asyncio
from tarsk.utils.dravel.dravel import AsyncQueue

RE_ENTRIES = {
    "send": lambda coroutine: coroutine.send(None),
    "throw": lambda coroutine: coroutine.throw(KeyError("re-entered")),
    "close": lambda coroutine: coroutine.close(),
}


async def main():
    queue = AsyncQueue()
    refusals = []

    async def on_message(message):
        name, moment = message.decode().split("/")
        if moment == "after a suspension":
            await asyncio.sleep(0)
        try:
            RE_ENTRIES[name](asyncio.current_task().get_coro())
        except ValueError as error:
            refusals.append(f"{name} {moment}: {error}")

    queue.start_dispatcher(on_message)
    for name in RE_ENTRIES:
        for moment in ("at once", "after a suspension"):
            await queue.push_str(f"{name}/{moment}")
    while len(refusals) < 6:
        await asyncio.sleep(0)
    await queue.shutdown()
    print(*refusals, sep="\\n")


asyncio.run(asyncio.wait_for(main(), 10))
"""


def test_a_callback_cannot_resume_the_dispatch_coroutine_that_awaits_it():
    # In a child process: resuming a body that is not suspended crashes.
    result = run_python(RE_ENTERING_CALLBACK)
    # The dispatcher goes on delivering after each refused attempt.
    expected = [f"{name} {moment}: coroutine already executing"
                for name in ("send", "throw", "close") for moment in ("at once", "after a suspension")]
    assert (result.returncode, result.stdout.splitlines()) == (0, expected), result.stderr


def test_shutdown_stops_the_dispatcher_and_leaves_pops_waiting():
    async def main():
        queue = AsyncQueue()

        async def on_message(message):
            pass

        queue.start_dispatcher(on_message)
        pop = asyncio.ensure_future(queue.pop())
        await settle()
        assert await queue.shutdown(None, None, None) is None
        await settle()
        dispatch_task = queue.__reduce__()[2][6]
        assert dispatch_task.cancelled()
        assert not pop.done()
        # A second shutdown awaits the finished task again and returns.
        await queue.shutdown()
        await queue.push_str("after")
        return await pop

    assert run(main()) == b"after"


def test_shutdown_refuses_keyword_arguments():
    async def main():
        with pytest.raises(TypeError, match=r"^shutdown\(\) got an unexpected keyword argument 'exc'$"):
            AsyncQueue().shutdown(exc=None)

    run(main())


def test_a_second_start_dispatcher_is_refused_while_the_first_runs():
    async def main():
        queue = AsyncQueue()
        first, second = [], []

        async def into(target, message):
            target.append(message)

        queue.start_dispatcher(lambda message: into(first, message))
        with pytest.raises(RuntimeError, match="dispatch task is running"):
            queue.start_dispatcher(lambda message: into(second, message))
        await queue.push_obj(b"a")
        await settle()
        await queue.shutdown()
        queue.start_dispatcher(lambda message: into(second, message))
        await queue.push_obj(b"b")
        await settle()
        await queue.shutdown()
        return first, second

    assert run(main()) == ([b"a"], [b"b"])


def test_start_dispatcher_runs_through_the_table_and_its_override_unless_skipped():
    probe = build_module("dravel_async_probe", "dravel_async_probe.cpp")
    calls = []

    class Custom(AsyncQueue):
        def start_dispatcher(self, callback):
            calls.append(callback)
            return "override"

    async def main():
        received = []

        async def on_message(message):
            received.append(message)

        queue = Custom()
        assert probe.queue_start_dispatcher(queue, on_message, False) == "override"
        assert calls == [on_message]
        assert probe.queue_start_dispatcher(queue, on_message, True) is None
        await queue.push_obj(b"dispatched")
        await settle()
        await queue.shutdown()
        return received

    assert run(main()) == [b"dispatched"]


def test_construction_outside_a_loop_needs_the_loop_argument():
    with pytest.raises(RuntimeError, match=r"^AsyncQueue must be created inside a running event loop\.$") as info:
        AsyncQueue()
    assert isinstance(info.value.__context__, RuntimeError)
    assert "no running event loop" in str(info.value.__context__)

    loop = asyncio.new_event_loop()
    try:
        queue = AsyncQueue(loop)
        assert queue.__reduce__()[2][2] is loop

        async def main():
            await queue.push_obj(b"on the given loop")
            return await queue.pop()

        assert loop.run_until_complete(main()) == b"on the given loop"
    finally:
        loop.close()


def test_constructor_arguments_bind_like_the_signature():
    loop = asyncio.new_event_loop()
    try:
        AsyncQueue(loop, 8, 4, True, False, True)
        AsyncQueue(loop=loop, capacity=2, overwrite=[], block_on_full=1)
        with pytest.raises(OverflowError, match=r"^can't convert negative value to size_t$"):
            AsyncQueue(loop, slot_size=-1)
        with pytest.raises(TypeError, match="at most 6 positional arguments"):
            AsyncQueue(loop, 1, 2, 3, 4, 5, 6)
    finally:
        loop.close()


def test_an_instance_whose_constructor_never_ran_raises_instead_of_crashing():
    async def main():
        queue = AsyncQueue.__new__(AsyncQueue)
        for coroutine in (queue.push_obj(b"x"), queue.push_str("x"), queue.pop(), queue._AsyncQueue__dispatch()):
            with pytest.raises(RuntimeError, match=NO_QUEUE):
                await coroutine
        with pytest.raises(RuntimeError, match=NO_QUEUE):
            queue.start_dispatcher(print)

    run(main())


def test_methods_are_coroutine_functions_bound_and_unbound():
    names = ["push_buf", "push_obj", "push_str", "pop", "_AsyncQueue__dispatch", "shutdown"]
    loop = asyncio.new_event_loop()
    try:
        queue = AsyncQueue(loop)
        for name in names:
            assert is_coroutine_function(getattr(AsyncQueue, name))
            assert is_coroutine_function(getattr(queue, name))
        coroutine = queue.pop()
        assert asyncio.iscoroutine(coroutine)
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            coroutine.close()  # never started: nothing runs, nothing warns
            coroutine.close()
    finally:
        loop.close()


def test_cancelling_a_waiting_pop_releases_the_condition():
    async def main():
        queue = AsyncQueue()
        pop = asyncio.ensure_future(queue.pop())
        await settle()
        pop.cancel()
        with pytest.raises(asyncio.CancelledError):
            await pop
        condition = condition_of(queue)
        await queue.push_obj(b"still usable")
        return condition.locked(), len(condition._waiters), await queue.pop()

    assert run(main()) == (False, 0, b"still usable")


def test_pops_compete_and_each_message_goes_to_one_of_them():
    async def main():
        queue = AsyncQueue()
        pops = [asyncio.ensure_future(queue.pop()) for _ in range(3)]
        await settle()
        for number in range(3):
            await queue.push_obj(bytes([number]))
        return sorted(await asyncio.gather(*pops))

    assert run(main()) == [b"\x00", b"\x01", b"\x02"]


def test_garbage_cycles_through_the_fields_are_collected():
    class Holder:
        async def on_message(self, message):
            pass

    holder = Holder()
    holder.queue = AsyncQueue.__new__(AsyncQueue)
    holder.queue.__setstate__((holder.on_message, None, None, None, None, False, None))
    gone = weakref.ref(holder)
    del holder
    gc.collect()
    assert gone() is None


# --- pickling -----------------------------------------------------------------


def test_reduce_of_an_empty_instance_puts_the_state_in_the_arguments():
    queue = AsyncQueue.__new__(AsyncQueue)
    state = (None, None, None, None, None, False, None)
    assert queue.__reduce__() == (dravel.__unpickle_AsyncQueue, (AsyncQueue, CHECKSUM, state))
    assert type(pickle.loads(pickle.dumps(queue))) is AsyncQueue


def test_reduce_of_a_constructed_instance_restores_through_setstate():
    loop = asyncio.new_event_loop()
    try:
        queue = AsyncQueue(loop)
        function, arguments, state = queue.__reduce__()
        assert (function, arguments) == (dravel.__unpickle_AsyncQueue, (AsyncQueue, CHECKSUM, None))
        callback, lock, stored_loop, condition, slots, running, task = state
        assert (callback, stored_loop, running, task) == (None, loop, False, None)
        assert isinstance(lock, asyncio.Lock) and isinstance(condition, asyncio.Condition)
        assert type(slots).__name__ == "SPSCQueue"
        copy = AsyncQueue.__new__(AsyncQueue)
        copy.__setstate__(state)
        assert copy.__reduce__()[2] == state
    finally:
        loop.close()


class Annotated(AsyncQueue):
    pass


def test_a_subclass_instance_dict_travels_as_an_eighth_item():
    queue = Annotated.__new__(Annotated)
    queue.note = "kept"
    function, arguments, state = queue.__reduce__()
    assert arguments == (Annotated, CHECKSUM, None)
    assert state[7] == {"note": "kept"}
    copy = pickle.loads(pickle.dumps(queue))
    assert type(copy) is Annotated and copy.note == "kept"


@pytest.mark.parametrize("checksum", [0xB5FB52F, 0x4BD5B12, 0x5D4EBBC])
def test_unpickle_accepts_the_three_checksums(checksum):
    queue = dravel.__unpickle_AsyncQueue(AsyncQueue, checksum, None)
    assert queue.__reduce__()[1][2] == (None, None, None, None, None, False, None)


def test_unpickle_refuses_another_checksum():
    expected = (
        "Incompatible checksums (0x0 vs (0xb5fb52f, 0x4bd5b12, 0x5d4ebbc) = "
        "(_callback, _lock, _loop, _notify_cond, _q, _running, _task))"
    )
    with pytest.raises(pickle.PickleError) as info:
        dravel.__unpickle_AsyncQueue(AsyncQueue, 0, None)
    assert str(info.value) == expected


STATE_ERRORS = {
    "setstate None": (lambda q: q.__setstate__(None), TypeError,
                      "cannot pass None into a C function argument that is declared 'not None'"),
    "setstate list": (lambda q: q.__setstate__([]), TypeError, "Expected tuple, got list"),
    "queue of the wrong type": (lambda q: q.__setstate__((None,) * 4 + (5, False, None)), TypeError,
                                "Cannot convert int to tarsk.ringel.ringel.SPSCQueue"),
    "short state": (lambda q: q.__setstate__((None,) * 3), IndexError, "tuple index out of range"),
    "unpickle state of another type": (lambda q: dravel.__unpickle_AsyncQueue(AsyncQueue, CHECKSUM, []),
                                       TypeError, "Argument '__state' has incorrect type"),
    "unpickle another class": (lambda q: dravel.__unpickle_AsyncQueue(int, CHECKSUM, None), TypeError,
                               "int is not a subtype of tarsk.utils.dravel.dravel.AsyncQueue"),
}


@pytest.mark.parametrize("call, error, text", STATE_ERRORS.values(), ids=STATE_ERRORS.keys())
def test_bad_states_are_refused(call, error, text):
    with pytest.raises(error, match=text.replace("(", r"\(").replace(")", r"\)")):
        call(AsyncQueue.__new__(AsyncQueue))
