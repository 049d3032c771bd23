// Coroutine methods: a class's method whose call returns a coroutine object
// running a C++ body (coroutine.hpp). The method counts as a coroutine
// function for `asyncio.iscoroutinefunction` and `inspect.iscoroutinefunction`,
// bound or not, and its name, qualified name and doc line come from its
// declaration.
//
//   glue::Coroutine reader_body(glue::Ref self, glue::Ref loop);
//   constexpr auto reader_signature = glue::signature("__reader", glue::arg<glue::Object>("loop"));
//
//   // in a class declaration (class.hpp); a leading "__" is name-mangled:
//   static constexpr auto coroutine_methods = glue::coroutine_methods(
//       glue::coroutine_method<reader_signature, reader_body>());
//   // Dispatcher._Dispatcher__reader, qualname "Dispatcher.__reader",
//   // doc "Dispatcher.__reader(self, loop)"
#pragma once

#include "coroutine.hpp"
#include "methods.hpp"

#include <array>
#include <string>
#include <tuple>

namespace glue {

// Binds a call's arguments and returns the body's coroutine.
using CoroutineStart = Coroutine (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

struct CoroutineCallable {
    const char* name;              // as declared: "pop", "__dispatch"
    CoroutineStart start;
    const char* listed;            // the parameter list (without self), when fixed
    std::string (*render)();       // or the function that renders it from a signature
};

template <const auto& Signature, auto Body>
Coroutine start_with_signature(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return std::apply([&](auto&&... values) { return Body(Ref::borrow(self), std::move(values)...); },
                      Signature.parse(args, nargs, kwnames));
}

// A coroutine method bound by a signature: `body(self, values...)`.
template <const auto& Signature, auto Body>
constexpr CoroutineCallable coroutine_method() {
    return {Signature.function(), &start_with_signature<Signature, Body>, nullptr,
            detail::signature_parameters<Signature>};
}

// A coroutine method that binds its arguments itself; `listed` is its
// parameter list as the doc line writes it.
template <CoroutineStart Start>
constexpr CoroutineCallable coroutine_method(const char* name, const char* listed) {
    return {name, Start, listed, nullptr};
}

template <class... Declared>
constexpr std::array<CoroutineCallable, sizeof...(Declared)> coroutine_methods(Declared... declared) {
    return {declared...};
}

namespace detail {

struct CoroutineMethodObject {
    PyObject_HEAD
    CoroutineStart start;
    PyTypeObject* owner;  // the class the method belongs to; `self` must be an instance
    PyObject* name;
    PyObject* qualname;
    PyObject* doc;
    vectorcallfunc vectorcall;
};

inline PyObject* coroutine_method_call(PyObject* callable, PyObject* const* args, size_t nargsf,
                                       PyObject* kwnames) {
    auto* method = reinterpret_cast<CoroutineMethodObject*>(callable);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs < 1) {
        PyErr_Format(PyExc_TypeError, "unbound method %U() needs an argument", method->qualname);
        return nullptr;
    }
    // Bodies cast `self` to their class's layout, so a foreign `self` must not reach them.
    if (!PyObject_TypeCheck(args[0], method->owner)) {
        PyErr_Format(PyExc_TypeError, "descriptor '%U' for '%.100s' objects doesn't apply to a '%.100s' object",
                     method->name, method->owner->tp_name, Py_TYPE(args[0])->tp_name);
        return nullptr;
    }
    return guarded([&] {
        Coroutine body = method->start(args[0], args + 1, nargs - 1, kwnames);
        return wrap_body(std::move(body), method->name, method->qualname);
    });
}

inline PyObject* coroutine_method_get(PyObject* self, PyObject* instance, PyObject*) {
    if (instance == nullptr || instance == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, instance);
}

// asyncio tells coroutine functions by this marker attribute.
inline PyObject* coroutine_method_is_coroutine(PyObject*, void*) {
    Ref coroutines = Ref::steal(PyImport_ImportModule("asyncio.coroutines"));
    if (!coroutines) return nullptr;
    return PyObject_GetAttrString(coroutines.get(), "_is_coroutine");
}

// inspect.iscoroutinefunction (3.12 on) tells them by the marker that
// inspect.markcoroutinefunction sets; the marker is taken from that public
// decorator, applied to a throwaway namespace. Where inspect has no such
// decorator there is no marker, and the attribute does not exist.
inline PyObject* coroutine_method_coroutine_marker(PyObject*, void*) {
    Ref inspect = Ref::steal(PyImport_ImportModule("inspect"));
    if (!inspect) return nullptr;
    Ref mark = Ref::steal(PyObject_GetAttrString(inspect.get(), "markcoroutinefunction"));
    if (!mark) return nullptr;
    Ref types = Ref::steal(PyImport_ImportModule("types"));
    if (!types) return nullptr;
    Ref namespace_ = Ref::steal(PyObject_CallMethod(types.get(), "SimpleNamespace", nullptr));
    if (!namespace_) return nullptr;
    Ref marked = Ref::steal(PyObject_CallOneArg(mark.get(), namespace_.get()));
    if (!marked) return nullptr;
    return PyObject_GetAttrString(marked.get(), "_is_coroutine_marker");
}

inline PyObject* coroutine_method_repr(PyObject* self) {
    return PyUnicode_FromFormat("<coroutine method %U>", reinterpret_cast<CoroutineMethodObject*>(self)->qualname);
}

// The owner's own clear empties its dict, which breaks the cycle through this
// method; the method keeps `owner` until it is freed, so calls never see null.
inline int coroutine_method_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(reinterpret_cast<CoroutineMethodObject*>(self)->owner);
    return 0;
}

inline void coroutine_method_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    auto* method = reinterpret_cast<CoroutineMethodObject*>(self);
    Py_CLEAR(method->owner);
    Py_CLEAR(method->name);
    Py_CLEAR(method->qualname);
    Py_CLEAR(method->doc);
    type->tp_free(self);
    Py_DECREF(type);
}

inline PyGetSetDef coroutine_method_getset[] = {
    {"_is_coroutine", coroutine_method_is_coroutine, nullptr, nullptr, nullptr},
    {"_is_coroutine_marker", coroutine_method_coroutine_marker, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

inline PyMemberDef coroutine_method_members[] = {
    {"__name__", Py_T_OBJECT_EX, offsetof(CoroutineMethodObject, name), Py_READONLY, nullptr},
    {"__qualname__", Py_T_OBJECT_EX, offsetof(CoroutineMethodObject, qualname), Py_READONLY, nullptr},
    {"__doc__", Py_T_OBJECT_EX, offsetof(CoroutineMethodObject, doc), Py_READONLY, nullptr},
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(CoroutineMethodObject, vectorcall), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

inline PyType_Slot coroutine_method_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(coroutine_method_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(coroutine_method_traverse)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(coroutine_method_get)},
    {Py_tp_repr, reinterpret_cast<void*>(coroutine_method_repr)},
    {Py_tp_getset, coroutine_method_getset},
    {Py_tp_members, coroutine_method_members},
    {0, nullptr},
};

// The class of the coroutine methods, made on first use (once per process).
inline PyTypeObject* coroutine_method_type() {
    static PyTypeObject* type = nullptr;
    if (type != nullptr) return type;
    static PyType_Spec spec = {"tarsk.coroutine_method", sizeof(CoroutineMethodObject), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_HAVE_VECTORCALL |
                                   Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_HAVE_GC,
                               coroutine_method_slots};
    type = reinterpret_cast<PyTypeObject*>(check(PyType_FromSpec(&spec)).release());
    return type;
}

// The attribute a name declared in class `owner` is stored under: a private
// name ("__reader") is mangled as Python mangles it ("_Owner__reader").
inline std::string attribute_name(const char* owner, const std::string& declared) {
    bool is_private = declared.starts_with("__") && !declared.ends_with("__");
    if (!is_private) return declared;
    std::string mangled = "_";
    return mangled.append(owner).append(declared);
}

inline Ref new_coroutine_method(PyTypeObject* owner, const char* owner_name, const CoroutineCallable& declared) {
    std::string listed = declared.render != nullptr ? declared.render() : std::string(declared.listed);
    std::string qualname = std::string(owner_name).append(".").append(declared.name);
    std::string doc = std::string(qualname).append(listed.empty() ? "(self" : "(self, ").append(listed).append(")");
    Ref name = str(attribute_name(owner_name, declared.name).c_str());
    Ref qualified = str(qualname.c_str());
    Ref doc_line = str(doc.c_str());
    auto* method = PyObject_GC_New(CoroutineMethodObject, coroutine_method_type());
    if (method == nullptr) throw error_already_set();
    method->start = declared.start;
    method->owner = reinterpret_cast<PyTypeObject*>(Py_NewRef(reinterpret_cast<PyObject*>(owner)));
    method->name = name.release();
    method->qualname = qualified.release();
    method->doc = doc_line.release();
    method->vectorcall = coroutine_method_call;
    PyObject_GC_Track(method);
    return Ref::steal(reinterpret_cast<PyObject*>(method));
}

}  // namespace detail

// Puts the declared coroutine methods into `owner` (named `owner_name`).
template <std::size_t N>
void add_coroutine_methods(PyTypeObject* owner, const char* owner_name,
                           const std::array<CoroutineCallable, N>& declared) {
    for (const CoroutineCallable& method : declared) {
        Ref object = detail::new_coroutine_method(owner, owner_name, method);
        PyObject* attribute = reinterpret_cast<detail::CoroutineMethodObject*>(object.get())->name;
        check_status(PyDict_SetItem(owner->tp_dict, attribute, object.get()));
    }
    PyType_Modified(owner);
}

}  // namespace glue
