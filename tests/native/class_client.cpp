// A class declared through the glue layer, for tests of what the declaration
// generates: allocation, traverse, clear, dealloc, the method table and the
// doc lines.
#include <glue/class.hpp>
#include <glue/module.hpp>
#include <glue/type.hpp>

#include <string>

namespace {

// Reached only through HolderObject::inner, so the declaration has to name a member path to reach
// its owned pointer.
struct Inner {
    PyObject* nested;
};

struct Table {
    int (*answer)();
};

int answer() { return 42; }
// Every instance's table pointer is checked against this one object, and call_table reaches
// answer() through that pointer.
constexpr Table table = {answer};

// Of the owned pointers, only second is declared nullable below; state holds a non-Python member
// whose default initialiser label() reports.
struct HolderObject {
    PyObject_HEAD
    const Table* table;
    PyObject* first;
    PyObject* second;  // null when empty
    Inner inner;
    struct State {
        std::string label = "constructed";
    } state;
};

HolderObject* holder_of(PyObject* self) { return reinterpret_cast<HolderObject*>(self); }

// The owned fields as a tuple, null shown as Ellipsis.
glue::Ref fields(PyObject* self) {
    HolderObject* holder = holder_of(self);
    // Ellipsis stands in for null, so a field that clear emptied is told apart from one that holds
    // None.
    auto shown = [](PyObject* field) { return field != nullptr ? field : Py_Ellipsis; };
    return glue::check(PyTuple_Pack(3, shown(holder->first), shown(holder->second), shown(holder->inner.nested)));
}

// Gives "constructed" when the State member was built by its initialiser.
glue::Ref label(PyObject* self) { return glue::str(holder_of(self)->state.label.c_str()); }

// The instance's table, called through its pointer.
glue::Ref call_table(PyObject* self) { return glue::check(PyLong_FromLong(holder_of(self)->table->answer())); }

// `values` must be a tuple with at least three items; items 0, 1 and 2 replace first, second and
// inner.nested in that order.
void store(PyObject* self, PyObject* values) {
    HolderObject* holder = holder_of(self);
    glue::replace_field(holder->first, glue::Ref::borrow(PyTuple_GetItem(values, 0)));
    glue::replace_field(holder->second, glue::Ref::borrow(PyTuple_GetItem(values, 1)));
    glue::replace_field(holder->inner.nested, glue::Ref::borrow(PyTuple_GetItem(values, 2)));
}

// level defaults to 2 but is shown as Level.INFO in the generated doc line.
constexpr auto configure_signature = glue::signature(
    "configure", glue::arg<glue::ExactStr>("host", glue::ObjectDefault::text("127.0.0.1")),
    glue::arg<glue::Int>("level", 2).shown_as("Level", "Level.INFO"), glue::arg<glue::SizeT>("size", 16),
    glue::arg<glue::Bool>("flag", true), glue::arg<glue::Object>("callback", glue::ObjectDefault::none()));

// Returns what it was given, as the binding converted it.
glue::Ref configure(PyObject*, glue::Ref host, int level, std::size_t size, bool flag, glue::Ref callback) {
    return glue::check(Py_BuildValue("(OinOO)", host.get(), level, static_cast<Py_ssize_t>(size),
                                     flag ? Py_True : Py_False, callback.get()));
}

// Finishes at once with the instance it was called on.
glue::Coroutine private_body(glue::Ref self) { co_return self; }
constexpr auto private_signature = glue::signature("__private");

struct HolderClass {
    using Object = HolderObject;
    static constexpr const char* name = "class_client.Holder";
    static constexpr unsigned flags = Py_TPFLAGS_BASETYPE;
    // Each entry names one pointer the class owns; the third goes through inner to nested.
    static constexpr auto owned = glue::fields(glue::field<&HolderObject::first>,
                                               glue::nullable_field<&HolderObject::second>,
                                               glue::field<&HolderObject::inner, &Inner::nested>);
    static constexpr const Table& table = ::table;
    static constexpr const char* table_name = "class_client::Table";

    static constexpr auto init_signature =
        glue::signature("Holder", glue::arg<glue::Object>("values", glue::ObjectDefault::none()));
    // With None, the default, all three owned fields stay null.
    static void init(PyObject* self, glue::Ref values) {
        if (!values.is_none()) store(self, values.get());
    }

    static constexpr auto methods = glue::callables(
        glue::method<configure_signature, configure>(glue::returns("tuple", "Echoes its arguments.")),
        glue::method<fields>("fields", glue::returns("tuple")), glue::method<label>("label"),
        glue::method<call_table>("call_table", glue::undocumented),
        glue::method<store>("store", glue::one_arg("values")), glue::enter_method, glue::exit_method);

    static constexpr auto coroutine_methods =
        glue::coroutine_methods(glue::coroutine_method<private_signature, private_body>());
};

// Runs the class's generated clear on `obj`.
void clear(glue::Ref obj) { Py_TYPE(obj.get())->tp_clear(obj.get()); }
// Takes any object and calls its type's tp_clear slot directly, so a test can inspect the fields
// after clearing.
constexpr auto clear_signature = glue::signature("clear", glue::arg<glue::Object>("obj"));
constexpr auto functions = glue::callables(glue::function<clear_signature, clear>());

void exec_client(PyObject* module) {
    glue::add_class<HolderClass>(module);
    glue::add_functions<functions>(module);
}

glue::ModuleShell shell{"class_client", "class_client"};

}  // namespace

PyMODINIT_FUNC PyInit_class_client() {
    return glue::ModuleDefinition<shell, exec_client>::init();
}
