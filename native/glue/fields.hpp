// Owned object fields of an extension instance, named once. From the list
// come what every class with such fields must do for each of them: start it
// empty, show it to the cycle collector, clear it, and release it when the
// instance is freed. A field missing from one of those lists would be a leak
// or a cycle the collector cannot see; here there is one list.
//
//   constexpr auto owned = glue::fields(glue::field<&QueueObject::loop>,
//                                       glue::field<&QueueObject::state, &QueueState::waiters>,
//                                       glue::nullable_field<&QueueObject::holder>);
//
// `field` holds None when empty (code tests it against Py_None);
// `nullable_field` holds null when empty. A field is a `PyObject*` member
// reached from the instance through one or more members.
#pragma once

#include "ref.hpp"

#include <cstddef>

namespace glue {

enum class Empty { none, null };

namespace detail {

template <auto First, auto... Rest, class Object>
auto& follow(Object& object) {
    auto& member = object.*First;
    if constexpr (sizeof...(Rest) == 0) {
        return member;
    } else {
        return follow<Rest...>(member);
    }
}

}  // namespace detail

template <Empty WhenEmpty, auto... Path>
struct Field {
    template <class Object>
    static PyObject*& of(Object& object) {
        return detail::follow<Path...>(object);
    }

    static PyObject* empty() noexcept { return WhenEmpty == Empty::none ? Py_NewRef(Py_None) : nullptr; }
};

template <auto... Path>
inline constexpr Field<Empty::none, Path...> field{};
template <auto... Path>
inline constexpr Field<Empty::null, Path...> nullable_field{};

template <class... Declared>
struct Fields {
    static constexpr std::size_t size = sizeof...(Declared);

    // A new instance's fields, empty.
    template <class Object>
    static void start(Object& object) noexcept {
        ((Declared::of(object) = Declared::empty()), ...);
    }

    template <class Object>
    static int traverse(Object& object, visitproc visit, void* arg) {
        int status = 0;
        ((status = status != 0 ? status : visit_field(Declared::of(object), visit, arg)), ...);
        return status;
    }

    // Empties every field; each old value is dropped after its field is
    // empty, so code its release runs never sees a stale field.
    template <class Object>
    static void clear(Object& object) noexcept {
        (replace(Declared::of(object), Declared::empty()), ...);
    }

    // Drops every field of an instance being freed.
    template <class Object>
    static void release(Object& object) noexcept {
        (replace(Declared::of(object), nullptr), ...);
    }

private:
    static void replace(PyObject*& field, PyObject* value) noexcept { Py_XSETREF(field, value); }
    static int visit_field(PyObject* field, visitproc visit, void* arg) { return field ? visit(field, arg) : 0; }
};

template <class... Declared>
constexpr Fields<Declared...> fields(Declared...) {
    return {};
}

}  // namespace glue
