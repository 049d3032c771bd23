// The six level methods shared by Logger and DefaultLogger, in two forms: the
// Python methods and the entries of the native operation tables.
//
// A class plugs in as a `Target`:
//   static PyTypeObject* type();   the class (for override dispatch)
//   static void write(PyObject* self, PyObject* msg, int level, Colors colors);
//   static constexpr std::array<const char*, 6> docs;   the methods' doc lines
#pragma once

#include "record_writing.hpp"

#include <glue/args.hpp>
#include <glue/type.hpp>
#include <tarsk/pontil.hpp>

#include <array>
#include <string_view>

namespace pontil {

inline constexpr std::array<const char*, 6> level_method_names = {"trace", "debug", "info",
                                                                  "warn",  "error", "critical"};

// Doc line of a level method, e.g. "Logger.info(self, str msg, ...) -> void".
#define PONTIL_LEVEL_DOC(class_name, method) \
    class_name "." method "(self, str msg, int fg_color=-1, int bg_color=-1, int effect=-1) -> void"
#define PONTIL_LEVEL_DOCS(class_name)                                                              \
    {                                                                                              \
        PONTIL_LEVEL_DOC(class_name, "trace"), PONTIL_LEVEL_DOC(class_name, "debug"),              \
            PONTIL_LEVEL_DOC(class_name, "info"), PONTIL_LEVEL_DOC(class_name, "warn"),            \
            PONTIL_LEVEL_DOC(class_name, "error"), PONTIL_LEVEL_DOC(class_name, "critical")        \
    }

// Colour codes of one call; -1 adds no code.
struct Colors {
    int fg_color = -1;
    int bg_color = -1;
    int effect = -1;
};

// The text a message is written as: the UTF-8 form of `msg` up to its first
// NUL. It lives as long as `msg`. None raises the AttributeError of `encode`.
std::string_view message_text(PyObject* msg);

// Writes `text` at `level` through `logger` when the logger's level admits
// it: colours, caller location and records are made only then.
void write_if_admitted(const spdlog::logger& logger, int level, std::string_view text, Colors colors);

namespace detail {

Colors colors_of(const tarsk::pontil::ColorOptions* options);

// Calls a Python subclass's own `name` method of `self` with the call's
// arguments and returns true; false when `self` uses the built-in one.
bool call_override(PyObject* self, PyTypeObject* own_type, const char* name, PyCFunction builtin,
                   PyObject* msg, Colors colors);

using LevelSignature = glue::Signature<glue::ExactStr, glue::Int, glue::Int, glue::Int>;

constexpr LevelSignature level_signature(const char* name) {
    return glue::signature(name, glue::arg<glue::ExactStr>("msg"), glue::arg<glue::Int>("fg_color", -1),
                           glue::arg<glue::Int>("bg_color", -1), glue::arg<glue::Int>("effect", -1));
}

template <int Level>
const LevelSignature& signature_of() {
    static const LevelSignature signature = level_signature(level_method_names[Level]);
    return signature;
}

}  // namespace detail

// The Python method `Target.<level>(msg, fg_color=-1, bg_color=-1, effect=-1)`.
template <class Target, int Level>
PyObject* level_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return glue::guarded([&] {
        auto [msg, fg_color, bg_color, effect] = detail::signature_of<Level>().parse(args, nargs, kwnames);
        Target::write(self, msg.get(), Level, Colors{fg_color, bg_color, effect});
        return glue::none();
    });
}

template <class Target, int Level>
PyCFunction level_method_pointer() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&level_method<Target, Level>));
}

// The operation-table entry of a level: with `skip_override` 0 a Python
// subclass's override of the method runs instead of the native body.
template <class Target, int Level>
void level_entry(PyObject* self, PyObject* msg, int skip_override,
                 tarsk::pontil::ColorOptions* options) noexcept {
    glue::guarded([&] {
        Colors colors = detail::colors_of(options);
        if (!skip_override && detail::call_override(self, Target::type(), level_method_names[Level],
                                                    level_method_pointer<Target, Level>(), msg, colors))
            return;
        glue::check_argument_type(msg, &PyUnicode_Type, "msg", true);
        Target::write(self, msg, Level, colors);
    });
}

// Adds the six level methods to `Target::type()`.
template <class Target>
void add_level_methods() {
    static PyMethodDef methods[] = {
        {"trace", level_method_pointer<Target, 0>(), METH_FASTCALL | METH_KEYWORDS, Target::docs[0]},
        {"debug", level_method_pointer<Target, 1>(), METH_FASTCALL | METH_KEYWORDS, Target::docs[1]},
        {"info", level_method_pointer<Target, 2>(), METH_FASTCALL | METH_KEYWORDS, Target::docs[2]},
        {"warn", level_method_pointer<Target, 3>(), METH_FASTCALL | METH_KEYWORDS, Target::docs[3]},
        {"error", level_method_pointer<Target, 4>(), METH_FASTCALL | METH_KEYWORDS, Target::docs[4]},
        {"critical", level_method_pointer<Target, 5>(), METH_FASTCALL | METH_KEYWORDS, Target::docs[5]},
    };
    PyTypeObject* type = Target::type();
    for (PyMethodDef& method : methods) {
        glue::Ref descriptor = glue::check(PyDescr_NewMethod(type, &method));
        glue::check_status(PyDict_SetItemString(type->tp_dict, method.ml_name, descriptor.get()));
    }
    PyType_Modified(type);
}

}  // namespace pontil
