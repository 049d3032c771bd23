// The `coalesce_wakeups` property both dispatchers share: whether the reader
// that `setup` starts asks producers for a wake-up datagram only when it is
// about to sleep, instead of one datagram per record.
#pragma once

#include <glue/convert.hpp>
#include <glue/type.hpp>

namespace dravel {

inline constexpr const char* coalesce_wakeups_doc =
    "coalesce_wakeups: 'bool'\n\n"
    "When true, the built-in reader started by setup() is woken only when it is about to\n"
    "sleep, not once per record. Off by default; no effect in blocking mode. It cannot\n"
    "change while a reader runs.";

// `Dispatcher` has `state.coalesce_wakeups`; `ReaderRuns` tells whether its
// reader runs, and `refusal` is the RuntimeError text for a change meanwhile.
template <class Dispatcher, bool (*ReaderRuns)(const Dispatcher*), const char* const* Refusal>
struct CoalesceWakeups {
    static PyObject* get(PyObject* self, void*) noexcept {
        return glue::guarded([&] {
            return glue::boolean(reinterpret_cast<Dispatcher*>(self)->state.coalesce_wakeups);
        });
    }

    static int set(PyObject* self, PyObject* value, void*) noexcept {
        return glue::guarded([&] {
            if (value == nullptr) glue::refuse_delete();
            bool coalesce = glue::to_bool(value);
            auto* dispatcher = reinterpret_cast<Dispatcher*>(self);
            if (ReaderRuns(dispatcher)) glue::raise(PyExc_RuntimeError, *Refusal);
            dispatcher->state.coalesce_wakeups = coalesce;
            return 0;
        });
    }

    static constexpr PyGetSetDef property() {
        return {"coalesce_wakeups", get, set, coalesce_wakeups_doc, nullptr};
    }
};

}  // namespace dravel
