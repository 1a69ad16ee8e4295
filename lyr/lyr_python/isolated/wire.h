// The frames that the host, the worker and a call's child exchange over
// SOCK_SEQPACKET sockets, and the tiny writer and reader of the values they
// carry. A frame is one record: its bytes and the descriptors passed with it
// (SCM_RIGHTS). A byte block above BLOCK_IN_MEMORY_FILE travels as a sealed
// memory file of its own, mapped by the reader, so a large bitstream is
// copied once on each side instead of streamed; a frame whose own bytes
// would exceed FRAME_LIMIT travels the same way.
//
// A large block is never held twice for long: a movable block's file is
// freed as the child reads it into the bytearray its script gets, and a
// block the child lends is freed in the child as the host copies it out.
#ifndef LYR_PYTHON_ISOLATED_WIRE_H
#define LYR_PYTHON_ISOLATED_WIRE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace lyr_python::isolated {

inline constexpr std::size_t FRAME_LIMIT = 60 * 1024;
inline constexpr std::size_t BLOCK_IN_MEMORY_FILE = 16 * 1024;
/// The largest block new_block_buffer() gives: a result's size is 32 bits.
inline constexpr std::uint64_t BLOCK_BUFFER_LIMIT = 4294967295u;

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
    ~MAPPING();
    MAPPING(const MAPPING&) = delete;
    MAPPING& operator=(const MAPPING&) = delete;
    const unsigned char* data() const { return static_cast<const unsigned char*>(address_); }
    std::size_t size() const { return size_; }

private:
    void* address_ = nullptr;
    std::size_t size_ = 0;
};

/// Overwrites memory in a way the compiler may not drop.
void wipe(void* data, std::size_t size);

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

/// A received byte block: present or null, its bytes in the frame or in a
/// mapped memory file that the reader keeps.
struct BLOCK {
    bool present = false;
    const unsigned char* data = nullptr;
    std::size_t size = 0;
};

class WIRE_WRITER {
public:
    void u8(std::uint8_t value) { bytes_.append(&value, 1); }
    void u32(std::uint32_t value);
    void i32(std::int32_t value) { u32(static_cast<std::uint32_t>(value)); }
    void u64(std::uint64_t value);
    void boolean(bool value) { u8(value ? 1 : 0); }
    void text(const std::string& value);
    void texts(const std::vector<std::string>& values);
    void text_map(const std::map<std::string, std::string>& values);
    /// A null block (present false) keeps its size apart, for a caller that
    /// passes a null pointer with a size.
    void block(const unsigned char* data, std::size_t size, bool present = true);
    /// A block as block() writes it, whose memory file the reader may free
    /// as it reads it (movable_block()); the writer must close its copy of
    /// the file once the frame is sent.
    void movable_block(const unsigned char* data, std::size_t size, bool present = true);
    /// A large block that the reader copies straight out of this process's
    /// memory (process_vm_readv), or asks for as a memory file where it may
    /// not; `data` must stay valid until this process ends.
    void lent_block(const unsigned char* data, std::size_t size);
    /// The blocks lent so far, in order.
    const std::vector<std::pair<const unsigned char*, std::size_t>>& lent() const { return lent_; }
    /// An argument array: argc, then each element or null.
    void argv(int argc, char const* const* argv);
    /// A descriptor passed with the frame (duplicated, the caller keeps its own).
    void descriptor(int fd);
    /// A descriptor passed with the frame, now the writer's.
    void give_descriptor(UNIQUE_FD fd);
    /// A descriptor passed with the frame as it is, not copied: it must stay
    /// open until the frame is sent. (A host near its descriptor limit has
    /// no room for copies.)
    void lend_descriptor(int fd);

    /// Appends another writer's bytes; it must carry no descriptors.
    void append_bytes(const WIRE_WRITER& other);

    const WIPED_BYTES& bytes() const { return bytes_; }
    /// The descriptors to send, in order.
    const std::vector<int>& descriptors() const { return sent_; }
    void clear();

private:
    WIPED_BYTES bytes_;
    std::vector<UNIQUE_FD> fds_;  // the ones the writer owns
    std::vector<int> sent_;
    std::vector<std::pair<const unsigned char*, std::size_t>> lent_;
};

/// Where a reader takes lent blocks from: the writer's process, how to get
/// lent block `index` as a memory file when its memory may not be read, and
/// how to tell the writer that the first `bytes` of it are copied.
struct LENDER {
    int pid = 0;
    std::function<UNIQUE_FD(std::uint32_t index)> as_file;
    std::function<void(std::uint32_t index, std::uint64_t bytes)> copied;
};

class WIRE_READER {
public:
    WIRE_READER() = default;
    WIRE_READER(WIPED_BYTES bytes, std::vector<UNIQUE_FD> fds);
    ~WIRE_READER();
    WIRE_READER(const WIRE_READER&) = delete;
    WIRE_READER& operator=(const WIRE_READER&) = delete;
    WIRE_READER& operator=(WIRE_READER&& other) noexcept;

    std::uint8_t u8();
    std::uint32_t u32();
    std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
    std::uint64_t u64();
    bool boolean() { return u8() != 0; }
    std::string text();
    std::vector<std::string> texts();
    std::map<std::string, std::string> text_map();
    /// Valid while the reader lives.
    BLOCK block();
    /// A block whose bytes, when it came in a memory file, are meant to be
    /// read once by move_block_bytes(); valid while the reader lives.
    BLOCK movable_block();
    /// The next block as a new[] buffer that the caller owns, or null for a
    /// null block; one in a memory file is read into it without a mapping.
    /// A present block above BLOCK_BUFFER_LIMIT is a WIRE_ERROR.
    unsigned char* new_block_buffer(std::size_t& size);
    /// argc and the elements (null ones kept as null); valid while the
    /// reader lives.
    int argv(std::vector<const char*>& elements);
    /// The next passed descriptor, now owned by the caller.
    UNIQUE_FD descriptor();
    /// Lets new_block_buffer() take lent blocks from `lender` (kept by the caller).
    void lend_from(const LENDER* lender) { lender_ = lender; }
    /// Whether a lent block was read.
    bool borrowed() const { return next_lent_ != 0; }

private:
    const unsigned char* take(std::size_t size);
    std::size_t remaining() const { return bytes_.size() - position_; }
    unsigned char* new_lent_buffer(std::size_t size);
    void forget_movable_files();
    WIPED_BYTES bytes_;
    std::size_t position_ = 0;
    std::vector<UNIQUE_FD> fds_;
    std::size_t next_fd_ = 0;
    std::vector<UNIQUE_FD> fds_kept_;  // movable blocks' files
    std::vector<std::unique_ptr<MAPPING>> mappings_;
    std::vector<std::unique_ptr<std::string>> argv_texts_;
    const LENDER* lender_ = nullptr;
    std::uint32_t next_lent_ = 0;
};

/// Reads the bytes of a movable block (given by its data) into `bytes`,
/// freeing its memory file as it goes, so that the block is not held twice;
/// false for data that is not a movable block's, or one already read.
bool move_block_bytes(const unsigned char* data, char* bytes, std::size_t size);

/// Frees the memory of [data, data + size) that whole pages cover; the
/// bytes read as zero afterwards.
void release_pages(const unsigned char* data, std::size_t size);

/// A block lent by another process as a memory file of its own.
UNIQUE_FD memory_file_of(const unsigned char* data, std::size_t size);
/// Reads `size` bytes of a memory file, from `offset` on, into `buffer`.
void read_memory_file(int fd, unsigned char* buffer, std::size_t size, std::size_t offset = 0);

/// Sends one frame; false when the peer is gone (EPIPE, ECONNRESET).
bool send_frame(int socket, const WIRE_WRITER& frame);

enum class RECEIVE { FRAME, END, TIMEOUT };

/// Receives one frame. `timeout_ms` < 0 waits for ever. END: the peer closed
/// its end (or reset it). A frame whose descriptors could not all be
/// received is a WIRE_ERROR, and none of them stays open.
RECEIVE receive_frame(int socket, WIRE_READER& frame, int timeout_ms = -1);

}  // namespace lyr_python::isolated

#endif
