// Options of the reader that a dispatcher's `setup` starts, shared by both
// dispatchers as Python properties: each is read from Python at any time and
// may only change while no reader runs, since the reader takes its value
// once when it starts.
#pragma once

#include <glue/convert.hpp>
#include <glue/type.hpp>

namespace dravel {

// `coalesce_wakeups`: the reader asks producers for a wake-up datagram only
// when it is about to sleep, instead of one datagram per record.
struct CoalesceWakeupsOption {
    static constexpr const char* name = "coalesce_wakeups";
    static constexpr const char* doc =
        "coalesce_wakeups: 'bool'\n\n"
        "When true, the built-in reader started by setup() is woken only when it is about to\n"
        "sleep, not once per record. Off by default; no effect in blocking mode. It cannot\n"
        "change while a reader runs.";
    template <class State>
    static bool& in(State& state) {
        return state.coalesce_wakeups;
    }
};

// `keep_running_on_error`: a callback that raises an Exception is reported
// and the reader goes on with the next message.
struct KeepRunningOnErrorOption {
    static constexpr const char* name = "keep_running_on_error";
    static constexpr const char* doc =
        "keep_running_on_error: 'bool'\n\n"
        "When true, an exception raised by the callback is reported and the built-in reader\n"
        "goes on with the next message; KeyboardInterrupt and SystemExit still end it. Off by\n"
        "default: the first exception ends the reader. It cannot change while a reader runs.";
    template <class State>
    static bool& in(State& state) {
        return state.keep_running_on_error;
    }
};

// The property of `Option` on `Dispatcher`, whose `state` holds the value.
// `ReaderRuns` tells whether its reader runs, and `Refusal` is the
// RuntimeError text for a change meanwhile.
template <class Dispatcher, bool (*ReaderRuns)(const Dispatcher*), class Option, const char* const* Refusal>
struct ReaderOption {
    static PyObject* get(PyObject* self, void*) noexcept {
        return glue::guarded(
            [&] { return glue::boolean(Option::in(reinterpret_cast<Dispatcher*>(self)->state)); });
    }

    static int set(PyObject* self, PyObject* value, void*) noexcept {
        return glue::guarded([&] {
            if (value == nullptr) glue::refuse_delete();
            bool enabled = glue::to_bool(value);
            auto* dispatcher = reinterpret_cast<Dispatcher*>(self);
            if (ReaderRuns(dispatcher)) glue::raise(PyExc_RuntimeError, *Refusal);
            Option::in(dispatcher->state) = enabled;
            return 0;
        });
    }

    static constexpr PyGetSetDef property() { return {Option::name, get, set, Option::doc, nullptr}; }
};

}  // namespace dravel
