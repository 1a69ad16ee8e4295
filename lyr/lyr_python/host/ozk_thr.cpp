#include "ozk_thr.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace {

struct THREAD_ENTRY {
    std::thread thread;
    std::atomic<bool> running{true};
};

std::mutex& table_mutex() {
    static std::mutex m;
    return m;
}
std::map<THR_HANDLE, std::shared_ptr<THREAD_ENTRY>>& table() {
    static std::map<THR_HANDLE, std::shared_ptr<THREAD_ENTRY>> threads;
    return threads;
}
THR_HANDLE next_handle = 1;

std::shared_ptr<THREAD_ENTRY> find(THR_HANDLE handle) {
    std::lock_guard<std::mutex> lock(table_mutex());
    auto it = table().find(handle);
    return it == table().end() ? nullptr : it->second;
}

}  // namespace

THR_HANDLE thr_thread_create(std::function<unsigned()> body, int) {
    auto entry = std::make_shared<THREAD_ENTRY>();
    try {
        entry->thread = std::thread([entry_raw = entry.get(), body = std::move(body)] {
            try {
                body();
            } catch (...) {
                // Nothing may unwind out of a thread; the thread just ends.
            }
            entry_raw->running.store(false);
        });
    } catch (...) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(table_mutex());
    const THR_HANDLE handle = next_handle++;
    table().emplace(handle, std::move(entry));
    return handle;
}

bool thr_thread_is_running(THR_HANDLE thread) {
    auto entry = find(thread);
    return entry && entry->running.load();
}

void thr_thread_wait(THR_HANDLE thread) {
    auto entry = find(thread);
    if (!entry) return;
    if (entry->thread.joinable()) entry->thread.join();
    std::lock_guard<std::mutex> lock(table_mutex());
    table().erase(thread);
}

void thr_msleep(unsigned milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

std::size_t thr_thread_count() {
    std::lock_guard<std::mutex> lock(table_mutex());
    return table().size();
}
