// Coroutine methods built on the glue layer, for tests of the glue itself.
#include <glue/class.hpp>
#include <glue/module.hpp>

namespace {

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

// The bodies as methods: `self` comes first and is not needed.
glue::Coroutine echo(glue::Ref, glue::Ref value) { return echo_body(std::move(value)); }
glue::Coroutine relay(glue::Ref, glue::Ref value) { return relay_body(std::move(value)); }
glue::Coroutine relay_all(glue::Ref, glue::Ref value) { return relay_all_body(std::move(value)); }
glue::Coroutine within(glue::Ref, glue::Ref manager, glue::Ref awaitable) {
    return within_body(std::move(manager), std::move(awaitable));
}
glue::Coroutine nested_within(glue::Ref, glue::Ref manager, glue::Ref awaitable) {
    return nested_within_body(std::move(manager), std::move(awaitable));
}

constexpr auto echo_signature = glue::signature("echo", glue::arg<glue::Object>("value"));
constexpr auto relay_signature = glue::signature("relay", glue::arg<glue::Object>("value"));
constexpr auto relay_all_signature = glue::signature("relay_all", glue::arg<glue::Object>("value"));
constexpr auto within_signature =
    glue::signature("within", glue::arg<glue::Object>("manager"), glue::arg<glue::Object>("awaitable"));
constexpr auto nested_within_signature =
    glue::signature("nested_within", glue::arg<glue::Object>("manager"), glue::arg<glue::Object>("awaitable"));

struct ClientClass {
    struct Object {
        PyObject_HEAD
    };
    static constexpr const char* name = "coroutine_client.Client";
    static constexpr unsigned flags = Py_TPFLAGS_BASETYPE;
    static constexpr auto coroutine_methods = glue::coroutine_methods(
        glue::coroutine_method<echo_signature, echo>(), glue::coroutine_method<relay_signature, relay>(),
        glue::coroutine_method<relay_all_signature, relay_all>(), glue::coroutine_method<within_signature, within>(),
        glue::coroutine_method<nested_within_signature, nested_within>());
};

void exec_client(PyObject* module) { glue::add_class<ClientClass>(module); }

glue::ModuleShell shell{"coroutine_client", "coroutine_client"};

}  // namespace

PyMODINIT_FUNC PyInit_coroutine_client() {
    return glue::ModuleDefinition<shell, exec_client>::init();
}
