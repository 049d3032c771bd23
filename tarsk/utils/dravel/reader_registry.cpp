#include "reader_registry.hpp"

#include "async_dispatcher.hpp"
#include "sync_dispatcher.hpp"

#include <glue/errors.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <pthread.h>
#include <time.h>
#include <thread>
#include <unordered_set>
#include <vector>

namespace dravel {
namespace {

using tarsk::dravel::SyncDispatcherObject;

// A reader that does not end within this time (a callback that never
// returns) is left to the interpreter, which ends such threads when they
// next ask for the interpreter lock.
constexpr auto exit_grace = std::chrono::seconds(5);

// The registry's lock is never held while waiting for the GIL, so taking it
// with the GIL held cannot deadlock.
std::mutex registry_mutex;
std::condition_variable reader_ended;
// Dispatchers with at least one reader routine running on them.
std::unordered_set<SyncDispatcherObject*> read_dispatchers;
// Threads inside a reader routine, from its first hold of the GIL to its
// last release, and threads `setup` started, from before they exist until
// their routine has returned: the exit hook waits until there are none.
int threads_in_routines = 0;
int threads_started = 0;
bool past_exit_hook = false;

bool no_reader_threads() { return threads_in_routines == 0 && threads_started == 0; }

thread_local SyncDispatcherObject* read_on_this_thread = nullptr;
thread_local bool started_by_setup = false;

void started_reader_ended() noexcept {
    {
        std::lock_guard lock(registry_mutex);
        --threads_started;
    }
    reader_ended.notify_all();
}

// With the registry locked.
void count_reader_of(SyncDispatcherObject* dispatcher) {
    if (dispatcher->state.live_readers++ == 0) read_dispatchers.insert(dispatcher);
}

void uncount_reader_of(SyncDispatcherObject* dispatcher) {
    if (--dispatcher->state.live_readers == 0) read_dispatchers.erase(dispatcher);
}

void run_started_reader(ReaderRoutine routine, PyObject* self) {
    started_by_setup = true;
    routine(self);
    started_reader_ended();
}

std::vector<SyncDispatcherObject*> snapshot() {
    std::lock_guard lock(registry_mutex);
    return {read_dispatchers.begin(), read_dispatchers.end()};
}

void wait_for_reader_threads() {
    // Readers finish with the GIL, so it is released while waiting, and the
    // registry's lock is let go before the GIL is taken back.
    Py_BEGIN_ALLOW_THREADS {
        std::unique_lock lock(registry_mutex);
        reader_ended.wait_for(lock, exit_grace, no_reader_threads);
    }
    Py_END_ALLOW_THREADS
}

PyObject* stop_all_readers(PyObject*, PyObject*) noexcept {
    {
        std::lock_guard lock(registry_mutex);
        past_exit_hook = true;
    }
    // Every listed instance is alive: a detached reader owns a reference,
    // and an attached one is joined by finalisation before its instance goes.
    for (SyncDispatcherObject* dispatcher : snapshot()) signal_stop(dispatcher);
    wait_for_reader_threads();
    glue::guarded([] { stop_async_readers_at_exit(exit_grace); });
    if (PyErr_Occurred()) glue::report_unraisable("tarsk.utils.dravel.dravel._stop_readers_at_exit");
    Py_RETURN_NONE;
}

PyMethodDef stop_all_readers_method = {"_stop_sync_dispatcher_readers", stop_all_readers, METH_NOARGS, nullptr};

// In the child of fork(): the reader routines of `dispatcher` ran on threads
// the child does not have. The reference a detached one owned is returned.
PyObject* forget_readers_of(SyncDispatcherObject* dispatcher) noexcept {
    auto& state = dispatcher->state;
    state.live_readers = 0;
    state.free_after_reader = false;
    forget_thread(state.thread);
    return std::exchange(state.reader_reference, nullptr);
}

}  // namespace

// A thread that setup started was counted as a reader of its dispatcher
// from the moment setup made it.
bool enter_reader(SyncDispatcherObject* dispatcher) {
    {
        std::lock_guard lock(registry_mutex);
        if (past_exit_hook) {
            if (started_by_setup) uncount_reader_of(dispatcher);
            return false;
        }
        ++threads_in_routines;
        if (!started_by_setup) count_reader_of(dispatcher);
    }
    read_on_this_thread = dispatcher;
    return true;
}

void leave_dispatcher(SyncDispatcherObject* dispatcher) {
    read_on_this_thread = nullptr;
    std::lock_guard lock(registry_mutex);
    uncount_reader_of(dispatcher);
}

void reader_gone() noexcept {
    {
        std::lock_guard lock(registry_mutex);
        --threads_in_routines;
    }
    reader_ended.notify_all();
}

std::thread start_reader_thread(ReaderRoutine routine, PyObject* self) {
    SyncDispatcherObject* dispatcher = dispatcher_of(self);
    {
        std::lock_guard lock(registry_mutex);
        if (past_exit_hook) glue::raise(PyExc_RuntimeError, "can't start a reader thread at interpreter shutdown");
        ++threads_started;
        count_reader_of(dispatcher);
    }
    try {
        return std::thread(run_started_reader, routine, self);
    } catch (...) {
        {
            std::lock_guard lock(registry_mutex);
            uncount_reader_of(dispatcher);
        }
        started_reader_ended();
        throw;
    }
}

bool join_within(std::thread& thread, std::chrono::milliseconds timeout) noexcept {
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    auto nanoseconds = deadline.tv_nsec + std::chrono::nanoseconds(timeout).count();
    deadline.tv_sec += nanoseconds / 1000000000;
    deadline.tv_nsec = nanoseconds % 1000000000;
    if (pthread_timedjoin_np(thread.native_handle(), nullptr, &deadline) != 0) return false;
    forget_thread(thread);
    return true;
}

void forget_thread(std::thread& thread) noexcept {
    // Ends the handle's lifetime without its destructor, which would end the
    // process for a thread that was never joined through the handle.
    new (&thread) std::thread();
}

SyncDispatcherObject* dispatcher_read_on_this_thread() noexcept { return read_on_this_thread; }

void stop_readers_at_exit() {
    glue::Ref hook = glue::check(PyCFunction_New(&stop_all_readers_method, nullptr));
    glue::Ref atexit = glue::import("atexit");
    glue::call_method(atexit.get(), "register", hook.get());
}

void lock_readers_for_fork() noexcept { registry_mutex.lock(); }

void unlock_readers_in_parent() noexcept { registry_mutex.unlock(); }

void forget_parent_readers_in_child() noexcept {
    // The thread that forked is the child's only thread; when it is itself a
    // reader (fork from a callback) its routine goes on in the child.
    SyncDispatcherObject* kept = read_on_this_thread;
    std::vector<PyObject*> released;
    for (SyncDispatcherObject* dispatcher : read_dispatchers)
        if (dispatcher != kept) released.push_back(forget_readers_of(dispatcher));
    read_dispatchers.clear();
    threads_in_routines = 0;
    threads_started = 0;
    if (kept != nullptr) {
        kept->state.live_readers = 1;
        read_dispatchers.insert(kept);
        threads_in_routines = 1;
        threads_started = started_by_setup ? 1 : 0;
    }
    registry_mutex.unlock();
    for (PyObject* reference : released) Py_XDECREF(reference);
}

}  // namespace dravel
