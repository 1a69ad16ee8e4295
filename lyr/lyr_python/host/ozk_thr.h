// Threads of the host. A thread is named by the handle that
// thr_thread_create returns until thr_thread_wait has joined it.
//
// There is deliberately no way to kill a thread from outside: a thread is
// asked to stop by its own protocol and then joined.
#ifndef LYR_PYTHON_HOST_OZK_THR_H
#define LYR_PYTHON_HOST_OZK_THR_H

#include "host_api.h"

#include <cstddef>
#include <cstdint>
#include <functional>

using THR_HANDLE = std::uint64_t;

/// Starts `body` on a new thread at once. An exception escaping `body` ends
/// only that thread. `flags` is reserved and must be 0. Returns 0 when no
/// thread could be started.
LYR_HOST_API THR_HANDLE thr_thread_create(std::function<unsigned()> body, int flags);

template <class ARG>
THR_HANDLE thr_thread_create(unsigned (*function)(ARG*), ARG* argument, int flags) {
    return thr_thread_create([function, argument] { return function(argument); }, flags);
}

/// Joins the thread and forgets its handle.
LYR_HOST_API void thr_thread_wait(THR_HANDLE thread);
/// Number of threads started here and not yet joined (a THR_SERVICE_THREAD
/// is not among them).
LYR_HOST_API std::size_t thr_thread_count();

/// Grows by one in every child made by fork(). A thread, lock or descriptor
/// owner that remembers the value it was made under knows, by comparing, that
/// it has been copied into a child, where no thread of the parent runs.
LYR_HOST_API std::uint64_t thr_fork_generation();

/// A thread that serves many calls and parks between them, owned by one
/// object: the owner tells `body` to return, then destroys this, which joins
/// it. In a forked child, where the thread does not exist, the destructor
/// only forgets it. `name` (at most 15 characters) is what the system shows.
class LYR_HOST_API THR_SERVICE_THREAD {
public:
    THR_SERVICE_THREAD(std::function<void()> body, const char* name);
    ~THR_SERVICE_THREAD();
    THR_SERVICE_THREAD(const THR_SERVICE_THREAD&) = delete;
    THR_SERVICE_THREAD& operator=(const THR_SERVICE_THREAD&) = delete;

    /// False when no thread could be started.
    bool started() const { return thread_ != nullptr; }
    /// Why not: the system's error number (EAGAIN when threads or memory
    /// for a stack ran out).
    int error() const { return error_; }

private:
    void* thread_ = nullptr;  // the std::thread
    std::uint64_t generation_ = 0;
    int error_ = 0;
};

#endif
