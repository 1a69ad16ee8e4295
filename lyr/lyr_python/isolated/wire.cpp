#include "isolated/wire.h"
#include "host/ozk_fd.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace lyr_python::isolated {

namespace {

// Both ends size their control buffers by this. The memory file of an oversized frame counts too,
// so such a frame has room for 15 descriptors of its own.
constexpr std::size_t MAX_DESCRIPTORS = 16;

// The first byte of each record on the socket says whether the body follows it or sits in an
// attached memory file. These values and those of BLOCK_FORM cross between processes, so both ends
// must agree on them.
enum FRAME_FORM : std::uint8_t { FRAME_INLINE = 0, FRAME_IN_MEMORY_FILE = 1 };
enum BLOCK_FORM : std::uint8_t {
    BLOCK_NULL = 0,
    BLOCK_INLINE = 1,
    BLOCK_MEMORY_FILE = 2,
    BLOCK_LENT = 3,
};

// A memory file holding `size` bytes, sealed so the reader can trust that
// what it maps does not change under it (or, movable, cannot shrink under
// it but may be freed by the reader).
UNIQUE_FD memory_file_with(const void* data, std::size_t size, bool movable = false) {
    UNIQUE_FD fd(ozk_fd::off_standard_streams(
        memfd_create("lyr_python_block", MFD_CLOEXEC | MFD_ALLOW_SEALING)));
    if (!fd) throw WIRE_ERROR(std::string("memfd_create: ") + std::strerror(errno));
    // write() lets the kernel allocate and fill the pages in one pass,
    // which costs much less than faulting each one in through a mapping.
    const auto* bytes = static_cast<const unsigned char*>(data);
    // One write() may take less than it was given; Linux stops a little short of 2 GiB per call,
    // so a 3 GiB block needs at least two rounds.
    for (std::size_t done = 0; done < size;) {
        const ssize_t written = ::write(fd.get(), bytes + done, size - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) throw WIRE_ERROR(std::string("write: ") + std::strerror(errno));
        done += static_cast<std::size_t>(written);
    }
    // The seals come after the writing because F_SEAL_WRITE would refuse it. That seal also
    // refuses punching holes, which is how move_block_bytes() frees what it has copied, so a
    // movable file goes without it.
    fcntl(fd.get(), F_ADD_SEALS,
          movable ? F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL
                  : F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    return fd;
}

// Large blocks move in pieces of this size, each freed at its source once
// it is copied.
constexpr std::size_t MOVE_PIECE = 8u << 20;

// The movable blocks received in memory files and not read yet, by the
// address of their mapping.
struct MOVABLE_FILE {
    const unsigned char* data;
    std::size_t size;
    int fd;  // owned by the reader that received it
};
// Guards movable_files, which is global because move_block_bytes() is given an address and no
// reader.
std::mutex movable_files_mutex;
std::vector<MOVABLE_FILE> movable_files;

// A large buffer about to be filled: huge pages, where the system gives them
// on request, take one fault for 2 MB instead of one for 4 kB.
void ask_for_huge_pages(void* data, std::size_t size) {
    constexpr std::uintptr_t HUGE_PAGE = 2u << 20;
    if (size < 4 * HUGE_PAGE) return;
    // The start is rounded up and the end down to 2 MB borders, so the advice stays inside the
    // buffer. Its result is ignored: without huge pages the buffer works the same, only with more
    // faults. The call has to come before the first write, which is what brings the pages in.
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(HUGE_PAGE - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace

void UNIQUE_FD::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

MAPPING::MAPPING(int fd, std::size_t size, bool populate) : size_(size) {
    // mmap refuses a length of zero, so an empty mapping keeps a null address and the destructor
    // has nothing to unmap.
    if (size == 0) return;
    // The mapping holds its own reference to the file, so the caller may close fd afterwards. With
    // populate the pages are brought in by this one call instead of one by one on first access.
    address_ = mmap(nullptr, size, PROT_READ, MAP_SHARED | (populate ? MAP_POPULATE : 0), fd, 0);
    if (address_ == MAP_FAILED) {
        address_ = nullptr;
        throw WIRE_ERROR(std::string("mmap: ") + std::strerror(errno));
    }
}

MAPPING::~MAPPING() {
    if (address_) munmap(address_, size_);
}

// Copies a block from WIRE_READER::movable_block() and frees its source on the way. It returns
// false, with `bytes` untouched, when `data` is not a registered block or `size` exceeds it; the
// caller then has to copy by itself. It works once per block, since the entry is removed, even if
// less than the whole was asked for. The reader must outlive the call because it owns the
// descriptor and the mapping.
bool move_block_bytes(const unsigned char* data, char* bytes, std::size_t size) {
    MOVABLE_FILE file{};
    {
        std::lock_guard<std::mutex> lock(movable_files_mutex);
        auto it = std::find_if(movable_files.begin(), movable_files.end(),
                               [&](const MOVABLE_FILE& f) { return f.data == data; });
        if (it == movable_files.end() || size > it->size) return false;
        // The entry is taken out under the lock and the long copy runs without it, so other
        // threads are not held up and no second call can claim the same block.
        file = *it;
        movable_files.erase(it);
    }
    for (std::size_t done = 0; done < size;) {
        const std::size_t piece = std::min(MOVE_PIECE, size - done);
        std::size_t got = 0;
        while (got < piece) {
            const ssize_t n = ::pread(file.fd, bytes + done + got, piece - got,
                                      static_cast<off_t>(done + got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        // What could not be read is still in the mapping: the piece is not
        // freed until it is copied.
        if (got < piece) std::memcpy(bytes + done + got, data + done + got, piece - got);
        // From here on the mapping reads as zeros in this range, so the block's data pointer is no
        // longer usable for it. The result is not checked: if the hole is refused, as on a
        // write-sealed file, the copy is still complete and just the memory saving is lost.
        fallocate(file.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(done),
                  static_cast<off_t>(piece));
        done += piece;
    }
    return true;
}

// Gives back the whole pages inside the range; in private anonymous memory they read as zeros
// afterwards. Partly covered pages at either end are kept because neighbouring data may share
// them. With 4 kB pages, 0x3000 bytes at 0x1010 end at 0x4010, so 0x2000 to 0x4000 is released.
void release_pages(const unsigned char* data, std::size_t size) {
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(page - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

void wipe(void* data, std::size_t size) {
    // The volatile access keeps the compiler from dropping these stores as dead when the memory is
    // freed right after.
    volatile unsigned char* bytes = static_cast<volatile unsigned char*>(data);
    while (size--) *bytes++ = 0;
}

WIPED_BYTES::WIPED_BYTES(WIPED_BYTES&& other) noexcept
    : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
    other.data_ = nullptr;
    other.size_ = other.capacity_ = 0;
}

WIPED_BYTES& WIPED_BYTES::operator=(WIPED_BYTES&& other) noexcept {
    if (this != &other) {
        // The old bytes are wiped and freed before the new ones are taken over. Without the check
        // for self-assignment this would destroy the very buffer being moved.
        clear();
        data_ = other.data_;
        size_ = other.size_;
        capacity_ = other.capacity_;
        other.data_ = nullptr;
        other.size_ = other.capacity_ = 0;
    }
    return *this;
}

// Capacity doubles from 256, so a first request for 1000 bytes allocates 1024. Added bytes are
// uninitialised. Shrinking keeps the buffer and the bytes past the new size, which is why the
// wipes cover capacity_ and not size_.
void WIPED_BYTES::resize(std::size_t size) {
    if (size > capacity_) {
        std::size_t capacity = capacity_ ? capacity_ : 256;
        while (capacity < size) capacity *= 2;
        // realloc is not an option here: it could move the data and leave an unwiped copy behind.
        // If the allocation fails, the old buffer and its contents are still intact.
        auto* grown = static_cast<unsigned char*>(std::malloc(capacity));
        if (!grown) throw std::bad_alloc();
        if (size_) std::memcpy(grown, data_, size_);
        if (data_) {
            wipe(data_, capacity_);
            std::free(data_);
        }
        data_ = grown;
        capacity_ = capacity;
    }
    size_ = size;
}

// `data` must not point into this object's own buffer, since resize() may wipe and free that
// before the copy.
void WIPED_BYTES::append(const void* data, std::size_t size) {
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

// ---- writer -------------------------------------------------------------------

void WIRE_WRITER::u32(std::uint32_t value) {
    unsigned char bytes[4];
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
    bytes_.append(bytes, 4);
}

void WIRE_WRITER::u64(std::uint64_t value) {
    unsigned char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
    bytes_.append(bytes, 8);
}

void WIRE_WRITER::text(const std::string& value) {
    u64(value.size());
    bytes_.append(value.data(), value.size());
}

void WIRE_WRITER::texts(const std::vector<std::string>& values) {
    u64(values.size());
    for (const std::string& value : values) text(value);
}

void WIRE_WRITER::text_map(const std::map<std::string, std::string>& values) {
    u64(values.size());
    for (const auto& entry : values) {
        text(entry.first);
        text(entry.second);
    }
}

void WIRE_WRITER::block(const unsigned char* data, std::size_t size, bool present) {
    if (!present || !data) {
        u8(BLOCK_NULL);
        u64(size);
        return;
    }
    if (size <= BLOCK_IN_MEMORY_FILE) {
        u8(BLOCK_INLINE);
        u64(size);
        bytes_.append(data, size);
        return;
    }
    u8(BLOCK_MEMORY_FILE);
    u64(size);
    fds_.push_back(memory_file_with(data, size));
    sent_.push_back(fds_.back().get());
}

void WIRE_WRITER::movable_block(const unsigned char* data, std::size_t size, bool present) {
    if (!present || !data || size <= BLOCK_IN_MEMORY_FILE) return block(data, size, present);
    u8(BLOCK_MEMORY_FILE);
    u64(size);
    fds_.push_back(memory_file_with(data, size, true));
    sent_.push_back(fds_.back().get());
}

// Sends the address instead of the bytes: size, address in this process, then the index in lent_
// by which the other side refers to the block later. The memory therefore has to stay in place and
// unchanged until the other side has copied it.
void WIRE_WRITER::lent_block(const unsigned char* data, std::size_t size) {
    if (!data || size <= BLOCK_IN_MEMORY_FILE) return block(data, size, data != nullptr);
    u8(BLOCK_LENT);
    u64(size);
    u64(reinterpret_cast<std::uintptr_t>(data));
    u32(static_cast<std::uint32_t>(lent_.size()));
    lent_.emplace_back(data, size);
}

UNIQUE_FD memory_file_of(const unsigned char* data, std::size_t size) {
    return memory_file_with(data, size);
}

void WIRE_WRITER::argv(int argc, char const* const* argv) {
    i32(argc);
    boolean(argv != nullptr);
    if (!argv) return;
    // The runner reads no entry past the first null one, and neither does
    // this: a caller's array may end there, whatever argc says.
    bool ended = false;
    for (int i = 0; i < argc; ++i) {
        ended = ended || argv[i] == nullptr;
        boolean(!ended);
        if (!ended) text(argv[i]);
    }
}

void WIRE_WRITER::descriptor(int fd) {
    UNIQUE_FD copy(fcntl(fd, F_DUPFD_CLOEXEC, 3));
    if (!copy) throw WIRE_ERROR(std::string("dup: ") + std::strerror(errno));
    give_descriptor(std::move(copy));
}

void WIRE_WRITER::give_descriptor(UNIQUE_FD fd) {
    sent_.push_back(fd.get());
    fds_.push_back(std::move(fd));
}

void WIRE_WRITER::lend_descriptor(int fd) { sent_.push_back(fd); }

void WIRE_WRITER::append_bytes(const WIRE_WRITER& other) {
    if (!other.sent_.empty()) throw WIRE_ERROR("appended frame part carries descriptors");
    bytes_.append(other.bytes_.data(), other.bytes_.size());
}

void WIRE_WRITER::clear() {
    bytes_.clear();
    fds_.clear();
    sent_.clear();
}

// ---- reader -------------------------------------------------------------------

// A peer may be a hostile script's process: every size or count it gives is
// checked against what it really sent before anything is allocated or mapped.

namespace {

std::string claim_text(const char* what, std::uint64_t claimed, const char* bound,
                       std::uint64_t limit) {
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
    const auto held = std::min(size, static_cast<std::uint64_t>(status.st_blocks) * 512);
    if (claimed > held)
        throw WIRE_ERROR(claim_text(what, claimed, "bytes, its memory file holds", held));
}

// Touching a mapped page past a file's end faults (SIGBUS), so a file is
// mapped only when the peer can no longer shrink it below what was checked.
void check_mappable_file(int fd, std::uint64_t claimed, const char* what) {
    check_memory_file(fd, claimed, what);
    const int seals = fcntl(fd, F_GET_SEALS);
    if (seals < 0 || !(seals & F_SEAL_SHRINK))
        throw WIRE_ERROR(std::string(what) + " is in a memory file not sealed against shrinking");
}

}  // namespace

WIRE_READER::WIRE_READER(WIPED_BYTES bytes, std::vector<UNIQUE_FD> fds)
    : bytes_(std::move(bytes)), fds_(std::move(fds)) {}

const unsigned char* WIRE_READER::take(std::size_t size) {
    // Comparing with what is left, instead of adding size to position_, cannot wrap for a huge
    // size read from the frame. position_ never passes the end, so the subtraction cannot wrap
    // either.
    if (size > bytes_.size() - position_) throw WIRE_ERROR("truncated frame");
    const unsigned char* at = bytes_.data() + position_;
    position_ += size;
    return at;
}

std::uint8_t WIRE_READER::u8() { return *take(1); }

std::uint32_t WIRE_READER::u32() {
    const unsigned char* bytes = take(4);
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(bytes[i]) << (8 * i);
    return value;
}

std::uint64_t WIRE_READER::u64() {
    const unsigned char* bytes = take(8);
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    return value;
}

std::string WIRE_READER::text() {
    const std::uint64_t size = u64();
    const unsigned char* bytes = take(size);
    return std::string(reinterpret_cast<const char*>(bytes), size);
}

// Each text takes at least its 8-byte size.
std::vector<std::string> WIRE_READER::texts() {
    const std::uint64_t count = u64();
    if (count > remaining() / 8)
        throw WIRE_ERROR(claim_text("a list", count, "texts, the frame's bytes left hold at most",
                                    remaining() / 8));
    std::vector<std::string> values;
    values.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) values.push_back(text());
    return values;
}

// Each entry takes at least its two texts' sizes.
std::map<std::string, std::string> WIRE_READER::text_map() {
    const std::uint64_t count = u64();
    if (count > remaining() / 16)
        throw WIRE_ERROR(claim_text("a map", count, "entries, the frame's bytes left hold at most",
                                    remaining() / 16));
    std::map<std::string, std::string> values;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::string key = text();
        values[std::move(key)] = text();
    }
    return values;
}

BLOCK WIRE_READER::block() {
    BLOCK block;
    const std::uint8_t form = u8();
    block.size = u64();
    switch (form) {
    case BLOCK_NULL:
        return block;
    case BLOCK_INLINE:
        block.present = true;
        block.data = take(block.size);
        return block;
    case BLOCK_MEMORY_FILE: {
        UNIQUE_FD fd = descriptor();
        check_mappable_file(fd.get(), block.size, "a block");
        mappings_.push_back(std::make_unique<MAPPING>(fd.get(), block.size));
        block.present = true;
        // A mapping of size zero has no address; the block is still present.
        static const unsigned char nothing = 0;
        block.data = block.size ? mappings_.back()->data() : &nothing;
        return block;
    }
    }
    throw WIRE_ERROR("bad block form");
}

BLOCK WIRE_READER::movable_block() {
    const std::size_t at = position_;
    if (u8() != BLOCK_MEMORY_FILE) {
        position_ = at;
        return block();
    }
    BLOCK block;
    block.size = u64();
    block.present = true;
    // Mapped without its pages, so that it costs nothing until read; the
    // file stays open for move_block_bytes().
    fds_kept_.push_back(descriptor());
    check_mappable_file(fds_kept_.back().get(), block.size, "a movable block");
    mappings_.push_back(std::make_unique<MAPPING>(fds_kept_.back().get(), block.size, false));
    block.data = mappings_.back()->data();
    std::lock_guard<std::mutex> lock(movable_files_mutex);
    movable_files.push_back({block.data, block.size, fds_kept_.back().get()});
    return block;
}

WIRE_READER::~WIRE_READER() { forget_movable_files(); }

WIRE_READER& WIRE_READER::operator=(WIRE_READER&& other) noexcept {
    if (this != &other) {
        // Entries are matched by descriptor number, so they must go before the old descriptors are
        // closed and their numbers can be reused. Entries of `other` stay valid, as moving its
        // descriptors does not change their numbers.
        forget_movable_files();
        bytes_ = std::move(other.bytes_);
        position_ = other.position_;
        fds_ = std::move(other.fds_);
        next_fd_ = other.next_fd_;
        fds_kept_ = std::move(other.fds_kept_);
        mappings_ = std::move(other.mappings_);
        argv_texts_ = std::move(other.argv_texts_);
        lender_ = other.lender_;
        next_lent_ = other.next_lent_;
    }
    return *this;
}

void WIRE_READER::forget_movable_files() {
    std::lock_guard<std::mutex> lock(movable_files_mutex);
    for (const UNIQUE_FD& fd : fds_kept_)
        movable_files.erase(std::remove_if(movable_files.begin(), movable_files.end(),
                                           [&](const MOVABLE_FILE& f) { return f.fd == fd.get(); }),
                            movable_files.end());
}

unsigned char* WIRE_READER::new_block_buffer(std::size_t& size) {
    const std::uint8_t form = u8();
    size = u64();
    if (form == BLOCK_NULL) return nullptr;
    if (size > BLOCK_BUFFER_LIMIT)
        throw WIRE_ERROR(claim_text("a block", size, "bytes, a result holds at most",
                                    BLOCK_BUFFER_LIMIT));
    if (form == BLOCK_INLINE) {
        const unsigned char* bytes = take(size);
        auto* buffer = new unsigned char[size];
        if (size) std::memcpy(buffer, bytes, size);
        return buffer;
    }
    if (form == BLOCK_LENT) return new_lent_buffer(size);
    if (form != BLOCK_MEMORY_FILE) throw WIRE_ERROR("bad block form");
    UNIQUE_FD fd = descriptor();
    check_memory_file(fd.get(), size, "a block");
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[size]);
    ask_for_huge_pages(buffer.get(), size);
    read_memory_file(fd.get(), buffer.get(), size);
    return buffer.release();
}

namespace {

// Whether the lender's memory holds the block's last byte for this process
// to read: where it does not, the buffer waits until a memory file shows
// that the block exists.
bool lender_readable(int pid, std::uint64_t address, std::size_t size) {
    if (size == 0) return true;
    unsigned char last = 0;
    iovec local{&last, 1};
    iovec remote{reinterpret_cast<void*>(address + size - 1), 1};
    return process_vm_readv(pid, &local, 1, &remote, 1, 0) == 1;
}

}  // namespace

// One copy, from the lender's memory into the caller's buffer; where the
// system does not let this process read the lender's memory, the block comes
// as a memory file instead.
unsigned char* WIRE_READER::new_lent_buffer(std::size_t size) {
    const std::uint64_t address = u64();
    const std::uint32_t index = u32();
    if (!lender_) throw WIRE_ERROR("a lent block without its lender");
    ++next_lent_;
    UNIQUE_FD file;
    const auto ask_for_file = [&] {
        file = lender_->as_file(index);
        check_memory_file(file.get(), size, "a lent block");
    };
    if (!lender_readable(lender_->pid, address, size)) ask_for_file();
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[size]);
    ask_for_huge_pages(buffer.get(), size);
    // Piece by piece, each freed in the lender once copied, so that the
    // block is held about once instead of twice.
    std::size_t done = 0;
    while (!file && done < size) {
        const std::size_t piece = std::min(MOVE_PIECE, size - done);
        std::size_t got = 0;
        while (got < piece) {
            iovec local{buffer.get() + done + got, piece - got};
            iovec remote{reinterpret_cast<void*>(address + done + got), piece - got};
            const ssize_t n = process_vm_readv(lender_->pid, &local, 1, &remote, 1, 0);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        done += got;
        if (got < piece) break;
        if (lender_->copied) lender_->copied(index, done);
    }
    if (done < size) {
        if (!file) ask_for_file();
        read_memory_file(file.get(), buffer.get() + done, size - done, done);
    }
    return buffer.release();
}

// pread takes its offset explicitly because a passed descriptor shares the file position with the
// sender's, which stands at the end after writing. A file that ends before `size` bytes throws.
void read_memory_file(int fd, unsigned char* buffer, std::size_t size, std::size_t offset) {
    for (std::size_t done = 0; done < size;) {
        const ssize_t got =
            ::pread(fd, buffer + done, size - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) throw WIRE_ERROR("short memory file");
        done += static_cast<std::size_t>(got);
    }
}

int WIRE_READER::argv(std::vector<const char*>& elements) {
    elements.clear();
    const int argc = i32();
    if (!boolean()) return argc;
    // Each element takes at least the byte that says whether it is null.
    if (argc > 0 && static_cast<std::size_t>(argc) > remaining())
        throw WIRE_ERROR(claim_text("an argument array", static_cast<std::uint64_t>(argc),
                                    "elements, the frame's bytes left hold at most", remaining()));
    for (int i = 0; i < argc; ++i) {
        if (boolean()) {
            argv_texts_.push_back(std::make_unique<std::string>(text()));
            elements.push_back(argv_texts_.back()->c_str());
        } else {
            elements.push_back(nullptr);
        }
    }
    elements.push_back(nullptr);  // as a C argument array ends
    return argc;
}

// Descriptors are handed out once each, in the order they were written.
UNIQUE_FD WIRE_READER::descriptor() {
    if (next_fd_ >= fds_.size()) throw WIRE_ERROR("missing descriptor");
    return std::move(fds_[next_fd_++]);
}

// ---- sending and receiving ------------------------------------------------------

namespace {

// Returns false when the other side is gone and throws on other errors. MSG_NOSIGNAL turns a
// closed peer into EPIPE instead of a SIGPIPE that could end the process.
bool send_record(int socket, const void* data, std::size_t size, const std::vector<int>& fds) {
    iovec io{const_cast<void*>(data), size};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * MAX_DESCRIPTORS)];
    if (!fds.empty()) {
        if (fds.size() > MAX_DESCRIPTORS) throw WIRE_ERROR("too many descriptors in one frame");
        message.msg_control = control;
        message.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        // CMSG_LEN leaves out the trailing padding that CMSG_SPACE includes. On a 64-bit system
        // three descriptors give 28 and 32, and the receiver works out the count from the 28.
        header->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(header), fds.data(), sizeof(int) * fds.size());
    }
    for (;;) {
        if (sendmsg(socket, &message, MSG_NOSIGNAL) >= 0) return true;
        if (errno == EINTR) continue;
        if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) return false;
        throw WIRE_ERROR(std::string("sendmsg: ") + std::strerror(errno));
    }
}

// Takes the descriptors a received record carries into `fds`; false when
// one could not be kept (no number above the standard streams was free).
bool take_descriptors(msghdr& message, std::vector<UNIQUE_FD>& fds) {
    bool all = true;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
        const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
            UNIQUE_FD kept(ozk_fd::off_standard_streams(fd));
            if (kept) fds.push_back(std::move(kept));
            else all = false;
        }
    }
    return all;
}

// The kernel cuts the descriptors short (MSG_CTRUNC) when they do not fit
// the control buffer, and also when this process has no free descriptor
// for one of them: the two need different remedies.
std::string lost_descriptors_text(std::size_t kept) {
    if (kept >= MAX_DESCRIPTORS)
        return "a frame with more than " + std::to_string(MAX_DESCRIPTORS) + " descriptors";
    return "the descriptors of a frame could not be received: this process is out of "
           "descriptors (RLIMIT_NOFILE)";
}

// A frame too large for one record comes as a memory file, read rather than
// mapped so that a file shorter than its header says cannot fault here.
WIPED_BYTES body_in_memory_file(const unsigned char* header, int fd) {
    std::uint64_t size = 0;
    for (int i = 0; i < 8; ++i) size |= static_cast<std::uint64_t>(header[i]) << (8 * i);
    check_memory_file(fd, size, "a frame");
    WIPED_BYTES body;
    body.resize(size);
    read_memory_file(fd, body.data(), size);
    return body;
}

}  // namespace

bool send_frame(int socket, const WIRE_WRITER& frame) {
    std::vector<int> fds = frame.descriptors();
    const WIPED_BYTES& body = frame.bytes();
    if (body.size() + 1 <= FRAME_LIMIT) {
        WIPED_BYTES record;
        record.resize(body.size() + 1);
        record.data()[0] = FRAME_INLINE;
        if (body.size()) std::memcpy(record.data() + 1, body.data(), body.size());
        return send_record(socket, record.data(), record.size(), fds);
    }
    UNIQUE_FD file = memory_file_with(body.data(), body.size());
    fds.insert(fds.begin(), file.get());
    unsigned char header[9] = {FRAME_IN_MEMORY_FILE};
    for (int i = 0; i < 8; ++i)
        header[1 + i] = static_cast<unsigned char>(static_cast<std::uint64_t>(body.size()) >> (8 * i));
    return send_record(socket, header, sizeof(header), fds);
}

RECEIVE receive_frame(int socket, WIRE_READER& frame, int timeout_ms) {
    pollfd waiting{socket, POLLIN, 0};
    for (;;) {
        const int ready = poll(&waiting, 1, timeout_ms);
        if (ready > 0) break;
        if (ready == 0) return RECEIVE::TIMEOUT;
        if (errno != EINTR) throw WIRE_ERROR(std::string("poll: ") + std::strerror(errno));
    }
    // One receive buffer per thread; only the bytes a frame filled are wiped.
    thread_local unsigned char record_bytes[FRAME_LIMIT];
    struct RECORD {
        unsigned char* bytes;
        std::size_t used = 0;
        ~RECORD() { wipe(bytes, used); }
        unsigned char* data() { return bytes; }
    } record{record_bytes};
    iovec io{record_bytes, FRAME_LIMIT};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * MAX_DESCRIPTORS)];
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    ssize_t received;
    do {
        received = recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
    } while (received < 0 && errno == EINTR);
    if (received < 0 && errno == ECONNRESET) return RECEIVE::END;
    if (received < 0) throw WIRE_ERROR(std::string("recvmsg: ") + std::strerror(errno));

    // Owned from here, so that none stays open when the frame is refused.
    std::vector<UNIQUE_FD> fds;
    const bool all_descriptors = take_descriptors(message, fds);
    if (received == 0) return RECEIVE::END;
    record.used = static_cast<std::size_t>(received);
    if (message.msg_flags & MSG_TRUNC)
        throw WIRE_ERROR("frame too large: a record holds at most " + std::to_string(FRAME_LIMIT) +
                         " bytes");
    if ((message.msg_flags & MSG_CTRUNC) || !all_descriptors)
        throw WIRE_ERROR(lost_descriptors_text(fds.size()));

    const std::uint8_t form = record.data()[0];
    if (form == FRAME_INLINE) {
        WIPED_BYTES body;
        body.append(record.data() + 1, static_cast<std::size_t>(received) - 1);
        frame = WIRE_READER(std::move(body), std::move(fds));
        return RECEIVE::FRAME;
    }
    if (form != FRAME_IN_MEMORY_FILE || received != 9 || fds.empty())
        throw WIRE_ERROR("bad frame header");
    WIPED_BYTES body = body_in_memory_file(record.data() + 1, fds.front().get());
    fds.erase(fds.begin());
    frame = WIRE_READER(std::move(body), std::move(fds));
    return RECEIVE::FRAME;
}

}  // namespace lyr_python::isolated
