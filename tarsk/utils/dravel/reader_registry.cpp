#include "reader_registry.hpp"

#include "sync_dispatcher.hpp"

#include <glue/errors.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <unordered_set>
#include <vector>

namespace dravel {
namespace {

using tarsk::dravel::SyncDispatcherObject;

// A reader that does not end within this time (a callback that never
// returns) is left to the interpreter, which ends such threads when they
// next ask for the interpreter lock.
constexpr auto exit_grace = std::chrono::seconds(5);

std::mutex registry_mutex;
std::condition_variable reader_ended;
std::unordered_set<SyncDispatcherObject*> running_readers;

std::vector<SyncDispatcherObject*> snapshot() {
    std::lock_guard lock(registry_mutex);
    return {running_readers.begin(), running_readers.end()};
}

void wait_for_readers() {
    // Readers unregister with the GIL, so it is released while waiting, and
    // the registry's lock is let go before the GIL is taken back.
    Py_BEGIN_ALLOW_THREADS {
        std::unique_lock lock(registry_mutex);
        reader_ended.wait_for(lock, exit_grace, [] { return running_readers.empty(); });
    }
    Py_END_ALLOW_THREADS
}

PyObject* stop_all_readers(PyObject*, PyObject*) noexcept {
    // Every registered instance is alive: a detached reader owns a reference,
    // and an attached one is joined by finalisation before its instance goes.
    for (SyncDispatcherObject* dispatcher : snapshot()) signal_stop(dispatcher);
    wait_for_readers();
    Py_RETURN_NONE;
}

PyMethodDef stop_all_readers_method = {"_stop_sync_dispatcher_readers", stop_all_readers, METH_NOARGS, nullptr};

}  // namespace

void register_reader(SyncDispatcherObject* dispatcher) {
    std::lock_guard lock(registry_mutex);
    running_readers.insert(dispatcher);
}

void unregister_reader(SyncDispatcherObject* dispatcher) {
    {
        std::lock_guard lock(registry_mutex);
        running_readers.erase(dispatcher);
    }
    reader_ended.notify_all();
}

void stop_readers_at_exit() {
    glue::Ref hook = glue::check(PyCFunction_New(&stop_all_readers_method, nullptr));
    glue::Ref atexit = glue::import("atexit");
    glue::call_method(atexit.get(), "register", hook.get());
}

}  // namespace dravel
