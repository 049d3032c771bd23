// `bind(**fields)` of the logger classes: a logger of the same class on the
// same spdlog logger whose records carry the fields, for the JSON sinks.
#pragma once

#include <glue/methods.hpp>
#include <tarsk/pontil.hpp>

namespace pontil {

// `base` with the fields of `keywords` added: a key bound before keeps its
// place and takes the new value. Keys that name a record's own members are
// refused with ValueError.
tarsk::pontil::BoundFields with_fields(const tarsk::pontil::BoundFields& base, PyObject* keywords);

// Refuses positional arguments of `method`.
void refuse_positional(const char* method, Py_ssize_t given);

// The bound copy of a Logger (or BackgroundLogger) and of a DefaultLogger,
// instances of `self`'s own class, made without running its constructor.
glue::Ref bound_logger(PyObject* self, PyObject* keywords);
glue::Ref bound_default_logger(PyObject* self, PyObject* keywords);

// The keyword arguments of a vectorcall as a dict.
glue::Ref keywords_of(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// `Class.bind(self, **fields)` for a class whose copies `Bind` makes; `doc`
// is its doc line.
template <glue::Ref (*Bind)(PyObject*, PyObject*)>
PyObject* bind_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return glue::guarded([&] {
        refuse_positional("bind", PyVectorcall_NARGS(nargs));
        glue::Ref keywords = keywords_of(args, PyVectorcall_NARGS(nargs), kwnames);
        return Bind(self, keywords.get());
    });
}

template <glue::Ref (*Bind)(PyObject*, PyObject*)>
constexpr glue::Callable bind_method(const char* doc) {
    return {"bind", nullptr, &bind_entry<Bind>, METH_FASTCALL | METH_KEYWORDS, nullptr, nullptr,
            glue::Doc{true, nullptr, nullptr, doc}, true};
}

}  // namespace pontil
