#include "ozk_thr.h"

#include <atomic>
#include <map>
#include <cerrno>
#include <initializer_list>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#if !defined(_WIN32)
#  include <pthread.h>
#  include <signal.h>
#endif

namespace {

std::mutex& table_mutex() {
    static std::mutex m;
    return m;
}
std::map<THR_HANDLE, std::thread>& table() {
    static std::map<THR_HANDLE, std::thread> threads;
    return threads;
}
THR_HANDLE next_handle = 1;

std::atomic<std::uint64_t> fork_generation{0};

#if !defined(_WIN32)
void count_fork_in_child() { fork_generation.fetch_add(1); }
const bool fork_counter_registered =
    ::pthread_atfork(nullptr, nullptr, count_fork_in_child) == 0;
#endif

void set_thread_name([[maybe_unused]] std::thread& thread, [[maybe_unused]] const char* name) {
#if defined(__linux__)
    ::pthread_setname_np(thread.native_handle(), name);
#endif
}

#if !defined(_WIN32)
// The system hands a signal sent to the process to any thread that does not
// block it. A service thread must take none: the thread that waits for one
// (with sigwait, or Python's main thread, the only one that acts on its
// handlers) would never see it, and a signal the host blocks everywhere to
// take it so would end the process through its default action here. A new
// thread starts with its creator's mask, so the creator blocks them all
// while it starts one: all but those of a fault of the thread's own, which
// must still end it with its report.
class NO_SIGNALS_FOR_A_NEW_THREAD {
public:
    NO_SIGNALS_FOR_A_NEW_THREAD() {
        sigset_t all;
        sigfillset(&all);
        for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) sigdelset(&all, fault);
        pthread_sigmask(SIG_BLOCK, &all, &creators_);
    }
    ~NO_SIGNALS_FOR_A_NEW_THREAD() { pthread_sigmask(SIG_SETMASK, &creators_, nullptr); }
    NO_SIGNALS_FOR_A_NEW_THREAD(const NO_SIGNALS_FOR_A_NEW_THREAD&) = delete;
    NO_SIGNALS_FOR_A_NEW_THREAD& operator=(const NO_SIGNALS_FOR_A_NEW_THREAD&) = delete;

private:
    sigset_t creators_;
};
#else
struct NO_SIGNALS_FOR_A_NEW_THREAD {
    NO_SIGNALS_FOR_A_NEW_THREAD() {}
};
#endif

}  // namespace

THR_HANDLE thr_thread_create(std::function<unsigned()> body, int) {
    std::thread thread;
    try {
        thread = std::thread([body = std::move(body)] {
            try {
                body();
            } catch (...) {
                // Nothing may unwind out of a thread; the thread just ends.
            }
        });
    } catch (...) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(table_mutex());
    const THR_HANDLE handle = next_handle++;
    table().emplace(handle, std::move(thread));
    return handle;
}

void thr_thread_wait(THR_HANDLE handle) {
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(table_mutex());
        auto it = table().find(handle);
        if (it == table().end()) return;
        thread = std::move(it->second);
        table().erase(it);
    }
    // Joined outside the lock, so that other calls may start threads.
    if (thread.joinable()) thread.join();
}

std::size_t thr_thread_count() {
    std::lock_guard<std::mutex> lock(table_mutex());
    return table().size();
}

std::uint64_t thr_fork_generation() { return fork_generation.load(); }

THR_SERVICE_THREAD::THR_SERVICE_THREAD(std::function<void()> body, const char* name)
    : generation_(thr_fork_generation()) {
    try {
        const NO_SIGNALS_FOR_A_NEW_THREAD blocked_while_starting;
        auto* thread = new std::thread([body = std::move(body)] {
            try {
                body();
            } catch (...) {
                // Nothing may unwind out of a thread; the thread just ends.
            }
        });
        // Named from here, so that it has its name before anyone looks.
        set_thread_name(*thread, name);
        thread_ = thread;
    } catch (const std::system_error& failure) {
        error_ = failure.code().value();
    } catch (const std::bad_alloc&) {
        error_ = ENOMEM;
    } catch (...) {
        error_ = EAGAIN;
    }
}

THR_SERVICE_THREAD::~THR_SERVICE_THREAD() {
    auto* thread = static_cast<std::thread*>(thread_);
    if (!thread) return;
    // A copy made by fork names a thread of the parent: neither joined nor
    // destroyed (destroying a joinable std::thread ends the process).
    if (generation_ != thr_fork_generation()) return;
    if (thread->joinable()) thread->join();
    delete thread;
}
