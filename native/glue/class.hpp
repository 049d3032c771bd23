// Extension classes declared once. A declaration is a struct that states
// each fact of the class a single time; `glue::add_class<Decl>(module)`
// makes the heap type from it, finished, and binds it in the module.
//
//   struct PipeClass {
//       using Object = PipeObject;                        // PyObject_HEAD, then the fields
//       static constexpr const char* name = "pkg.mod.Pipe";
//       static constexpr unsigned flags = Py_TPFLAGS_BASETYPE;
//       static constexpr auto owned = glue::fields(glue::field<&PipeObject::queue>);
//       static constexpr auto init_signature = glue::signature("Pipe", glue::arg<glue::SizeT>("capacity", 16));
//       static void init(PyObject* self, std::size_t capacity);
//       static constexpr auto methods = glue::callables(glue::method<close>("close", glue::returns("void")));
//   };
//   PyTypeObject* type = glue::add_class<PipeClass>(module);
//   // Pipe.__doc__ == "Pipe(size_t capacity=16)"; Pipe.close.__doc__ == "Pipe.close(self) -> void"
//
// What a declaration may state, and what comes of it (all but `Object` and
// `name` are optional):
//   Object           the instance layout; a member `state` is constructed in
//                    place after allocation and destroyed before the memory
//                    is freed, so it may hold any C++ members.
//   name, flags      the full dotted name; flags besides Py_TPFLAGS_DEFAULT
//                    (Py_TPFLAGS_HAVE_GC is added when there are owned fields).
//   owned            the owned object fields (fields.hpp): they start empty,
//                    and traverse, clear and dealloc are generated from them.
//   table, table_name
//                    the operation table: every instance points at it, and
//                    it is published as the capsule `__vtable__`.
//   start(Object&)   the other initial values of a new instance.
//   init_signature, init(self, values...)
//                    `__init__`; the class doc line "Name(parameters)" is
//                    rendered from the signature.
//   new_signature, construct(self, values...)
//                    construction by `__new__` instead, for classes whose
//                    instances never exist half made. Without either,
//                    `__new__` accepts and ignores any arguments.
//   doc, doc_returns the class doc when it is not rendered (null: none);
//                    text after the rendered doc line (" -> None").
//   methods          glue::callables(...) of methods.hpp: table and doc lines.
//   properties       glue::properties(...): PyGetSetDef rows.
//   coroutine_methods
//                    glue::coroutine_methods(...) of coroutine_method.hpp.
//   slots            further PyType_Slot rows (operators, iteration).
//   finalize(self)   tp_finalize; dealloc runs it first and stops when it
//                    revives the instance.
//   release(Object&) what an instance holds besides its owned fields, let go
//                    when it is cleared and when it is freed (after finalize,
//                    before the fields).
//   keeps_memory(self)
//                    true when the instance's memory must outlive this
//                    dealloc (a thread still reads it and frees it later
//                    through `glue::free_instance<Decl>`).
#pragma once

#include "capsule.hpp"
#include "coroutine_method.hpp"
#include "fields.hpp"
#include "methods.hpp"

#include <array>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace glue {

// A class's data descriptors, in table order.
template <class... Rows>
constexpr std::array<PyGetSetDef, sizeof...(Rows)> properties(Rows... rows) {
    return {rows...};
}

namespace detail {

template <class Decl>
concept HasState = requires(typename Decl::Object object) { object.state; };
template <class Decl>
concept HasOwned = requires { Decl::owned; } && decltype(Decl::owned)::size > 0;
template <class Decl>
concept HasTable = requires { Decl::table; Decl::table_name; };
template <class Decl>
concept HasStart = requires(typename Decl::Object& object) { Decl::start(object); };
template <class Decl>
concept HasInit = requires { Decl::init_signature; };
template <class Decl>
concept HasConstruct = requires { Decl::new_signature; };
template <class Decl>
concept HasFinalize = requires(PyObject* self) { Decl::finalize(self); };
template <class Decl>
concept HasRelease = requires(typename Decl::Object& object) { Decl::release(object); };
template <class Decl>
concept KeepsMemory = requires(PyObject* self) { Decl::keeps_memory(self); };

// The short name of a dotted full name: "pkg.mod.Pipe" → "Pipe".
constexpr const char* short_name(const char* full_name) {
    const char* name = full_name;
    for (const char* c = full_name; *c != '\0'; ++c)
        if (*c == '.') name = c + 1;
    return name;
}

// Instances of declared classes constructed without `__new__` arguments
// are all made by one tp_new: the interpreter lets `Base.__new__(Derived)`
// (as pickle reconstructors call it) through only when both classes have the
// same tp_new. That function makes the instance as the nearest declared class
// of the requested one would; declared classes are told apart by their
// dealloc, which each has its own of and Python subclasses never share.
using Allocate = Ref (*)(PyTypeObject*);

class DeclaredAllocators {
public:
    static void add(destructor dealloc, Allocate allocate) {
        std::lock_guard lock(mutex());
        for (const Entry& entry : entries())
            if (entry.dealloc == dealloc) return;
        entries().push_back({dealloc, allocate});
    }

    // The allocator of the nearest declared class in `type`'s bases.
    static Allocate of(PyTypeObject* type) {
        std::lock_guard lock(mutex());
        for (PyTypeObject* base = type; base != nullptr; base = base->tp_base)
            for (const Entry& entry : entries())
                if (entry.dealloc == base->tp_dealloc) return entry.allocate;
        return nullptr;
    }

private:
    struct Entry {
        destructor dealloc;
        Allocate allocate;
    };
    // Never destroyed: instances may be made while static objects go.
    static std::vector<Entry>& entries() {
        static auto* list = new std::vector<Entry>();
        return *list;
    }
    static std::mutex& mutex() {
        static auto* lock = new std::mutex();
        return *lock;
    }
};

inline PyObject* create_declared(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    return guarded([&] {
        Allocate allocate = DeclaredAllocators::of(type);
        if (allocate == nullptr) raise_format(PyExc_TypeError, "cannot create '%s' instances", type->tp_name);
        return allocate(type);
    });
}

}  // namespace detail

template <class Decl>
class Class {
public:
    using Object = typename Decl::Object;
    static constexpr const char* short_name = detail::short_name(Decl::name);

    static Object& object_of(PyObject* self) { return *reinterpret_cast<Object*>(self); }

    // The class doc line: the declared doc (none when declared null), or
    // "Name(parameters)" rendered from the constructor's signature.
    static std::string doc() {
        if constexpr (requires { Decl::doc; }) {
            return Decl::doc != nullptr ? Decl::doc : "";
        } else {
            std::string line = std::string(short_name) + "(" + constructor_parameters() + ")";
            if constexpr (requires { Decl::doc_returns; }) line += Decl::doc_returns;
            return line;
        }
    }

    // tp_new of a class constructed by `__new__`: a new instance (allocate),
    // then the declared construction. Other classes share
    // detail::create_declared, which only allocates.
    static PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
        return guarded([&] {
            Ref self = allocate(type);
            std::apply([&](auto&&... values) { Decl::construct(self.get(), std::move(values)...); },
                       Decl::new_signature.parse(args, kwargs));
            return self;
        });
    }

    static int initialise(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
        return guarded([&] {
            std::apply([&](auto&&... values) { Decl::init(self, std::move(values)...); },
                       Decl::init_signature.parse(args, kwargs));
            return 0;
        });
    }

    static int traverse(PyObject* self, visitproc visit, void* arg) noexcept {
        Py_VISIT(Py_TYPE(self));
        return decltype(Decl::owned)::traverse(object_of(self), visit, arg);
    }

    static int clear(PyObject* self) noexcept {
        if constexpr (detail::HasRelease<Decl>) Decl::release(object_of(self));
        decltype(Decl::owned)::clear(object_of(self));
        return 0;
    }

    static void dealloc(PyObject* self) noexcept {
        if constexpr (detail::HasFinalize<Decl>) {
            if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // revived
        }
        if constexpr (detail::HasOwned<Decl>) PyObject_GC_UnTrack(self);
        if constexpr (detail::KeepsMemory<Decl>) {
            if (Decl::keeps_memory(self)) return;
        }
        free_instance(self);
    }

    // Releases what the instance holds and frees it.
    static void free_instance(PyObject* self) noexcept {
        Object& object = object_of(self);
        if constexpr (detail::HasRelease<Decl>) Decl::release(object);
        if constexpr (detail::HasOwned<Decl>) decltype(Decl::owned)::release(object);
        if constexpr (detail::HasState<Decl>) {
            using State = decltype(object.state);
            object.state.~State();
        }
        PyTypeObject* type = Py_TYPE(self);
        type->tp_free(self);
        Py_DECREF(type);
    }

    // The finished class, for `module`, as a new reference.
    static PyTypeObject* make(PyObject* module, PyTypeObject* base) {
        static std::string class_doc = doc();
        static std::vector<PyType_Slot> slots = type_slots(class_doc);
        static PyType_Spec spec = {Decl::name, static_cast<int>(sizeof(Object)), 0, type_flags(), slots.data()};
        Ref type = check(PyType_FromModuleAndSpec(module, &spec, reinterpret_cast<PyObject*>(base)));
        auto* type_object = reinterpret_cast<PyTypeObject*>(type.get());
        if constexpr (requires { Decl::coroutine_methods; })
            add_coroutine_methods(type_object, short_name, Decl::coroutine_methods);
        if constexpr (detail::HasTable<Decl>) publish_table(type_object, &Decl::table, Decl::table_name);
        return reinterpret_cast<PyTypeObject*>(type.release());
    }

    static PyTypeObject* add(PyObject* module, PyTypeObject* base) {
        Ref type = Ref::steal(reinterpret_cast<PyObject*>(make(module, base)));
        check_status(PyModule_AddObjectRef(module, short_name, type.get()));
        return reinterpret_cast<PyTypeObject*>(type.get());
    }

    // A new instance made by native code (the class may refuse instantiation
    // from Python).
    static Ref allocate(PyTypeObject* type) {
        Ref self = check(type->tp_alloc(type, 0));
        Object& object = object_of(self.get());
        if constexpr (detail::HasState<Decl>) {
            using State = decltype(object.state);
            try {
                new (&object.state) State();
            } catch (...) {
                // Nothing else is set yet: the memory goes back as it came.
                type->tp_free(self.release());
                Py_DECREF(type);
                throw;
            }
        }
        if constexpr (detail::HasOwned<Decl>) decltype(Decl::owned)::start(object);
        if constexpr (detail::HasTable<Decl>) object.table = &Decl::table;
        if constexpr (detail::HasStart<Decl>) Decl::start(object);
        return self;
    }

    static std::string constructor_parameters() {
        if constexpr (detail::HasInit<Decl>) {
            return Decl::init_signature.parameters();
        } else if constexpr (detail::HasConstruct<Decl>) {
            return Decl::new_signature.parameters();
        } else {
            return {};
        }
    }

    static unsigned type_flags() {
        unsigned flags = Py_TPFLAGS_DEFAULT;
        if constexpr (requires { Decl::flags; }) flags |= Decl::flags;
        if constexpr (detail::HasOwned<Decl>) flags |= Py_TPFLAGS_HAVE_GC;
        return flags;
    }

    static void* as_slot(auto function) { return reinterpret_cast<void*>(function); }

    static std::vector<PyType_Slot> type_slots(std::string& class_doc) {
        std::vector<PyType_Slot> slots = {{Py_tp_dealloc, as_slot(&dealloc)}};
        if (!class_doc.empty()) slots.push_back({Py_tp_doc, class_doc.data()});
        if (!(type_flags() & Py_TPFLAGS_DISALLOW_INSTANTIATION)) {
            if constexpr (detail::HasConstruct<Decl>) {
                slots.push_back({Py_tp_new, as_slot(&construct)});
            } else {
                detail::DeclaredAllocators::add(&dealloc, &allocate);
                slots.push_back({Py_tp_new, as_slot(&detail::create_declared)});
            }
        }
        if constexpr (detail::HasInit<Decl>) slots.push_back({Py_tp_init, as_slot(&initialise)});
        if constexpr (detail::HasOwned<Decl>) {
            slots.push_back({Py_tp_traverse, as_slot(&traverse)});
            slots.push_back({Py_tp_clear, as_slot(&clear)});
        }
        if constexpr (detail::HasFinalize<Decl>) slots.push_back({Py_tp_finalize, as_slot(&Decl::finalize)});
        if constexpr (requires { Decl::methods; }) {
            static MethodTable<Decl::methods.size()> methods(Decl::methods, short_name);
            slots.push_back({Py_tp_methods, methods.rows()});
        }
        if constexpr (requires { Decl::properties; }) {
            static auto rows = with_sentinel(Decl::properties);
            slots.push_back({Py_tp_getset, rows.data()});
        }
        if constexpr (requires { Decl::slots; }) {
            for (const PyType_Slot& slot : Decl::slots) slots.push_back(slot);
        }
        slots.push_back({0, nullptr});
        return slots;
    }

    template <std::size_t N>
    static std::array<PyGetSetDef, N + 1> with_sentinel(const std::array<PyGetSetDef, N>& rows) {
        std::array<PyGetSetDef, N + 1> all{};
        for (std::size_t i = 0; i < N; ++i) all[i] = rows[i];
        return all;
    }
};

// Makes the class `Decl` declares, binds it in `module` under its short name
// and returns it (borrowed: the module holds it).
template <class Decl>
PyTypeObject* add_class(PyObject* module, PyTypeObject* base = nullptr) {
    return Class<Decl>::add(module, base);
}

// Makes the class without binding it, for a class only native code
// instantiates.
template <class Decl>
Ref make_class(PyObject* module) {
    return Ref::steal(reinterpret_cast<PyObject*>(Class<Decl>::make(module, nullptr)));
}

// A new instance of `type`, a class made from `Decl` (or a subclass of it),
// with its fields empty.
template <class Decl>
Ref new_instance(PyTypeObject* type) {
    return Class<Decl>::allocate(type);
}

// Frees an instance whose dealloc left its memory to a thread still reading it.
template <class Decl>
void free_instance(PyObject* self) noexcept {
    Class<Decl>::free_instance(self);
}

}  // namespace glue
