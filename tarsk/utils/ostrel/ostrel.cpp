// Socket start-up module: loading it starts the Windows socket library for the
// process and releases it at exit. Elsewhere the module only imports.
#include <glue/module.hpp>

#if defined(_WIN32)
#include <winsock2.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

namespace {

// Start requests of this library not yet released, and the last start result.
std::atomic<std::int32_t> startup_count{0};
std::atomic<std::int32_t> startup_result{0};

void release_socket_library() {
    if (startup_count.fetch_sub(1) == 1) WSACleanup();
}

// Runs while the library is loaded, before the interpreter creates the module.
const bool socket_library_started = [] {
    std::atexit(release_socket_library);
    if (startup_count.fetch_add(1) + 1 == 1) {
        WSADATA data;
        startup_result.exchange(WSAStartup(MAKEWORD(2, 2), &data));
    }
    return true;
}();

}  // namespace
#endif

namespace {

glue::ModuleShell shell{"ostrel", "tarsk.utils.ostrel.ostrel"};

void exec_ostrel(PyObject*) {}

}  // namespace

PyMODINIT_FUNC PyInit_ostrel() {
    return glue::ModuleDefinition<shell, exec_ostrel>::init();
}
