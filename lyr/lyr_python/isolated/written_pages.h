// The pages a call's process writes, copied before its call comes.
//
// A call's process shares every page with its worker until it writes one,
// and the kernel then copies that page: some five hundred per call
// (reference counts, the allocators' lists, the import system's objects),
// each a fault that costs a microsecond or more of the call's own time.
// Which pages a call writes changes little from one call to the next. So a
// call's process, once it has answered, notes the pages it holds alone (as
// /proc/self/pagemap tells them), and each spare, while it waits for its
// call, has the last noted pages copied in one go (MADV_POPULATE_WRITE,
// which copies a page without changing a byte of it, and leaves out what
// the spare does not have mapped). Nothing of a call crosses to another:
// only addresses, and a wrong one costs at most a copied page.
//
// A process that had pages copied ahead holds them alone whether its call
// wrote them or not, so only a call whose spare copied nothing notes: one
// spare in NOTE_EVERY. Noted by any call, the record would keep every page
// ever copied, and grew by half again over what a call writes (some 440
// pages against 300), each one copied by every spare for nothing.
#ifndef LYR_PYTHON_ISOLATED_WRITTEN_PAGES_H
#define LYR_PYTHON_ISOLATED_WRITTEN_PAGES_H

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace lyr_python::isolated {

class WRITTEN_PAGES {
public:
    /// In the worker, before its first fork: a record that its children
    /// share. Null where shared memory cannot be had (calls then fault as
    /// they go).
    static WRITTEN_PAGES* create();

    /// In a spare: copies the pages of the last noted call, except in the
    /// first spare and every NOTE_EVERY-th after it, whose call notes.
    void copy_ahead();

    /// In a call's process, after it answered: notes the pages it wrote,
    /// where its spare copied none.
    void note();

private:
    WRITTEN_PAGES() = default;

    static constexpr std::uint32_t NOTE_EVERY = 16;
    static constexpr std::size_t RUN_LIMIT = 2048;
    /// Bounds what a spare copies, whatever the record holds.
    static constexpr std::uint64_t PAGE_LIMIT = 8192;

    struct RUN {
        std::atomic<std::uint64_t> start;
        std::atomic<std::uint64_t> pages;
    };

    std::atomic<std::uint32_t> spares_{0};
    std::atomic<std::uint32_t> noting_{0};
    std::atomic<std::uint32_t> count_{0};
    RUN runs_[RUN_LIMIT];
};

}  // namespace lyr_python::isolated

#endif
