#include "isolated/written_pages.h"

#include "isolated/process_tree.h"
#include "isolated/wire.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#ifndef MADV_POPULATE_WRITE
#  define MADV_POPULATE_WRITE 23
#endif

namespace lyr_python::isolated {

namespace {

constexpr std::uint64_t PRESENT = std::uint64_t{1} << 63;
constexpr std::uint64_t EXCLUSIVE = std::uint64_t{1} << 56;
/// A mapping larger than this is a call's own data (a large block), not
/// what the next call writes.
constexpr std::uint64_t MAPPING_PAGE_LIMIT = 16384;

/// This process's own: whether it was the spare that copied nothing.
bool this_call_notes = false;

}  // namespace

WRITTEN_PAGES* WRITTEN_PAGES::create() {
    void* shared = mmap(nullptr, sizeof(WRITTEN_PAGES), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return nullptr;
    return new (shared) WRITTEN_PAGES;
}

void WRITTEN_PAGES::note() {
    if (!this_call_notes) return;
    std::uint32_t idle = 0;
    if (!noting_.compare_exchange_strong(idle, 1)) return;  // another call notes now
    const std::string lines = read_small_file("/proc/self/maps");
    UNIQUE_FD pagemap(open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC));
    const long page = sysconf(_SC_PAGESIZE);
    if (lines.empty() || !pagemap || page <= 0) {
        noting_.store(0);
        return;
    }
    std::size_t count = 0;
    std::uint64_t entries[512];
    for (std::size_t at = 0; at < lines.size() && count < RUN_LIMIT;) {
        const std::size_t end = lines.find('\n', at);
        const std::string line = lines.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? lines.size() : end + 1;
        unsigned long long first = 0, last = 0;
        char permissions[5] = {};
        if (std::sscanf(line.c_str(), "%llx-%llx %4s", &first, &last, permissions) != 3) continue;
        // Private and written to: what a fork shares until it is copied.
        if (permissions[1] != 'w' || permissions[3] != 'p') continue;
        const std::uint64_t pages = (last - first) / static_cast<std::uint64_t>(page);
        if (pages > MAPPING_PAGE_LIMIT) continue;
        std::uint64_t run_start = 0, run_pages = 0;
        for (std::uint64_t done = 0; done < pages && count < RUN_LIMIT;) {
            const std::uint64_t chunk = std::min<std::uint64_t>(pages - done, 512);
            const off_t offset = static_cast<off_t>((first / static_cast<std::uint64_t>(page) + done) * 8);
            if (pread(pagemap.get(), entries, chunk * 8, offset) != static_cast<ssize_t>(chunk * 8)) break;
            for (std::uint64_t i = 0; i < chunk && count < RUN_LIMIT; ++i) {
                const std::uint64_t address = first + (done + i) * static_cast<std::uint64_t>(page);
                const bool written = (entries[i] & (PRESENT | EXCLUSIVE)) == (PRESENT | EXCLUSIVE);
                if (written && run_pages > 0 && run_start + run_pages * page == address) {
                    ++run_pages;
                    continue;
                }
                if (run_pages > 0) {
                    runs_[count].start.store(run_start, std::memory_order_relaxed);
                    runs_[count].pages.store(run_pages, std::memory_order_relaxed);
                    ++count;
                    run_pages = 0;
                }
                if (written) {
                    run_start = address;
                    run_pages = 1;
                }
            }
            done += chunk;
        }
        if (run_pages > 0 && count < RUN_LIMIT) {
            runs_[count].start.store(run_start, std::memory_order_relaxed);
            runs_[count].pages.store(run_pages, std::memory_order_relaxed);
            ++count;
        }
    }
    count_.store(static_cast<std::uint32_t>(count), std::memory_order_release);
    noting_.store(0);
}

void WRITTEN_PAGES::copy_ahead() {
    this_call_notes = spares_.fetch_add(1, std::memory_order_relaxed) % NOTE_EVERY == 0;
    if (this_call_notes) return;
    const long page = sysconf(_SC_PAGESIZE);
    const std::size_t count = std::min<std::size_t>(count_.load(std::memory_order_acquire), RUN_LIMIT);
    std::uint64_t left = PAGE_LIMIT;
    for (std::size_t i = 0; i < count && left > 0 && page > 0; ++i) {
        const std::uint64_t start = runs_[i].start.load(std::memory_order_relaxed);
        const std::uint64_t pages = std::min(runs_[i].pages.load(std::memory_order_relaxed), left);
        left -= pages;
        // What this process does not have mapped, or may not write, is
        // refused by the kernel, and left as it is.
        madvise(reinterpret_cast<void*>(start), pages * static_cast<std::uint64_t>(page),
                MADV_POPULATE_WRITE);
    }
}

}  // namespace lyr_python::isolated
