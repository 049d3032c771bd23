// How AsyncDispatcher's built-in reader sleeps until a wake-up datagram
// arrives on its socket.
//
// `loop.sock_recv` for every wait first tries a receive that fails, makes a
// coroutine and a future, registers the socket with the loop and removes it
// again, and resumes the reader one loop turn after the datagram was read.
// A watch registers the socket once, for the reader's life, with a native
// callback that takes the datagrams as they come; when the reader waits, the
// callback resumes the reader's task at once, in the loop turn that saw the
// datagram, as `call_soon_threadsafe` runs its callback in the turn that
// wakes the loop. Datagrams that arrive while the reader is busy are counted
// and taken by its next waits, one per wait, as it would have taken them
// from the socket.
//
// The reader awaits a small native future-like object (a waiter): the task
// registers its wake-up callback on it and cancels through it, as with an
// asyncio future. A wait also ends after the longest sleep without a
// datagram, so that a wake-up that could not be sent leaves no record
// waiting. A loop without `add_reader` gets the reader's waits through
// `loop.sock_recv`, which only a datagram ends.
#pragma once

#include <glue/ref.hpp>

namespace dravel {

// Creates the waiter's class, at module initialisation.
glue::Ref make_wake_waiter_class(PyObject* module);

// Owned by one reader coroutine, used with the GIL on the loop's thread.
class WakeWatch {
public:
    // Watches `event_fd` (an eventfd the watch owns and closes) when it is
    // valid, else `sock`.
    WakeWatch(PyObject* loop, PyObject* sock, int event_fd)
        : loop_(glue::Ref::borrow(loop)), sock_(glue::Ref::borrow(sock)), event_fd_(event_fd) {}
    // Stops watching the socket (the reader has ended).
    ~WakeWatch();
    WakeWatch(const WakeWatch&) = delete;
    WakeWatch& operator=(const WakeWatch&) = delete;

    // What the reader awaits before it looks at the queue again, or an empty
    // Ref when a wake-up datagram has arrived already (it is taken).
    glue::Ref next_wait();

private:
    glue::Ref loop_;
    glue::Ref sock_;
    int event_fd_;                 // -1 when the watch waits on `sock_`
    glue::Ref waiter_;             // null until the first wait
    bool through_sock_recv_ = false;  // the loop has no add_reader
};

}  // namespace dravel
