// Options of the reader that a dispatcher's `setup` starts, shared by both
// dispatchers as Python properties: each is read from Python at any time and
// may only change while no reader runs, since the reader takes its value
// once when it starts.
#pragma once

#include "wake_channel.hpp"

#include <glue/convert.hpp>
#include <glue/type.hpp>

#include <cstddef>

namespace dravel {

// How an option's value crosses to and from Python.
struct BoolValue {
    static glue::Ref to_python(bool value) { return glue::boolean(value); }
    static bool from_python(PyObject* value) { return glue::to_bool(value); }
};

struct SizeValue {
    static glue::Ref to_python(std::size_t value) { return glue::check(PyLong_FromSize_t(value)); }
    static std::size_t from_python(PyObject* value) { return glue::to_size_t(value); }
};

// `coalesce_wakeups`: the reader asks producers for a wake-up datagram only
// when it is about to sleep, instead of one datagram per record.
struct CoalesceWakeupsOption : BoolValue {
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
struct KeepRunningOnErrorOption : BoolValue {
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

// `batch_size`: the reader hands the callback lists of up to this many
// messages, whatever is queued, instead of one message per call.
struct BatchSizeOption : SizeValue {
    static constexpr const char* name = "batch_size";
    static constexpr const char* doc =
        "batch_size: 'size_t'\n\n"
        "When positive, the built-in reader started by setup() calls the callback with a list of\n"
        "1 to batch_size messages, in order, taking whatever is queued. 0 by default: one message\n"
        "per call. It cannot change while a reader runs.";
    template <class State>
    static std::size_t& in(State& state) {
        return state.batch_size;
    }
};

// `wake_channel`: how producers wake the reader that the next setup starts.
struct WakeChannelOption {
    static constexpr const char* name = "wake_channel";
    static constexpr const char* doc =
        "wake_channel: 'str'\n\n"
        "'udp' (the default): the reader is woken by a datagram to its loopback socket. 'eventfd'\n"
        "(Linux): by an eventfd, without a socket; sock stays None. Used by the next setup(); it\n"
        "cannot change while a reader runs.";
    static glue::Ref to_python(WakeKind kind) { return wake_kind_text(kind); }
    static WakeKind from_python(PyObject* value) { return wake_kind_of(value); }
    template <class State>
    static WakeKind& in(State& state) {
        return state.wake_channel;
    }
};

// The property of `Option` on `Dispatcher`, whose `state` holds the value.
// `ReaderRuns` tells whether its reader runs, and `Refusal` is the
// RuntimeError text for a change meanwhile.
template <class Dispatcher, bool (*ReaderRuns)(const Dispatcher*), class Option, const char* const* Refusal>
struct ReaderOption {
    static PyObject* get(PyObject* self, void*) noexcept {
        return glue::guarded(
            [&] { return Option::to_python(Option::in(reinterpret_cast<Dispatcher*>(self)->state)); });
    }

    static int set(PyObject* self, PyObject* value, void*) noexcept {
        return glue::guarded([&] {
            if (value == nullptr) glue::refuse_delete();
            auto converted = Option::from_python(value);
            auto* dispatcher = reinterpret_cast<Dispatcher*>(self);
            if (ReaderRuns(dispatcher)) glue::raise(PyExc_RuntimeError, *Refusal);
            Option::in(dispatcher->state) = converted;
            return 0;
        });
    }

    static constexpr PyGetSetDef property() { return {Option::name, get, set, Option::doc, nullptr}; }
};

}  // namespace dravel
