// Native entries both dispatchers share: the pushes that wake the reader, and
// `setup` as a Python method and as a table entry.
#pragma once

#include "dispatcher_stats.hpp"
#include "module_state.hpp"
#include "slot_queue.hpp"
#include "wake_channel.hpp"

#include <glue/methods.hpp>
#include <glue/type.hpp>
#include <tarsk/dravel.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>

namespace dravel {

inline constexpr const char* default_host = "127.0.0.1";
inline constexpr int default_recvbuf = 16777216;

// Pushes into the dispatcher's queue and, when the record was stored, wakes
// the reader with one datagram, unless the reader coalesces its wake-ups and
// is not about to sleep. Any one producer thread, no GIL.
template <class Dispatcher, QueuePush QueueTable::*Push>
[[gnu::always_inline]] inline int store_and_wake(Dispatcher* dispatcher, PyObject* queue, char const* data,
                                                 std::size_t size) noexcept {
    int result = (queue_ops(queue).*Push)(queue, data, size);
    if (result > 0 && dispatcher->state.wake_coalescing.wake_needed())
        send_wakeup(dispatcher->wake, dispatcher->state.wake_senders, dispatcher->state.wake_failure);
    return result;
}

// store_and_wake as a push entry; a push the full queue refused is counted.
template <class Dispatcher, QueuePush QueueTable::*Push>
int push_and_wake(PyObject* self, char const* data, std::size_t size) noexcept {
    auto* dispatcher = reinterpret_cast<Dispatcher*>(self);
    PyObject* queue = dispatcher->queue;
    if (queue == Py_None) return no_queue_result;
    int result = store_and_wake<Dispatcher, Push>(dispatcher, queue, data, size);
    if (result == tarsk::ringel::kFull) count_refused_push(dispatcher->state.refused_pushes);
    return result;
}

// Tries `push` (one attempt, no counting) until it stores the record or
// fails otherwise than with kFull, sleeping between tries for 20 us at
// first and at most a millisecond later, until `timeout_ns` has passed
// (negative: no limit). The reader does not tell a producer when it frees
// room, so the producer looks again after each pause. Counts one refused
// push when it gives up on a full queue. No GIL.
template <class Dispatcher, class Push>
int push_waiting_for(Dispatcher* dispatcher, std::int64_t timeout_ns, Push push) noexcept {
    using Clock = std::chrono::steady_clock;
    const bool limited = timeout_ns >= 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::nanoseconds(limited ? timeout_ns : 0);
    auto pause = std::chrono::microseconds(20);
    for (;;) {
        int result = push();
        if (result != tarsk::ringel::kFull) return result;
        Clock::time_point now = Clock::now();
        if (limited && now >= deadline) {
            count_refused_push(dispatcher->state.refused_pushes);
            return result;
        }
        std::this_thread::sleep_for(limited ? std::min<Clock::duration>(pause, deadline - now) : Clock::duration(pause));
        pause = std::min(pause * 2, std::chrono::microseconds(1000));
    }
}

inline constexpr auto setup_signature =
    glue::signature("setup", glue::arg<glue::ExactStr>("host", glue::ObjectDefault::text(default_host)),
                    glue::arg<glue::Int>("recvbuf", default_recvbuf));

// `setup(host='127.0.0.1', recvbuf=16777216)` around `Setup(self, host,
// recvbuf)`: the Python method, and the native entry, which takes its
// optional arguments from a record and calls a Python subclass's override of
// `setup` instead unless `skip_override`. `OwnType` is the class in the
// module state.
template <void (*Setup)(PyObject* self, PyObject* host, int recvbuf), glue::Held<PyTypeObject> ModuleState::*OwnType>
struct SetupEntries {
    static void body(PyObject* self, glue::Ref host, int recvbuf) { Setup(self, host.get(), recvbuf); }

    static constexpr glue::Callable method = glue::method<setup_signature, body>(glue::returns("void"));

    static void entry(PyObject* self, int skip_override, tarsk::dravel::SetupOptions* options) noexcept {
        glue::guarded([&] {
            int given = options != nullptr ? options->count : 0;
            glue::Ref host = given >= 1 ? glue::Ref::borrow(options->host) : glue::str(default_host);
            int recvbuf = given >= 2 ? options->recvbuf : default_recvbuf;
            if (!skip_override) {
                PyTypeObject* own_type = (module_state().*OwnType).get();
                if (glue::Ref override = glue::find_override(self, own_type, "setup", method.entry())) {
                    glue::Ref size = glue::check(PyLong_FromLong(recvbuf));
                    glue::call(override.get(), host.get(), size.get());
                    return;
                }
            }
            glue::check_argument_type(host.get(), &PyUnicode_Type, "host", true);
            Setup(self, host.get(), recvbuf);
        });
    }
};

}  // namespace dravel
