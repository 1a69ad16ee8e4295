// Descriptors, memory files and wiped buffers: see wire_memory.h.
#include "isolated/wire_memory.h"
#include "host/ozk_fd.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lyr_python::isolated {

UNIQUE_FD memory_file_with(const void* data, std::size_t size, bool movable) {
    // Without MFD_ALLOW_SEALING the file would start out sealed against new seals, and F_ADD_SEALS
    // below would be refused.
    UNIQUE_FD fd(ozk_fd::off_standard_streams(
        memfd_create("lyr_python_block", MFD_CLOEXEC | MFD_ALLOW_SEALING)));
    if (!fd) throw WIRE_ERROR(std::string("memfd_create: ") + std::strerror(errno));
    // write() lets the kernel allocate and fill the pages in one pass,
    // which costs much less than faulting each one in through a mapping.
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t done = 0; done < size;) {
        const ssize_t written = ::write(fd.get(), bytes + done, size - done);
        if (written < 0 && errno == EINTR) continue;
        // A write of zero bytes counts as a failure too, or the loop would never end.
        if (written <= 0) throw WIRE_ERROR(std::string("write: ") + std::strerror(errno));
        done += static_cast<std::size_t>(written);
    }
    // Sealing comes after the writes, which F_SEAL_WRITE would refuse. A movable file goes without
    // that seal, because it also forbids punching holes, the way to free pages while the file is
    // open. F_SEAL_SHRINK is what check_mappable_file() looks for, and F_SEAL_SEAL fixes the set.
    fcntl(fd.get(), F_ADD_SEALS,
          movable ? F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL
                  : F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    return fd;
}

UNIQUE_FD memory_file_of(const unsigned char* data, std::size_t size) {
    return memory_file_with(data, size);
}

void read_memory_file(int fd, unsigned char* buffer, std::size_t size, std::size_t offset) {
    for (std::size_t done = 0; done < size;) {
        // A passed descriptor shares its file position with the sender's, which the writes left at
        // the end of the data; pread() takes its own offset and neither uses nor moves that
        // position.
        const ssize_t got =
            ::pread(fd, buffer + done, size - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        // Zero means the file ended before `size` bytes; the buffer may then be partly filled.
        if (got <= 0) throw WIRE_ERROR("short memory file");
        done += static_cast<std::size_t>(got);
    }
}

void ask_for_huge_pages(void* data, std::size_t size) {
    constexpr std::uintptr_t HUGE_PAGE = 2u << 20;
    if (size < 4 * HUGE_PAGE) return;
    // Both ends are rounded inwards to 2 MiB: 8 MiB of data starting at 3 MiB gives 4 to 10 MiB.
    // It is only a hint, so the result of madvise() is not looked at.
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(HUGE_PAGE - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

void UNIQUE_FD::reset(int fd) {
    // The old descriptor is closed first, so `fd` must not be the one already held. A negative
    // value means none.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

MAPPING::MAPPING(int fd, std::size_t size, bool populate) : size_(size) {
    // mmap() refuses a length of zero, so an empty mapping keeps a null address, which the
    // destructor skips.
    if (size == 0) return;
    address_ = mmap(nullptr, size, PROT_READ, MAP_SHARED | (populate ? MAP_POPULATE : 0), fd, 0);
    if (address_ == MAP_FAILED) {
        address_ = nullptr;
        throw WIRE_ERROR(std::string("mmap: ") + std::strerror(errno));
    }
}

MAPPING::MAPPING(std::size_t size) : size_(size) {
    if (size == 0) return;
    // Reserves addresses only: with PROT_NONE any access faults until the pages are given another
    // protection or mapped over.
    address_ = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (address_ == MAP_FAILED) {
        address_ = nullptr;
        throw WIRE_ERROR(std::string("mmap: ") + std::strerror(errno));
    }
}

MAPPING::~MAPPING() {
    if (address_) munmap(address_, size_);
}

void release_pages(const unsigned char* data, std::size_t size) {
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    // Rounded inwards, so that bytes of neighbours on the edge pages survive. With 4096-byte
    // pages, 10000 bytes at 5000 release only 8192 to 12288; 100 bytes at 5000 give an end below
    // the beginning and release nothing.
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(page - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

WIPED_BYTES::WIPED_BYTES(WIPED_BYTES&& other) noexcept
    : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
    // The source is emptied so that the buffer is wiped and freed by one owner only.
    other.data_ = nullptr;
    other.size_ = other.capacity_ = 0;
}

WIPED_BYTES& WIPED_BYTES::operator=(WIPED_BYTES&& other) noexcept {
    if (this != &other) {
        // The old bytes are wiped and freed before their pointer is overwritten.
        clear();
        data_ = other.data_;
        size_ = other.size_;
        capacity_ = other.capacity_;
        other.data_ = nullptr;
        other.size_ = other.capacity_ = 0;
    }
    return *this;
}

void WIPED_BYTES::resize(std::size_t size) {
    if (size > capacity_) {
        // Capacity doubles from 256, so a request for 1000 bytes gets 1024. Bytes added by a
        // resize are not initialised; the caller fills them.
        std::size_t capacity = capacity_ ? capacity_ : 256;
        while (capacity < size) capacity *= 2;
        // realloc() would not do here: it may free the old block without wiping it. If the
        // allocation fails, the buffer is still as it was.
        auto* grown = static_cast<unsigned char*>(std::malloc(capacity));
        if (!grown) throw std::bad_alloc();
        if (size_) std::memcpy(grown, data_, size_);
        if (data_) {
            // The whole capacity is wiped, not just size_, because an earlier resize to a smaller
            // size leaves its old bytes behind.
            wipe(data_, capacity_);
            std::free(data_);
        }
        data_ = grown;
        capacity_ = capacity;
    }
    size_ = size;
}

void WIPED_BYTES::append(const void* data, std::size_t size) {
    // `data` must not point into this buffer, since growing frees the old block before the copy.
    const std::size_t at = size_;
    resize(size_ + size);
    if (size) std::memcpy(data_ + at, data, size);
}

void WIPED_BYTES::clear() {
    if (data_) {
        wipe(data_, capacity_);
        std::free(data_);
    }
    data_ = nullptr;
    size_ = capacity_ = 0;
}

// ---- a peer's memory files --------------------------------------------------------

std::string claim_text(const char* what, std::uint64_t claimed, const char* bound,
                       std::uint64_t limit) {
    // Gives, for example, "a list claims 12 texts, the frame's bytes left hold at most 10".
    return std::string(what) + " claims " + std::to_string(claimed) + " " + bound + " " +
           std::to_string(limit);
}

// The bytes a peer's memory file holds: its size, and of that only what it
// has pages for. A file sized with ftruncate alone holds nothing, and
// reading it would have this process allocate what the peer never did.
void check_memory_file(int fd, std::uint64_t claimed, const char* what) {
    struct stat status {};
    if (fstat(fd, &status) != 0)
        throw WIRE_ERROR(std::string(what) + ": fstat: " + std::strerror(errno));
    if (!S_ISREG(status.st_mode)) throw WIRE_ERROR(std::string(what) + " is not a memory file");
    const auto size = static_cast<std::uint64_t>(status.st_size);
    // st_blocks counts units of 512 bytes. A 5000-byte file on two 4096-byte pages has 16 blocks,
    // or 8192 bytes, so its size is the bound; a file stretched to 1 GiB with the same two pages
    // holds only 8192.
    const auto held = std::min(size, static_cast<std::uint64_t>(status.st_blocks) * 512);
    // A claim below what the file holds is accepted.
    if (claimed > held)
        throw WIRE_ERROR(claim_text(what, claimed, "bytes, its memory file holds", held));
}

// Touching a mapped page past a file's end faults (SIGBUS), so a file is
// mapped only when the peer can no longer shrink it below what was checked.
void check_mappable_file(int fd, std::uint64_t claimed, const char* what) {
    check_memory_file(fd, claimed, what);
    const int seals = fcntl(fd, F_GET_SEALS);
    // F_GET_SEALS fails on a file that does not support seals, such as one on an ordinary disk,
    // and that is refused as well.
    if (seals < 0 || !(seals & F_SEAL_SHRINK))
        throw WIRE_ERROR(std::string(what) + " is in a memory file not sealed against shrinking");
}

}  // namespace lyr_python::isolated
