// Coroutine methods built on the glue layer, for tests of the glue itself.
#include <glue/args.hpp>
#include <glue/coroutine.hpp>
#include <glue/module.hpp>
#include <glue/type.hpp>

namespace {

PyTypeObject* client_type = nullptr;

// Returns its argument without awaiting anything.
glue::Coroutine echo_body(glue::Ref value) { co_return value; }

// Awaits its argument and returns the result plus one await of sleep(0).
glue::Coroutine relay_body(glue::Ref awaitable) {
    glue::Ref result = co_await glue::await(awaitable);
    co_return result;
}

// Awaits every item of a list in turn and returns the list of results.
glue::Coroutine relay_all_body(glue::Ref awaitables) {
    glue::Ref results = glue::check(PyList_New(0));
    Py_ssize_t count = PyList_GET_SIZE(awaitables.get());
    for (Py_ssize_t i = 0; i < count; ++i) {
        glue::Ref result = co_await glue::await(glue::Ref::borrow(PyList_GET_ITEM(awaitables.get(), i)));
        glue::check_status(PyList_Append(results.get(), result.get()));
    }
    co_return results;
}

// `async with manager: return await awaitable`.
glue::Coroutine within_body(glue::Ref manager, glue::Ref awaitable) {
    glue::AsyncWith with(manager.get());
    co_await with.enter();
    glue::Ref result;
    glue::PendingError error;
    try {
        result = co_await glue::await(awaitable);
    } catch (const glue::error_already_set&) {
        error = glue::PendingError::fetch();
    }
    co_await with.exit(std::move(error));
    co_return result;
}

// `within`, run as a coroutine of its own that this body awaits.
glue::Coroutine nested_within_body(glue::Ref manager, glue::Ref awaitable) {
    glue::Ref result = co_await glue::await(glue::awaitable(within_body(manager, awaitable), "Client.within"));
    co_return result;
}

const auto one_argument = glue::signature("relay", glue::arg<glue::Object>("value"));
const auto two_arguments =
    glue::signature("within", glue::arg<glue::Object>("manager"), glue::arg<glue::Object>("awaitable"));

glue::Coroutine start_echo(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    auto [value] = one_argument.parse(args, nargs, kwnames);
    return echo_body(std::move(value));
}

glue::Coroutine start_relay(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    auto [value] = one_argument.parse(args, nargs, kwnames);
    return relay_body(std::move(value));
}

glue::Coroutine start_relay_all(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    auto [value] = one_argument.parse(args, nargs, kwnames);
    return relay_all_body(std::move(value));
}

glue::Coroutine start_within(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    auto [manager, awaitable] = two_arguments.parse(args, nargs, kwnames);
    return within_body(std::move(manager), std::move(awaitable));
}

glue::Coroutine start_nested_within(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    auto [manager, awaitable] = two_arguments.parse(args, nargs, kwnames);
    return nested_within_body(std::move(manager), std::move(awaitable));
}

const glue::CoroutineMethodDef methods[] = {
    {"echo", "Client.echo", "Client.echo(self, value)", start_echo},
    {"relay", "Client.relay", "Client.relay(self, value)", start_relay},
    {"relay_all", "Client.relay_all", "Client.relay_all(self, value)", start_relay_all},
    {"within", "Client.within", "Client.within(self, manager, awaitable)", start_within},
    {"nested_within", "Client.nested_within", "Client.nested_within(self, manager, awaitable)",
     start_nested_within},
};

PyType_Slot client_slots[] = {{0, nullptr}};
PyType_Spec client_spec = {"coroutine_client.Client", sizeof(PyObject), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, client_slots};

void exec_client(PyObject* module) {
    glue::ready_coroutine_types(module);
    client_type = glue::add_type(module, client_spec);
    for (const auto& method : methods) glue::add_coroutine_method(client_type, method);
}

glue::ModuleShell shell{"coroutine_client", "coroutine_client"};

}  // namespace

PyMODINIT_FUNC PyInit_coroutine_client() {
    return glue::ModuleDefinition<shell, exec_client>::init();
}
