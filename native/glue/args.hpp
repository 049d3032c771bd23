// Declarative argument binding. A signature lists each parameter once, with its
// kind and default; parsing checks counts and keywords with the interpreter's
// texts, converts the C-typed parameters in order, then type-tests the
// object-typed ones in order, and yields a tuple of values. The same
// declaration renders the parameter list of the doc line, so the two never
// disagree.
//
//   constexpr auto sig = glue::signature("info",
//       glue::arg<glue::ExactStr>("msg"), glue::arg<glue::Int>("fg_color", -1));
//   auto [msg, fg_color] = sig.parse(args, nargs, kwnames);
//   sig.parameters();  // "str msg, int fg_color=-1"
#pragma once

#include "convert.hpp"

#include <array>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

namespace glue {

// Default of an object-typed parameter.
class ObjectDefault {
public:
    static constexpr ObjectDefault none() { return ObjectDefault(nullptr, nullptr, "None"); }
    // A string made from `text` (interned, so repeated defaults cost a look-up).
    static constexpr ObjectDefault text(const char* text) { return ObjectDefault(text, nullptr, nullptr); }
    // The object held in `*slot` at call time, shared by every call; `shown`
    // is how the doc line writes it.
    static constexpr ObjectDefault shared(PyObject* const* slot, const char* shown) {
        return ObjectDefault(nullptr, slot, shown);
    }

    Ref make() const {
        if (slot_ != nullptr) return Ref::borrow(*slot_);
        if (text_ != nullptr) return check(PyUnicode_InternFromString(text_));
        return glue::none();
    }

    std::string shown() const { return text_ != nullptr ? std::string("'").append(text_).append("'") : shown_; }

private:
    constexpr ObjectDefault(const char* text, PyObject* const* slot, const char* shown)
        : text_(text), slot_(slot), shown_(shown) {}
    const char* text_;
    PyObject* const* slot_;
    const char* shown_;
};

// How a doc line writes a default value.
inline std::string shown_default(bool value) { return value ? "True" : "False"; }
inline std::string shown_default(int value) { return std::to_string(value); }
inline std::string shown_default(std::size_t value) { return std::to_string(value); }
inline std::string shown_default(const ObjectDefault& value) { return value.shown(); }

// Parameter kinds. C-typed kinds convert; object-typed kinds are tested after
// every C-typed parameter has converted.
struct Bool {
    static constexpr const char* doc_type = "bool";
    using value = bool;
    using default_type = bool;
    static constexpr bool is_object = false;
    value convert(PyObject* object, const char*) const { return to_bool(object); }
};
struct Int {
    static constexpr const char* doc_type = "int";
    using value = int;
    using default_type = int;
    static constexpr bool is_object = false;
    value convert(PyObject* object, const char*) const { return to_int(object); }
};
// A 32-bit `long`.
struct Long {
    static constexpr const char* doc_type = "long";
    using value = std::int32_t;
    using default_type = std::int32_t;
    static constexpr bool is_object = false;
    value convert(PyObject* object, const char*) const { return to_int32(object, "long"); }
};
struct SizeT {
    static constexpr const char* doc_type = "size_t";
    using value = std::size_t;
    using default_type = std::size_t;
    static constexpr bool is_object = false;
    value convert(PyObject* object, const char*) const { return to_size_t(object); }
};
// Any object, untested.
struct Object {
    static constexpr const char* doc_type = nullptr;
    using value = Ref;
    using default_type = ObjectDefault;
    static constexpr bool is_object = true;
    void test(PyObject*, const char*) const {}
};
// Exactly the built-in class (named `TypeName` in doc lines), or None.
template <PyTypeObject* Type, const char* TypeName>
struct Exact {
    static constexpr const char* doc_type = TypeName;
    using value = Ref;
    using default_type = ObjectDefault;
    static constexpr bool is_object = true;
    void test(PyObject* object, const char* name) const { check_argument_type(object, Type, name, true); }
};
inline constexpr char str_name[] = "str";
inline constexpr char list_name[] = "list";
inline constexpr char tuple_name[] = "tuple";
using ExactStr = Exact<&PyUnicode_Type, str_name>;
using ExactList = Exact<&PyList_Type, list_name>;
using ExactTuple = Exact<&PyTuple_Type, tuple_name>;
// An instance of a class known at run time (subclasses accepted), or None;
// `doc_type` names the class in doc lines.
struct InstanceOf {
    using value = Ref;
    using default_type = ObjectDefault;
    static constexpr bool is_object = true;
    PyTypeObject* const* type;
    const char* doc_type;
    void test(PyObject* object, const char* name) const { check_argument_type(object, *type, name, false); }
};

template <class Kind>
struct Param {
    const char* name;
    Kind kind;
    std::optional<typename Kind::default_type> default_value;  // none: required
    // How the doc line writes the type and the default, where the kind's
    // own texts do not say it (an int that holds an enumeration member, say).
    const char* shown_type = nullptr;
    const char* shown_value = nullptr;
    bool by_keyword_only = false;

    // The parameter taken by keyword only; such parameters come last.
    constexpr Param keyword_only() const {
        Param param = *this;
        param.by_keyword_only = true;
        return param;
    }

    constexpr Param shown_as(const char* type, const char* value = nullptr) const {
        Param param = *this;
        param.shown_type = type;
        param.shown_value = value;
        return param;
    }

    // "int fg_color=-1", "callback", "str host='127.0.0.1'".
    std::string shown() const {
        const char* type = shown_type != nullptr ? shown_type : kind.doc_type;
        std::string text;
        if (type != nullptr) text.append(type).append(" ");
        text.append(name);
        if (shown_value != nullptr) return text.append("=").append(shown_value);
        if (default_value) return text.append("=").append(shown_default(*default_value));
        return text;
    }
};

// A required parameter.
template <class Kind>
constexpr Param<Kind> arg(const char* name, Kind kind = Kind{}) {
    return {name, kind, std::nullopt};
}
// An optional parameter with its default.
template <class Kind>
constexpr Param<Kind> arg(const char* name, typename Kind::default_type default_value, Kind kind = Kind{}) {
    return {name, kind, default_value};
}

[[noreturn]] inline void raise_argument_count(const char* function, Py_ssize_t min, Py_ssize_t max,
                                              Py_ssize_t given) {
    const char* bound = given < min ? "at least" : "at most";
    Py_ssize_t expected = given < min ? min : max;
    if (min == max) bound = "exactly";
    raise_format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", function,
                 bound, expected, expected == 1 ? "" : "s", given);
}

[[noreturn]] inline void raise_unexpected_keyword(const char* function, PyObject* key) {
    raise_format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function, key);
}

[[noreturn]] inline void raise_repeated_keyword(const char* function, PyObject* key) {
    raise_format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", function, key);
}

namespace detail {

// Keywords of a vectorcall: names in a tuple, values after the positionals.
struct VectorKeywords {
    PyObject* names;
    PyObject* const* values;
    Py_ssize_t count() const { return names ? PyTuple_GET_SIZE(names) : 0; }
    PyObject* key(Py_ssize_t i) const { return PyTuple_GET_ITEM(names, i); }
    PyObject* value(Py_ssize_t i) const { return values[i]; }
};

// Keywords of a classic call, as a dict; items are read in insertion order.
struct DictKeywords {
    PyObject* dict;
    Py_ssize_t count() const { return dict ? PyDict_GET_SIZE(dict) : 0; }
    template <class Visit>
    void for_each(Visit&& visit) const {
        Py_ssize_t position = 0;
        PyObject *key, *value;
        while (dict && PyDict_Next(dict, &position, &key, &value)) visit(key, value);
    }
};

template <class Keywords, class Visit>
void for_each_keyword(const Keywords& keywords, Visit&& visit) {
    if constexpr (std::is_same_v<Keywords, VectorKeywords>) {
        for (Py_ssize_t i = 0; i < keywords.count(); ++i) visit(keywords.key(i), keywords.value(i));
    } else {
        keywords.for_each(visit);
    }
}

inline bool keyword_is(PyObject* key, const char* name) {
    return PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, name) == 0;
}

// Places positional and keyword arguments into one borrowed slot per
// parameter (null when not given), raising the interpreter's binding errors.
// The first `positional` parameters may be given by position.
template <std::size_t N, class Keywords>
void bind_slots(const char* function, const std::array<const char*, N>& names, std::size_t required,
                std::size_t positional_parameters, PyObject* const* positional, Py_ssize_t given,
                const Keywords& keywords, std::array<PyObject*, N>& slots) {
    const auto most = static_cast<Py_ssize_t>(positional_parameters);
    if (given > most) raise_argument_count(function, required, most, given);
    for (Py_ssize_t i = 0; i < given; ++i) slots[i] = positional[i];
    if (keywords.count() == 0) {
        if (given < static_cast<Py_ssize_t>(required)) raise_argument_count(function, required, most, given);
        return;
    }
    for (std::size_t i = given; i < required; ++i) {
        for_each_keyword(keywords, [&](PyObject* key, PyObject* value) {
            if (keyword_is(key, names[i])) slots[i] = value;
        });
        if (slots[i] == nullptr) raise_argument_count(function, required, most, static_cast<Py_ssize_t>(i));
    }
    for_each_keyword(keywords, [&](PyObject* key, PyObject* value) {
        if (!PyUnicode_Check(key)) raise_format(PyExc_TypeError, "%.200s() keywords must be strings", function);
        for (std::size_t i = 0; i < N; ++i) {
            if (!keyword_is(key, names[i])) continue;
            if (static_cast<Py_ssize_t>(i) < given) raise_repeated_keyword(function, key);
            slots[i] = value;
            return;
        }
        raise_unexpected_keyword(function, key);
    });
}

}  // namespace detail

template <class... Kinds>
class Signature {
public:
    static constexpr std::size_t size = sizeof...(Kinds);
    using Values = std::tuple<typename Kinds::value...>;

    constexpr Signature(const char* function, Param<Kinds>... params)
        : function_(function),
          params_(params...),
          names_{params.name...},
          required_(count_required(params...)),
          positional_(count_positional(params...)) {}

    constexpr const char* function() const { return function_; }

    // The parameter list as doc lines write it: "str msg, int fg_color=-1";
    // a "*" comes before the parameters taken by keyword only.
    std::string parameters() const {
        std::string text;
        std::size_t index = 0;
        auto append = [&](const auto& param) {
            if (!text.empty()) text.append(", ");
            if (index++ == positional_ && positional_ < size) text.append("*, ");
            text.append(param.shown());
        };
        std::apply([&](const auto&... param) { (append(param), ...); }, params_);
        return text;
    }

    // Vectorcall / METH_FASTCALL | METH_KEYWORDS arguments. Inlined into
    // each method's entry: a call by position binds in a few instructions.
    [[gnu::always_inline]] Values parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) const {
        std::array<PyObject*, size> slots{};
        nargs = PyVectorcall_NARGS(nargs);
        if (kwnames == nullptr && nargs >= static_cast<Py_ssize_t>(required_) &&
            nargs <= static_cast<Py_ssize_t>(positional_)) {
            for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
        } else {
            detail::bind_slots(function_, names_, required_, positional_, args, nargs,
                               detail::VectorKeywords{kwnames, args + nargs}, slots);
        }
        return convert(slots);
    }

    // Classic arguments: a tuple and an optional dict (tp_new, tp_init).
    Values parse(PyObject* args, PyObject* kwargs) const {
        std::array<PyObject*, size> slots{};
        detail::bind_slots(function_, names_, required_, positional_, &PyTuple_GET_ITEM(args, 0),
                           PyTuple_GET_SIZE(args), detail::DictKeywords{kwargs}, slots);
        return convert(slots);
    }

private:
    static constexpr std::size_t count_required(const Param<Kinds>&... params) {
        std::size_t required = 0;
        bool seen_optional = false;
        ((params.default_value ? void(seen_optional = true) : void(seen_optional ? 0 : ++required)), ...);
        return required;
    }

    // Parameters before the first one taken by keyword only.
    static constexpr std::size_t count_positional(const Param<Kinds>&... params) {
        std::size_t positional = 0;
        bool seen_keyword_only = false;
        ((params.by_keyword_only ? void(seen_keyword_only = true) : void(seen_keyword_only ? 0 : ++positional)),
         ...);
        return positional;
    }

    Values convert(const std::array<PyObject*, size>& slots) const {
        return convert_all(slots, std::index_sequence_for<Kinds...>{});
    }

    template <std::size_t... I>
    Values convert_all(const std::array<PyObject*, size>& slots, std::index_sequence<I...>) const {
        // Braced initialisation converts the C-typed parameters left to right.
        Values values{convert_one<I>(slots[I])...};
        (test_one<I>(slots[I]), ...);
        return values;
    }

    template <std::size_t I>
    auto convert_one(PyObject* given) const {
        const auto& param = std::get<I>(params_);
        using Kind = std::tuple_element_t<I, std::tuple<Kinds...>>;
        if constexpr (Kind::is_object) {
            return given ? Ref::borrow(given) : param.default_value->make();
        } else {
            return given ? param.kind.convert(given, param.name) : *param.default_value;
        }
    }

    template <std::size_t I>
    void test_one(PyObject* given) const {
        using Kind = std::tuple_element_t<I, std::tuple<Kinds...>>;
        if constexpr (Kind::is_object) {
            const auto& param = std::get<I>(params_);
            if (given) param.kind.test(given, param.name);
        }
    }

    const char* function_;
    std::tuple<Param<Kinds>...> params_;
    std::array<const char*, size> names_;
    std::size_t required_;
    std::size_t positional_;
};

template <class... Kinds>
constexpr Signature<Kinds...> signature(const char* function, Param<Kinds>... params) {
    return Signature<Kinds...>(function, params...);
}

}  // namespace glue
