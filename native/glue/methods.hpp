// Methods and functions declared once: a name, the parameters (a signature,
// one positional object, or none) and a C++ body. From the declaration come
// the interpreter's entry (argument binding and the exception boundary
// included), the method-table row and the doc line, so that what a doc line
// says is what the binding does.
//
//   constexpr auto setup_signature = glue::signature("setup",
//       glue::arg<glue::ExactStr>("host", glue::ObjectDefault::text("127.0.0.1")));
//   void setup(PyObject* self, glue::Ref host);
//   glue::Ref try_pop(PyObject* self);
//
//   glue::method<setup_signature, setup>(glue::returns("void")),  // "Dispatcher.setup(self, str host='127.0.0.1') -> void"
//   glue::method<try_pop>("try_pop", glue::returns("bytes | None", "The oldest record.")),
//   glue::method<push>("push", glue::one_arg("data")),            // METH_O
//
// A body returns a `glue::Ref` (the result) or nothing (None) and throws on
// failure. `Class<Decl>` (class.hpp) puts the declared methods into a class;
// `add_functions` puts declared functions into a module.
#pragma once

#include "args.hpp"

#include <array>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

namespace glue {

// What follows the parameter list of a doc line.
struct Doc {
    bool shown = true;              // false: the method has no doc at all
    const char* returns = nullptr;  // "void" → " -> void"
    const char* text = nullptr;     // further lines, after a line break
    const char* verbatim = nullptr;  // the whole doc, for entries written by hand
};

inline constexpr Doc undocumented{false};
constexpr Doc returns(const char* type, const char* text = nullptr) { return {true, type, text}; }

// The parameter a METH_O method takes, as its doc line names it.
struct OneArg {
    const char* name;
};
constexpr OneArg one_arg(const char* name) { return {name}; }

// The entry of a method that takes a vectorcall's arguments (METH_FASTCALL |
// METH_KEYWORDS).
using FastEntry = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// One declared method or function: its table row and how its doc line is made.
struct Callable {
    const char* name;
    PyCFunction plain_entry;  // METH_NOARGS, METH_O, METH_VARARGS
    FastEntry fast_entry;     // or METH_FASTCALL | METH_KEYWORDS
    int flags;
    const char* listed;           // the parameter list (without self), when fixed
    std::string (*render)();      // or the function that renders it from a signature
    Doc doc;
    bool takes_self;  // a method: "Class.name(self, ...)"; a function: "name(...)"

    // The doc line under `owner` ("Logger"; null for a module function).
    std::string doc_line(const char* owner) const {
        if (doc.verbatim != nullptr) return doc.verbatim;
        std::string line;
        if (owner != nullptr) line.append(owner).append(".");
        line.append(name).append("(");
        std::string shown = render != nullptr ? render() : std::string(listed_text());
        if (takes_self) line.append(shown.empty() ? "self" : "self, ");
        line.append(shown).append(")");
        if (doc.returns != nullptr) line.append(" -> ").append(doc.returns);
        if (doc.text != nullptr) line.append("\n").append(doc.text);
        return line;
    }

    // The function of the method-table row; it identifies the built-in method.
    PyCFunction entry() const {
        return fast_entry != nullptr ? reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fast_entry))
                                     : plain_entry;
    }

private:
    const char* listed_text() const { return listed != nullptr ? listed : ""; }
};

namespace detail {

// Calls `body(args...)`; a body that returns nothing gives None.
template <auto Body, class... Args>
Ref run_body(Args&&... args) {
    if constexpr (std::is_void_v<std::invoke_result_t<decltype(Body), Args...>>) {
        Body(std::forward<Args>(args)...);
        return none();
    } else {
        return Body(std::forward<Args>(args)...);
    }
}

template <const auto& Signature>
std::string signature_parameters() {
    return Signature.parameters();
}

}  // namespace detail

// The interpreter's entries of declared bodies. Their addresses identify the
// built-in method, as `find_override` (type.hpp) needs.
template <auto Body>
PyObject* no_args_entry(PyObject* self, PyObject*) noexcept {
    return guarded([&] { return detail::run_body<Body>(self); });
}

template <auto Body>
PyObject* one_arg_entry(PyObject* self, PyObject* arg) noexcept {
    return guarded([&] { return detail::run_body<Body>(self, arg); });
}

template <const auto& Signature, auto Body>
PyObject* signature_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        return std::apply([&](auto&&... values) { return detail::run_body<Body>(self, std::move(values)...); },
                          Signature.parse(args, nargs, kwnames));
    });
}

// A method without parameters (METH_NOARGS): `body(self)`.
template <auto Body>
constexpr Callable method(const char* name, Doc doc = {}) {
    return {name, &no_args_entry<Body>, nullptr, METH_NOARGS, nullptr, nullptr, doc, true};
}

// A method of one positional object (METH_O): `body(self, arg)`.
template <auto Body>
constexpr Callable method(const char* name, OneArg arg, Doc doc = {}) {
    return {name, &one_arg_entry<Body>, nullptr, METH_O, arg.name, nullptr, doc, true};
}

// A method bound by a signature: `body(self, values...)`.
template <const auto& Signature, auto Body>
constexpr Callable method(Doc doc = {}) {
    return {Signature.function(), nullptr, &signature_entry<Signature, Body>, METH_FASTCALL | METH_KEYWORDS, nullptr,
            detail::signature_parameters<Signature>, doc, true};
}

// A module function, or a function placed in a class namespace that takes
// `self` as its first declared parameter: `body(values...)`.
template <const auto& Signature, auto Body>
PyObject* function_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        return std::apply([&](auto&&... values) { return detail::run_body<Body>(std::move(values)...); },
                          Signature.parse(args, nargs, kwnames));
    });
}

template <const auto& Signature, auto Body>
constexpr Callable function(Doc doc = {}) {
    return {Signature.function(), nullptr, &function_entry<Signature, Body>, METH_FASTCALL | METH_KEYWORDS, nullptr,
            detail::signature_parameters<Signature>, doc, false};
}

// A method whose entry, binding and doc are written by hand.
constexpr Callable raw_method(const PyMethodDef& row) {
    Doc doc = row.ml_doc != nullptr ? Doc{true, nullptr, nullptr, row.ml_doc} : undocumented;
    return {row.ml_name, row.ml_meth, nullptr, row.ml_flags, nullptr, nullptr, doc, true};
}

// Rows of a method table with their doc lines, kept for the life of the
// process (the interpreter keeps pointers to both).
template <std::size_t N>
class MethodTable {
public:
    MethodTable(const std::array<Callable, N>& declared, const char* owner) {
        for (std::size_t i = 0; i < N; ++i) {
            const Callable& callable = declared[i];
            if (callable.doc.shown) docs_[i] = callable.doc_line(owner);
            rows_[i] = {callable.name, callable.entry(), callable.flags,
                        callable.doc.shown ? docs_[i].c_str() : nullptr};
        }
        rows_[N] = {nullptr, nullptr, 0, nullptr};
    }
    MethodTable(const MethodTable&) = delete;
    MethodTable& operator=(const MethodTable&) = delete;

    PyMethodDef* rows() { return rows_.data(); }

private:
    std::array<std::string, N> docs_;
    std::array<PyMethodDef, N + 1> rows_;  // ends with the sentinel
};

// Declared methods or functions, in table order.
template <class... Declared>
constexpr std::array<Callable, sizeof...(Declared)> callables(Declared... declared) {
    return {declared...};
}

// Adds declared module functions; the table lives as long as the process.
template <const auto& Functions>
void add_functions(PyObject* module) {
    static MethodTable<Functions.size()> table(Functions, nullptr);
    check_status(PyModule_AddFunctions(module, table.rows()));
}

}  // namespace glue
