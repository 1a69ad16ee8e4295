#include "ozk_thr.h"

#include <map>
#include <mutex>
#include <thread>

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
