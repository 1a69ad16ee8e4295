// What the frames between the host, the worker and a call's child are made
// of below the values: owned descriptors, memory files and their read-only
// mappings, and byte buffers wiped before they are freed.
//
// A peer may be a hostile script's process: a memory file it sends is
// checked against the size it claims before anything is allocated, read or
// mapped (check_memory_file, check_mappable_file).
#ifndef LYR_PYTHON_ISOLATED_WIRE_MEMORY_H
#define LYR_PYTHON_ISOLATED_WIRE_MEMORY_H

#include "host/ozk_mem.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace lyr_python::isolated {

/// A malformed or truncated frame, or a peer that went away mid-frame.
struct WIRE_ERROR : std::runtime_error {
    using std::runtime_error::runtime_error;
};

/// Owns one file descriptor.
class UNIQUE_FD {
public:
    UNIQUE_FD() = default;
    explicit UNIQUE_FD(int fd) : fd_(fd) {}
    ~UNIQUE_FD() { reset(); }
    UNIQUE_FD(UNIQUE_FD&& other) noexcept : fd_(other.release()) {}
    UNIQUE_FD& operator=(UNIQUE_FD&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UNIQUE_FD(const UNIQUE_FD&) = delete;
    UNIQUE_FD& operator=(const UNIQUE_FD&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

/// A read-only mapping of a received memory file.
class MAPPING {
public:
    MAPPING(int fd, std::size_t size, bool populate = true);
    /// An address range of `size` bytes that holds nothing and may not be
    /// read: it costs no memory.
    explicit MAPPING(std::size_t size);
    ~MAPPING();
    MAPPING(const MAPPING&) = delete;
    MAPPING& operator=(const MAPPING&) = delete;
    const unsigned char* data() const { return static_cast<const unsigned char*>(address_); }
    std::size_t size() const { return size_; }

private:
    void* address_ = nullptr;
    std::size_t size_ = 0;
};

using ozk_mem::wipe;

/// A byte buffer that is wiped before it is freed: whatever crossed the
/// socket (a root key among it) leaves no copy behind in freed memory.
class WIPED_BYTES {
public:
    WIPED_BYTES() = default;
    ~WIPED_BYTES() { clear(); }
    WIPED_BYTES(WIPED_BYTES&&) noexcept;
    WIPED_BYTES& operator=(WIPED_BYTES&&) noexcept;
    WIPED_BYTES(const WIPED_BYTES&) = delete;
    WIPED_BYTES& operator=(const WIPED_BYTES&) = delete;

    void append(const void* data, std::size_t size);
    void resize(std::size_t size);
    void clear();
    unsigned char* data() { return data_; }
    const unsigned char* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

/// A memory file holding `size` bytes, sealed so the reader can trust that
/// what it maps does not change under it (or, movable, cannot shrink under
/// it but may be freed by the reader).
UNIQUE_FD memory_file_with(const void* data, std::size_t size, bool movable = false);
/// A block lent by another process as a memory file of its own.
UNIQUE_FD memory_file_of(const unsigned char* data, std::size_t size);
/// Reads `size` bytes of a memory file, from `offset` on, into `buffer`.
void read_memory_file(int fd, unsigned char* buffer, std::size_t size, std::size_t offset = 0);

/// "WHAT claims CLAIMED BOUND LIMIT": the text of a size a peer gave that
/// what it sent cannot hold.
std::string claim_text(const char* what, std::uint64_t claimed, const char* bound,
                       std::uint64_t limit);
/// A WIRE_ERROR unless the peer's memory file `fd` holds the `claimed`
/// bytes of `what`.
void check_memory_file(int fd, std::uint64_t claimed, const char* what);
/// check_memory_file, and the file sealed so that a mapping of it cannot fault.
void check_mappable_file(int fd, std::uint64_t claimed, const char* what);

/// Frees the memory of [data, data + size) that whole pages cover; the
/// bytes read as zero afterwards.
void release_pages(const unsigned char* data, std::size_t size);
/// A large buffer about to be filled: huge pages, where the system gives them
/// on request, take one fault for 2 MB instead of one for 4 kB.
void ask_for_huge_pages(void* data, std::size_t size);

}  // namespace lyr_python::isolated

#endif
